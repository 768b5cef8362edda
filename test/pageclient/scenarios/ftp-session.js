// The file manager session "/remote-control/ftp" as the page drives it: the
// init with its host-key question, borrowed terminal clients, the plain
// requests and the channel table. The C++ side
// (core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_peer_test.cc) starts
// sshd and passes ports, accounts and fixture folders in args.
'use strict';

const fs = require('fs');
const http = require('http');
const { execFileSync } = require('child_process');
const { Tab, PageError, assert, eq, sleep } = require('../page.js');
const { servedSchemas } = require('../proto.js');

const PREFIX = '/remote-control';

function ftpTab(port, pageId = 'ftp-page') {
  return Tab.open(port, `${PREFIX}/ftp${pageId ? `?tolvanPageId=${encodeURIComponent(pageId)}` : ''}`);
}

function ownInit(args, extra = {}) {
  return { id: 'cfg-own', type: 0, host: '127.0.0.1', port: args.port, user: args.user,
    auths: [{ type: 0, password: args.password }], ...extra };
}

// Sends "init" and follows the session to its end state: host-key
// questions go to onKey (default: allow, persist); resolves with the init
// reply (JSON, when one came), the questions, and "initialized" or the
// close notice.
async function init(tab, config, { onKey } = {}) {
  const seen = { keys: [] };
  const reply = tab.request('init', config, { timeoutMs: 30000 }).then((p) => p.json(), (e) => ({ failed: e.message }));
  for (;;) {
    let p;
    try {
      p = await tab.nextPush(undefined, 30000);
    } catch (e) {
      if (tab.closeNotice !== undefined) return { ...seen, close: tab.closeNotice, reply: await reply };
      throw e;
    }
    if (p.method === 'hostKeyConfirm') {
      const k = p.json();
      seen.keys.push(k);
      if (!k.wantConfirm) continue;
      const a = onKey ? await onKey(k, tab) : { allow: true, persist: true };
      if (a === undefined) continue;  // the caller answers (or leaves) itself
      tab.send('hostKeyConfirm', tab.nextId(), a);
    } else if (p.method === 'initialized') {
      return { ...seen, key: p.text(), reply: await reply };
    } else if (p.method === 'close') {
      return { ...seen, close: p.text(), reply: await reply };
    }
  }
}

async function openFtp(port, config, opts) {
  const tab = await ftpTab(port);
  const r = await init(tab, config, opts);
  return { tab, ...r };
}

// Established TCP connections to the port (sshd's side of each session).
function sshdConnections(port) {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `( dport = :${port} )`]).toString();
  return out.split('\n').filter((l) => l.trim() !== '').length;
}

async function waitFor(pred, limitMs, what) {
  const until = Date.now() + limitMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > until) throw new Error(`${what} not within ${limitMs} ms`);
    await sleep(20);
  }
}

async function errorOf(promise) {
  try {
    await promise;
  } catch (e) {
    if (e instanceof PageError) return e.text;
    throw e;
  }
  return '<no error>';
}

// --- init and host keys ---

