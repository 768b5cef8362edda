// Scenarios of the SSH sockets of the remote-control plugin. The C++ side
// (core/plugins/tolvan-plugin-remote-control/core/ssh/ssh_peer_test.cc) starts
// the servers and passes their ports, accounts and keys in args.
'use strict';

const net = require('net');
const { execFileSync } = require('child_process');
const { Tab, assert, eq, sleep } = require('../page.js');

const PREFIX = '/remote-control';

// Opens an SSH socket and sends "init"; resolves with the tab and the "init" reply.
async function openSsh(port, init, route = 'ssh-background') {
  const tab = await Tab.open(port, `${PREFIX}/${route}?tolvanPageId=ssh-page`);
  const reply = await tab.request('init', init, { timeoutMs: 15000 });
  return { tab, reply: reply.text() };
}

// Follows a set-up to its end: host-key questions are answered by onKey
// (default: allow and persist), prompts by onPrompt (default: cancel).
// Resolves with {key} for "initialized" or {close} for the close notice, and
// the questions seen on the way.
async function drive(tab, { onKey, onPrompt, timeoutMs = 30000 } = {}) {
  const seen = { keys: [], prompts: [], pushes: [] };
  for (;;) {
    let p;
    try {
      p = await tab.nextPush(undefined, timeoutMs);
    } catch (e) {
      if (tab.closeNotice !== undefined) return { ...seen, close: tab.closeNotice };
      throw e;
    }
    seen.pushes.push(p.method);
    if (p.method === 'hostKeyConfirm') {
      const k = p.json();
      seen.keys.push(k);
      if (!k.wantConfirm) continue;
      const a = onKey ? await onKey(k) : { allow: true, persist: true };
      tab.send('hostKeyConfirm', tab.nextId(), a);
    } else if (p.method === 'interactive') {
      const q = p.json();
      seen.prompts.push(q);
      const a = onPrompt ? await onPrompt(q) : { cancel: true };
      tab.reply(p, 'interactive', a);
    } else if (p.method === 'initialized') {
      return { ...seen, key: p.text() };
    } else if (p.method === 'close') {
      return { ...seen, close: p.text() };
    }
  }
}

function baseInit(args, extra = {}) {
  return { host: '127.0.0.1', port: args.port, user: args.user, width: 80, height: 24, ...extra };
}

async function connect(port, init, opts) {
  const { tab, reply } = await openSsh(port, init, opts && opts.route);
  const r = await drive(tab, opts);
  return { tab, reply, ...r };
}

// --- host keys ---

async function hostKeyFirstVisit({ port, args }) {
  const init = baseInit(args, { auths: [{ type: 0, password: args.password }] });
  // Refused: nothing is remembered.
  let r = await connect(port, init, { onKey: () => ({ allow: false, persist: true }) });
  eq(r.reply, '', 'init reply');
  eq(r.close, 'ssh: non-certificate host key', 'refused key');
  const k = r.keys[0];
  eq(Object.keys(k), ['keyType', 'md5', 'sha256', 'sha1', 'hostname', 'remote', 'wantConfirm', 'keyChanged',
    'knownKeyType', 'knownFingerprint'], 'question keys');
  eq([k.keyType, k.md5, k.sha256, k.hostname, k.wantConfirm, k.keyChanged], [args.keyType, args.md5, args.sha256,
    `[127.0.0.1]:${args.port}`, true, false], 'question');
  assert(/^[0-9a-f]{40}$/.test(k.sha1), `sha1 ${k.sha1}`);
  // Allowed for this connection only: asked again next time.
  r = await connect(port, init, { onKey: () => ({ allow: true, persist: false }) });
  eq(r.key && r.key.length, 36, 'initialized key');
  await r.tab.close();
  r = await connect(port, init);
  eq(r.keys.map((x) => x.wantConfirm), [true], 'asked again after allow without persist');
  await r.tab.close();
  // Remembered: announced only, and no wait for the page.
  r = await connect(port, init, { onKey: () => { throw new Error('asked about a known key'); } });
  eq(r.keys.map((x) => x.wantConfirm), [false], 'known key');
  eq(r.key.length, 36, 'initialized without a question');
  await r.tab.close();
}

async function hostKeyChanged({ port, args }) {
  const init = baseInit(args, { auths: [{ type: 0, password: args.password }] });
  const r = await connect(port, init, { onKey: () => ({ allow: args.allow, persist: true }) });
  const k = r.keys[0];
  eq([k.wantConfirm, k.keyChanged, k.knownKeyType, k.knownFingerprint], [true, true, args.keyType, args.oldFingerprint],
    'changed key question');
  if (args.allow) eq(r.key.length, 36, 'accepted new key');
  else eq(r.close, 'ssh: non-certificate host key', 'refused new key');
  await r.tab.close();
}

// Each case refuses the key it is asked about: the question must come.
async function hostKeyQuestions({ port, args }) {
  for (const c of args.cases) {
    const init = baseInit(args, { auths: [{ type: 0, password: args.password }], proxy: c.proxy });
    const r = await connect(port, init, { onKey: () => ({ allow: false, persist: true }) });
    eq(r.keys.map((k) => [k.wantConfirm, k.keyChanged]), [[true, c.keyChanged]], `${c.name}: question`);
    eq(r.close, 'ssh: non-certificate host key', `${c.name}: refused`);
    await r.tab.close();
  }
}

// --- logins ---

async function logins({ port, args }) {
  for (const c of args.cases) {
    const init = baseInit(args, { port: c.port || args.port, user: c.user || args.user, auths: c.auths });
    const answers = [...(c.answers || [])];
    const r = await connect(port, init, {
      onPrompt: (q) => (answers.length ? answers.shift() : { cancel: true }),
    });
    if (c.close) eq(r.close, c.close, `${c.name}: close`);
    else if (c.closeIncludes) assert(r.close && r.close.includes(c.closeIncludes), `${c.name}: close ${r.close}`);
    else eq(r.key && r.key.length, 36, `${c.name}: initialized (close ${r.close})`);
    if (c.prompts) eq(r.prompts, c.prompts, `${c.name}: prompts`);
    if (c.promptCount !== undefined) eq(r.prompts.length, c.promptCount, `${c.name}: prompt count`);
    if (c.noKeyQuestion) eq(r.keys.length, 0, `${c.name}: no host-key question`);
    await r.tab.close();
  }
}

// --- time limits ---

async function timeouts({ port, args }) {
  // A listener that accepts and never speaks.
  const silent = net.createServer((s) => { s.on('error', () => {}); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const silentPort = silent.address().port;
  const timed = async (init, opts) => {
    const t0 = Date.now();
    const r = await connect(port, init, { ...opts, timeoutMs: 120000 });
    return { ...r, took: (Date.now() - t0) / 1000 };
  };
  const auths = [{ type: 0, password: args.password }];
  const [zero, thirty, slowUser] = await Promise.all([
    timed(baseInit(args, { port: silentPort, timeout: 0, auths })),
    timed(baseInit(args, { port: silentPort, timeout: 30, auths })),
    // The user takes 20 s over an unknown key; the limit is 10 s.
    timed(baseInit(args, { host: args.unknownHost, timeout: 10, auths }), {
      onKey: async () => { await sleep(20000); return { allow: true, persist: false }; },
    }),
  ]);
  silent.close();
  eq(zero.close, 'ssh: connection handshake timeout', 'timeout 0');
  // Upper bounds leave room for a busy machine yet tell 10 s from 30 s.
  assert(zero.took >= 10 && zero.took <= 25, `timeout 0 took ${zero.took} s`);
  eq(thirty.close, 'ssh: connection handshake timeout', 'timeout 30');
  assert(thirty.took >= 30 && thirty.took <= 45, `timeout 30 took ${thirty.took} s`);
  eq(slowUser.key && slowUser.key.length, 36, `slow confirmation connects (close ${slowUser.close})`);
  assert(slowUser.took >= 20, `slow confirmation took ${slowUser.took} s`);
  await slowUser.tab.close();
}

// --- dialing ---

async function dialing({ port, args }) {
  for (const c of args.cases) {
    const init = baseInit(args, { host: c.host || '127.0.0.1', port: c.port || args.port, auths: [{ type: 0, password: args.password }],
      proxy: c.proxy, enabledPureTerm: !!c.pureTerm, user: c.user || args.user });
    const r = await connect(port, init);
    if (c.closeIncludes) {
      assert(r.close && r.close.includes(c.closeIncludes), `${c.name}: close ${r.close}, want ${c.closeIncludes}`);
    } else {
      eq(r.key && r.key.length, 36, `${c.name}: initialized (close ${r.close})`);
      if (c.hostname) eq(r.keys[0].hostname, c.hostname, `${c.name}: hostname`);
      if (c.keyType) eq(r.keys[0].keyType, c.keyType, `${c.name}: key type`);
    }
    await r.tab.close();
  }
}

// --- the background connection ---

function userProcesses(user) {
  try {
    return execFileSync('ps', ['-u', user, '-o', 'tty=,args='], { encoding: 'utf8' }).split('\n').filter((l) => l.trim());
  } catch (e) {
    return [];  // ps exits 1 when there are none
  }
}

async function waitFor(pred, limitMs, what) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`${what} within ${limitMs} ms`);
    await sleep(50);
  }
}

