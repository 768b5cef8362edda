// Scenarios of the remote-control plugin: the page socket "/basic" with its
// transfer queue, and the plugin's plain routes. Synthetic transfers come from
// the test-only route "/remote-control/test/transfers" (see the plugin's
// testing folder): {"limits": {...}, "tasks": [{confId, type, name, size,
// rate, outcomes, lingerMs}]}.
'use strict';

const fs = require('fs');
const http = require('http');
const net = require('net');
const tty = require('tty');
const { Tab, assert, eq, sleep } = require('../page.js');

const PREFIX = '/remote-control';

// A plain request as the page makes it: its Origin, its page id, a body.
function call(port, path, { method = 'POST', body, pageId, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const h = { Origin: `http://127.0.0.1:${port}`, ...headers };
    if (pageId) h['Tolvan-Page-Id'] = pageId;
    const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
    h['Content-Length'] = Buffer.byteLength(data);
    // A fresh connection each time: a refused upgrade closes its socket.
    const req = http.request({ host: '127.0.0.1', port, path: PREFIX + path, method, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch (e) {
          json = undefined;
        }
        resolve({ status: res.statusCode, text, json });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function addTransfers(port, pageId, transfers) {
  const r = await call(port, '/test/transfers', { body: transfers, pageId });
  assert(r.json && r.json.code === 0, `adding transfers: ${r.text}`);
  return r.json.body;
}

async function stats(port) {
  return (await call(port, '/test/transfers/stats')).json.body;
}

function basic(port, pageId) {
  return Tab.open(port, `${PREFIX}/basic${pageId ? `?tolvanPageId=${encodeURIComponent(pageId)}` : ''}`);
}

async function query(tab, status, version = 0, timeout = 0, timeoutMs = 10000) {
  return (await tab.request('queueQuery', { status, version, timeout }, { timeoutMs })).json();
}

// Waits until the list of a status satisfies pred; returns it.
async function waitList(tab, status, pred, what, limitMs = 10000) {
  const until = Date.now() + limitMs;
  let last;
  while (Date.now() < until) {
    last = await query(tab, status);
    if (pred(last.list)) return last;
    await sleep(100);
  }
  throw new Error(`${what}: list ${status} is ${JSON.stringify(last && last.list.map((t) => t.id))}`);
}

const ids = (list) => list.map((t) => t.id);
const LONG = { size: 1e9, rate: 1000 };

async function routes({ port, args }) {
  for (const path of args.paths) {
    const r = await call(port, path, { method: 'GET' }).catch((e) => { throw new Error(`${path}: ${e.message}`); });
    assert(r.status !== 404, `${path} answered 404`);
  }
  const rdp = await call(port, '/rdp/open', { body: { name: 'n', host: 'h', port: 3389 } });
  eq(rdp.status, 400, 'rdp status');
  eq(rdp.json, { code: 3, message: 'Not supported on linux', body: null }, 'rdp answer');
  const bad = await call(port, '/rdp/open', { body: 'x' });
  eq(bad.status, 400, 'rdp status for a bad body');
  eq(bad.json.code, 3, 'rdp code for a bad body');
  eq(bad.json.message, args.decodeError, 'rdp message for a bad body');
  const upload = await call(port, '/ssh/zmodem-file-upload', { body: '{}' });
  eq(upload.json, { code: 3, message: 'request Content-Type isn\'t multipart/form-data', body: null }, 'not a multipart body');
}

async function pages({ port }) {
  const none = await Tab.open(port, `${PREFIX}/basic`);
  await none.waitClosed();
  eq(none.closeNotice, 'no valid page id', 'close notice without a page id');

  const a1 = await basic(port, 'pages-a');
  const a2 = await basic(port, 'pages-a');
  const b = await basic(port, 'pages-b');
  const [id] = await addTransfers(port, 'pages-a', { tasks: [{ confId: 'c', name: 'shared', ...LONG }] });
  eq(id, 1, 'first id of a fresh queue');
  for (const tab of [a1, a2]) eq(ids((await query(tab, 0)).list), [1], 'the page sees its task');
  eq((await query(b, 0)).list, [], 'another page sees none');
  eq((await query(b, 1)).list, [], 'another page sees none waiting');
  // A status beyond the lists is refused and the socket serves on.
  let err;
  await a1.request('queueQuery', { status: 5, version: 0, timeout: 0 }).catch((e) => { err = e; });
  eq(err && err.text, 'invalid status 5', 'status 5');
  await a1.request('queueClear', { status: 9, ids: [1] }).catch((e) => { err = e; });
  eq(err && err.text, 'invalid status 9', 'clear of status 9');
  await a1.request('queueQuery', '{not json').catch((e) => { err = e; });
  assert(err && err.text.length > 0, 'undecodable payload answers error');
  eq((await a1.request('queueClearAll', { status: 0 })).text(), '', 'clear all');
  eq((await query(a2, 0)).list, [], 'cleared for every socket of the page');
  for (const t of [a1, a2, b]) await t.close();
  // The page's queue outlives its sockets.
  const again = await basic(port, 'pages-a');
  const [next] = await addTransfers(port, 'pages-a', { tasks: [{ confId: 'c', size: 1 }] });
  eq(next, 2, 'ids go on after every socket of the page closed');
  await again.close();
}

// The page socket serves no channels: more openings than the connection
// queues are each refused at once, and the socket serves on.
async function basicChannels({ port }) {
  const tab = await basic(port, 'basic-channels');
  const chans = await Promise.all(Array.from({ length: 200 }, () => tab.openChannel('anything')));
  for (const ch of chans) eq(await ch.waitClosed(), { code: 1, reason: 'channel not accepted' }, 'channel refused');
  eq((await query(tab, 0)).list, [], 'the socket serves on');
  await tab.close();
}

async function limits({ port }) {
  const page = 'limits';
  const tab = await basic(port, page);
  const c = (name, extra = {}) => ({ confId: 'c', name, ...LONG, ...extra });
  // c1 lasts long enough (3 s) that the first two queries still see it on a
  // loaded machine; 300 ms was once too short under CI load.
  const got = await addTransfers(port, page, {
    limits: { c: 2 },
    tasks: [c('c1', { size: 3000 }), c('c2'), c('c3'), c('c4'), c('c5'), { confId: 'd', name: 'd1', ...LONG }],
  });
  eq(got, [1, 2, 3, 4, 5, 6], 'ids');
  const p = await query(tab, 0);
  eq(ids(p.list), [1, 2, 6], 'processing');
  eq(ids((await query(tab, 1)).list), [3, 4, 5], 'waiting');
  // c1 ends after about 3 s: the next "c" starts.
  await waitList(tab, 0, (l) => ids(l).join() === '2,6,3', 'after c1 ended');
  eq(ids((await query(tab, 1)).list), [4, 5], 'waiting after c1');
  eq(ids((await query(tab, 4)).list), [1], 'succeeded');
  await tab.request('queueClearAll', { status: 1 });
  await tab.request('queueClearAll', { status: 0 });
  await tab.close();
}

async function stopResume({ port }) {
  const page = 'stop-resume';
  const tab = await basic(port, page);
  // 1500 bytes at 1000 B/s; a stopped run goes on for 800 ms before it returns.
  const [id] = await addTransfers(port, page, {
    tasks: [{ confId: 'c', name: 'stop-resume', size: 1500, rate: 1000, lingerMs: 800 }],
  });
  await waitList(tab, 0, (l) => l.length === 1 && l[0].current > 0, 'running');
  eq((await tab.request('queueStop', { ids: [id] })).text(), '', 'stop');
  eq(ids((await query(tab, 2)).list), [id], 'stopped');
  eq((await tab.request('queueResume', { ids: [id] })).text(), '', 'resume');
  const resumedAt = Date.now();
  // While the stopped run still returns, nothing is shown succeeded.
  await sleep(500);
  eq((await query(tab, 4)).list, [], 'not succeeded while the old run returns');
  const done = await tab.nextPush('queueOnSucceed', 10000);
  const after = Date.now() - resumedAt;
  eq(done.json().id, id, 'success push');
  assert(after >= 800, `succeeded ${after} ms after the resume, before the old run ended`);
  const s = (await stats(port))['stop-resume'];
  eq(s, { runs: 2, maxActive: 1 }, 'runs of the task');

  // Restart of status 2 does nothing and changes no version.
  const before = [];
  for (let st = 0; st < 5; st++) before.push((await query(tab, st)).version);
  eq((await tab.request('queueRestart', { status: 2, ids: [id] })).text(), '', 'restart of status 2');
  for (let st = 0; st < 5; st++) eq((await query(tab, st)).version, before[st], `version of list ${st}`);
  await tab.close();
}

async function failures({ port }) {
  const page = 'failures';
  const older = await basic(port, page);
  const newer = await basic(port, page);
  const [id] = await addTransfers(port, page, { tasks: [{ confId: 'c', name: 'failing', size: 200, rate: 1000, outcomes: ['fail:disk full', 'ok'] }] });
  const failed = (await newer.nextPush('queueOnFailed')).json();
  eq([failed.id, failed.status, failed.error], [id, 3, 'disk full'], 'failure push');
  assert(failed.completedTime > 0, 'completed time of a failure');
  eq(ids((await query(older, 3)).list), [id], 'failed list');
  eq((await newer.request('queueRestart', { status: 3, ids: [id] })).text(), '', 'restart');
  const ok = (await newer.nextPush('queueOnSucceed')).json();
  eq([ok.id, ok.status, ok.error], [id, 4, 'disk full'], 'success after restart keeps the error');
  // Results go to the newest socket of the page only.
  assert(!older.allPushes.some((p) => p.method === 'queueOnFailed' || p.method === 'queueOnSucceed'),
    'the older socket got a transfer result');
  await older.close();
  await newer.close();
}

async function longPoll({ port }) {
  const page = 'long-poll';
  const tab = await basic(port, page);
  const v = (await query(tab, 1)).version;
  let t0 = Date.now();
  await query(tab, 1, v, 0);
  assert(Date.now() - t0 < 1500, `timeout 0 took ${Date.now() - t0} ms`);
  t0 = Date.now();
  const r = await query(tab, 1, v, 1200);
  const took = Date.now() - t0;
  assert(took >= 1900 && took <= 6000, `timeout 1200 answered after ${took} ms`);
  eq(r.version, v, 'version without a change');

  const waiting = query(tab, 0, (await query(tab, 0)).version, 10000);
  await sleep(300);
  const changedAt = Date.now();
  await addTransfers(port, page, { tasks: [{ confId: 'c', size: 1 }] });
  const changed = await waiting;
  const late = Date.now() - changedAt;
  assert(late <= 5000, `change answered ${late} ms after it happened`);
  assert(changed.version > 0, 'new version');
  await tab.close();
}

async function pushes({ port }) {
  const page = 'pushes';
  const first = await basic(port, page);
  await sleep(800);
  assert(!first.allPushes.some((p) => p.method === 'queueChangePush'), 'push before any change');
  await addTransfers(port, page, {
    tasks: [
      { confId: 'c', type: 1, name: 'up', size: 1e9, rate: 1000 },
      { confId: 'c', type: 0, name: 'down', size: 1e9, rate: 500 },
      { confId: 'c', type: 1, name: 'done', size: 100 },
    ],
  });
  const firstPush = await first.nextPush('queueChangePush', 3000);
  const fp = firstPush.json();
  eq(Object.keys(fp), ['counts', 'version', 'progress', 'total', 'current', 'tx', 'rx'], 'push keys');

  // A second socket of a changed queue gets a push at once.
  const t0 = Date.now();
  const second = await basic(port, page);
  await second.nextPush('queueChangePush', 1500);
  assert(Date.now() - t0 < 1500, 'second socket waited for its first push');

  // Once the speeds are measured: tx and rx are the speeds of the running
  // upload and download; the finished task is in counts only.
  await waitList(first, 4, (l) => l.length === 1, 'small task done');
  let push;
  for (let i = 0; i < 10; i++) {
    push = (await second.nextPush('queueChangePush', 5000)).json();
    const running = (await query(second, 0)).list;
    const up = running.filter((t) => t.type === 1).reduce((a, t) => a + t.speed, 0);
    const down = running.filter((t) => t.type === 0).reduce((a, t) => a + t.speed, 0);
    if (push.tx > 0 && push.rx > 0 && push.tx === up && push.rx === down) break;
    push = undefined;
  }
  assert(push, 'no push whose tx and rx match the running transfers');
  eq(push.counts, [2, 0, 0, 0, 1], 'counts');
  eq(push.total, 2e9, 'total over unfinished tasks');
  assert(push.current > 0 && push.progress > 0 && push.progress < 1, `progress ${push.progress}`);
  assert(push.tx > push.rx, `upload at 1000 B/s, download at 500 B/s: tx ${push.tx}, rx ${push.rx}`);

  // A stopped upload adds nothing to tx.
  const upId = (await query(first, 0)).list.find((t) => t.name === 'up').id;
  await first.request('queueStop', { ids: [upId] });
  let stopped;
  for (let i = 0; i < 5 && !stopped; i++) {
    const p = (await second.nextPush('queueChangePush', 5000)).json();
    if (p.counts[2] === 1) stopped = p;
  }
  assert(stopped, 'no push after the stop');
  eq(stopped.tx, 0, 'tx with the upload stopped');
  await first.request('queueClearAll', { status: 0 });
  await first.request('queueClearAll', { status: 2 });
  await first.close();
  await second.close();
}

async function openFile({ port, args }) {
  const tab = await basic(port, 'open-file');
  eq((await tab.request('openFile', { paths: args.paths })).text(), '', 'openFile reply');
  eq((await tab.request('openFile', { paths: [] })).text(), '', 'openFile without paths');
  await tab.close();
}

// --- local shell terminal ---

// A terminal tab: "init" sent as the page sends it, output gathered from the
// "shell" pushes.
function openShell(port, init) {
  return openTerminal(port, 'shell', init);
}

async function waitOutput(tab, re, what, timeoutMs = 40000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const m = tab.output.match(re);
    if (m) return m;
    if (tab.closeInfo) break;
    await sleep(50);
  }
  throw new Error(`${what}: no ${re} in ${JSON.stringify(tab.output.slice(-300))} (close: ${tab.closeNotice})`);
}

async function type(tab, text) {
  eq((await tab.request('shell', text)).text(), '', 'shell reply');
}

function size(w, h) {
  const b = Buffer.alloc(8);
  b.writeUInt32BE(w, 0);
  b.writeUInt32BE(h, 4);
  return b;
}

async function shellSession({ port, args }) {
  const tab = await openShell(port, { cmd: 'bash', width: 100, height: 30 });
  const key = (await tab.nextPush('initialized', 30000)).text();
  assert(/^[0-9a-f-]{36}$/.test(key), `initialized key ${key}`);
  let err;
  await tab.request('init', { cmd: 'bash' }).catch((e) => { err = e; });
  eq(err && err.text, 'already initialised', 'second init');
  await type(tab, 'shopt login_shell\r');
  await waitOutput(tab, /login_shell\s+on/, 'login shell');
  await type(tab, 'stty size\r');
  await waitOutput(tab, /[\r\n]30 100\r?\n/, 'size 100x30');
  eq((await tab.request('changeSize', size(120, 40))).text(), '', 'changeSize reply');
  await type(tab, 'stty size\r');
  await waitOutput(tab, /[\r\n]40 120\r?\n/, 'size after changeSize');
  await type(tab, 'echo "[$PWD]"\r');
  await waitOutput(tab, new RegExp(`[\\r\\n]\\[${args.home}\\]`), 'the shell starts in HOME');
  // The reply holds the command's output alone: no warning about a locale
  // the machine lacks, from the shell or from the programs it runs.
  eq((await tab.request('cmd', 'printf "<%s>" "$0"', { timeoutMs: 40000 })).text(), '<bash>',
    'one-shot command through the shell program');
  eq((await tab.request('cmd', 'pwd', { timeoutMs: 40000 })).text(), `${args.cwd}\n`, 'pwd through bash');
  eq((await tab.request('cmd', 'locale >/dev/null', { timeoutMs: 40000 })).text(), '', 'locale through bash');
  // sh prints nothing of its own: exact texts.
  const sh = await openShell(port, { cmd: 'sh', width: 80, height: 24 });
  await sh.nextPush('initialized', 30000);
  eq((await sh.request('cmd', 'pwd', { timeoutMs: 40000 })).text(), `${args.cwd}\n`,
    'one-shot commands run in the backend folder');
  await sh.request('cmd', 'echo oops; exit 3', { timeoutMs: 40000 }).catch((e) => { err = e; });
  eq(err.text, 'oops\n', 'failing command with output');
  await sh.request('cmd', 'exit 4', { timeoutMs: 40000 }).catch((e) => { err = e; });
  eq(err.text, 'exit status 4', 'failing command without output');
  await sh.close();
  // The page opens no channels here.
  const ch = await tab.openChannel('anything');
  eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, 'channel refused');
  // The shell's exit ends the session. The reply to this last keystroke
  // races the session's end, so it is not waited for.
  tab.send('shell', tab.nextId(), 'exit\r');
  eq((await tab.waitClosed()).reason, 'EOF', 'the shell ended the session');

  const plain = await openShell(port, { cmd: '/bin/bash', width: 80, height: 24 });
  await plain.nextPush('initialized', 30000);
  await type(plain, 'shopt login_shell\r');
  await waitOutput(plain, /login_shell\s+off/, '/bin/bash is not a login shell');
  await plain.close();

  for (const sh of args.shells) {
    const t = await openShell(port, { cmd: sh, width: 80, height: 24 });
    await t.nextPush('initialized', 30000);
    await type(t, 'echo ab""cd\r');
    await waitOutput(t, /abcd/, sh);
    await t.close();
  }

  const bad = await openShell(port, { cmd: '', width: 80, height: 24 });
  await bad.waitClosed();
  assert(bad.closeNotice && bad.closeNotice.length > 0, 'empty command line closes with its error');
  const notJson = await openShell(port, '{bad');
  await notJson.waitClosed();
  assert(notJson.closeNotice && notJson.closeNotice.length > 0, 'init that is not JSON closes');
  const none = await Tab.open(port, `${PREFIX}/shell`);
  await none.waitClosed();
  eq(none.closeNotice, 'no valid page id', 'shell without a page id');
}

async function shellHistory({ port }) {
  const tab = await openShell(port, { id: 'a1', cmd: 'sh', width: 80, height: 24 });
  await tab.nextPush('initialized');
  const cmds = ['ls -l', "echo 'ü'", 'third'];
  for (const cmd of cmds) {
    const item = (await tab.request('appendHistory', { cmd })).json();
    eq(item.cmd, cmd, 'appended item');
    assert(Math.abs(item.time - Date.now()) < 10000, 'item time');
  }
  eq((await tab.request('queryHistory', { limit: 2 })).json().map((h) => h.cmd), cmds.slice(1), 'limit 2');
  eq((await tab.request('queryHistory', { limit: 5 })).json().map((h) => h.cmd), cmds, 'limit 5');
  eq((await tab.request('queryHistory', { limit: 0 })).json().length, 3, 'limit 0');
  let err;
  await tab.request('queryHistory', '[1').catch((e) => { err = e; });
  assert(err && err.text.length > 0, 'undecodable history request');
  await tab.close();

  const anon = await openShell(port, { cmd: 'sh', width: 80, height: 24 });
  await anon.nextPush('initialized');
  eq((await anon.request('appendHistory', { cmd: 'x' })).json().cmd, 'x', 'append without an id');
  eq((await anon.request('queryHistory', { limit: 0 })).json(), [], 'query without an id');
  await anon.close();
}

// "/exec": an HTTP request with a JSON body, upgraded to a plain WebSocket.
function execSocket(port, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, path: `${PREFIX}/exec`, method: 'GET', agent: false,
      headers: {
        Origin: `http://127.0.0.1:${port}`, Connection: 'Upgrade', Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
        'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data),
      },
    });
    req.on('upgrade', (res, socket, head) => resolve({ res, socket, head }));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ res, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

function clientFrame(payload, opcode = 2) {
  const p = Buffer.from(payload);
  const mask = Buffer.from([1, 2, 3, 4]);
  let head;
  if (p.length < 126) {
    head = Buffer.from([0x80 | opcode, 0x80 | p.length]);
  } else {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 0x80 | 126;
    head.writeUInt16BE(p.length, 2);
  }
  const masked = Buffer.from(p.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, masked]);
}