async function hostKeyFirstVisit({ port, args }) {
  // Allowed once: the whole reply, then "initialized".
  let r = await openFtp(port, ownInit(args), { onKey: () => ({ allow: true, persist: false }) });
  eq(r.keys.length, 1, 'one question');
  const k = r.keys[0];
  eq([k.keyType, k.md5, k.sha1, k.sha256, k.hostname, k.wantConfirm, k.keyChanged],
    [args.keyType, args.md5, args.sha1, args.sha256, `[127.0.0.1]:${args.port}`, true, false], 'question');
  eq(Object.keys(r.reply), ['token', 'localRoots', 'localSeparator', 'localRootDir', 'remoteSeparator', 'remoteRootDir',
    'remoteRoots'], 'init reply keys');
  eq([r.reply.remoteRootDir, r.reply.localRootDir, r.reply.localSeparator, r.reply.remoteSeparator],
    [args.home, args.download, '/', '/'], 'root folders');
  assert(Array.isArray(r.reply.remoteRoots) && r.reply.remoteRoots.some((x) => x.path === args.home), 'remote roots');
  eq(r.key.length, 36, 'initialized key');
  assert(r.key !== r.reply.token && r.reply.token.length === 36, 'token differs from the session key');
  await r.tab.close();
  // Not remembered: asked again; refused, or an answer that does not decode.
  for (const answer of [{ allow: false, persist: true }, { allow: 'true', persist: true }]) {
    r = await openFtp(port, ownInit(args), { onKey: () => answer });
    eq(r.keys.map((x) => x.wantConfirm), [true], `asked again (${JSON.stringify(answer)})`);
    assert(r.close !== undefined && r.key === undefined, `closed (${JSON.stringify(answer)})`);
    if (answer.allow === false) assert(r.close.includes('ssh: non-certificate host key'), `reason ${r.close}`);
    await r.tab.waitClosed();
  }
  // A page that leaves while asked: its SSH connection goes at once.
  const tab = await ftpTab(port);
  const before = sshdConnections(args.port);
  let failure;
  await init(tab, ownInit(args), {
    onKey: async (q, t) => {
      try {
        assert(sshdConnections(args.port) > before, 'the dial waits on the question');
        const t0 = Date.now();
        await t.terminate();
        await waitFor(() => sshdConnections(args.port) <= before, 1000, 'ssh connection dropped');
        assert(Date.now() - t0 <= 1000, 'dropped within 1 s');
      } catch (e) {
        failure = e;
      }
      return undefined;
    },
  }).catch(() => undefined);
  if (failure) throw failure;
}

async function hostKeyPersist({ port, args }) {
  let r = await openFtp(port, ownInit(args), { onKey: () => ({ allow: true, persist: true }) });
  eq(r.key && r.key.length, 36, 'initialized');
  await r.tab.close();
  if (args.phase === 'known') {
    r = await openFtp(port, ownInit(args), { onKey: () => { throw new Error('asked about a known key'); } });
    eq(r.keys.map((x) => x.wantConfirm), [false], 'known key announced only');
    eq(r.key.length, 36, 'initialized without a wait');
    await r.tab.close();
  }
}

async function hostKeyChanged({ port, args }) {
  const r = await openFtp(port, ownInit(args), { onKey: () => ({ allow: false }) });
  eq(r.keys.map((x) => [x.wantConfirm, x.keyChanged]), [[true, true]], 'changed key question');
  assert(r.close.includes('ssh: non-certificate host key'), `reason ${r.close}`);
}

async function initFailures({ port, args }) {
  // The first packet must be "init".
  let tab = await ftpTab(port);
  tab.send('Init', tab.nextId(), ownInit(args));
  eq((await tab.waitClosed()).reason, 'ftp init config error', 'Init');
  // No page id.
  tab = await ftpTab(port, '');
  let r = await init(tab, ownInit(args));
  eq(r.close, 'no valid page id', 'no page id');
  for (const [config, want] of [
    [{ ...ownInit(args), type: 1 }, 'todo'],
    [{ ...ownInit(args), type: 2 }, 'config type error'],
    [{ ...ownInit(args), type: 'x' }, 'json: cannot unmarshal string into field type of type int32'],
  ]) {
    r = await openFtp(port, config);
    eq(r.close, want, `type ${config.type}`);
    assert(!JSON.stringify(r).includes(args.password), 'no password in the close');
  }
  // A terminal that has closed lends nothing.
  const term = await terminal(port, args);
  const connId = (await term.request('getConnId', '')).text();
  await term.close();
  r = await openFtp(port, { type: 0, sshConnId: connId });
  eq(r.close, 'ssh connection closed', 'closed terminal');
  r = await openFtp(port, { type: 0, sshConnId: 'no-such-session' });
  eq(r.close, 'ssh connection closed', 'unknown terminal');
}

// --- borrowed clients ---