async function background({ port, args }) {
  const init = baseInit(args, { heartbeat: 1, auths: [{ type: 0, password: args.password }] });
  const r = await connect(port, init);
  eq(r.key.length, 36, 'initialized');
  const id = (await r.tab.request('getConnId', '')).text();
  const token = (await r.tab.request('getConnToken', '')).text();
  eq([id.length, token.length], [36, 36], 'key lengths');
  assert(id !== token, 'two different keys');
  eq(id, r.key, 'getConnId is the initialized key');
  // The hidden shell: a login shell on a terminal of the host.
  await waitFor(() => userProcesses(args.user).some((l) => /^pts\//.test(l) && /sh/.test(l)), 15000,
    `no shell on a terminal: ${JSON.stringify(userProcesses(args.user))}`);
  let err;
  try {
    await r.tab.request('init', init);
  } catch (e) {
    err = e;
  }
  eq(err && err.text, 'already initialised', 'second init');
  const t0 = Date.now();
  await r.tab.close();
  await waitFor(() => userProcesses(args.user).length === 0, 30000,
    `sessions still there ${Date.now() - t0} ms after the close: ${JSON.stringify(userProcesses(args.user))}`);
}

// Tabs opened and closed in batches: terminals, failed logins, background
// tabs. The caller counts what the backend holds before and after.
async function tabChurn({ port, args }) {
  const good = [{ type: 0, password: args.password }];
  const kinds = [
    { n: args.terminals, route: 'ssh', auths: good, opened: true },
    { n: args.failed, route: 'ssh', auths: [{ type: 0, password: 'wrong' }], opened: false },
    { n: args.background, route: 'ssh-background', auths: good, opened: true },
  ];
  for (const k of kinds) {
    for (let done = 0; done < k.n;) {
      const batch = Math.min(10, k.n - done);
      const rs = await Promise.all(Array.from({ length: batch },
        () => connect(port, baseInit(args, { auths: k.auths }), { route: k.route })));
      for (const r of rs) {
        assert(Boolean(r.key) === k.opened, `${k.route} tab: ${r.close}`);
        await r.tab.close();
      }
      done += batch;
    }
  }
}

async function badInit({ port }) {
  const { tab, reply } = await openSsh(port, '{"port": "x"}');
  eq(reply, '', 'init reply for a bad payload');
  const r = await drive(tab);
  assert(r.close && r.close.length > 0, 'closed with the decoder text');
}

// --- the terminal ---

// Opens "/ssh" and follows the set-up; "shell" pushes gather in tab.output,
// and tab.seq keeps the order of every push.
async function openTerminal(port, init, opts = {}) {
  const tab = await Tab.open(port, `${PREFIX}/ssh?tolvanPageId=ssh-page`);
  tab.output = '';
  tab.seq = [];
  const origPut = tab.pushes.put.bind(tab.pushes);
  tab.pushes.put = (p) => {
    tab.seq.push(p.method);
    if (p.method === 'shell') tab.output += p.text();
    else origPut(p);
  };
  const reply = await tab.request('init', init, { timeoutMs: 15000 });
  eq(reply.text(), '', 'init reply');
  const r = await drive(tab, opts);
  assert(r.key, `terminal not opened: ${r.close}`);
  tab.key = r.key;
  return tab;
}

async function waitOutput(tab, pred, what, limitMs = 15000) {
  const test = typeof pred === 'string' ? (o) => o.includes(pred) : pred;
  const until = Date.now() + limitMs;
  while (!test(tab.output)) {
    if (Date.now() > until) throw new Error(`${what}: output so far ${JSON.stringify(tab.output.slice(-2000))}`);
    if (tab.closeInfo) throw new Error(`${what}: closed (${tab.closeNotice}), output ${JSON.stringify(tab.output.slice(-2000))}`);
    await sleep(20);
  }
}

function sizePayload(cols, rows) {
  const b = Buffer.alloc(8);
  b.writeUInt32BE(cols, 0);
  b.writeUInt32BE(rows, 4);
  return b;
}

async function terminalBasics({ port, args }) {
  const init = baseInit(args, { auths: [{ type: 0, password: args.password }] });
  for (const enhanced of [false, true]) {
    const tab = await openTerminal(port, { ...init, enabledEnhanced: enhanced });
    await waitOutput(tab, (o) => o.length > 0, 'first output');
    const at = tab.seq.indexOf('initialized');
    assert(at >= 0 && tab.seq.indexOf('shell') > at, `order ${tab.seq}`);
    if (enhanced) eq(tab.seq[at + 1], 'shell', 'enhanced: initialized right before the first output');
    eq(tab.key.length, 36, 'initialized key');
    eq((await tab.request('getConnId', '')).text(), tab.key, 'getConnId');
    tab.send('shell', tab.nextId(), '');  // changes nothing
    tab.send('shell', tab.nextId(), 'echo $((6*7))\r');
    await waitOutput(tab, '42', 'arithmetic');
    tab.send('changeSize', tab.nextId(), sizePayload(120, 40));
    tab.send('shell', tab.nextId(), 'stty size\r');
    await waitOutput(tab, '40 120', 'window size');
    // A channel on the terminal socket is refused.
    let closed;
    try {
      const ch = await tab.openChannel('anything', {});
      closed = await ch.waitClosed();
    } catch (e) {
      closed = { error: e.message };
    }
    eq(closed, { code: 1, reason: 'illegal channel' }, 'channel on /ssh');
    tab.send('shell', tab.nextId(), 'exit\r');
    const c = await tab.waitClosed(15000);
    eq(tab.closeNotice, 'closed', 'close notice after exit');
    const exitAt = tab.seq.indexOf('exit');
    assert(exitAt >= 0 && exitAt < tab.seq.indexOf('close'), `exit before close: ${tab.seq}`);
    eq(c.code, 1000, 'close code');
  }
  // A shell that fails: no "exit", the status in the close notice.
  const tab = await openTerminal(port, init);
  tab.send('shell', tab.nextId(), 'exit 3\r');
  await tab.waitClosed(15000);
  eq(tab.closeNotice, 'Process exited with status 3', 'close notice of exit 3');
  assert(!tab.seq.includes('exit'), `no exit push: ${tab.seq}`);
}

async function terminalLog({ port, args }) {
  const init = baseInit(args, { auths: [{ type: 0, password: args.password }] });
  // Plain mode: the log starts at once.
  let tab = await openTerminal(port, { ...init, logPath: args.plainLog });
  tab.send('shell', tab.nextId(), "printf '\\033[31mred\\033[0m\\n'\r");
  await waitOutput(tab, '\x1b[31mred', 'coloured output');
  tab.send('shell', tab.nextId(), 'exit\r');
  await tab.waitClosed(15000);
  // Enhanced mode: only output after "shellReady" is logged.
  tab = await openTerminal(port, { ...init, logPath: args.enhancedLog, enabledEnhanced: true });
  tab.send('shell', tab.nextId(), 'echo BEF""ORE\r');
  await waitOutput(tab, 'BEFORE', 'output before ready');
  tab.send('shellReady', tab.nextId(), '');
  tab.send('shell', tab.nextId(), 'echo AFT""ER\r');
  await waitOutput(tab, 'AFTER', 'output after ready');
  await tab.close();
}

async function terminalCharset({ port, args }) {
  const fs = require('fs');
  const want = fs.readFileSync(args.utf8File, 'utf8');
  for (const { charset, file } of args.files) {
    const init = baseInit(args, { auths: [{ type: 0, password: args.password }], charset });
    const tab = await openTerminal(port, init);
    if (charset === 'GBK') {
      tab.send('shell', tab.nextId(), 'echo 中文 | od -An -tx1\r');
      await waitOutput(tab, 'd6 d0 ce c4', 'GBK bytes of the input');
    }
    tab.output = '';
    tab.send('shell', tab.nextId(), `cat ${file}; echo EN""D\r`);
    await waitOutput(tab, (o) => o.includes('\r\nEND'), `the whole ${charset} file`, 60000);
    const out = tab.output.replace(/\r/g, '');
    const from = out.indexOf('BEGIN');
    const got = out.slice(from, out.indexOf('\nEND', from) + 1);
    assert(!got.includes('\uFFFD'), `a replacement character in the ${charset} output`);
    eq(got.length, want.length, `length of the converted ${charset} file`);
    assert(got === want, `the converted ${charset} file differs from its UTF-8 original`);
    await tab.close();
  }
}

async function terminalEnv({ port, args }) {
  const init = baseInit(args, {
    auths: [{ type: 0, password: args.password }],
    envs: [
      { name: ' LC_TEST ', value: '${HOME}/bin' },
      { name: 'TOLVAN_X', value: `[\${a;touch ${args.marker}}]` },
      { name: 'REFUSED_NAME', value: args.refusedValue },
    ],
  });
  const tab = await openTerminal(port, init);
  await waitOutput(tab, 'warning: the server refused environment variable REFUSED_NAME\r\n', 'refusal line');
  tab.send('shell', tab.nextId(), 'echo "<$LC_TEST>" "<$TOLVAN_X>"\r');
  await waitOutput(tab, `<${args.home}/bin> <[]>`, 'environment');
  const t0 = Date.now();
  await tab.close();
  await waitFor(() => userProcesses(args.user).length === 0, 30000,
    `sessions still there ${Date.now() - t0} ms after the close: ${JSON.stringify(userProcesses(args.user))}`);
}

// For the benchmark (bench/ssh_terminal): bytes of "shell" pushes while the
// host cats a file, up to an end marker; prints "MB/s=<rate>".
async function terminalThroughput({ port, args, log }) {
  const fs = require('fs');
  const size = fs.statSync(args.file).size;
  const tab = await Tab.open(port, `${PREFIX}/ssh?tolvanPageId=ssh-bench`);
  let bytes = 0;
  let tail = '';
  let done;
  const finished = new Promise((r) => { done = r; });
  const origPut = tab.pushes.put.bind(tab.pushes);
  tab.pushes.put = (p) => {
    if (p.method !== 'shell') return origPut(p);
    bytes += p.payload.length;
    tail = (tail + p.text()).slice(-64);
    if (tail.includes('\r\nEND')) done();
  };
  await tab.request('init', baseInit(args, { auths: [{ type: 0, password: args.password }], charset: args.charset }));
  const r = await drive(tab);
  assert(r.key, `not opened: ${r.close}`);
  await sleep(500);
  const t0 = Date.now();
  bytes = 0;
  tab.send('shell', tab.nextId(), `cat ${args.file}; echo EN""D\r`);
  await Promise.race([finished, sleep(600000).then(() => { throw new Error('no end marker'); })]);
  const secs = (Date.now() - t0) / 1000;
  assert(bytes >= size, `got ${bytes} of ${size} bytes`);
  console.log(`MB/s=${(size / 1e6 / secs).toFixed(1)}`);
  await tab.close();
}

// --- "/ssh-exec" and the key routes ---

// A raw HTTP exchange on a socket of its own: resolves with the status line,
// the head and a reader of the bytes after it.
function rawRequest(port, path) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let head;
    const waiters = [];
    let ended = false;
    const wake = () => { for (const w of waiters.splice(0)) w(); };
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!head) {
        const at = buf.indexOf('\r\n\r\n');
        if (at < 0) return;
        head = buf.slice(0, at).toString('latin1');
        buf = buf.slice(at + 4);
        resolve({ sock, head, status: Number(head.split(' ')[1]), body, records, ended: () => ended });
      }
      wake();
    });
    sock.on('end', () => { ended = true; wake(); });
    sock.on('close', () => { ended = true; wake(); });
    sock.on('error', (e) => { ended = true; wake(); if (!head) reject(e); });
    const more = () => new Promise((r) => { waiters.push(r); });
    // A plain answer's body (its Content-Length; the connection stays open).
    async function body() {
      const m = /\r\ncontent-length: *(\d+)/i.exec(head);
      const n = m ? Number(m[1]) : -1;
      while (!ended && (n < 0 || buf.length < n)) await Promise.race([more(), sleep(200)]);
      sock.destroy();
      return buf.slice(0, n < 0 ? buf.length : n).toString('utf8');
    }
    // Every record up to the end of the stream: [{stream, payload}].
    async function records(limitMs = 60000) {
      const out = [];
      const until = Date.now() + limitMs;
      for (;;) {
        while (buf.length >= 8) {
          assert(buf[1] === 0 && buf[2] === 0 && buf[3] === 0, `record header ${[...buf.slice(0, 8)]}`);
          const n = buf.readUInt32BE(4);
          if (buf.length < 8 + n) break;
          out.push({ stream: buf[0], payload: buf.slice(8, 8 + n) });
          buf = buf.slice(8 + n);
        }
        if (ended) {
          eq(buf.length, 0, 'bytes after the last whole record');
          return out;
        }
        if (Date.now() > until) throw new Error('stream did not end');
        await Promise.race([more(), sleep(200)]);
      }
    }
    sock.write(`GET ${PREFIX}${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n\r\n`);
  });
}