// The server's frames until the socket ends: [{opcode, data}].
function readFrames(socket, head) {
  return new Promise((resolve) => {
    let buf = Buffer.from(head || []);
    const frames = [];
    const parse = () => {
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          off = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          off = 10;
        }
        if (buf.length < off + len) return;
        frames.push({ opcode: buf[0] & 0x0f, data: buf.subarray(off, off + len) });
        buf = buf.subarray(off + len);
      }
    };
    socket.on('data', (d) => { buf = Buffer.concat([buf, d]); parse(); });
    socket.on('close', () => resolve(frames));
    socket.on('error', () => {});
    parse();
  });
}

async function exec({ port }) {
  const up = await execSocket(port, { cmd: 'sh', args: ['-c', 'head -c 2; echo e >&2; exit 1'] });
  eq(up.res.statusCode, 101, 'upgrade status');
  assert(!up.res.headers['sec-websocket-extensions'], 'no compression');
  const frames = readFrames(up.socket, up.head);
  up.socket.write(clientFrame('h', 1));  // text and binary messages alike
  up.socket.write(clientFrame('i'));
  const got = (await frames).filter((f) => f.opcode === 2).map((f) => [f.data[0], f.data.subarray(1).toString()]);
  const out = got.filter((f) => f[0] === 1).map((f) => f[1]).join('');
  eq(out, 'hi', 'standard output');
  const errs = got.filter((f) => f[0] === 2).map((f) => f[1]);
  eq(errs, ['e\n', 'exit status 1'], 'standard error, then the exit error');

  const missing = await execSocket(port, { cmd: 'no-such-program-x' });
  const mf = await readFrames(missing.socket, missing.head);
  eq(mf.length, 1, 'one frame for a program that does not start');
  eq(mf[0].data[0], 2, 'start error marked as standard error');
  assert(/not found/.test(mf[0].data.subarray(1).toString()), `start error: ${mf[0].data.subarray(1)}`);

  const bad = await call(port, '/exec', { body: 'not json' });
  eq(bad.status, 400, 'bad body status');
  eq(bad.json, { code: 3, message: 'unknown error', body: null }, 'bad body answer');
}

