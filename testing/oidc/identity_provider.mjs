// A real OpenID Connect provider for the sign-in tests, on 127.0.0.1 only.
//
//   node identity_provider.mjs [CLIENT_ID] [--login USER:PASSWORD] [--port N] [--store DIR]
//
// It binds first (port N, or any free port when none is given or N is
// taken) so that the issuer can carry the port, then
// prints one JSON line {"issuer": ...} on stdout. The login page completes by
// itself for a fixed test account, or, with --login, is a form that takes
// that user and password; either way each login creates a new grant
// (revoking a token revokes its whole grant). POST /test/next with a JSON
// body changes how the next logins go:
//   {"decline": true}           the login is refused (access_denied)
//   {"issue_refresh": false}    no refresh token is issued
//   {"access_ttl": seconds}     lifetime of access tokens
// With --store, what it issued (grants, refresh tokens, ...) is kept in
// DIR/provider.json and read back at the next start, so a sign-in outlasts a
// restart on the same port. It exits when its standard input closes, so it
// never outlives the test.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import Provider from 'oidc-provider';

// Standard output carries only the issuer line; the library's notices go to
// standard error.
console.log = console.error;
console.info = console.error;
console.warn = console.error;

const args = process.argv.slice(2);
const loginAt = args.indexOf('--login');
const login = loginAt >= 0 ? args.splice(loginAt, 2)[1] : undefined;
if (loginAt >= 0 && (!login || !login.includes(':'))) {
  console.error('usage: identity_provider.mjs [CLIENT_ID] [--login USER:PASSWORD] [--port N] [--store DIR]');
  process.exit(2);
}
const storeAt = args.indexOf('--store');
const store = storeAt >= 0 ? args.splice(storeAt, 2)[1] : undefined;
if (storeAt >= 0 && !store) {
  console.error('usage: identity_provider.mjs [CLIENT_ID] [--login USER:PASSWORD] [--port N] [--store DIR]');
  process.exit(2);
}
const portAt = args.indexOf('--port');
const wantedPort = portAt >= 0 ? Number(args.splice(portAt, 2)[1]) : 0;
if (!Number.isInteger(wantedPort) || wantedPort < 0 || wantedPort > 65535) {
  console.error('usage: identity_provider.mjs [CLIENT_ID] [--login USER:PASSWORD] [--port N] [--store DIR]');
  process.exit(2);
}
const [loginUser, loginPassword] = login
  ? [login.slice(0, login.indexOf(':')), login.slice(login.indexOf(':') + 1)] : [];
const clientId = args[0] ?? 'norla-desktop';
const options = { decline: false, issue_refresh: true, access_ttl: 3600 };

// The provider's models in one JSON file, written whole (through a
// temporary file) after every change; expired entries are dropped as it is
// read.
function fileAdapter(file) {
  const now = () => Math.floor(Date.now() / 1000);
  const live = (e) => e && (!e.expiresAt || e.expiresAt > now());
  let models = {};
  try {
    models = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    models = {};
  }
  for (const table of Object.values(models)) {
    for (const [id, e] of Object.entries(table)) if (!live(e)) delete table[id];
  }
  const save = () => {
    fs.writeFileSync(`${file}.new`, JSON.stringify(models), { mode: 0o600 });
    fs.renameSync(`${file}.new`, file);
  };
  return class FileAdapter {
    constructor(name) {
      models[name] ??= {};
      this.table = models[name];
    }

    async upsert(id, payload, expiresIn) {
      this.table[id] = { payload, expiresAt: expiresIn ? now() + expiresIn : undefined };
      save();
    }

    async find(id) {
      const e = this.table[id];
      return live(e) ? e.payload : undefined;
    }

    async findByUid(uid) {
      return Object.values(this.table).find((e) => live(e) && e.payload.uid === uid)?.payload;
    }

    async findByUserCode(userCode) {
      return Object.values(this.table).find((e) => live(e) && e.payload.userCode === userCode)?.payload;
    }

    async consume(id) {
      if (!this.table[id]) return;
      this.table[id].payload.consumed = now();
      save();
    }

    async destroy(id) {
      delete this.table[id];
      save();
    }

    async revokeByGrantId(grantId) {
      for (const [id, e] of Object.entries(this.table)) if (e.payload.grantId === grantId) delete this.table[id];
      save();
    }
  };
}