function execPath(token, cmd) {
  return `/ssh-exec?token=${encodeURIComponent(token)}&cmd=${encodeURIComponent(cmd)}`;
}

async function execStream({ port, args }) {
  const unknown = await rawRequest(port, execPath('no-such-token', 'true'));
  eq(unknown.status, 400, 'unknown token status');
  eq(JSON.parse(await unknown.body()), { code: 3, message: 'ssh connection disconnected', body: null }, 'unknown token');

  const r = await connect(port, baseInit(args, { auths: [{ type: 0, password: args.password }] }));
  const token = (await r.tab.request('getConnToken', '')).text();

  let x = await rawRequest(port, execPath(token, 'printf out; printf err >&2; exit 1'));
  eq(x.status, 101, 'status');
  assert(/\r\nUpgrade: tcp/i.test(x.head) && /\r\nConnection: Upgrade/i.test(x.head), `head ${x.head}`);
  let recs = await x.records();
  const text = (st) => recs.filter((q) => q.stream === st).map((q) => q.payload.toString());
  eq(text(1), ['out'], 'stream 1');
  eq(text(2), ['err', 'Process exited with status 1'], 'stream 2');

  x = await rawRequest(port, execPath(token, 'head -c 10000000 /dev/zero; head -c 10000000 /dev/zero >&2'));
  recs = await x.records();
  const total = (st) => recs.filter((q) => q.stream === st).reduce((a, q) => a + q.payload.length, 0);
  eq([total(1), total(2)], [10000000, 10000000], 'totals of 10 MB each');

  // Half-close: the command reads to the end and its answer still comes.
  x = await rawRequest(port, execPath(token, 'wc -c'));
  const chunk = Buffer.alloc(1 << 20, 0x61);
  for (let i = 0; i < 5; i++) x.sock.write(chunk);
  x.sock.end();
  recs = await x.records();
  eq(recs.map((q) => [q.stream, q.payload.toString().trim()]), [[1, '5242880']], 'wc -c after a half-close');

  // A full close ends the command.
  x = await rawRequest(port, execPath(token, 'while :; do echo tick-exec; sleep 0.1; done'));
  const running = () => userProcesses(args.user).some((l) => l.includes('tick-exec'));
  await waitFor(running, 10000, 'the command did not start');
  const t0 = Date.now();
  x.sock.destroy();
  await waitFor(() => !running(), 3000, `the command still runs ${Date.now() - t0} ms after the close`);
  await r.tab.close();
  // The terminal is gone: so is its token.
  const until = Date.now() + 5000;
  for (;;) {
    const gone = await rawRequest(port, execPath(token, 'true'));
    if (gone.status === 400) break;
    gone.sock.destroy();
    assert(Date.now() < until, 'the token of a closed terminal still works');
    await sleep(100);
  }
}