// Channel openings before "init" are refused at once, more of them than the
// connection queues, and the "init" behind them is still served.
async function terminalEarlyChannels({ port }) {
  const tab = await attachTerminal(port, 'shell');
  const chans = await Promise.all(Array.from({ length: 200 }, () => tab.openChannel('anything')));
  for (const ch of chans) eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, 'refused before init');
  tab.send('init', tab.nextId(), { cmd: 'sh', width: 80, height: 24 });
  await tab.nextPush('initialized', 30000);
  await type(tab, 'echo "[$((6*7))]"\r');
  await waitOutput(tab, /\[42\]/, 'the shell serves after the early openings');
  await tab.close();
}

// A tab that closes while its program runs: each program writes its ids to
// the file the test gave, prints "ready" and waits; the socket is dropped
// without a close handshake once "ready" arrives. The test then watches the
// programs end.
async function execTabClosed({ port, args }) {
  for (const script of args.scripts) {
    const up = await execSocket(port, { cmd: 'sh', args: ['-c', script] });
    eq(up.res.statusCode, 101, 'upgrade status');
    let buf = Buffer.from(up.head || []);
    await new Promise((resolve, reject) => {
      const check = () => { if (buf.includes('ready')) resolve(); };
      up.socket.on('data', (d) => { buf = Buffer.concat([buf, d]); check(); });
      up.socket.on('close', () => reject(new Error(`closed before ready: ${buf}`)));
      check();
    });
    if (args.feed) {
      // More input than a pipe holds, for a program that never reads it; then
      // the tab's end, after every byte was sent.
      const chunk = 'x'.repeat(60000);
      for (let sent = 0; sent < args.feed; sent += chunk.length) up.socket.write(clientFrame(chunk));
      up.socket.end();
    } else {
      up.socket.destroy();
    }
  }
}

