'use strict';
// A websocket server over TLS on 127.0.0.1 playing the event bus for the
// realtime task's tests. Usage: node ws_server.js CERT.pem KEY.pem
// Prints {"port": N} once listening, then one line per text frame received;
// ends when its standard input closes. The request path picks the script:
//   /realtime  authenticated, subscribed, a messages frame, then close 4401
//   /close     close 1000 after the first frame
//   /refuse    an "error" frame after the first frame
//   /garbage   a binary message, then text that is not JSON
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [certPath, keyPath] = process.argv.slice(2);
const server = https.createServer({
  cert: fs.readFileSync(certPath),
  key: fs.readFileSync(keyPath),
});
const wss = new WebSocketServer({ server });

wss.on('connection', (ws, req) => {
  let received = 0;
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    received += 1;
    const text = data.toString('utf8');
    process.stdout.write(`${req.url} ${text}\n`);
    const frame = JSON.parse(text);
    switch (req.url) {
      case '/realtime':
        if (frame.type === 'authenticate') {
          ws.send(JSON.stringify({ type: 'authenticated' }));
        } else if (frame.type === 'subscribe') {
          ws.send(JSON.stringify({ type: 'subscribed' }));
          ws.send(JSON.stringify({
            type: 'messages',
            messages: [
              { event: 'marquen.norla.privilege.requested', data: { id: 'r1' } },
              { event: 'marquen.norla.unknown', data: {} },
              { event: 'marquen.norla.participant.ended',
                data: { session_id: 's', participant_id: '+42' } },
            ],
          }));
          ws.ping();
          ws.close(4401);
        }
        break;
      case '/close':
        ws.close(1000);
        break;
      case '/refuse':
        if (received === 1) ws.send(JSON.stringify({ type: 'error', code: 401, message: 'no' }));
        break;
      case '/garbage':
        ws.send(Buffer.from([1, 2, 3]));
        ws.send('{not json');
        break;
      default:
        ws.terminate();
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