const server = http.createServer();
const listen = (port) => new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(port, '127.0.0.1', () => {
    server.off('error', reject);
    resolve();
  });
});
await listen(wantedPort).catch((err) => {
  if (wantedPort === 0 || err.code !== 'EADDRINUSE') throw err;
  return listen(0);
});
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  ...(store ? { adapter: fileAdapter(path.join(store, 'provider.json')) } : {}),
  clients: [{
    client_id: clientId,
    token_endpoint_auth_method: 'none',
    application_type: 'native',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    // Native clients may use any port on the loopback address.
    redirect_uris: ['http://127.0.0.1/callback'],
  }],
  routes: {
    authorization: '/protocol/openid-connect/auth',
    token: '/protocol/openid-connect/token',
    revocation: '/protocol/openid-connect/revoke',
  },
  scopes: ['openid', 'offline_access', 'iam'],
  claims: { profile: ['name'], email: ['email'], iam: ['roles'] },
  features: { devInteractions: { enabled: false }, revocation: { enabled: true } },
  pkce: { required: () => true },
  issueRefreshToken: async () => options.issue_refresh,
  expiresWithSession: async () => false,
  ttl: { AccessToken: () => options.access_ttl },
  findAccount: async (_ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ sub, name: 'Test User', email: 'test@example.com', roles: [] }),
  }),
  interactions: { url: (_ctx, interaction) => `/interaction/${interaction.uid}` },
});
provider.on('server_error', (_ctx, err) => console.error('server_error', err));

const callback = provider.callback();

async function readBody(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 65536) throw new Error('the body is too large');
  }
  return body;
}

const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function loginForm(res, uid, problem) {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><html><head><title>Sign in</title></head><body>
<form method="post" action="/interaction/${escapeHtml(uid)}">
${problem ? `<p id="problem">${escapeHtml(problem)}</p>` : ''}
<label>User <input name="username" autocomplete="username" autofocus></label>
<label>Password <input name="password" type="password" autocomplete="current-password"></label>
<button type="submit" id="sign-in">Sign in</button>
</form></body></html>`);
}

server.on('request', async (req, res) => {
  try {
    if (req.method === 'POST' && req.url === '/test/next') {
      Object.assign(options, JSON.parse(await readBody(req)));
      res.writeHead(204).end();
      return;
    }
    if (req.url.startsWith('/interaction/')) {
      const details = await provider.interactionDetails(req, res);
      if (login && !options.decline) {
        if (req.method !== 'POST') {
          loginForm(res, details.uid);
          return;
        }
        const form = new URLSearchParams(await readBody(req));
        if (form.get('username') !== loginUser || form.get('password') !== loginPassword) {
          loginForm(res, details.uid, 'Wrong user or password.');
          return;
        }
      }
      if (options.decline) {
        await provider.interactionFinished(req, res, {
          error: 'access_denied', error_description: 'the user refused',
        }, { mergeWithLastSubmission: false });
        return;
      }
      const grant = new provider.Grant({ accountId: 'test-user', clientId: details.params.client_id });
      grant.addOIDCScope(details.params.scope);
      // The request drops offline_access without prompt=consent; the grant
      // still carries it so a refresh token can be issued.
      grant.addOIDCScope('offline_access');
      const grantId = await grant.save();
      await provider.interactionFinished(req, res, {
        login: { accountId: 'test-user' },
        consent: { grantId },
      }, { mergeWithLastSubmission: false });
      return;
    }
    callback(req, res);
  } catch (err) {
    console.error(err);
    res.writeHead(500).end(String(err));
  }
});

process.stdout.write(`${JSON.stringify({ issuer })}\n`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