// --- desktop helpers ---

async function netPing({ port, args }) {
  const ping = (body) => call(port, '/net-ping', { body });
  const timed = async (body) => {
    const t0 = Date.now();
    const r = await ping(body);
    return { ...r, took: Date.now() - t0 };
  };
  for (const [host, proxy] of [['127.0.0.1', undefined], ['::1', undefined],
    ['127.0.0.1', { method: 2, host: '127.0.0.1', port: args.socksPort }]]) {
    const r = await ping({ host, port: args.sshdPort, timeout: 3, proxy });
    eq(r.json.code, 0, `ping ${host} ${proxy ? 'via socks' : ''}: ${r.text}`);
    assert(Number.isInteger(r.json.body) && r.json.body >= 0, `ping body ${r.json.body}`);
  }
  const silent = await timed({ host: '127.0.0.1', port: args.silentPort, timeout: 1 });
  eq(silent.json.code, 3, 'silent server');
  assert(/timeout|deadline|timed out/i.test(silent.json.message), `silent server: ${silent.json.message}`);
  assert(silent.took >= 1000 && silent.took <= 5000, `silent server after ${silent.took} ms`);
  const socks = await timed({ host: '127.0.0.1', port: 22, timeout: 1, proxy: { method: 2, host: '127.0.0.1', port: args.silentPort } });
  eq(socks.json, { code: 3, message: 'timeout', body: null }, 'silent socks');
  assert(socks.took >= 1000 && socks.took <= 5000, `silent socks after ${socks.took} ms`);
  const refused = await ping({ host: '127.0.0.1', port: args.closedPort, timeout: 2 });
  eq(refused.json.code, 3, 'closed port');
  const zero = await timed({ host: '127.0.0.1', port: args.sshdPort, timeout: 0 });
  // With no time to wait, a loopback dial that is already done may still win
  // the race; its read then meets the passed deadline. Either way a time-out.
  assert(['timeout', 'i/o timeout'].includes(zero.json.message) && zero.json.code === 3 && zero.took < 20000,
    `timeout 0: ${JSON.stringify(zero.json)} after ${zero.took} ms`);
  eq((await ping('{"host":1}')).json.code, 3, 'bad body');
}

