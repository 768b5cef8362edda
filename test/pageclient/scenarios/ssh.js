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
  assert(zero.took >= 10 && zero.took <= 14, `timeout 0 took ${zero.took} s`);
  eq(thirty.close, 'ssh: connection handshake timeout', 'timeout 30');
  assert(thirty.took >= 30 && thirty.took <= 34, `timeout 30 took ${thirty.took} s`);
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
  await waitFor(() => userProcesses(args.user).length === 0, 3000,
    `sessions still there ${Date.now() - t0} ms after the close: ${JSON.stringify(userProcesses(args.user))}`);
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
  const init = baseInit(args, { auths: [{ type: 0, password: args.password }], charset: 'GBK' });
  const tab = await openTerminal(port, init);
  tab.send('shell', tab.nextId(), 'echo 中文 | od -An -tx1\r');
  await waitOutput(tab, 'd6 d0 ce c4', 'GBK bytes of the input');
  const want = fs.readFileSync(args.utf8File, 'utf8');
  tab.output = '';
  tab.send('shell', tab.nextId(), `cat ${args.gbkFile}; echo EN""D\r`);
  await waitOutput(tab, (o) => o.includes('\r\nEND'), 'the whole file', 60000);
  const out = tab.output.replace(/\r/g, '');
  const from = out.indexOf('BEGIN');
  const got = out.slice(from, out.indexOf('\nEND', from) + 1);
  assert(!got.includes('\uFFFD'), 'a replacement character in the output');
  eq(got.length, want.length, 'length of the converted file');
  assert(got === want, 'the converted file differs from its UTF-8 original');
  await tab.close();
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
  await waitFor(() => userProcesses(args.user).length === 0, 3000,
    `sessions still there ${Date.now() - t0} ms after the close: ${JSON.stringify(userProcesses(args.user))}`);
}

module.exports = { terminalBasics, terminalLog, terminalCharset, terminalEnv, hostKeyFirstVisit, hostKeyChanged, logins, timeouts, dialing, background, badInit };
