// Scenarios of the SSH forwardings: a terminal's saved tunnels, the ad-hoc
// loopback tunnels ("startTunnel", "stopTunnel") and the loopback tunnel
// routes other plugins call. The C++ side (ssh/tunnel/tunnel_peer_test.cc,
// ssh/tunnel_routes_peer_test.cc) starts sshd and the targets and passes
// their ports and the account in args.
'use strict';

const net = require('net');
const http = require('http');
const crypto = require('crypto');
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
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


// The local addresses listening on a TCP port, as ss shows them.
function listeners(port) {
  const out = execFileSync('ss', ['-ltnH'], { encoding: 'utf8' });
  return out.split('\n').map((l) => l.trim().split(/\s+/)[3]).filter((a) => a && a.endsWith(`:${port}`));
}

async function expectError(p, want, what) {
  try {
    await p;
  } catch (e) {
    eq(e.text, want, what);
    return;
  }
  throw new Error(`${what}: no error`);
}

// Resolves once the socket has ended or closed; with the bytes it got.
function drained(sock, ms = 5000) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const timer = setTimeout(() => reject(new Error(`socket not ended within ${ms} ms`)), ms);
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => { clearTimeout(timer); resolve(Buffer.concat(chunks)); });
  });
}

function connectTo(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// One line through the echo service on a connection that stays open.
function echoOnce(sock, text) {
  return new Promise((resolve) => {
    sock.once('data', (d) => resolve(d.toString('utf8')));
    sock.write(text);
  });
}

async function adHocTunnels({ port, args }) {
  const { tab } = await openSsh(port, args);
  const start = (payload) => tab.request('startTunnel', payload).then((r) => r.json());

  // A blank id is made up; the port listens on loopback only.
  const t = await start({ tunnelId: '  ', protocol: 'tcp', addr: `127.0.0.1:${args.nginxPort}` });
  assert(/^ssh-tunnel-\d+$/.test(t.tunnelId), `made-up id ${t.tunnelId}`);
  assert(t.port > 0, 'a port');
  eq(listeners(t.port), [`127.0.0.1:${t.port}`], 'loopback only');
  const page = await get(t.port, '/index.html');
  eq(page.body, '<html>tunnel test page</html>\n', 'page through the tunnel');
  eq((await tab.request('stopTunnel', { tunnelId: t.tunnelId })).json(), { tunnelId: t.tunnelId, port: 0 }, 'stop');
  await refusesWithin(t.port, 1000, 'stopped tunnel');
  await expectError(tab.request('stopTunnel', { tunnelId: 'x' }), 'tunnel not found: x', 'unknown id');
  await expectError(tab.request('stopTunnel', { tunnelId: ' \t' }), 'tunnelId is required', 'blank id');
  await expectError(start({ tunnelId: 'u', protocol: 'udp', addr: '127.0.0.1:53' }), 'unsupported protocol: udp',
    'udp');
  let cut = '';
  try {
    await tab.request('startTunnel', '{"tunnelId":');
  } catch (e) {
    cut = e.message;
  }
  assert(cut !== '', 'a cut payload is refused');

  // The same id again replaces the tunnel and cuts its connections.
  const a = await start({ tunnelId: 'dup', protocol: 'tcp', addr: `127.0.0.1:${args.echoPort}` });
  const held = await connectTo(a.port);
  eq(await echoOnce(held, 'hello'), 'hello', 'echo through the first');
  const heldEnd = drained(held);
  const b = await start({ tunnelId: 'dup', protocol: 'tcp', addr: `127.0.0.1:${args.echoPort}` });
  await heldEnd;
  await refusesWithin(a.port, 1000, 'replaced tunnel');
  const s2 = await connectTo(b.port);
  eq(await echoOnce(s2, 'again'), 'again', 'echo through the second');
  s2.destroy();

  // A client's write shutdown reaches the target as EOF; the answer comes back.
  const wc = await start({ tunnelId: 'wc', protocol: 'tcp', addr: `127.0.0.1:${args.wcPort}` });
  eq(execFileSync('/bin/sh', ['-c', `printf 12345 | nc -N 127.0.0.1 ${wc.port}`], { encoding: 'utf8' }), '5\n',
    'nc -N through the tunnel');
  const wcUnix = await start({ tunnelId: 'wcu', protocol: 'unix', addr: args.wcSock });
  eq(execFileSync('/bin/sh', ['-c', `printf 1234567 | nc -N 127.0.0.1 ${wcUnix.port}`], { encoding: 'utf8' }), '7\n',
    'a unix socket on the host');

  // A refusing target: the client is closed at once, the tunnel accepts on.
  const r = await start({ tunnelId: 'refused', protocol: 'tcp', addr: `127.0.0.1:${args.closedPort}` });
  for (let i = 0; i < 2; i++) {
    const began = Date.now();
    const c = await connectTo(r.port);
    eq((await drained(c, 3000)).length, 0, 'nothing from a refusing target');
    assert(Date.now() - began < 3000, 'closed at once');
  }

  // Closing the terminal closes every tunnel.
  const ports = [b.port, wc.port, wcUnix.port, r.port];
  await tab.close();
  for (const p of ports) await refusesWithin(p, 1000, 'tunnel of a closed terminal');
}

// A raw HTTP exchange with the backend: head (and body bytes) in one write,
// then a write shutdown when asked; resolves with {head, body} of the answer.
function rawExchange(port, path, { body = Buffer.alloc(0), end = true, onHead, timeoutMs = 60000, method = 'POST',
  headers = 'Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 0\r\n' } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let buf = Buffer.alloc(0);
    let headEnd = -1;
    const timer = setTimeout(() => { s.destroy(); reject(new Error(`no end of ${path} within ${timeoutMs} ms`)); },
      timeoutMs);
    s.on('connect', () => {
      const head = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n` +
        `${headers}\r\n`;
      s.write(Buffer.concat([Buffer.from(head, 'latin1'), body]));
      if (end) s.end();
    });
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (headEnd < 0) {
        headEnd = buf.indexOf('\r\n\r\n');
        if (headEnd >= 0 && onHead) onHead(buf.subarray(0, headEnd).toString('latin1'), s, buf.subarray(headEnd + 4));
      }
    });
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
    s.on('close', () => {
      clearTimeout(timer);
      if (headEnd < 0) return reject(new Error(`no answer head: ${buf.toString('latin1')}`));
      resolve({ head: buf.subarray(0, headEnd).toString('latin1'), body: buf.subarray(headEnd + 4) });
    });
  });
}

// The result envelope of a refused upgrade, with the status.
function envelope(answer) {
  const text = answer.body.toString('utf8');
  return { status: Number(answer.head.split(' ')[1]), ...JSON.parse(text.slice(text.indexOf('{'), text.lastIndexOf('}') + 1)) };
}

async function tunnelRoute({ port, args }) {
  const q = (o) => Object.entries(o).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  const route = `${PREFIX}/ssh-tunnel`;
  // An unknown token: no upgrade.
  let a = await rawExchange(port, `${route}?${q({ token: 'nope', addr: args.wcSock, protocol: 'unix' })}`);
  let e = envelope(a);
  eq([e.status, e.code, e.message], [400, 3, 'ssh connection disconnected'], 'unknown token');

  const { tab } = await openSsh(port, args);
  const token = (await tab.request('getConnToken', '')).text();
  // 5 MiB in the same write as the head, then the write shutdown.
  const five = crypto.randomBytes(5 << 20);
  a = await rawExchange(port, `${route}?${q({ token, addr: args.wcSock, protocol: 'unix' })}`, { body: five });
  assert(a.head.startsWith('HTTP/1.1 101'), `status line: ${a.head}`);
  assert(/\r\nUpgrade: tcp/i.test(a.head), `upgrade header: ${a.head}`);
  eq(a.body.toString('utf8'), '5242880\n', 'wc -c of what came with the head');

  // A closed port: the dial's text.
  a = await rawExchange(port, `${route}?${q({ token, addr: `127.0.0.1:${args.closedPort}`, protocol: 'tcp' })}`);
  e = envelope(a);
  eq([e.status, e.code], [400, 3], 'closed port');
  assert(/refused/i.test(e.message), `closed port message: ${e.message}`);

  // 100 MB each way through the echo service, unchanged.
  const total = 100 * 1000 * 1000;
  const sent = crypto.createHash('sha256');
  const got = crypto.createHash('sha256');
  let received = 0;
  await new Promise((resolve, reject) => {
    rawExchange(port, `${route}?${q({ token, addr: `127.0.0.1:${args.echoPort}`, protocol: 'tcp' })}`, {
      end: false,
      timeoutMs: 240000,
      onHead: (head, sock, rest) => {
        if (!head.startsWith('HTTP/1.1 101')) return reject(new Error(`echo: ${head}`));
        const take = (d) => { got.update(d); received += d.length; };
        take(rest);
        sock.removeAllListeners('data');
        sock.on('data', take);
        const chunk = 1 << 20;
        let left = total;
        const pump = () => {
          while (left > 0) {
            const n = Math.min(chunk, left);
            const b = crypto.randomBytes(n);
            sent.update(b);
            left -= n;
            if (!sock.write(b)) return sock.once('drain', pump);
          }
          sock.end();
        };
        pump();
      },
    }).then(resolve, reject);
  });
  eq(received, total, 'bytes back');
  eq(got.digest('hex'), sent.digest('hex'), 'the same bytes');
  await tab.close();
}

async function forwardingRoute({ port, args }) {
  const route = `${PREFIX}/ssh-tunnel-forwarding-to-local`;
  const q = (o) => Object.entries(o).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  // An unknown token: code 3 before any upgrade.
  const refused = envelope(await rawExchange(port,
    `${route}?${q({ token: 'nope', bindAddr: '127.0.0.1:0', srcAddr: '127.0.0.1:1' })}`, {
      method: 'GET',
      headers: 'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n',
    }));
  eq([refused.status, refused.code, refused.message], [400, 3, 'ssh connection disconnected'], 'unknown token');

  const { tab } = await openSsh(port, args);
  const token = (await tab.request('getConnToken', '')).text();
  const fw = await Tab.open(port, `${route}?${q({ token, bindAddr: '127.0.0.1:0', srcAddr: `127.0.0.1:${args.nginxPort}` })}`);
  const p = await fw.nextPush('startTunnel', 15000);
  const st = p.json();
  eq([st.bindHost, st.srcIp, st.srcPort], ['127.0.0.1', '127.0.0.1', args.nginxPort], 'startTunnel');
  assert(st.bindPort > 0, 'a bound port');
  eq(listeners(st.bindPort), [`127.0.0.1:${st.bindPort}`], 'the host listens');
  eq((await get(st.bindPort, '/index.html')).body, '<html>tunnel test page</html>\n', 'page through the host');
  await fw.close();
  await refusesWithin(st.bindPort, 1000, 'forwarding of a closed socket');

  // Bad addresses: one error packet, then the socket closes.
  for (const [bindAddr, srcAddr, want] of [
    ['127.0.0.1:0', '127.0.0.1', 'Invalid srcAddr format: address 127.0.0.1: missing port in address'],
    ['127.0.0.1:0', '127.0.0.1:http', 'Invalid port number: parsing "http": invalid syntax'],
    ['127.0.0.1', '127.0.0.1:80', 'Invalid bindAddr format: address 127.0.0.1: missing port in address'],
    ['127.0.0.1:70000', '127.0.0.1:80', 'Invalid bind port number: parsing "70000": value out of range'],
  ]) {
    const bad = await Tab.open(port, `${route}?${q({ token, bindAddr, srcAddr })}`);
    const ep = await bad.nextPush('error', 10000);
    eq(ep.text(), want, `error packet for ${bindAddr} ${srcAddr}`);
    await bad.waitClosed(5000);
    eq(bad.allPushes.length, 1, 'one packet only');
  }
  // The backend serves on.
  eq((await tab.request('getConnToken', '')).text(), token, 'terminal still answers');
  await tab.close();
}

// The connections of the Redis server at port, without the one that asks.
function redisClients(port) {
  const out = execFileSync('redis-cli', ['-p', String(port), 'CLIENT', 'LIST'], { encoding: 'utf8' });
  return out.split('\n').filter((l) => l.includes('addr=') && !l.includes('cmd=client|list')).length;
}

// A Redis tab that reaches its server through a terminal's real tunnel route.
async function redisThroughTerminal({ port, args }) {
  const before = redisClients(args.redis);
  const { tab } = await openSsh(port, args);
  const token = (await tab.request('getConnToken', '')).text();
  const r = await Tab.open(port, '/redis/ws');
  const init = await r.request('init', { host: '127.0.0.1', port: args.redis, timeout: 5, sshConnToken: token },
    { timeoutMs: 20000 });
  eq(init.method, 'init', 'init through the terminal');
  const list = (await r.request('getDBList', '')).json();
  assert(list.length >= 1 && list[0].name === 'db0', `database list ${JSON.stringify(list)}`);
  await r.request('set', { db: 0, key: 'through-ssh', value: Buffer.from('over the tunnel').toString('base64'), ttl: 0 });
  eq(execFileSync('redis-cli', ['-p', String(args.redis), 'GET', 'through-ssh'], { encoding: 'utf8' }),
    'over the tunnel\n', 'the key as redis-cli reads it');
  assert(redisClients(args.redis) > before, 'the tab holds a connection');
  // Closing the terminal ends the tab's connections.
  await tab.close();
  const end = Date.now() + 2000;
  while (redisClients(args.redis) > before) {
    if (Date.now() > end) throw new Error(`tab connections left after the terminal closed: ${redisClients(args.redis)}`);
    await sleep(50);
  }
  r.terminate();
}

// The arguments of the stand-in browser's runs, oldest first.
function browserRuns(dir) {
  return fs.readdirSync(dir).filter((f) => /^args-\d+$/.test(f)).sort()
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l));
}

// One SOCKS5 CONNECT by name; resolves with the reply code.
function socksConnectName(port, name, target) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    let got = Buffer.alloc(0);
    s.on('connect', () => {
      const n = Buffer.from(name, 'utf8');
      s.write(Buffer.concat([Buffer.from([5, 1, 0, 5, 1, 0, 3, n.length]), n, Buffer.from([target >> 8, target & 0xff])]));
    });
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length >= 4) { s.destroy(); resolve(got[3]); }
    });
    s.on('error', reject);
    s.on('close', () => resolve(got.length >= 4 ? got[3] : -1));
    s.setTimeout(20000, () => s.destroy());
  });
}

function curlSocks(socks, url) {
  return execFileSync('curl', ['-sS', '--max-time', '20', '--socks5-hostname', `127.0.0.1:${socks}`, url],
    { encoding: 'utf8' });
}

// The loopback ports the backend (process args.pid) holds: TCP listeners and
// UDP sockets, from ss.
function backendPorts(pid, proto) {
  const out = execFileSync('ss', ['-Hnp', proto === 'udp' ? '-lu' : '-lt'], { encoding: 'utf8' });
  const ports = new Set();
  for (const line of out.split('\n')) {
    const m = /\s127\.0\.0\.1:(\d+)\s/.exec(line);
    if (m && line.includes(`pid=${pid},`)) ports.add(Number(m[1]));
  }
  return ports;
}

function newPorts(before, after) {
  return [...after].filter((p) => !before.has(p));
}

function dig(dnsPort, ...query) {
  return execFileSync('dig', [`@127.0.0.1`, '-p', String(dnsPort), '+tries=1', '+time=3', ...query],
    { encoding: 'utf8' });
}

// A UDP port nothing listens on any more: dig's datagram is refused.
async function udpRefusesWithin(dnsPort, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    let out = '';
    try {
      out = dig(dnsPort, '+time=1', 'only-remote.test', 'A');
    } catch (e) {
      out = String(e.stdout || '');
    }
    if (out.includes('connection refused')) return;
    if (Date.now() > end) throw new Error(`${what}: DNS port ${dnsPort} still answers after ${ms} ms: ${out}`);
    await sleep(20);
  }
}

// Running and not a zombie.
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch (e) {
    return false;
  }
}

async function webBrowser({ port, args }) {
  const { tab } = await openSsh(port, args);
  const before = browserRuns(args.argsDir).length;
  const udpBefore = backendPorts(args.pid, 'udp');
  eq((await tab.request('startTunnelForWebBrowser', { tunnelId: '', autoClose: true }, { timeoutMs: 20000 })).text(),
    '', 'answer');
  let runs;
  for (let i = 0; i < 100 && (runs = browserRuns(args.argsDir)).length === before; i++) await sleep(50);
  const argv = runs[runs.length - 1];
  assert(argv, 'the browser ran');
  const proxy = /^--proxy-server=socks5:\/\/127\.0\.0\.1:(\d+)$/.exec(argv[0]);
  assert(proxy, `proxy argument: ${argv[0]}`);
  const profile = /^--user-data-dir=(.+)$/.exec(argv[1]);
  assert(profile, `profile argument: ${argv[1]}`);
  const options = ['--no-first-run', '--no-default-browser-check', '--proxy-bypass-list=<-loopback>'];
  if (process.getuid() === 0) options.push('--no-sandbox');
  eq(argv.slice(2), options, 'options');
  assert(!fs.existsSync(args.chromeData), 'chrome-data removed');
  // The stand-in ends after 0.3 s; its profile goes 0.5 s later.
  const end = Date.now() + 3000;
  while (fs.existsSync(profile[1])) {
    if (Date.now() > end) throw new Error(`profile ${profile[1]} not removed`);
    await sleep(50);
  }
  const socks = Number(proxy[1]);
  // The proxy's DNS server: the one new UDP socket, answering with the
  // host's look-up.
  const dns1 = newPorts(udpBefore, backendPorts(args.pid, 'udp'));
  eq(dns1.length, 1, `new UDP sockets ${dns1}`);
  eq(dig(dns1[0], '+short', 'only-remote.test', 'A'), '127.0.0.44\n', 'the DNS port asks the host');
  // Names the host resolves, also through an alias; others here.
  for (const name of ['only-remote.test', 'alias.test']) {
    const page = curlSocks(socks, `http://${name}:${args.remotePort}/`);
    assert(page.includes('>from 127.0.0.44<'), `the page of ${name}: ${page}`);
  }
  eq(curlSocks(socks, `http://localhost:${args.nginxPort}/index.html`), '<html>tunnel test page</html>\n',
    'a name of this machine');
  eq(await socksConnectName(socks, 'nowhere.invalid', 80), 4, 'a name nobody knows');
  for (const name of ["a'b", 'x;touch /tmp/pwned', '-f/etc/hostname']) {
    eq(await socksConnectName(socks, name, 80), 4, `hostile name ${name}`);
  }
  // A second request: a second proxy, and a browser that stays open.
  const linger = path.join(args.argsDir, 'linger');
  const lingerPid = path.join(args.argsDir, 'linger.pid');
  fs.writeFileSync(linger, '');
  const udpMiddle = backendPorts(args.pid, 'udp');
  await tab.request('startTunnelForWebBrowser', { autoClose: true }, { timeoutMs: 20000 });
  for (let i = 0; i < 100 && !(browserRuns(args.argsDir).length >= before + 2 && fs.existsSync(lingerPid)); i++) {
    await sleep(50);
  }
  const second = browserRuns(args.argsDir).slice(-1)[0];
  const p2 = Number(/:(\d+)$/.exec(second[0])[1]);
  const profile2 = second[1].slice('--user-data-dir='.length);
  const browserPid = Number(fs.readFileSync(lingerPid, 'utf8'));
  assert(p2 !== socks, 'another port');
  assert(await accepts(socks) && await accepts(p2), 'both proxies run');
  const dns2 = newPorts(udpMiddle, backendPorts(args.pid, 'udp'));
  eq(dns2.length, 1, `new UDP sockets ${dns2}`);
  assert(dns2[0] !== dns1[0], 'another DNS port');
  // Closing the terminal: every port refuses within 1 s, the browser lives on.
  await tab.close();
  const closed = Date.now();
  await refusesWithin(socks, 1000, 'first proxy after the terminal closed');
  await refusesWithin(p2, 1000 - (Date.now() - closed), 'second proxy after the terminal closed');
  await udpRefusesWithin(dns1[0], 1000 - (Date.now() - closed), 'first DNS server after the terminal closed');
  await udpRefusesWithin(dns2[0], 1000 - (Date.now() - closed), 'second DNS server after the terminal closed');
  assert(running(browserPid), 'the browser still runs after the terminal closed');
  assert(fs.existsSync(profile2), 'the running browser keeps its profile');
  // Once it ends, its profile goes within 1 s.
  fs.unlinkSync(linger);
  const end2 = Date.now() + 5000;
  while (running(browserPid)) {
    if (Date.now() > end2) throw new Error(`browser ${browserPid} still runs`);
    await sleep(20);
  }
  const ended = Date.now();
  while (fs.existsSync(profile2)) {
    if (Date.now() - ended > 1000) throw new Error(`profile ${profile2} left 1 s after the browser ended`);
    await sleep(20);
  }
}

async function webBrowserMissing({ port, args }) {
  const { tab } = await openSsh(port, args);
  const tcpBefore = backendPorts(args.pid, 'tcp');
  const udpBefore = backendPorts(args.pid, 'udp');
  let failure = '';
  try {
    await tab.request('startTunnelForWebBrowser', { autoClose: true }, { timeoutMs: 20000 });
  } catch (e) {
    failure = e.text;
  }
  eq(failure, `chrome browser not found: chrome browser not found, tried paths: ${args.missing}`, 'failure');
  // The proxy was stopped before the answer: none of its ports is left.
  eq(newPorts(tcpBefore, backendPorts(args.pid, 'tcp')), [], 'TCP listeners left');
  eq(newPorts(udpBefore, backendPorts(args.pid, 'udp')), [], 'UDP sockets left');
  await tab.close();
}

// The main process (not one of its helpers) whose arguments hold arg, with
// its arguments; undefined when there is none.
function processWithArg(arg) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch (e) {
      continue;  // ended meanwhile
    }
    if (argv.includes(arg) && !argv.some((a) => a.startsWith('--type='))) return { pid: Number(entry), argv };
  }
  return undefined;
}