async function clipboard({ port, args }) {
  const empty = await call(port, '/read-clipboard-paths', {});
  eq([empty.status, empty.json.code, empty.json.message], [400, 3, 'no files in clipboard'], 'empty clipboard');
  const w = await call(port, '/write-clipboard-paths', { body: { paths: args.paths } });
  eq(w.json, { code: 0, message: '', body: '' }, 'write');
  const r = await call(port, '/read-clipboard-paths', {});
  eq(r.json.body, args.paths, 'read back');
  eq((await call(port, '/write-clipboard-paths', { body: { paths: [] } })).json.code, 3, 'empty list');
}

async function fileDialog({ port, args }) {
  const dlg = (body) => call(port, '/open-file-dialog', { body });
  eq((await dlg({ type: 'folder' })).json, { code: 3, message: 'invalid', body: null }, 'folder');
  eq((await dlg({ type: 'file', title: 'cancel' })).json, { code: 3, message: 'dialog canceled', body: null }, 'cancel');
  eq((await dlg({ type: 'multiple', title: 'two' })).json.body, ['/x/one file', '/x/two|file'], 'multiple');
  eq((await dlg({ type: 'file', defaultPath: '' })).json.body, [`${args.downloads}/`], 'download folder by default');
  eq((await dlg({ type: 'dir', defaultPath: '/nonexistent/a' })).json.body, ['/nonexistent/a'], 'dir');
  eq((await dlg('{')).json.code, 3, 'bad body');
}