async function terminal(port, args) {
  const tab = await Tab.open(port, `${PREFIX}/ssh-background?tolvanPageId=ftp-page`);
  await tab.request('init', { host: '127.0.0.1', port: args.port, user: args.user,
    auths: [{ type: 0, password: args.password }] }, { timeoutMs: 15000 });
  for (;;) {
    const p = await tab.nextPush(undefined, 30000);
    if (p.method === 'hostKeyConfirm' && p.json().wantConfirm) tab.send('hostKeyConfirm', tab.nextId(), { allow: true });
    if (p.method === 'initialized') return tab;
    if (p.method === 'close') throw new Error(`terminal closed: ${p.text()}`);
  }
}

async function borrowed({ port, args }) {
  const term = await terminal(port, args);
  const connId = (await term.request('getConnId', '')).text();
  const served = await servedSchemas(port, ['ssh.proto']);
  for (let round = 0; round < 2; round++) {
    const r = await openFtp(port, { id: 'cfg-borrowed', type: 0, sshConnId: connId },
      { onKey: () => { throw new Error('a borrowed client asks nothing'); } });
    eq(r.keys.length, 0, 'no host-key question');
    eq(r.reply.remoteRootDir, args.home, 'remote root');
    const msg = served.decode('proto_model.FilesResponse', (await r.tab.request('readDir', { path: args.dir, isRemote: true })).payload);
    assert((msg.files || []).some((f) => f.name === 'c'), `listing ${JSON.stringify(msg)}`);
    await r.tab.close();
    // The terminal's client still serves it.
    eq((await term.request('cmd', 'echo alive', { timeoutMs: 20000 })).text(), 'alive\n', `terminal after round ${round}`);
  }
  const r = await openFtp(port, { type: 0, sshConnId: connId, charset: 'GBK' });
  eq(r.close, 'shared sftp charset conflict', 'charset conflict');
  eq((await term.request('cmd', 'echo still', { timeoutMs: 20000 })).text(), 'still\n', 'terminal after a conflict');
  await term.close();
}

// --- requests ---

function lsLong(dir) {
  const out = {};
  for (const line of execFileSync('ls', ['-lA', dir], { env: { LC_ALL: 'C' } }).toString().split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 9) continue;
    out[f.slice(8).join(' ')] = [f[0], f[2], f[3], f[4]];
  }
  return out;
}