function post(port, path, form) {
  return new Promise((resolve, reject) => {
    const data = new URLSearchParams(form).toString();
    const req = require('http').request({ host: '127.0.0.1', port, path: PREFIX + path, method: 'POST', agent: false,
      headers: { Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/x-www-form-urlencoded',
        'Content-Length': Buffer.byteLength(data) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function keyRoutes({ port, args }) {
  const fs = require('fs');
  const run = (cmd, argv, opts = {}) => execFileSync(cmd, argv, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  let r = await post(port, '/ssh/gen-private-key', {});
  eq([r.status, r.json.code, r.json.body.type], [200, 0, 'ssh-rsa'], 'plain key');
  eq(r.headers['cache-control'], 'no-store', 'no caching of keys');
  const plain = r.json.body.privateKey;
  assert(plain.startsWith('-----BEGIN RSA PRIVATE KEY-----') && !plain.includes('Proc-Type'), 'plain PKCS#1 PEM');
  fs.writeFileSync(`${args.dir}/plain.pem`, plain, { mode: 0o600 });
  run('openssl', ['rsa', '-check', '-noout', '-in', `${args.dir}/plain.pem`]);
  assert(run('openssl', ['rsa', '-text', '-noout', '-in', `${args.dir}/plain.pem`]).includes('2048 bit'), '2048 bits');

  r = await post(port, '/ssh/gen-private-key', { password: args.passphrase });
  const enc = r.json.body.privateKey;
  assert(enc.includes('Proc-Type: 4,ENCRYPTED') && enc.includes('DEK-Info: AES-256-CBC,'), `encrypted PEM ${enc.slice(0, 120)}`);
  const encFile = `${args.dir}/enc.pem`;
  fs.writeFileSync(encFile, enc, { mode: 0o600 });
  run('openssl', ['rsa', '-check', '-noout', '-in', encFile, '-passin', `pass:${args.passphrase}`]);
  let wrong = false;
  try {
    run('openssl', ['rsa', '-noout', '-in', encFile, '-passin', 'pass:wrong']);
  } catch (e) {
    wrong = true;
  }
  assert(wrong, 'the key opened with a wrong passphrase');

  r = await post(port, '/ssh/check-private-key', { privateKey: enc });
  eq([r.status, r.json.code, r.json.message], [400, 3, 'ssh: this private key is passphrase protected'], 'no passphrase');
  r = await post(port, '/ssh/check-private-key', { privateKey: enc, password: args.passphrase });
  const line = run('ssh-keygen', ['-y', '-P', args.passphrase, '-f', encFile]).trim();
  eq(r.json.body, { type: 'ssh-rsa', publicKey: `${line}\n` }, 'public key line');

  r = await post(port, '/ssh/get-local-private-key', {});
  eq([r.status, r.json], [400, { code: 2, message: 'Default private key does not exist', body: null }], 'no local key');
}

// --- history, one-shot commands, key install ---

async function history({ port, args }) {
  const fs = require('fs');
  const crypto = require('crypto');
  const auths = [{ type: 0, password: args.password }];
  const open = async (extra) => {
    const r = await connect(port, baseInit(args, { auths, ...extra }));
    assert(r.key, `not connected: ${r.close}`);
    return r.tab;
  };
  const q = async (tab, limit) => (await tab.request('queryHistory', { limit }, { timeoutMs: 20000 })).json();
  // Local, a plain id.
  let tab = await open({ id: 'conn-1', historyLocalStorage: true });
  const item = (await tab.request('appendHistory', { cmd: 'ls\nps' })).json();
  eq(Object.keys(item), ['time', 'cmd'], 'item keys');
  eq(item.cmd, 'ls\nps', 'appended item');
  eq(await q(tab, 0), [item], 'local query ignores the limit');
  const file = `${args.dataDir}/history/conn-1`;
  eq(fs.statSync(file).mode & 0o777, 0o600, 'local file mode');
  eq(fs.readFileSync(file, 'utf8').split('\n').length, 2, 'one line for a two-line command');
  eq((await tab.request('clearHistory', { time: 0 })).text(), '', 'clear all');
  assert(!fs.existsSync(file), 'cleared file still there');
  eq(await q(tab, 10), [], 'empty after the clear');
  await tab.close();
  // An id that is a path stays inside the folder.
  tab = await open({ id: '../x', historyLocalStorage: true });
  await tab.request('appendHistory', { cmd: 'pwd' });
  const hashed = crypto.createHash('sha256').update('../x').digest('hex');
  assert(fs.existsSync(`${args.dataDir}/history/${hashed}`), 'hashed file name');
  assert(!fs.existsSync(`${args.dataDir}/x`), 'written outside the history folder');
  await tab.close();
  // Remote.
  fs.rmSync(`${args.home}/.tolvan_history`, { force: true });
  tab = await open({ id: 'conn-2' });
  const a = (await tab.request('appendHistory', { cmd: "echo 'a b' | cat" }, { timeoutMs: 20000 })).json();
  await sleep(5);
  const b = (await tab.request('appendHistory', { cmd: 'uptime' }, { timeoutMs: 20000 })).json();
  eq(fs.statSync(`${args.home}/.tolvan_history`).mode & 0o777, 0o600, 'remote file mode');
  eq(await q(tab, 0), [], 'limit 0');
  eq(await q(tab, 10), [a, b], 'remote query');
  eq((await tab.request('clearHistory', { time: a.time }, { timeoutMs: 20000 })).text(), '', 'clear by time');
  eq(await q(tab, 10), [b], 'after the clear by time');
  await tab.close();
  // Plain terminal: nothing is kept.
  tab = await open({ id: 'conn-3', enabledPureTerm: true });
  const p = (await tab.request('appendHistory', { cmd: 'kept nowhere' })).json();
  eq(p.cmd, 'kept nowhere', 'plain terminal answers the item');
  eq(await q(tab, 10), [], 'plain terminal query');
  await tab.close();
}

async function oneShot({ port, args }) {
  const auths = [{ type: 0, password: args.password }];
  let r = await connect(port, baseInit(args, { auths }));
  let err;
  try {
    await r.tab.request('cmd', 'exit 1', { timeoutMs: 20000 });
  } catch (e) {
    err = e;
  }
  eq(err && err.text, '', 'exit 1 without output');
  eq((await r.tab.request('cmd', 'echo one; echo two >&2', { timeoutMs: 20000 })).text(), 'one\ntwo\n', 'output');
  await r.tab.close();
  r = await connect(port, baseInit(args, { auths, charset: 'GBK' }));
  eq((await r.tab.request('cmd', "printf '\\326\\320\\316\\304'", { timeoutMs: 20000 })).text(), '中文', 'GBK output');
  await r.tab.close();
}

async function copyId({ port, args }) {
  const fs = require('fs');
  const r = await connect(port, baseInit(args, { auths: [{ type: 0, password: args.password }] }));
  fs.rmSync(`${args.home}/.ssh`, { recursive: true, force: true });
  eq((await r.tab.request('copyId', { publicKey: args.publicKey }, { timeoutMs: 20000 })).text(), 'success', 'copyId');
  eq(fs.readFileSync(`${args.home}/.ssh/authorized_keys`, 'utf8'), `${args.publicKey}\n`, 'the key unchanged');
  eq(fs.statSync(`${args.home}/.ssh`).mode & 0o777, 0o700, '.ssh mode');
  eq(fs.statSync(`${args.home}/.ssh/authorized_keys`).mode & 0o777, 0o600, 'authorized_keys mode');
  execFileSync('ssh', ['-F', '/dev/null', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
    '-o', 'BatchMode=yes', '-i', args.keyFile, '-p', String(args.homeKeysPort), `${args.user}@127.0.0.1`, 'true'],
    { stdio: 'ignore', timeout: 30000 });
  // A comment that an echo in the remote shell would cut (\c) or rewrite.
  const odd = `${args.publicKey} it's \\c \\n $(touch /tmp/copyid-ran) -n`;
  eq((await r.tab.request('copyId', { publicKey: odd }, { timeoutMs: 20000 })).text(), 'success', 'copyId odd comment');
  eq(fs.readFileSync(`${args.home}/.ssh/authorized_keys`, 'utf8'), `${args.publicKey}\n${odd}\n`, 'the odd key unchanged');
  assert(!fs.existsSync('/tmp/copyid-ran'), 'the key text ran as a command');
  fs.rmSync(`${args.home}/.ssh`, { recursive: true, force: true });
  fs.writeFileSync(`${args.home}/.ssh`, 'not a folder');
  let err;
  try {
    await r.tab.request('copyId', { publicKey: args.publicKey }, { timeoutMs: 20000 });
  } catch (e) {
    err = e;
  }
  fs.rmSync(`${args.home}/.ssh`, { force: true });
  eq(err && err.text, 'ssh-copy-id failed to execute: Process exited with status 1', 'copyId onto a plain file');
  await r.tab.close();
}

// --- status panels ---

const STATUS_KEYS = ['updated', 'address', 'user', 'dfs', 'gpus', 'ifConfigs', 'top', 'processes', 'hasDocker',
  'dockerProcessList'];
const SUMMARY_KEYS = ['show', 'cpus', 'cpuUsedRate', 'physMem', 'usedPhysMem', 'netRxSpeed', 'netTxSpeed',
  'diskTotal', 'diskUsed', 'df'];

// A script first on the test account's PATH (removed with unfake).
function fake(args, name, body) {
  require('fs').writeFileSync(`${args.bin}/${name}`, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
}
function unfake(args, ...names) {
  for (const n of names) require('fs').rmSync(`${args.bin}/${n}`, { force: true });
}

async function statusTab(port, args, extra = {}, route = 'ssh-background') {
  const r = await connect(port, baseInit(args, { auths: [{ type: 0, password: args.password }], ...extra }), { route });
  assert(r.key, `not opened: ${r.close}`);
  return r.tab;
}

const serverInfo = async (tab, payload, timeoutMs = 60000) =>
  (await tab.request('serverInfo', payload, { timeoutMs })).json();

async function serverInfoPanel({ port, args }) {
  const tab = await statusTab(port, args);
  const ask = { topOrder: '-%cpu', topLimit: 5 };
  const a = await serverInfo(tab, ask);
  eq(Object.keys(a), STATUS_KEYS, 'reply keys');
  eq(a.top.cores.map((c) => c.cpu), Array.from({ length: args.cpus }, (_, i) => `CPU${i + 1}`), 'cores');
  eq(a.top.physMem, args.memTotal, 'physMem');
  eq([a.top.cpuUsedRate, a.top.cpuIdleRate, a.top.cores[0].cpuUsedRate], [0, 0, 0], 'first rates');
  assert(a.dfs.some((d) => d.path === '/'), `no "/" in ${JSON.stringify(a.dfs)}`);
  assert(a.dfs.every((d) => d.used % 1024 === 0 && d.available % 1024 === 0), 'df sizes in bytes');
  assert(a.ifConfigs.some((c) => c.name === 'lo' && c.ipV4 === '127.0.0.1'), 'lo listed');
  assert(a.processes.length >= 1 && a.processes.length <= 5, `${a.processes.length} processes`);
  eq([a.address, a.user], [`127.0.0.1:${args.port}`, args.user], 'address and user');
  eq([a.gpus, a.hasDocker, a.dockerProcessList], [null, false, null], 'no GPU, no container tool');

  // Some CPU time between the two samples.
  for (const end = Date.now() + 300; Date.now() < end;);
  const b = await serverInfo(tab, ask);
  assert(b.top.cpuUsedRate > 0 && b.top.cpuUsedRate <= 100, `second cpuUsedRate ${b.top.cpuUsedRate}`);
  assert(b.updated >= a.updated, 'updated moves on');

  fake(args, 'nvidia-smi', "echo 'NVIDIA A100, 37 %, 45, 24576 MiB, 40960 MiB, [N/A], 400.00 W'");
  fake(args, 'docker', `[ "$1" = -v ] && exit 0
echo "0123456789abcdef','nginx','','0B','bridge','nginx -g','2 hours ago','2024-01-31 08:15:00 +0000 UTC','Up','','web"`);
  try {
    const c = await serverInfo(tab, { ...ask, dockerAll: true });
    eq(c.gpus, [{ name: 'NVIDIA A100', temperature: 45, rate: 37, memoryUsed: 24576 * 1048576,
      memoryTotal: 40960 * 1048576, powerDraw: 0, powerLimit: 400 }], 'gpus');
    eq(c.hasDocker, true, 'hasDocker');
    const d = c.dockerProcessList[0];
    eq([c.dockerProcessList.length, d.id, d.ports, d.created, d.name], [1, '0123456789ab', [''], 1706688900000, 'web'],
      'container');
  } finally {
    unfake(args, 'nvidia-smi', 'docker');
  }
  await tab.close();

  const v6 = await statusTab(port, args, { host: '::1' });
  eq((await serverInfo(v6, ask)).address, `[::1]:${args.port}`, 'IPv6 address');
  await v6.close();
}

async function serverInfoSlowTools({ port, args }) {
  const tab = await statusTab(port, args);
  const ask = { topOrder: '-%cpu', topLimit: 5 };
  fake(args, 'nvidia-smi', 'exec sleep 30');
  try {
    const t0 = Date.now();
    const a = await serverInfo(tab, ask);
    const took = (Date.now() - t0) / 1000;
    eq(a.gpus, null, 'gpus of a hanging nvidia-smi');
    assert(a.processes && a.processes.length > 0, 'processes still listed');
    // The GPU probe's 2 s limit and the quick probes; generous above for a busy machine.
    assert(took >= 2 && took < 9, `answered after ${took} s`);
  } finally {
    unfake(args, 'nvidia-smi');
  }
  fake(args, 'ps', 'exec sleep 30');
  try {
    const b = await serverInfo(tab, ask);
    eq(b.processes, null, 'processes of a hanging ps');
    assert(b.top.cores.length === args.cpus && b.ifConfigs.length > 0, 'the other figures stay');
  } finally {
    unfake(args, 'ps');
  }
  for (const [payload, text] of [['{"topLimit":', 'parse error'],
    [{ topLimit: 'five' }, 'json: cannot unmarshal string into field topLimit of type int32'],
    [{ dockerAll: 'yes' }, 'json: cannot unmarshal string into field dockerAll of type bool']]) {
    let err;
    try {
      await tab.request('serverInfo', payload, { timeoutMs: 20000 });
    } catch (e) {
      err = e;
    }
    assert(err && err.text && err.text.includes(text), `bad payload ${JSON.stringify(payload)}: ${err && err.text}`);
  }
  await tab.close();
}

function sessionStarts(args) {
  return (require('fs').readFileSync(args.sshdLog, 'utf8').match(/Starting session:/g) || []).length;
}

async function serverInfoSummaryLine({ port, args }) {
  const tab = await statusTab(port, args);
  const summary = async (t) => (await t.request('serverInfoSummary', '', { timeoutMs: 30000 })).json();
  // A probe past its 2 s limit answers the empty figures; on a loaded machine
  // (a full parallel test run) the first one can, so it is asked again.
  let a = await summary(tab);
  for (let i = 0; i < 3 && a.show && a.cpus === 0; i++) a = await summary(tab);
  eq(Object.keys(a), SUMMARY_KEYS, 'summary keys');
  eq([a.show, a.cpus, a.physMem, a.netRxSpeed, a.netTxSpeed], [true, args.cpus, args.memTotal, 0, 0], 'first summary');
  assert(a.usedPhysMem > 0 && a.usedPhysMem < a.physMem, `usedPhysMem ${a.usedPhysMem}`);
  assert(a.df.startsWith('Filesystem'), `df report ${a.df.slice(0, 40)}`);
  assert(a.diskUsed <= a.diskTotal, 'disk use within its size');
  // The CPU sample is shared with "serverInfo".
  const info = await serverInfo(tab, { topOrder: '-%cpu', topLimit: 1 });
  eq(info.top.cores.length, args.cpus, 'serverInfo after the summary');
  for (const end = Date.now() + 300; Date.now() < end;);
  let b = await summary(tab);
  for (let i = 0; i < 3 && b.cpus === 0; i++) b = await summary(tab);
  assert(b.cpuUsedRate > 0, `second cpuUsedRate ${b.cpuUsedRate}`);
  assert(b.netRxSpeed >= 0 && b.netTxSpeed >= 0, 'speeds');
  await tab.close();

  const before = sessionStarts(args);
  const pure = await statusTab(port, args, { enabledPureTerm: true });
  eq(await summary(pure), { show: false, cpus: 0, cpuUsedRate: 0, physMem: 0, usedPhysMem: 0, netRxSpeed: 0,
    netTxSpeed: 0, diskTotal: 0, diskUsed: 0, df: '' }, 'plain terminal summary');
  await pure.close();
  eq(sessionStarts(args), before, 'sessions started for the plain terminal');
}

async function serverInfoBurst({ port, args }) {
  const tab = await statusTab(port, args);
  const infos = Array.from({ length: 20 }, () => serverInfo(tab, { topOrder: '-%cpu', topLimit: 5 }, 200000));
  const sums = Array.from({ length: 5 }, () => tab.request('serverInfoSummary', '', { timeoutMs: 200000 }));
  const all = await Promise.all([...infos, Promise.all(sums)]);
  for (const a of all.slice(0, 20)) eq(a.top.cores.length, args.cpus, 'cores of every answer');
  assert(all.slice(0, 20).some((a) => a.processes && a.dfs && a.ifConfigs), 'the other probes answered');
  for (const s of all[20]) eq(s.json().cpus, args.cpus, 'summary cpus');
  await tab.close();
}

// --- browser transfers (SCP) ---

// curl as the browser: GET into a file, or POST one file part. Returns the
// status, the header fields (lower-case names) and the body.
function curl(port, url, { upload } = {}) {
  const fs = require('fs');
  const os = require('os');
  const tmp = fs.mkdtempSync(`${os.tmpdir()}/scp-curl-`);
  const argv = ['-sS', '-D', `${tmp}/head`, '-o', `${tmp}/body`, '-H', `Origin: http://127.0.0.1:${port}`];
  if (upload !== undefined) argv.push('-F', `upload=@${upload};filename=x.bin`);
  execFileSync('curl', [...argv, url], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
  const head = fs.readFileSync(`${tmp}/head`, 'latin1').split('\r\n');
  const status = Number(head[0].split(' ')[1]);
  const headers = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  const body = fs.readFileSync(`${tmp}/body`);
  fs.rmSync(tmp, { recursive: true, force: true });
  return { status, headers, body };
}

async function failureText(p) {
  try {
    await p;
  } catch (e) {
    return e.text;
  }
  return '<no error>';
}

function scpOnHost(args) {
  return onHost(args, 'scp');
}

// One direction of a large file through "/ssh/scp" (args.direction "down":
// GET into /dev/null; "up": POST of the same file to args.upPath); prints the
// MB/s of curl's run. curl runs asynchronously, so the tab's pushes keep
// being read meanwhile.
async function scpThroughput({ port, args }) {
  const { execFile } = require('child_process');
  const tab = await statusTab(port, args, {}, 'ssh');
  const run = (argv) => new Promise((resolve, reject) => execFile('curl',
    ['-sS', '-H', `Origin: http://127.0.0.1:${port}`, ...argv], { encoding: 'utf8', timeout: 1800000 },
    (e, o) => (e ? reject(e) : resolve(o))));
  let t0;
  if (args.direction === 'down') {
    const url = (await tab.request('scpDownload', args.file, { timeoutMs: 20000 })).text();
    t0 = Date.now();
    const out = await run(['-o', '/dev/null', '-w', '%{http_code} %{size_download}', url]);
    eq(out, `200 ${args.size}`, 'download status and size');
  } else {
    const r = (await tab.request('scpUpload', { path: args.upPath, size: args.size }, { timeoutMs: 20000 })).json();
    t0 = Date.now();
    const out = await run(['-F', `upload=@${args.file};filename=x.bin`, r.uri]);
    eq(JSON.parse(out).code, 0, `upload answer ${out}`);
  }
  console.log(`MB/s=${(args.size / 1e6 / ((Date.now() - t0) / 1000)).toFixed(1)}`);
  await tab.close();
}

// The browser's files to upload live in one scratch folder, gone after the run.
async function scpTransfers({ port, args }) {
  const fs = require('fs');
  const scratch = fs.mkdtempSync(`${require('os').tmpdir()}/scp-up-`);
  try {
    await scpTransfersFrom(port, args, scratch);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

async function scpTransfersFrom(port, args, scratch) {
  const fs = require('fs');
  const crypto = require('crypto');
  const tab = await statusTab(port, args, {}, 'ssh');
  let made = 0;
  const local = (data) => {
    const f = `${scratch}/${++made}.bin`;
    fs.writeFileSync(f, data);
    return f;
  };
  const prefix = `http://127.0.0.1:${port}/remote-control/ssh/scp?token=`;

  // Download of an odd name.
  const data = crypto.randomBytes(1 << 20);
  const file = `${args.dir}/a b 中.bin`;
  fs.writeFileSync(file, data, { mode: 0o644 });
  const url = (await tab.request('scpDownload', file, { timeoutMs: 20000 })).text();
  assert(url.startsWith(prefix), `url ${url}`);
  let g = curl(port, url);
  eq([g.status, g.headers['content-disposition'], g.headers['content-length'], g.headers['content-type']],
    [200, 'attachment;filename=a%20b%20%E4%B8%AD.bin', '1048576', 'application/octet-stream'], 'download head');
  assert(g.body.equals(data), 'downloaded bytes differ');
  eq(await failureText(tab.request('scpDownload', args.dir, { timeoutMs: 20000 })),
    `path: ${args.dir} file does not exist or operation not permitted`, 'folder');

  // A file that went away after its URL was made: the remote's text, escaped.
  fs.writeFileSync(`${args.dir}/<b>x`, 'x', { mode: 0o644 });
  const gone = (await tab.request('scpDownload', `${args.dir}/<b>x`, { timeoutMs: 20000 })).text();
  fs.rmSync(`${args.dir}/<b>x`);
  g = curl(port, gone);
  eq([g.status, g.headers['content-type'], g.headers['x-content-type-options']], [400, 'text/html; charset=utf-8', 'nosniff'],
    'error page head');
  const page = g.body.toString('utf8');
  assert(page.startsWith('<h1>') && page.includes('&lt;b&gt;x') && !page.includes('<b>'), `error page ${page}`);
  g = curl(port, `${prefix}${args.foreignToken}`);
  assert(g.status === 400 && g.body.toString().startsWith('<h1>') && g.body.length > 9, 'token of another run');

  // Empty files both ways.
  fs.writeFileSync(`${args.dir}/empty`, '', { mode: 0o644 });
  g = curl(port, (await tab.request('scpDownload', `${args.dir}/empty`, { timeoutMs: 20000 })).text());
  eq([g.status, g.headers['content-length'], g.body.length], [200, '0', 0], 'empty download');

  const upload = async (path, size, body) => {
    const r = (await tab.request('scpUpload', { globalDataId: 'another-session', path, size }, { timeoutMs: 20000 })).json();
    eq(Object.keys(r), ['uri', 'existed'], 'scpUpload reply keys');
    const t0 = Date.now();
    const res = curl(port, r.uri, { upload: local(body) });
    return { existed: r.existed, took: (Date.now() - t0) / 1000, status: res.status, json: JSON.parse(res.body.toString()) };
  };
  const up = crypto.randomBytes(300000);
  const target = `${args.dir}/new/d/q'$ x.bin`;
  let u = await upload(target, up.length, up);
  eq([u.existed, u.status, u.json], [false, 200, { code: 0, message: '', body: '' }], 'upload');
  assert(fs.readFileSync(target).equals(up), 'uploaded bytes differ');
  eq(fs.statSync(target).mode & 0o777, 0o644, 'uploaded mode');
  assert(fs.statSync(`${args.dir}/new/d`).isDirectory(), 'parent folders');
  u = await upload(target, 3, Buffer.from('abc'));
  eq([u.existed, u.json.code], [true, 0], 'upload over an existing file');
  eq(fs.readFileSync(target, 'utf8'), 'abc', 'replaced content');
  u = await upload('f.bin', 5, Buffer.from('12345'));
  eq(u.json.code, 0, 'upload into the home folder');
  eq(fs.readFileSync(`${args.home}/f.bin`, 'utf8'), '12345', 'f.bin in the home folder');
  u = await upload(`${args.dir}/zero`, 0, Buffer.alloc(0));
  eq(u.json.code, 0, 'empty upload');
  eq(fs.statSync(`${args.dir}/zero`).size, 0, 'empty file');

  // A body shorter than announced ends at once, and the remote scp with it.
  u = await upload(`${args.dir}/short`, 2000, Buffer.alloc(1000, 1));
  eq([u.status, u.json.code, u.json.message], [400, 3, 'upload body ended after 1000 of 2000 bytes'], 'short body');
  assert(u.took < 30, `short body answered after ${u.took} s`);
  for (const until = Date.now() + 30000; scpOnHost(args) !== '' && Date.now() < until;) await sleep(100);
  eq(scpOnHost(args), '', 'scp left on the host');

  // The size check's other answers, through a stat first on the PATH.
  fake(args, 'stat', 'echo 1');
  u = await upload(`${args.dir}/two`, 2000, Buffer.alloc(2000, 2));
  unfake(args, 'stat');
  eq(u.json.message, 'upload completed but file size mismatch: expected 2000, got 1', 'size mismatch');
  fake(args, 'stat', '[ "$1" = -f ] && [ "$2" = %z ] && exec /usr/bin/stat -c %s "$3"\nexit 1');
  u = await upload(`${args.dir}/bsd`, 7, Buffer.from('1234567'));
  unfake(args, 'stat');
  eq(u.json.code, 0, 'size from the BSD form');

  // Targets a file line cannot name, or a folder, are refused at once.
  for (const [target, text] of [[`${args.dir}/a\nb.txt`, "upload target's file name holds a line feed"],
    [`${args.dir}/sub/`, `upload target has no file name: ${args.dir}/sub/`],
    [`${args.dir}/new`, `upload target is a folder: ${args.dir}/new`]]) {
    eq(await failureText(tab.request('scpUpload', { path: target, size: 5 }, { timeoutMs: 20000 })), text, `target ${target}`);
  }
  eq(fs.readdirSync(args.dir).filter((n) => n.startsWith('a\n') || n === 'b.txt' || n === 'sub'), [], 'nothing written');
  eq(fs.readdirSync(`${args.dir}/new`), ['d'], 'nothing put into the folder');

  // Remote `scp -f` programs of the test's own (the path names a real file).
  const remoteScp = (line, data) => fake(args, 'scp',
    `head -c 1 >/dev/null\nprintf '${line}\\n'\nhead -c 1 >/dev/null\nprintf '${data}'\nexec sleep 20`);
  fs.writeFileSync(`${args.dir}/r`, 'r', { mode: 0o644 });
  const rUrl = (await tab.request('scpDownload', `${args.dir}/r`, { timeoutMs: 20000 })).text();
  for (const [line, text] of [['C0644 -5 x', "scp: negative file size in the host&#39;s file line: C0644 -5 x"],
    ['D0755 0 d', 'scp: the host sent no file: D0755 0 d']]) {
    remoteScp(line, '');
    g = curl(port, rUrl);
    eq([g.status, g.body.toString()], [400, `<h1>${text}</h1>`], `file line ${line}`);
  }
  // Every byte and the end byte, then the host stays: the bytes are there at once.
  remoteScp('C0644 5 f', '12345\\0');
  let t0 = Date.now();
  g = curl(port, rUrl);
  eq([g.status, g.body.toString()], [200, '12345'], 'bytes of a host that stays');
  // Under the 5 s the host's end is waited for, with room for a busy machine.
  assert(Date.now() - t0 < 4000, `the bytes took ${Date.now() - t0} ms`);
  // A host that stalls mid-file: a browser that gives up ends the transfer
  // and everything it held.
  remoteScp('C0644 1000000 f', 'x'.repeat(100));
  const held = () => [fs.readdirSync(`/proc/${args.pid}/fd`).length, fs.readdirSync(`/proc/${args.pid}/task`).length];
  const [fds, threads] = held();
  t0 = Date.now();
  let code = 0;
  try {
    execFileSync('curl', ['-sS', '--max-time', '2', '-o', '/dev/null', '-H', `Origin: http://127.0.0.1:${port}`, rUrl],
      { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (e) {
    code = e.status;
  }
  eq(code, 28, 'curl gave up');
  await waitFor(() => { const [f, t] = held(); return f <= fds + 2 && t <= threads + 2; }, 5000,
    `still held 5 s after curl gave up: ${held()} (before ${fds}, ${threads})`);
  unfake(args, 'scp');

  // A bad token; then the tab's end makes every URL of it void.
  let bad = curl(port, `${prefix}nope`, { upload: local('x') });
  eq([bad.status, JSON.parse(bad.body).code], [400, 3], 'upload with a bad token');
  const late = (await tab.request('scpUpload', { path: `${args.dir}/late`, size: 1 }, { timeoutMs: 20000 })).json();
  await tab.close();
  for (const until = Date.now() + 30000; curl(port, url).status !== 400 && Date.now() < until;) await sleep(100);
  g = curl(port, url);
  eq([g.status, g.body.toString()], [400, '<h1>ssh connection closed</h1>'], 'download after the tab closed');
  bad = curl(port, late.uri, { upload: local('x') });
  eq([bad.status, JSON.parse(bad.body)], [400, { code: 2, message: 'ssh connection closed', body: null }],
    'upload after the tab closed');
}

// --- ZMODEM in the terminal ---

// The pids of the host user's live processes named name, one a line. An
// ended process that its parent has not reaped yet (an earlier scenario's,
// whose session's processes go on their own time) does not count.
function onHost(args, name) {
  let list;
  try {
    list = execFileSync('ps', ['-u', args.user, '-o', 'pid=,stat=,comm='], { encoding: 'utf8' });
  } catch (e) {
    return '';  // ps found no process of the user
  }
  return list.split('\n').map((l) => l.trim().split(/\s+/))
    .filter(([pid, stat, comm]) => pid && comm === name && !stat.startsWith('Z'))
    .map(([pid]) => pid).join('\n');
}

// A terminal with ZMODEM on whose page also follows its transfer queue on "/basic".
// A terminal tab whose "shell" output gathers in tab.output.
async function outputTab(port, init, pageId) {
  const tab = await Tab.open(port, `${PREFIX}/ssh?tolvanPageId=${pageId}`);
  tab.output = '';
  const origPut = tab.pushes.put.bind(tab.pushes);
  tab.pushes.put = (p) => {
    if (p.method === 'shell') tab.output += p.text();
    else origPut(p);
  };
  eq((await tab.request('init', init, { timeoutMs: 15000 })).text(), '', 'init reply');
  const r = await drive(tab);
  assert(r.key, `terminal not opened: ${r.close}`);
  await waitOutput(tab, (o) => o.length > 0, 'first output');
  return tab;
}

// A terminal with ZMODEM on whose page also follows its transfer queue on "/basic".
async function zmodemTab(port, args, pageId) {
  const init = baseInit(args, { id: 'conf-z', enableZModem: true, auths: [{ type: 0, password: args.password }] });
  const tab = await outputTab(port, init, pageId);
  tab.basic = await Tab.open(port, `${PREFIX}/basic?tolvanPageId=${pageId}`);
  return tab;
}

async function queueList(tab, status) {
  return (await tab.basic.request('queueQuery', { status, version: 0, timeout: 0 })).json().list;
}

async function waitTasks(tab, status, pred, what, limitMs = 60000) {
  const until = Date.now() + limitMs;
  let list;
  for (;;) {
    list = await queueList(tab, status);
    if (pred(list)) return list;
    if (Date.now() > until) throw new Error(`${what}: list ${status} is ${JSON.stringify(list)}`);
    await sleep(100);
  }
}

// The terminal takes keys again: keys sent while a transfer still holds the
// shell are dropped, so the probe is sent again until its answer shows.
async function terminalWorks(tab, what) {
  const mark = tab.output.length;
  const until = Date.now() + 30000;
  for (let i = 0; ; i++) {
    tab.send('shell', tab.nextId(), `echo o""k${i}\r`);
    const t = Date.now() + 1000;
    while (Date.now() < t) {
      if (/ok\d+/.test(tab.output.slice(mark))) return;
      await sleep(50);
    }
    if (Date.now() > until) throw new Error(`${what}: terminal does not answer: ${JSON.stringify(tab.output.slice(-500))}`);
  }
}

async function zmodemDownloads({ port, args }) {
  const fs = require('fs');
  const tab = await zmodemTab(port, args, 'zmodem-down');
  const got = (push) => { const f = push.json(); return f; };
  // Two files, the first already there: it lands under the next free name.
  tab.send('shell', tab.nextId(), `cd '${args.hostDir}' && sz f1 'a b 中.bin'\r`);
  let p = await tab.nextPush('zmodemReceive', 30000);
  let f = got(p);
  eq(Object.keys(f), ['filename', 'length', 'modTime', 'fileMode', 'no', 'remFiles', 'remSize'], 'file keys');
  eq([f.filename, f.length, f.remFiles], ['f1', args.f1Size, 2], 'first file');
  tab.reply(p, 'zmodemReceive', args.localDir);
  p = await tab.nextPush('zmodemReceive', 30000);
  f = got(p);
  eq([f.filename, f.length], ['a b 中.bin', args.f2Size], 'second file');
  tab.reply(p, 'zmodemReceive', args.localDir);
  let done = await waitTasks(tab, 4, (l) => l.length >= 2, 'two downloads');
  eq(done.map((t) => [t.type, t.name, t.srcPath, t.targetPath, t.confId]),
    [['f1', 'f1-1'], ['a b 中.bin', 'a b 中.bin']].map(([n, s]) => [0, n, s, `${args.localDir}/${s}`, 'conf-z']), 'tasks');
  eq(fs.readdirSync(args.localDir).sort(), ['a b 中.bin', 'f1', 'f1-1', 'inner'], 'local folder');
  eq(fs.readFileSync(`${args.localDir}/f1`, 'utf8'), 'old', 'the existing file is left alone');
  assert(fs.readFileSync(`${args.localDir}/f1-1`).equals(fs.readFileSync(`${args.hostDir}/f1`)), 'f1 differs');
  assert(fs.readFileSync(`${args.localDir}/a b 中.bin`).equals(fs.readFileSync(`${args.hostDir}/a b 中.bin`)), 'f2 differs');
  await waitOutput(tab, 'Transfer completed successfully', 'progress bar');
  await terminalWorks(tab, 'after two downloads');

  // A full path and a set-id mode; a name that climbs out of its folder.
  tab.send('shell', tab.nextId(), `sz --full-path '${args.hostDir}/suid'\r`);
  p = await tab.nextPush('zmodemReceive', 30000);
  eq(got(p).filename, 'suid', 'full path sent: base name kept');
  tab.reply(p, 'zmodemReceive', args.localDir);
  await waitTasks(tab, 4, (l) => l.length >= 3, 'suid download');
  eq(fs.statSync(`${args.localDir}/suid`).mode & 0o7777, 0o755, 'mode of a 4777 source');
  await terminalWorks(tab, 'after the full path');
  tab.send('shell', tab.nextId(), `cd sub && sz --full-path ../esc.bin; cd ..\r`);
  p = await tab.nextPush('zmodemReceive', 30000);
  eq(got(p).filename, 'esc.bin', 'a name with "../"');
  tab.reply(p, 'zmodemReceive', `${args.localDir}/inner`);
  await waitTasks(tab, 4, (l) => l.length >= 4, 'esc download');
  assert(fs.existsSync(`${args.localDir}/inner/esc.bin`), 'esc.bin inside the chosen folder');
  assert(!fs.existsSync(`${args.localDir}/esc.bin`), 'nothing written outside it');
  await terminalWorks(tab, 'after esc');
  await tab.basic.close();
  await tab.close();
}

// The page posts with its page id in a header.
function postFile(url, port, file, pageId = 'zmodem-up', limitMs = 120000) {
  const out = execFileSync('curl', ['-sS', '-H', `Origin: http://127.0.0.1:${port}`, '-H', `Tolvan-Page-Id: ${pageId}`,
    '-F', `file=@${file};filename=x`, url],
    { encoding: 'utf8', timeout: limitMs });
  return JSON.parse(out);
}

// rz on the host, the page answering with a file: the upload URL.
async function startRz(tab, answer, dir) {
  tab.send('shell', tab.nextId(), `cd '${dir}' && rz\r`);
  const p = await tab.nextPush('zmodemSend', 30000);
  eq(p.text(), '', 'zmodemSend payload');
  if (answer === 'skip') {
    tab.reply(p, 'zmodemSkip', '');
    return '';
  }
  tab.reply(p, 'zmodemSend', answer);
  const u = await tab.nextPush('zmodemUploadFile', 30000);
  eq(u.id, p.id, 'zmodemUploadFile answers the page\'s answer');
  return u.text();
}

async function zmodemUploads({ port, args }) {
  const fs = require('fs');
  const crypto = require('crypto');
  const tab = await zmodemTab(port, args, 'zmodem-up');
  const data = crypto.randomBytes(300000);
  const src = `${args.localDir}/u.src`;
  fs.writeFileSync(src, data);
  const url = await startRz(tab, { filename: 'u.bin', fileSize: data.length }, args.hostDir);
  assert(url.startsWith(`http://127.0.0.1:${port}/remote-control/ssh/zmodem-file-upload?token=`), `url ${url}`);
  eq(postFile(url, port, src), { code: 0, message: '', body: '' }, 'upload answer');
  await waitFor(() => onHost(args, 'rz') === '', 30000, 'rz still runs');
  assert(fs.readFileSync(`${args.hostDir}/u.bin`).equals(data), 'uploaded bytes differ');
  const done = await waitTasks(tab, 4, (l) => l.length >= 1, 'upload task');
  eq([done[0].type, done[0].name, done[0].total, done[0].confId], [1, 'u.bin', data.length, 'conf-z'], 'upload task');
  await waitOutput(tab, 'Transfer completed successfully', 'progress bar');
  await terminalWorks(tab, 'after the upload');

  // Declined by the page; then a body shorter than announced.
  await startRz(tab, 'skip', args.hostDir);
  let t0 = Date.now();
  await waitFor(() => onHost(args, 'rz') === '', 10000, 'rz after zmodemSkip');
  assert(Date.now() - t0 < 3000, `rz ended ${Date.now() - t0} ms after zmodemSkip`);
  await terminalWorks(tab, 'after zmodemSkip');
  const shortUrl = await startRz(tab, { filename: 'short.bin', fileSize: 5000 }, args.hostDir);
  fs.writeFileSync(`${args.localDir}/short.src`, Buffer.alloc(1000, 7));
  t0 = Date.now();
  eq(postFile(shortUrl, port, `${args.localDir}/short.src`).code, 0, 'short body answer');
  await waitFor(() => onHost(args, 'rz') === '', 10000, 'rz after a short body');
  assert(Date.now() - t0 < 3000, `rz ended ${Date.now() - t0} ms after the short body`);
  await waitTasks(tab, 3, (l) => l.some((t) => t.name === 'short.bin'), 'short upload failed');
  await waitOutput(tab, 'Transfer failed: upload body ended after 1000 of 5000 bytes', 'failure line');
  await terminalWorks(tab, 'after the short body');

  // A URL outlives its tab: "zmodem closed"; a token of another run: 3.
  const late = await startRz(tab, { filename: 'late.bin', fileSize: 3 }, args.hostDir);
  await tab.basic.close();
  await tab.close();
  fs.writeFileSync(`${args.localDir}/late.src`, 'abc');
  const lateUrl = late;
  let r;
  for (const until = Date.now() + 30000; ;) {
    r = postFile(lateUrl, port, `${args.localDir}/late.src`);
    if (r.code === 2 || Date.now() > until) break;
    await sleep(100);
  }
  eq(r, { code: 2, message: 'zmodem closed', body: null }, 'upload after the tab closed');
  r = postFile(`http://127.0.0.1:${port}/remote-control/ssh/zmodem-file-upload?token=${args.foreignToken}`, port,
    `${args.localDir}/late.src`);
  eq(r.code, 3, 'token of another run');
}

// For the benchmark: `sz` of args.file (in args.hostDir) into args.localDir,
// then `rz` of that download back as up.bin; prints both rates. args.only
// "down" stops after the download, "up" uploads a file already in localDir.
async function zmodemThroughput({ port, args }) {
  const { execFile } = require('child_process');
  const fs = require('fs');
  const tab = await zmodemTab(port, args, 'zmodem-up');
  const size = fs.statSync(`${args.hostDir}/${args.file}`).size;
  let down = 0;
  let up = 0;
  if (args.only !== 'up') {
    // The page's queue keeps the tasks of earlier runs.
    const before = (await queueList(tab, 4)).length;
    const t0 = Date.now();
    tab.send('shell', tab.nextId(), `cd '${args.hostDir}' && sz '${args.file}'\r`);
    const p = await tab.nextPush('zmodemReceive', 30000);
    tab.reply(p, 'zmodemReceive', args.localDir);
    await waitTasks(tab, 4, (l) => l.length > before, 'download', 1800000);
    down = size / 1e6 / ((Date.now() - t0) / 1000);
    eq(fs.statSync(`${args.localDir}/${args.file}`).size, size, 'downloaded size');
    await terminalWorks(tab, 'after the download');
  }

  if (args.only !== 'down') {
    const t0 = Date.now();
    const url = await startRz(tab, { filename: 'up.bin', fileSize: size }, args.upDir);
    // Asynchronous, so the tab's pushes keep being read while curl posts.
    const out = await new Promise((resolve, reject) => execFile('curl', ['-sS', '-H', `Origin: http://127.0.0.1:${port}`,
      '-H', 'Tolvan-Page-Id: zmodem-up', '-F', `file=@${args.localDir}/${args.file};filename=x`, url],
    { encoding: 'utf8', timeout: 1800000 }, (e, o) => (e ? reject(e) : resolve(o))));
    eq(JSON.parse(out).code, 0, 'upload answer');
    await waitFor(() => onHost(args, 'rz') === '', 1800000, 'rz still runs');
    up = size / 1e6 / ((Date.now() - t0) / 1000);
    eq(fs.statSync(`${args.upDir}/up.bin`).size, size, 'uploaded size');
  }
  console.log(`down MB/s=${down.toFixed(1)} up MB/s=${up.toFixed(1)}`);
  await tab.basic.close();
  await tab.close();
}

async function zmodemAborts({ port, args }) {
  const fs = require('fs');
  const tab = await zmodemTab(port, args, 'zmodem-abort');
  // The page refuses a download.
  tab.send('shell', tab.nextId(), `cd '${args.hostDir}' && sz f1\r`);
  let p = await tab.nextPush('zmodemReceive', 30000);
  let t0 = Date.now();
  tab.reply(p, 'error', 'no folder');
  await waitFor(() => onHost(args, 'sz') === '', 10000, 'sz after "error"');
  assert(Date.now() - t0 < 3000, `sz ended ${Date.now() - t0} ms after "error"`);
  await terminalWorks(tab, 'after a refused download');

  // Ctrl-C in the middle of a large download; keys typed meanwhile stay here.
  tab.send('shell', tab.nextId(), `sz big\r`);
  p = await tab.nextPush('zmodemReceive', 30000);
  tab.reply(p, 'zmodemReceive', args.localDir);
  await waitTasks(tab, 0, (l) => l.length === 1 && l[0].current > 0, 'download running');
  assert(fs.existsSync(`${args.localDir}/big`), 'partial file');
  tab.send('shell', tab.nextId(), `touch typed-meanwhile\r`);
  tab.send('shell', tab.nextId(), '\x03');
  await waitFor(() => onHost(args, 'sz') === '', 10000, 'sz after Ctrl-C');
  const failed = await waitTasks(tab, 3, (l) => l.some((t) => t.name === 'big'), 'download failed');
  assert(failed.find((t) => t.name === 'big').error.length > 0, 'failure text');
  await waitFor(() => !fs.existsSync(`${args.localDir}/big`), 10000, 'partial file still there');
  await waitOutput(tab, 'Transfer failed:', 'failure line');
  await terminalWorks(tab, 'after Ctrl-C');
  assert(!fs.existsSync(`${args.hostDir}/typed-meanwhile`), 'keys typed during the transfer reached the host');
  await tab.basic.close();
  await tab.close();
}

// A ZMODEM sender on the host whose file offer does not decode ("crc": a
// header under a wrong checksum; "nonul": file information without its NUL).
// Like sz it waits for an answer and ends on a cancel.
const BAD_SENDER = `import binascii, os, select, sys, termios, time, tty
saved = termios.tcgetattr(0)
tty.setraw(0)
out = sys.stdout.buffer
def esc(b):
    return b''.join(bytes([0x18, c ^ 0x40]) if c & 0x60 == 0 else bytes([c]) for c in b)
def crc(b):
    return binascii.crc_hqx(b, 0).to_bytes(2, 'big')
def wait_for(pred, limit):
    got, end = b'', time.time() + limit
    while time.time() < end and not pred(got):
        if select.select([0], [], [], 0.05)[0]:
            got += os.read(0, 4096)
    return got
out.write(b'**\\x18B00000000000000\\r\\x8a\\x11')
out.flush()
wait_for(lambda g: b'\\x11' in g, 5)
head = bytes([4, 0, 0, 0, 0])
check = crc(head)
if sys.argv[1] == 'crc':
    check = bytes([check[0] ^ 1, check[1]])
    info = b'k.bin\\x0012 0 644 0 1 12\\x00'
else:
    info = b'k.bin 12 0 644 0 1 12'
out.write(b'*\\x18A' + esc(head + check) + esc(info) + b'\\x18k' + esc(crc(info + b'k')) + b'\\x11')
out.flush()
got = wait_for(lambda g: g.count(b'\\x18' * 5) > 0, 10)
termios.tcsetattr(0, termios.TCSADRAIN, saved)
print('sender: cancelled' if b'\\x18' * 5 in got else 'sender: no answer')
`;

// The far end of a transfer goes away, or never speaks ZMODEM right: the tab
// is the user's again without Ctrl-C, and no byte of an upload reaches the
// host's shell.
async function zmodemDeadEnds({ port, args }) {
  const fs = require('fs');
  const tab = await zmodemTab(port, args, 'zmodem-dead');
  const firstPid = (name) => onHost(args, name).split('\n')[0];
  // A prompt whose typed line does not hold it.
  tab.send('shell', tab.nextId(), 'PS1="z""z> "\r');
  await waitOutput(tab, 'zz> ', 'prompt set');

  // rz killed after the page chose its file, then a name rz refuses: the
  // post is answered at once, its task fails, and the file's text, which
  // would run a command, never reaches the shell (also after Enter).
  const marker = `${args.hostDir}/PWNED`;
  const src = `${args.localDir}/k.src`;
  fs.writeFileSync(src, `x; touch '${marker}'; x\n`);
  const size = fs.statSync(src).size;
  for (const [name, kill] of [['k.bin', true], ['../../x.bin', false]]) {
    const url = await startRz(tab, { filename: name, fileSize: size }, args.hostDir);
    if (kill) {
      await sleep(300);  // rz has the offer and waits for the data
      process.kill(Number(firstPid('rz')), 'SIGTERM');
    }
    await waitFor(() => onHost(args, 'rz') === '', 30000, `rz ended (${name})`);
    const t0 = Date.now();
    eq(postFile(url, port, src, 'zmodem-dead', 5000).code, 0, `post to a gone receiver (${name})`);
    assert(Date.now() - t0 < 5000, `post answered after ${Date.now() - t0} ms (${name})`);
    const failed = await waitTasks(tab, 3, (l) => l.some((t) => t.name === name), `upload of ${name} failed`);
    assert(failed.find((t) => t.name === name).error.length > 0, `failure text (${name})`);
    tab.send('shell', tab.nextId(), '\r');
    await terminalWorks(tab, `after the receiver of ${name} went away`);
    assert(!fs.existsSync(marker), `the upload of ${name} reached the host shell`);
  }

  // sz killed in the middle of a download.
  tab.send('shell', tab.nextId(), `cd '${args.hostDir}' && sz big\r`);
  const p = await tab.nextPush('zmodemReceive', 30000);
  tab.reply(p, 'zmodemReceive', args.localDir);
  await waitTasks(tab, 0, (l) => l.length === 1 && l[0].current > 0, 'download running');
  process.kill(Number(firstPid('sz')), 'SIGTERM');
  const failed = await waitTasks(tab, 3, (l) => l.some((t) => t.name === 'big'), 'download failed');
  assert(failed.find((t) => t.name === 'big').error.length > 0, 'download failure text');
  await waitFor(() => !fs.existsSync(`${args.localDir}/big`), 10000, 'partial file still there');
  await terminalWorks(tab, 'after sz was killed');

  // Offers that do not decode: the host's prompt is back within 5 s.
  fs.writeFileSync(`${args.hostDir}/bad.py`, BAD_SENDER, { mode: 0o644 });
  const offers = () => tab.allPushes.filter((x) => x.method === 'zmodemReceive').length;
  const offered = offers();
  for (const mode of ['crc', 'nonul']) {
    const mark = tab.output.length;
    const t0 = Date.now();
    tab.send('shell', tab.nextId(), `python3 bad.py ${mode}\r`);
    await waitOutput(tab, (o) => o.slice(mark).includes('sender: cancelled'), `${mode}: sender cancelled`, 5000);
    await waitOutput(tab, (o) => o.slice(mark).includes('zz> '), `${mode}: prompt back`, 5000 - (Date.now() - t0));
    await terminalWorks(tab, `after the ${mode} offer`);
  }
  eq(offers(), offered, 'no download offered to the page');
  await tab.basic.close();
  await tab.close();
}

// --- X11 forwarding ---

// Types a command line and resolves with the rest of the first line of new
// output that begins with "<tag>=". The command prints the tag with printf
// so that the terminal's echo of the line itself never matches.
async function shellLine(tab, line, tag, limitMs = 30000) {
  const from = tab.output.length;
  const re = new RegExp(`${tag}=([^\\r\\n]*)\\r?\\n`);
  tab.send('shell', tab.nextId(), `${line}\r`);
  let m;
  await waitOutput(tab, (o) => (m = re.exec(o.slice(from))), `${tag} line`, limitMs);
  return m[1];
}

// Connections that the X server's audit log shows (accepted or refused).
function auditedClients(file) {
  const fs = require('fs');
  return (fs.readFileSync(file, 'utf8').match(/client \d+ (connected|rejected) from/g) || []).length;
}

// Clients that the audit log shows connected and not yet gone (a probe that
// connects and leaves before its setup is logged as gone only).
function auditedOpen(file) {
  const fs = require('fs');
  const open = new Set();
  for (const m of fs.readFileSync(file, 'utf8').matchAll(/client (\d+) (connected from|disconnected)/g)) {
    if (m[2] === 'disconnected') open.delete(m[1]);
    else open.add(m[1]);
  }
  return open.size;
}

const xdpyinfo = `out=$(xdpyinfo 2>&1); rc=$?; printf '%s=%s %s\\n' XRC "$rc" "$(printf '%s\\n' "$out" | head -1)"`;

// Each case opens a terminal with forwarding on: "works" (a program on the
// host reaches the X server, the host holds a cookie of its own, another
// cookie is refused before it reaches the server), "noServer" (programs fail,
// the terminal works), "none" (no forwarding at all, the terminal works).
// Prints "FAKE=<cookie>" for each cookie the host was given.
async function x11Forwarding({ port, args }) {
  for (const c of args.cases) {
    const init = baseInit(args, { port: c.port || args.port, auths: [{ type: 0, password: args.password }],
      enableX11: true, x11Display: c.display });
    const tab = await openTerminal(port, init);
    if (c.expect === 'works') {
      const r = await shellLine(tab, xdpyinfo, 'XRC');
      assert(/^0 name of display:\s+localhost:\d+\.0$/.test(r), `${c.name}: xdpyinfo ${r}`);
      const list = (await shellLine(tab, `printf '%s=%s\\n' XAU "$(xauth list "$DISPLAY")"`, 'XAU')).trim().split(/\s+/);
      eq(list[1], 'MIT-MAGIC-COOKIE-1', `${c.name}: protocol on the host`);
      assert(/^[0-9a-f]{32}$/.test(list[2]), `${c.name}: cookie on the host ${list[2]}`);
      assert(list[2] !== args.realCookie, `${c.name}: the host holds the X server's own cookie`);
      console.log(`FAKE=${list[2]}`);
      if (c.wrongCookie) {
        const before = auditedClients(args.auditLog);
        eq(await shellLine(tab, `XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1; printf '%s=%s\\n' BAD "$?"`, 'BAD'),
          '1', `${c.name}: xdpyinfo without the cookie`);
        // The server logs a connection before it answers it: after this
        // answer, every earlier connection is in the log.
        assert((await shellLine(tab, xdpyinfo, 'XRC')).startsWith('0 '), `${c.name}: xdpyinfo after the refusal`);
        eq(auditedClients(args.auditLog), before + 1, `${c.name}: connections the X server saw`);
      }
      if (args.auditLog) {
        // A program that has ended leaves the X server too (its windows go).
        await waitFor(() => auditedOpen(args.auditLog) === 0, 30000,
          `${c.name}: X connections still open after their programs ended`);
      }
    } else if (c.expect === 'noServer') {
      const r = await shellLine(tab, xdpyinfo, 'XRC');
      assert(!r.startsWith('0 '), `${c.name}: xdpyinfo without a server ${r}`);
    } else {
      eq(await shellLine(tab, `printf '%s=[%s]\\n' DSP "$DISPLAY"`, 'DSP'), '[]', `${c.name}: DISPLAY on the host`);
    }
    eq(await shellLine(tab, `printf '%s=%s\\n' SUM $((6*7))`, 'SUM'), '42', `${c.name}: the terminal works`);
    // The shell's end is not held up by forwarded connections.
    tab.send('shell', tab.nextId(), 'exit\r');
    await tab.waitClosed(30000);
    eq(tab.closeNotice, 'closed', `${c.name}: close notice after exit`);
  }
}

// --- trzsz in the terminal ---

async function trzszTab(port, args, extra = {}) {
  const init = baseInit(args, { enableTrzsz: true, auths: [{ type: 0, password: args.password }], ...extra });
  return outputTab(port, init, 'trzsz-page');
}

// Runs a command and waits for its exit status line.
async function runTool(tab, cmd, what, limitMs = 120000) {
  const mark = tab.output.length;
  const tag = `rc${Math.floor(Math.random() * 1e9)}`;
  tab.send('shell', tab.nextId(), `${cmd}; echo ${tag}=$?\r`);
  await waitOutput(tab, (o) => new RegExp(`${tag}=\\d`).test(o.slice(mark)), what, limitMs);
  const rc = Number(new RegExp(`${tag}=(\\d+)`).exec(tab.output.slice(mark))[1]);
  if (rc !== 0) console.log(`${what}: ${JSON.stringify(tab.output.slice(mark))}`);
  return rc;
}

function sameFile(a, b) {
  const fs = require('fs');
  return fs.existsSync(a) && fs.existsSync(b) && fs.readFileSync(a).equals(fs.readFileSync(b));
}

async function trzszTransfers({ port, args }) {
  const fs = require('fs');
  const L = args.localDir;
  const H = args.hostDir;
  const answer = (text) => fs.writeFileSync(args.answerFile, text);
  const tab = await trzszTab(port, args);
  // The login shell sets its own PATH: the tools' folder goes first again.
  tab.send('shell', tab.nextId(), `export PATH='${args.binDir}':$PATH; cd '${H}'\r`);
  for (const [dir, flags] of [['a', ''], ['b', '-b ']]) {
    fs.mkdirSync(`${L}/${dir}`);
    answer(`${L}/${dir}`);
    eq(await runTool(tab, `tsz ${flags}f.bin`, `tsz ${flags}`), 0, `tsz ${flags}exit`);
    assert(sameFile(`${L}/${dir}/f.bin`, `${H}/f.bin`), `tsz ${flags}: f.bin differs`);
  }
  fs.mkdirSync(`${L}/c`);
  answer(`${L}/c`);
  eq(await runTool(tab, 'tsz -d tree', 'tsz -d'), 0, 'tsz -d exit');
  for (const f of ['tree/top.txt', 'tree/a/b/deep.bin']) assert(sameFile(`${L}/c/${f}`, `${H}/${f}`), `${f} differs`);
  assert(fs.statSync(`${L}/c/tree/empty`).isDirectory(), 'empty folder');

  answer(`${L}/one.bin\n${L}/two.txt`);
  eq(await runTool(tab, 'trz up1', 'trz'), 0, 'trz exit');
  for (const f of ['one.bin', 'two.txt']) assert(sameFile(`${H}/up1/${f}`, `${L}/${f}`), `trz: ${f} differs`);
  answer(`${L}/updir`);
  eq(await runTool(tab, 'trz -d up2', 'trz -d'), 0, 'trz -d exit');
  assert(sameFile(`${H}/up2/updir/sub/x.txt`, `${L}/updir/sub/x.txt`), 'trz -d: x.txt differs');
  answer(`${L}/one.bin`);
  eq(await runTool(tab, 'trz -b up3', 'trz -b'), 0, 'trz -b exit');
  assert(sameFile(`${H}/up3/one.bin`, `${L}/one.bin`), 'trz -b: one.bin differs');

  // The dialog's cancel ends trz.
  answer('CANCEL');
  const mark = tab.output.length;
  eq(await runTool(tab, 'trz up1', 'trz cancelled'), 0, 'trz after a cancel');
  assert(tab.output.slice(mark).includes('Cancelled'), `no Cancelled: ${JSON.stringify(tab.output.slice(mark))}`);

  // The clipboard: written by OSC 52, never read back to the host.
  await runTool(tab, "printf '\\033]52;c;aGVsbG8=\\a'", 'osc 52');
  await waitFor(() => {
    try {
      return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 }) === 'hello';
    } catch (e) {
      return false;
    }
  }, 15000, 'clipboard text');
  const m2 = tab.output.length;
  // Whatever came back would be typed into the shell: read the terminal for a second.
  await runTool(tab, "printf '\\033]52;c;?\\a'; stty -icanon min 0 time 10; x=$(dd bs=64 count=1 2>/dev/null); stty sane; echo \"got[$x]\"",
    'osc 52 query');
  assert(tab.output.slice(m2).includes('got[]'), `answered: ${JSON.stringify(tab.output.slice(m2))}`);
  assert(!tab.output.includes('\x1b]52'), 'OSC 52 reached the page');

  // A narrower terminal, then Ctrl-C in the middle of a large download.
  tab.send('changeSize', tab.nextId(), sizePayload(100, 30));
  fs.mkdirSync(`${L}/d`);
  answer(`${L}/d`);
  const m3 = tab.output.length;
  tab.send('shell', tab.nextId(), `tsz ${args.longName}; echo big=$?\r`);
  const part = `${L}/d/${args.longName}`;
  await waitFor(() => fs.existsSync(part) && fs.statSync(part).size > 0, 60000, 'partial file');
  await waitOutput(tab, (o) => /\d%/.test(o.slice(m3)), 'a progress line');
  tab.send('shell', tab.nextId(), '\x03');
  await waitOutput(tab, (o) => /big=\d/.test(o.slice(m3)), 'tsz after Ctrl-C', 60000);
  await waitFor(() => !fs.existsSync(part), 10000, 'partial file still there');
  // Lines as the screen shows them: a carriage return or the cursor going
  // back to where the tool saved it starts a line anew.
  const lines = tab.output.slice(m3).split(/\r|\n|\x1b8/).map((l) => l.replace(/\x1b\[[0-9;?]*[A-Za-z]|\x1b7/g, ''));
  const progress = lines.filter((l) => /\d+%/.test(l));
  const widest = Math.max(...progress.map((l) => [...l].length));
  assert(widest > 0 && widest <= 100, `progress line of ${widest} columns: ${JSON.stringify(progress.slice(-3))}`);
  await runTool(tab, 'echo ok', 'terminal after Ctrl-C');

  // Inside tmux on the host.
  fs.mkdirSync(`${L}/e`);
  answer(`${L}/e`);
  tab.send('shell', tab.nextId(), `tmux -L tolvan-trzsz -f /dev/null new-session -s t\r`);
  await sleep(1000);
  tab.send('shell', tab.nextId(), `cd '${H}' && '${args.binDir}/tsz' f.bin\r`);
  await waitFor(() => sameFile(`${L}/e/f.bin`, `${H}/f.bin`), 60000, 'tsz in tmux');
  // Keys typed while the transfer ends would be held back: the tool goes first.
  const toolGone = () => {
    try {
      execFileSync('pgrep', ['-u', args.user, '-f', 'trzsz/bin/t'], { encoding: 'utf8' });
      return false;
    } catch (e) {
      return true;
    }
  };
  await waitFor(toolGone, 30000, 'tsz still runs in tmux');
  await sleep(500);
  answer(`${L}/two.txt`);
  tab.send('shell', tab.nextId(), `'${args.binDir}/trz' up5\r`);
  await waitFor(() => sameFile(`${H}/up5/two.txt`, `${L}/two.txt`), 60000, 'trz in tmux');
  await waitFor(toolGone, 30000, 'trz still runs in tmux');
  await sleep(500);
  const m4 = tab.output.length;
  tab.send('shell', tab.nextId(), 'exit\r');
  await waitOutput(tab, (o) => o.slice(m4).includes('[exited]'), 'tmux ended');
  await runTool(tab, 'echo out', 'after tmux');
  await tab.close();

  // ZMODEM on as well: the key is only text.
  answer(`${L}/never`);
  const z = await trzszTab(port, args, { enableZModem: true });
  z.send('shell', z.nextId(), `export PATH='${args.binDir}':$PATH; cd '${H}' && tsz f.bin\r`);
  await waitOutput(z, '::TRZSZ:TRANSFER:S:', 'the key as text');
  z.send('shell', z.nextId(), '\x03');
  await sleep(500);
  assert(!fs.existsSync(`${L}/never/f.bin`), 'a dialog was answered');
  await z.close();
}

module.exports = { x11Forwarding, trzszTransfers, zmodemDownloads, zmodemUploads, zmodemAborts, zmodemDeadEnds, zmodemThroughput, scpTransfers, scpThroughput, serverInfoPanel, serverInfoSlowTools, serverInfoSummaryLine, serverInfoBurst, execStream, keyRoutes, history, oneShot, copyId, terminalThroughput, terminalBasics, terminalLog, terminalCharset, terminalEnv, tabChurn, hostKeyQuestions, hostKeyFirstVisit, hostKeyChanged, logins, timeouts, dialing, background, badInit };