async function noDialog({ port }) {
  const r = await call(port, '/open-file-dialog', { body: { type: 'file', defaultPath: '/tmp' } });
  eq(r.json, { code: 3, message: 'no dialog program available', body: null }, 'without a dialog program');
}

// The real dialog program: answers once the test closes its window.
async function realDialog({ port, args }) {
  const r = await call(port, '/open-file-dialog', { body: { type: 'file', title: args.title } });
  eq(r.json, { code: 3, message: 'dialog canceled', body: null }, 'closed dialog');
}

// --- serial and telnet terminals ---

// A terminal socket whose "shell" pushes gather in tab.output.
async function attachTerminal(port, route) {
  const tab = await Tab.open(port, `${PREFIX}/${route}?tolvanPageId=${route}-page`);
  tab.output = '';
  const origPut = tab.pushes.put.bind(tab.pushes);
  tab.pushes.put = (p) => {
    if (p.method === 'shell') tab.output += p.text();
    else origPut(p);
  };
  return tab;
}

// A terminal tab of any kind, its "init" sent.
async function openTerminal(port, route, init) {
  const tab = await attachTerminal(port, route);
  tab.send('init', tab.nextId(), init);
  return tab;
}

// The far end of a pseudo-terminal pair (or a socket): what arrives is kept.
class FarEnd {
  constructor(stream, write) {
    this.got = Buffer.alloc(0);
    this.write = write;
    stream.on('data', (d) => { this.got = Buffer.concat([this.got, d]); });
    stream.on('error', () => {});
  }
  async waitBytes(want, what, timeoutMs = 10000) {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      if (this.got.includes(want)) return;
      await sleep(20);
    }
    throw new Error(`${what}: far end got ${JSON.stringify([...this.got])}, wanted ${JSON.stringify([...want])}`);
  }
  take() {
    const g = this.got;
    this.got = Buffer.alloc(0);
    return g;
  }
}