// Rows of the screen (a PNG, width pixels wide) where the page shows: most pixels the page's
// green, and some white ones among them (the heading's letters).
function pageRows(shot, width) {
  const rgb = execFileSync('stream', ['-map', 'rgb', '-storage-type', 'char', shot, '-'], { maxBuffer: 64 << 20 });
  let green = 0, text = 0;
  for (let y = 0; y * width * 3 < rgb.length; y++) {
    let g = 0, w = 0;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      const [r, gg, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
      if (Math.abs(r - 0x18) < 8 && Math.abs(gg - 0xa0) < 8 && Math.abs(b - 0x58) < 8) g++;
      else if (r > 240 && gg > 240 && b > 240) w++;
    }
    if (g > width / 2) green++;
    if (g > width / 4 && w > 3) text++;
  }
  return { green, text };
}

// Debian's chromium started by the request, under the X server of
// args.display: an address opened in it is fetched through the proxy and the
// page shows.
async function webBrowserReal({ port, args }) {
  const { tab } = await openSsh(port, args);
  const tcpBefore = backendPorts(args.pid, 'tcp');
  eq((await tab.request('startTunnelForWebBrowser', { tunnelId: '', autoClose: true }, { timeoutMs: 20000 })).text(),
    '', 'answer');
  const socks = newPorts(tcpBefore, backendPorts(args.pid, 'tcp'));
  eq(socks.length, 1, `new TCP listeners ${socks}`);
  // The answer can come before the started process has put its own command
  // line in place (a fork not yet exec'd shows its parent's).
  let browser;
  for (const until = Date.now() + 10000; Date.now() < until; await sleep(100)) {
    if ((browser = processWithArg(`--proxy-server=socks5://127.0.0.1:${socks[0]}`))) break;
  }
  assert(browser, 'a browser with the proxy runs');
  const profile = browser.argv.find((a) => a.startsWith('--user-data-dir=')).slice('--user-data-dir='.length);
  const x = { env: { ...process.env, DISPLAY: args.display }, encoding: 'utf8', timeout: 30000 };
  const url = `http://only-remote.test:${args.remotePort}/`;
  // Once its window shows, the address goes to that browser as a link opened
  // from elsewhere does: a second start on the same profile hands it over
  // and ends.
  // A window that goes while xdotool walks the tree (chromium's start-up
  // ones do) makes it fail with BadWindow: ask again until one shows.
  const shownBy = Date.now() + 30000;
  for (;;) {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--class', 'chromium'], x);
    if (r.status === 0 && `${r.stdout}`.trim() !== '') break;
    assert(Date.now() < shownBy, `no chromium window: ${r.stderr}`);
    await sleep(200);
  }
  const handOver = spawnSync(args.chromium,
    [...(process.getuid() === 0 ? ['--no-sandbox'] : []), `--user-data-dir=${profile}`, url], x);
  assert(`${handOver.stdout}${handOver.stderr}`.includes('Opening in existing browser session.'),
    `not handed to the running browser: ${handOver.error || ''} ${handOver.stderr}`);
  let fetched = false;
  const fetchEnd = Date.now() + 15000;
  const served = () => fs.readFileSync(args.accessLog, 'utf8').slice(args.accessFrom);
  while (!(fetched = served().includes('"GET / HTTP/1.1"')) && Date.now() < fetchEnd) await sleep(100);
  assert(fetched, `the page was not fetched: ${served()}`);
  // The page on the screen (painting follows the fetch).
  let rows = { green: 0, text: 0 };
  const end = Date.now() + 15000;
  for (;;) {
    execFileSync('import', ['-window', 'root', args.screenshot], x);
    rows = pageRows(args.screenshot, args.width);
    if ((rows.green > 100 && rows.text > 5) || Date.now() > end) break;
    await sleep(200);
  }
  assert(rows.green > 100 && rows.text > 5, `the page is not on the screen (${JSON.stringify(rows)}): ${args.screenshot}`);
  // Ended: the launcher then removes the profile. A browser ended by a
  // signal leaves the folder of its singleton socket, which the profile
  // points to.
  let singleton = '';
  try {
    singleton = path.dirname(fs.readlinkSync(path.join(profile, 'SingletonSocket')));
  } catch (e) {
    // no singleton socket: nothing to remove afterwards
  }
  process.kill(browser.pid, 'SIGTERM');
  const gone = Date.now() + 10000;
  while (running(browser.pid) || fs.existsSync(profile)) {
    if (Date.now() > gone) throw new Error(`browser ${browser.pid} or its profile ${profile} left`);
    await sleep(100);
  }
  if (path.basename(singleton).startsWith('org.chromium.Chromium.')) fs.rmSync(singleton, { recursive: true, force: true });
  await tab.close();
}

module.exports = {
  savedTunnels, adHocTunnels, tunnelRoute, forwardingRoute, redisThroughTerminal, webBrowser, webBrowserMissing, webBrowserReal,
  openSsh,
};