async function requests({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  const tab = r.tab;
  const served = await servedSchemas(port, ['ssh.proto']);
  const list = async (path) =>
    served.decode('proto_model.FilesResponse', (await tab.request('readDir', { path, isRemote: true })).payload).files || [];

  const ls = lsLong(args.dir);
  const got = {};
  for (const f of await list(args.dir)) got[f.name] = [f.mode, f.user, f.group, String(f.size)];
  eq(Object.keys(got).sort(), Object.keys(ls).sort(), 'names');
  for (const name of Object.keys(ls)) eq(got[name], ls[name], `entry ${name}`);

  const missing = `${args.dir}/nope`;
  eq(await errorOf(tab.request('readDir', { path: missing, isRemote: true })), 'file does not exist', 'readDir missing');
  eq(await errorOf(tab.request('getFile', { path: missing, isRemote: true })), 'file does not exist', 'getFile missing');
  assert((await errorOf(tab.request('readDir', { path: missing, isRemote: false }))).includes('no such file'), 'local missing');
  eq(await errorOf(tab.request('readDir', '{')).then((t) => t.length > 0), true, 'bad payload answered');

  // Renames stop at the first failure.
  const d = args.dir;
  const text = await errorOf(tab.request('rename', { isRemote: true, list: [
    { srcPath: `${d}/a`, targetPath: `${d}/b` }, { srcPath: `${d}/nope`, targetPath: `${d}/d` },
    { srcPath: `${d}/c`, targetPath: `${d}/e` }] }));
  assert(text !== '<no error>', 'rename failed');
  eq([fs.existsSync(`${d}/a`), fs.existsSync(`${d}/b`), fs.existsSync(`${d}/c`), fs.existsSync(`${d}/e`)],
    [false, true, true, false], 'rename results');

  eq((await tab.request('mkdir', { path: `${d}/x`, isRemote: true })).text(), '', 'mkdir');
  eq(await errorOf(tab.request('mkdir', { path: `${d}/x`, isRemote: true })),
    `mkdir ${d}/x Cannot create a file when that file already exists`, 'mkdir twice');
  assert((await errorOf(tab.request('mkdir', { path: `${d}/no/x`, isRemote: true }))) !== '<no error>', 'mkdir deep');
  eq((await tab.request('newFile', { path: `${d}/new.txt`, isRemote: true })).text(), '', 'newFile');
  eq(fs.statSync(`${d}/new.txt`).size, 0, 'new file empty');
  eq(await errorOf(tab.request('newFile', { path: `${d}/new.txt`, isRemote: true })),
    `create ${d}/new.txt Cannot create a file when that file already exists`, 'newFile twice');
  eq((await tab.request('mkdir', { path: `${args.localDir}/lx`, isRemote: false })).text(), '', 'local mkdir');
  assert(fs.statSync(`${args.localDir}/lx`).isDirectory(), 'local folder made');

  const folder = (await tab.request('getFile', { path: `${d}/x`, isRemote: true })).json();
  eq(Object.keys(folder), ['name', 'isDir', 'isLink', 'updatedTime', 'size', 'mode', 'user', 'group', 'target', 'url'],
    'file keys');
  eq([folder.name, folder.isDir, folder.url], ['x', true, ''], 'folder');
  const file = (await tab.request('getFile', { path: `${d}/c`, isRemote: true })).json();
  eq([file.name, file.isDir, file.size], ['c', false, 3], 'file');
  await tab.close();
}

async function openFiles({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  eq((await r.tab.request('openFile', { paths: args.paths }, { timeoutMs: 20000 })).text(), '', 'openFile');
  await r.tab.close();
}

// --- channels and the queue ---

function call(port, path, { body, pageId }) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const headers = { Origin: `http://127.0.0.1:${port}`, 'Tolvan-Page-Id': pageId, 'Content-Length': Buffer.byteLength(data) };
    const req = http.request({ host: '127.0.0.1', port, path: PREFIX + path, method: 'POST', headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function channelsAndQueue({ port, args }) {
  const r = await openFtp(port, { ...ownInit(args), id: 'cfg-k2' });
  eq(r.reply.remoteRootDir, args.home, 'shell client root');
  const ch = await r.tab.openChannel('rmdir', {});
  eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, 'unknown channel');
  const later = await r.tab.openChannel('download', {});
  eq(await later.waitClosed(), { code: 0, reason: '' }, 'a later channel is served');

  // Kind 2: at most two tasks of this configuration at once.
  const name = `k2-${Date.now()}`;
  const tasks = [0, 1, 2].map(() => ({ confId: 'cfg-k2', type: 0, name, size: 100, rate: 200 }));
  const added = await call(port, '/test/transfers', { body: { tasks }, pageId: 'ftp-page' });
  eq(added.code, 0, 'tasks added');
  await waitFor(async () => {
    const s = (await call(port, '/test/transfers/stats', { body: {}, pageId: 'ftp-page' })).body[name];
    return s && s.runs === 3;
  }, 20000, 'three runs');
  await sleep(1200);
  const s = (await call(port, '/test/transfers/stats', { body: {}, pageId: 'ftp-page' })).body[name];
  eq(s.maxActive, 2, 'two at a time');

  // Closing an own session ends its SSH connection.
  const before = sshdConnections(args.port);
  const t0 = Date.now();
  await r.tab.close();
  await waitFor(() => sshdConnections(args.port) === before - 1, 1000, 'ssh session ended');
  assert(Date.now() - t0 <= 1000, 'within 1 s');
}

async function listingSpeed({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  const t0 = Date.now();
  let n = 0;
  while (Date.now() - t0 < args.ms) {
    await r.tab.request('readDir', { path: args.dir, isRemote: true }, { timeoutMs: 60000 });
    n++;
  }
  console.log(JSON.stringify({ listings: n, seconds: (Date.now() - t0) / 1000 }));
  await r.tab.close();
}

module.exports = {
  // For the other file manager scenarios.
  helpers: { ftpTab, ownInit, init, openFtp, waitFor, errorOf, call },
  hostKeyFirstVisit, hostKeyPersist, hostKeyChanged, initFailures, borrowed, requests, openFiles,
  channelsAndQueue, listingSpeed };
