'use strict';
// An HTTP/2 server over TLS on 127.0.0.1 for the HTTP client's tests and
// benchmark. Usage: node http2_server.js CERT.pem KEY.pem
// Prints {"port": N} once listening; ends when its standard input closes.
//   GET /stats   -> {"sessions": S, "aborted": A}
//   /hold        -> never answered; counted in "aborted" when the client resets it
//   anything else -> {"method", "path", "version", "body"} of the request
const fs = require('fs');
const http2 = require('http2');

const [certPath, keyPath] = process.argv.slice(2);
let sessions = 0;
let aborted = 0;

const server = http2.createSecureServer({
  cert: fs.readFileSync(certPath),
  key: fs.readFileSync(keyPath),
});
server.on('session', () => { sessions += 1; });
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('error', () => {});
  if (path === '/hold') {
    stream.on('close', () => { if (stream.rstCode !== 0 || !stream.sentHeaders) aborted += 1; });
    return;
  }
  stream.on('end', () => {
    let answer;
    if (path === '/stats') {
      answer = { sessions, aborted };
    } else {
      answer = {
        method: headers[':method'],
        path,
        version: '2.0',
        body: Buffer.concat(chunks).toString('utf8'),
      };
    }
    const body = Buffer.from(JSON.stringify(answer));
    stream.respond({ ':status': 200, 'content-type': 'application/json', 'content-length': body.length });
    stream.end(body);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