function openFar(path) {
  const fd = fs.openSync(path, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
  // A terminal stream polls the descriptor; a file stream would block a
  // worker thread in read() and hold the process at exit.
  const stream = new tty.ReadStream(fd);
  return new FarEnd(stream, (b) => fs.writeSync(fd, Buffer.from(b)));
}

const gbk = { '中文': [0xd6, 0xd0, 0xce, 0xc4], '测试': [0xb2, 0xe2, 0xca, 0xd4] };
const count = (buf, s) => buf.toString('latin1').split(s).length - 1;

async function serialSession({ port, args }) {
  const [main, empty] = args.pairs;
  const far = openFar(main.far);
  const tab = await openTerminal(port, 'serial', {
    port: main.dev, baudRate: 115200, dataBits: 8, stopBits: 1, parity: 'N', charset: 'GBK', logPath: args.logPath,
    autoFills: [
      { listenContent: 'login:', fillContent: 'root', appendEnter: true, onlyOnce: true },
      { listenContent: 'Password:', fillContent: 'pw', appendEnter: false, onlyOnce: false },
    ],
  });
  const key = (await tab.nextPush('initialized')).text();
  eq(key.length, 36, 'initialized key');
  // GBK "中文" in three writes, cut inside both characters.
  const b = gbk['中文'];
  for (const piece of [[b[0]], [b[1], b[2]], [b[3]]]) {
    far.write(piece);
    await sleep(150);
  }
  await waitOutput(tab, /中文/, 'GBK text split between reads');
  assert(!tab.output.includes('\ufffd'), `replacement characters in ${JSON.stringify(tab.output)}`);
  await tab.request('shell', '测试');
  await far.waitBytes(Buffer.from(gbk['测试']), 'typed text as GBK');
  far.take();

  far.write('log');
  await sleep(150);
  far.write('in:');
  await far.waitBytes(Buffer.from('root\r\n'), 'login fill');
  far.write(' more login: text');
  far.write('Password:');
  await sleep(200);
  far.write('bad\r\nPassword:');
  await sleep(200);
  far.write('\x1b[31mred\x1b[0m');
  await waitOutput(tab, /\x1b\[31mred/, 'colour sequences reach the page');
  await sleep(300);
  const fills = far.take();
  eq(count(fills, 'root\r\n'), 1, `login answered once (${fills})`);
  eq(count(fills, 'pw'), 2, `each password prompt answered once (${fills})`);
  await tab.close();

  // An empty listen text fires on the first read.
  const far2 = openFar(empty.far);
  const t2 = await openTerminal(port, 'serial', {
    port: empty.dev, baudRate: 9600, autoFills: [{ listenContent: '', fillContent: 'hello', onlyOnce: true }],
  });
  await t2.nextPush('initialized');
  far2.write('x');
  await far2.waitBytes(Buffer.from('hello'), 'fill on the first read');
  await t2.close();

  for (const [init, text] of [
    [{ baudRate: 12345 }, 'Unrecognized baud rate'],
    [{ baudRate: 9600, dataBits: 9 }, 'unsupported serial data size'],
    [{ baudRate: 9600, parity: 'M' }, 'unsupported parity setting'],
  ]) {
    const t = await openTerminal(port, 'serial', { port: main.dev, ...init });
    await t.waitClosed();
    eq(t.closeNotice, text, `close for ${JSON.stringify(init)}`);
  }
  const list = await call(port, '/serial/list-ports', { method: 'GET' });
  eq(list.json.code, 0, 'list ports');
  assert(list.json.body === null || Array.isArray(list.json.body), 'list ports body');
}

// A telnet server of the test with exact bytes.
function scriptedServer(onConn) {
  return new Promise((resolve) => {
    const srv = net.createServer((sock) => onConn(sock, new FarEnd(sock, (b) => sock.write(Buffer.from(b)))));
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

async function telnetScripted({ port, args }) {
  let far;
  let sock;
  const srv = await scriptedServer((s, f) => { sock = s; far = f; });
  const tab = await openTerminal(port, 'telnet', { host: '127.0.0.1', port: srv.address().port, charset: 'ISO-8859-1' });
  await tab.nextPush('initialized');
  // The server's side of the connection may be seen after the push.
  for (let i = 0; i < 500 && !far; i++) await sleep(10);
  far.write([255, 253, 24, 255, 251, 1, 255, 252, 5]);
  await far.waitBytes(Buffer.from([255, 252, 24, 255, 254, 1]), 'answers');
  await sleep(300);
  eq([...far.take()], [255, 252, 24, 255, 254, 1], 'exactly the refusals, none for WONT');
  // Text around a subnegotiation, cut between reads.
  const bytes = [...Buffer.from('abc'), 255, 250, 24, 1, 255, 240, ...Buffer.from('def')];
  for (const cut of [1, 4, 5, 7, 8, 9]) {
    tab.output = '';
    far.write(bytes.slice(0, cut));
    await sleep(100);
    far.write(bytes.slice(cut));
    await waitOutput(tab, /abcdef/, `cut at ${cut}`);
    eq(tab.output, 'abcdef', `nothing but the text (cut ${cut})`);
  }
  eq((await tab.request('resize', { cols: 80, rows: 24 })).text(), '', 'resize reply');
  await far.waitBytes(Buffer.from([255, 250, 31, 0, 80, 0, 24, 255, 240]), 'NAWS 80x24');
  far.take();
  await tab.request('resize', { cols: 255, rows: 24 });
  await far.waitBytes(Buffer.from([255, 250, 31, 0, 255, 255, 0, 24, 255, 240]), 'NAWS with 255 columns');
  far.take();
  let noReply;
  await tab.request('resize', '{bad', { timeoutMs: 800 }).catch((e) => { noReply = e; });
  assert(noReply && /no reply/.test(noReply.message), `a bad resize is not answered: ${noReply}`);
  await tab.request('shell', 'ÿ');
  await far.waitBytes(Buffer.from([255, 255]), 'ÿ in ISO-8859-1, doubled');
  sock.end();
  await tab.waitClosed();
  eq(tab.closeNotice, 'telnet connection closed', 'server closed');
  srv.close();

  const closedPort = args.closedPort;
  const t = await openTerminal(port, 'telnet', { host: '127.0.0.1', port: closedPort });
  await t.waitClosed();
  assert(t.closeNotice.startsWith(`failed to connect to 127.0.0.1:${closedPort}: `), `closed port: ${t.closeNotice}`);
}

// A real telnetd running a shell: its negotiation is answered and never shown.
async function telnetReal({ port, args }) {
  const tab = await openTerminal(port, 'telnet', { host: '127.0.0.1', port: args.telnetPort });
  await tab.nextPush('initialized');
  await waitOutput(tab, /[$#] $/, 'shell prompt');
  await tab.request('shell', 'echo $((40+2))\r\n');
  await waitOutput(tab, /\b42\r?\n/, 'the shell ran the command');
  assert(!/[\u00ff\ufffd]/.test(tab.output), `negotiation bytes reached the page: ${JSON.stringify(tab.output)}`);
  await tab.close();
}

module.exports = { basicChannels, serialSession, telnetScripted, telnetReal, noDialog, shellSession, shellHistory, terminalEarlyChannels, exec, execTabClosed, netPing, clipboard, fileDialog, realDialog, openFile, routes, pages, limits, stopResume, failures, longPoll, pushes };
