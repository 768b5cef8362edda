// Scenarios of the SSH forwardings: a terminal's saved tunnels, the ad-hoc
// loopback tunnels ("startTunnel", "stopTunnel") and the loopback tunnel
// routes other plugins call. The C++ side (ssh/tunnel/tunnel_peer_test.cc,
// ssh/tunnel_routes_peer_test.cc) starts sshd and the targets and passes
// their ports and the account in args.
'use strict';

const net = require('net');
const http = require('http');
const { Tab, assert, eq, sleep } = require('../page.js');

const PREFIX = '/remote-control';

// Opens an SSH socket, sends "init" and follows the set-up (host keys
// allowed) to "initialized"; resolves with the tab and the session key.
async function openSsh(port, args, extra = {}, route = 'ssh-background') {
  const tab = await Tab.open(port, `${PREFIX}/${route}?tolvanPageId=tunnel-page`);
  await tab.request('init', {
    host: '127.0.0.1', port: args.port, user: args.user, width: 80, height: 24,
    auths: [{ type: 0, password: args.password }], ...extra,
  }, { timeoutMs: 15000 });
  for (;;) {
    const p = await tab.nextPush(undefined, 30000);
    if (p.method === 'hostKeyConfirm') {
      if (p.json().wantConfirm) tab.send('hostKeyConfirm', tab.nextId(), { allow: true, persist: false });
    } else if (p.method === 'initialized') {
      return { tab, key: p.text() };
    } else if (p.method === 'close') {
      throw new Error(`set-up failed: ${p.text()}`);
    }
  }
}

// True when a TCP connect to 127.0.0.1:port succeeds.
function accepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ port, host });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function refusesWithin(port, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (!(await accepts(port))) return;
    if (Date.now() > end) throw new Error(`${what}: port ${port} still accepts after ${ms} ms`);
    await sleep(20);
  }
}

// GET of a path on 127.0.0.1:port; resolves with {status, body}.
function get(port, path, options = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path, agent: false, ...options }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error('GET timed out')));
  });
}

// One SOCKS5 CONNECT to 127.0.0.1:target through the proxy at port; resolves
// with the reply bytes.
function socksConnect(port, target) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let got = Buffer.alloc(0);
    s.on('connect', () => {
      s.write(Buffer.from([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, target >> 8, target & 0xff]));
    });
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length >= 12) { s.destroy(); resolve(got.subarray(0, 12)); }
    });
    s.on('error', reject);
    s.on('close', () => resolve(got));
  });
}

async function savedTunnels({ port, args }) {
  for (const route of ['ssh-background', 'ssh']) {
    const tunnels = [
      { type: 0, bindIp: '', bindPort: args.localPort, srcIp: '127.0.0.1', srcPort: args.nginxPort },
      { type: 512, bindIp: '127.0.0.1', bindPort: args.socksPort, srcIp: '', srcPort: 0 },
    ];
    const { tab } = await openSsh(port, args, { tunnels }, route);
    const page = await get(args.localPort, '/index.html');
    eq([page.status, page.body], [200, '<html>tunnel test page</html>\n'], `${route}: page through the local forwarding`);
    const reply = await socksConnect(args.socksPort, args.nginxPort);
    eq(reply.toString('hex'), '050005000001000000000000', `${route}: SOCKS5 connect`);
    await tab.close();
    await refusesWithin(args.localPort, 1000, `${route}: local forwarding`);
    await refusesWithin(args.socksPort, 1000, `${route}: SOCKS5 forwarding`);
  }
}

module.exports = { savedTunnels };
