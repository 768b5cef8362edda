// Scenarios of the assistant's runtime on an SSH terminal connection. The
// C++ side (core/plugins/tolvan-plugin-remote-control/core/ssh/
// runtime_peer_test.cc) starts sshd with and without SFTP and passes ports
// and the account in args.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { Tab, assert, eq, sleep } = require('../page.js');
const { helpers: { tree } } = require('./ftp-transfers.js');

// Opens "/ssh", logs in with the password and waits for "initialized".
async function terminal(port, args, sshPort = args.port, route = 'ssh', extra = {}) {
  const tab = await Tab.open(port, `/remote-control/${route}?tolvanPageId=runtime-page`);
  await tab.request('init', { host: '127.0.0.1', port: sshPort, user: args.user, width: 80, height: 24,
    auths: [{ type: 0, password: args.password }], ...extra }, { timeoutMs: 15000 });
  for (;;) {
    const p = await tab.nextPush(undefined, 30000);
    if (p.method === 'hostKeyConfirm') {
      if (p.json().wantConfirm) tab.send('hostKeyConfirm', tab.nextId(), { allow: true, persist: false });
    } else if (p.method === 'initialized') {
      return tab;
    } else if (p.method === 'close') {
      throw new Error(`terminal closed: ${p.text()}`);
    }
  }
}

async function call(tab, method, payload, timeoutMs = 20000) {
  return (await tab.request(method, payload, { timeoutMs })).json();
}

// The account's processes whose command line matches.
function processes(user, pattern) {
  try {
    return execFileSync('pgrep', ['-u', user, '-f', pattern]).toString().trim();
  } catch (e) {
    return '';  // pgrep exits 1 for none
  }
}

async function gone(user, pattern, ms) {
  const end = Date.now() + ms;
  while (processes(user, pattern) !== '') {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}

async function runtimeForeground({ port, args }) {
  const tab = await terminal(port, args);
  let r = await call(tab, 'runtimeCommandExec', { command: 'printf out; printf err >&2; exit 3', description: ' d ' });
  eq(r, { ok: true, result: { output: 'out\nerr', running: false, exit_code: 3, description: 'd', error: 'err' } },
    'non-zero exit');
  r = await call(tab, 'runtimeCommandExec', { Command: "echo 'a b'", Shell: ' BASH ', targetType: 'container' });
  eq(r, { ok: true, result: { output: 'a b', running: false, exit_code: 0, shell_used: 'bash' } }, 'bash');
  r = await call(tab, 'runtimeCommandExec', { command: 'true', shell: 'zsh' });
  eq(r, { ok: false, error: 'unsupported shell "zsh"', result: { running: false, shell_used: 'zsh',
    error: 'unsupported shell "zsh"' } }, 'zsh');
  r = await call(tab, 'runtimeCommandExec', 'x');
  eq([r.ok, r.result], [false, { running: false }], 'not JSON');
  r = await call(tab, 'runtimeCommandExec', { command: 5 });
  eq(r.error, 'json: cannot unmarshal number 5 into field runtimeCommandExecRequest.command of type string', 'type');
  r = await call(tab, 'runtimeCommandExec', '');
  eq(r, { ok: false, error: 'command request is required', result: { running: false } }, 'no request');
  r = await call(tab, 'runtimeCommandExec', { command: '  ' });
  eq(r.error, 'command is required', 'blank');

  // A time-out kills the command on the host.
  const t0 = Date.now();
  r = await call(tab, 'runtimeCommandExec', { command: 'echo started; exec sleep 31', timeout: 1000 });
  eq(r, { ok: false, error: 'command timed out after 1000ms', result: { output: 'started', running: false,
    error: 'command timed out after 1000ms' } }, 'time-out');
  assert(Date.now() - t0 < 5000, `time-out took ${Date.now() - t0} ms`);
  assert(await gone(args.user, 'sleep 31', 1000), 'sleep left on the host');

  r = await call(tab, 'runtimeCommandExec', { command: "head -c 40000 /dev/zero | tr '\\0' a" });
  eq(r.result.output, 'a'.repeat(29977) + '\n... (output truncated)', '40000 characters');
  // Far more than the capture holds, on both streams: drained, bounded.
  r = await call(tab, 'runtimeCommandExec', { command: 'head -c 50000000 /dev/zero; head -c 50000000 /dev/zero >&2; echo done' },
    60000);
  eq([r.ok, r.result.exit_code, [...r.result.output].length], [true, 0, 30000], 'large output');
  await tab.close();
}

async function runtimeBackground({ port, args }) {
  const tab = await terminal(port, args);
  let r = await call(tab, 'runtimeCommandExec', { command: 'for i in 1 2 3; do echo l$i; sleep 1; done',
    runInBackground: true, description: 'loop' });
  eq([r.ok, r.result.running, r.result.description], [true, true, 'loop'], 'started');
  const id = r.result.shell_id;
  assert(/^[0-9a-f-]{36}$/.test(id), `shell id ${id}`);
  await sleep(400);
  r = await call(tab, 'runtimeCommandOutput', { shellId: ` ${id} ` });
  eq([r.ok, r.result.output, r.result.running], [true, 'l1', true], 'first output');
  r = await call(tab, 'runtimeCommandOutput', { ShellId: id });
  eq(r, { ok: true, result: { shell_id: id, running: true } }, 'nothing new');
  await sleep(1200);
  r = await call(tab, 'runtimeCommandOutput', { shellId: id, filter: '[' });
  assert(r.ok === false && r.error.startsWith('invalid filter regex: '), `bad filter: ${JSON.stringify(r)}`);
  await sleep(1000);
  r = await call(tab, 'runtimeCommandOutput', { shellId: id, filter: 'l3' });
  eq(r.result.output, 'l3', 'filtered, l2 consumed by the failed filter');
  r = await call(tab, 'runtimeCommandWait', { shellId: id });
  eq(r, { ok: true, result: { shell_id: id, running: false, exit_code: 0 } }, 'wait');
  r = await call(tab, 'runtimeCommandKill', { shellId: id });
  eq(r, { ok: true, result: { shell_id: id, running: false, exit_code: 0 } }, 'kill after the end');

  r = await call(tab, 'runtimeCommandExec', { command: 'sleep 61', runInBackground: true, shell: 'bash' });
  const sleeper = r.result.shell_id;
  await sleep(300);
  assert(processes(args.user, 'sleep 61') !== '', 'sleep 61 not running');
  r = await call(tab, 'runtimeCommandKill', { shellId: sleeper });
  eq(r, { ok: true, result: { shell_id: sleeper, running: false, killed: true, exit_code: -1, shell_used: 'bash' } },
    'kill');
  assert(await gone(args.user, 'sleep 61', 1000), 'killed sleep left on the host');
  r = await call(tab, 'runtimeCommandWait', { shellId: sleeper });
  eq([r.result.running, r.result.exit_code], [false, -1], 'wait after kill');

  r = await call(tab, 'runtimeCommandExec', { command: 'sleep 62', runInBackground: true, timeout: 1000 });
  r = await call(tab, 'runtimeCommandWait', { shellId: r.result.shell_id }, 10000);
  eq([r.result.running, r.result.exit_code], [false, -1], 'background time-out');
  assert(await gone(args.user, 'sleep 62', 1000), 'timed-out sleep left on the host');

  for (const [payload, want] of [[{ shellId: '  ' }, 'shell_id is required'],
    [{ shellId: 'nope' }, 'shell session not found: nope']]) {
    r = await call(tab, 'runtimeCommandOutput', payload);
    eq([r.ok, r.error, r.result], [false, want, { running: false }], want);
  }

  // Closing the terminal kills what still runs.
  r = await call(tab, 'runtimeCommandExec', { command: 'sleep 600', runInBackground: true });
  await sleep(300);
  assert(processes(args.user, 'sleep 600') !== '', 'sleep 600 not running');
  // A foreground command whose tab closes before it ends.
  tab.request('runtimeCommandExec', { command: 'exec sleep 63' }, { timeoutMs: 60000 }).catch(() => {});
  await sleep(300);
  assert(processes(args.user, 'sleep 63') !== '', 'sleep 63 not running');
  // The page's socket is gone before the backend runs its close: the wait
  // covers that, the kills and the host's own, which a loaded machine
  // stretches. A kill that never came leaves the sleeps for minutes.
  const closed = Date.now();
  await tab.close();
  assert(await gone(args.user, 'sleep 600', 5000), `sleep 600 outlived the terminal by ${Date.now() - closed} ms`);
  assert(await gone(args.user, 'sleep 63', 5000), `a foreground sleep outlived the terminal by ${Date.now() - closed} ms`);
}

// A host that ends the channel without an exit status (its shell too: the
// background socket, which opens none, carries the runtime as well).
async function runtimeNoStatus({ port, args }) {
  const tab = await terminal(port, args, args.asyncPort, 'ssh-background');
  let r = await call(tab, 'runtimeCommandExec', { command: 'anything' });
  eq([r.ok, r.error, r.result.exit_code], [false, 'wait: remote command exited without exit status or exit signal',
    undefined], 'foreground without status');
  r = await call(tab, 'runtimeCommandExec', { command: 'anything', runInBackground: true });
  const id = r.result.shell_id;
  r = await call(tab, 'runtimeCommandWait', { shellId: id });
  eq([r.ok, r.result.running, r.result.exit_code], [true, false, undefined], 'no status');
  assert(r.result.error && r.result.error.length > 0, `no error: ${JSON.stringify(r)}`);
  await tab.close();
}

async function runtimeFiles({ port, args }) {
  const tab = await terminal(port, args);
  let r = await call(tab, 'runtimeFileWorkingDir', 'x');
  eq(r, { ok: true, workingDir: args.home }, 'working dir');
  r = await call(tab, 'runtimeFileAbsPath', { Path: '../x' });
  eq(r.path, args.home.replace(/\/[^/]+$/, '') + '/x', 'abs path');
  r = await call(tab, 'runtimeFileAbsPath', { Path: '  ' });
  eq(r, { ok: false, error: 'path is required' }, 'blank path');
  r = await call(tab, 'runtimeFileStat', { Path: 'missing' });
  eq(r, { ok: true, info: { path: `${args.home}/missing`, exists: false, modTime: '0001-01-01T00:00:00Z' } },
    'missing over SFTP');
  r = await call(tab, 'runtimeFileMkdirAll', { Path: 'rt/a/b', perm: 448 });
  eq(r, { ok: true }, 'mkdir');
  r = await call(tab, 'runtimeFileStat', { Path: 'rt/a/b' });
  eq([r.info.isDir, r.info.mode], [true, 0x80000000 + 0o700], 'last folder 0700');
  r = await call(tab, 'runtimeFileWrite', { Path: 'rt/s.sh', contentBase64: 'aGk=', mode: 493 });
  eq(r, { ok: true }, 'write');
  r = await call(tab, 'runtimeFileStat', { path: 'rt/s.sh' });
  eq([r.info.exists, r.info.mode, r.info.size, r.info.isDir], [true, 493, 2, undefined], 'written file');
  assert(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/.test(r.info.modTime), r.info.modTime);
  r = await call(tab, 'runtimeFileRead', { path: 'rt/s.sh' });
  eq(r, { ok: true, contentBase64: 'aGk=' }, 'read');
  r = await call(tab, 'runtimeFileWrite', { path: 'rt/bad', contentBase64: '!!' });
  eq(r.ok, false, 'bad base64');
  r = await call(tab, 'runtimeFileStat', { path: 'rt/bad' });
  eq(r.info.exists, false, 'bad base64 wrote nothing');
  r = await call(tab, 'runtimeFileWrite', { path: 'rt/none/f', contentBase64: 'aGk=' });
  eq(r.ok, false, 'into a missing folder');
  r = await call(tab, 'runtimeFileRead', { path: args.big });
  eq(r, { ok: false, error: `file too large: ${40 << 20} bytes (limit 33554432)` }, 'large read');
  r = await call(tab, 'runtimeFileReadDir', { path: 'rt' });
  eq(r.entries.sort((a, b) => a.name.localeCompare(b.name)), [
    { name: 'a', path: `${args.home}/rt/a`, isDir: true }, { name: 's.sh', path: `${args.home}/rt/s.sh` }], 'list');
  r = await call(tab, 'runtimeFileRemove', { path: 'rt/a/b' });
  eq(r, { ok: true }, 'remove folder');
  r = await call(tab, 'runtimeFileRemove', { path: 'rt/a/b' });
  eq(r.ok, false, 'remove missing');
  await tab.close();
}

// Eight file requests sent at once as the first ones: one client.
async function runtimeSharedClient({ port, args }) {
  const tab = await terminal(port, args);
  const rs = await Promise.all(Array.from({ length: 8 }, () => call(tab, 'runtimeFileStat', { path: '.' })));
  eq(rs.map((r) => r.info.isDir), Array(8).fill(true), 'eight stats');
  await tab.close();
}

async function runtimeNoSftp({ port, args }) {
  const tab = await terminal(port, args, args.noSftpPort);
  let r = await call(tab, 'runtimeFileStat', { path: 'missing-here' });
  eq([r.ok, r.info], [false, undefined], 'missing over the shell client');
  assert(r.error.length > 0, 'no error text');
  r = await call(tab, 'runtimeFileWrite', { path: 'nosftp.sh', contentBase64: 'ZWNobyBoaQo=', mode: 493 });
  eq(r, { ok: true }, 'write over the shell client');
  r = await call(tab, 'runtimeCommandExec', { command: './nosftp.sh' });
  eq(r.result.output, 'hi', 'the written script runs');
  r = await call(tab, 'runtimeFileRead', { path: 'nosftp.sh' });
  eq(r.contentBase64, 'ZWNobyBoaQo=', 'read over the shell client');
  await tab.close();
}

// Files for the searches, made by a command of the runtime itself.
async function searchFixture(tab) {
  const r = await call(tab, 'runtimeCommandExec', { command: [
    'rm -rf gs; mkdir -p gs/src/a gs/src/b gs/deep gs/many gs/locked',
    "printf 'package x\\n' > gs/m.go; printf y > gs/deep/n.go",
    'echo note > gs/src/a/notes.txt; echo note > gs/src/b/notes.txt',
    "seq 1 10 | sed 's/^5$/x marks 5/' > gs/lines.txt; printf '%s\\n' \"-it's here\" > gs/quote.txt",
    // Names of about 250 bytes: 9000 of them pass what one command line of
    // find's -exec can hold, so the search runs in several batches.
    "cd gs/many && seq -f 'long-name-%0230g.md' 9000 | xargs touch",
    "echo needle > \"$(seq -f 'long-name-%0230g.md' 4321 4321)\"; cd ../..",
    'echo secret > gs/locked/s.txt; echo note > gs/locked/t.txt; chmod 000 gs/locked/s.txt'].join('; '),
  timeout: 60000 }, 70000);
  eq([r.ok, r.result.exit_code], [true, 0], `fixture: ${JSON.stringify(r)}`);
}

async function grep(tab, query) {
  return call(tab, 'runtimeFileGrep', { query }, 60000);
}

async function runtimeSearch({ port, args }) {
  const tab = await terminal(port, args);
  await searchFixture(tab);
  const g = `${args.home}/gs`;
  let r = await call(tab, 'runtimeFileGlob', { Pattern: '*.go', Base: 'gs' });
  eq(r, { ok: true, matches: [`${g}/m.go`] }, 'glob over SFTP stays in the folder');
  r = await call(tab, 'runtimeFileGlob', { pattern: 'gs/*.go' });
  eq(r.matches, [`${g}/m.go`], 'glob below the working directory');
  r = await call(tab, 'runtimeFileGlob', { pattern: 'gs/src/*/notes.txt' });
  eq(r.matches, [`${g}/src/a/notes.txt`, `${g}/src/b/notes.txt`], 'folder level expanded');
  r = await call(tab, 'runtimeFileGlob', { pattern: `${g}/m.go` });
  eq(r.matches, [`${g}/m.go`], 'no wildcard, present');
  r = await call(tab, 'runtimeFileGlob', { pattern: 'gs/none' });
  eq(r, { ok: true }, 'no wildcard, absent');
  r = await call(tab, 'runtimeFileGlob', { pattern: ' ' });
  eq(r, { ok: false, error: 'pattern is required' }, 'blank pattern');
  r = await call(tab, 'runtimeFileGlob', { pattern: 'gs/[' });
  eq(r, { ok: false, error: 'syntax error in pattern' }, 'malformed pattern');

  r = await grep(tab, { Pattern: 'note', Path: 'gs/src' });
  eq(r.output.split('\n').sort(), [`${g}/src/a/notes.txt`, `${g}/src/b/notes.txt`], 'file names');
  r = await grep(tab, { Pattern: 'x marks', Path: 'gs/lines.txt', OutputMode: 'content', Context: 2, BeforeContext: 5,
    LineNumber: true, Glob: '*.none' });
  eq(r.output, [3, 4, 5, 6, 7].map((n) => `${g}/lines.txt${n === 5 ? ':' : '-'}${n}${n === 5 ? ':x marks 5' : '-' + n}`)
    .join('\n'), 'content with context');
  r = await grep(tab, { Pattern: "-it's", Path: 'gs', Glob: 'quote.txt' });
  eq(r.output, `${g}/quote.txt`, 'a pattern with a quote and a dash');
  r = await grep(tab, { Pattern: 'needle', Path: 'gs/many', Type: 'md' });
  eq(r.output, `${g}/many/long-name-${'4321'.padStart(230, '0')}.md`, 'one match among many find batches');
  r = await grep(tab, { Pattern: 'nothing-like-this', Path: 'gs/src' });
  eq(r, { ok: true }, 'no match');
  r = await grep(tab, { Pattern: 'nothing-like-this', Path: 'gs/many', Type: 'md' });
  eq(r, { ok: true }, 'no match through find');
  r = await grep(tab, { Pattern: 'note', Path: 'gs/locked' });
  assert(!r.ok && r.error.startsWith('grep failed: ') && r.error.includes('Permission denied'), JSON.stringify(r));
  r = await grep(tab, { Pattern: 'note', Path: 'gs/locked', Glob: '*.txt' });
  assert(!r.ok && r.error.includes('Permission denied'), `through find: ${JSON.stringify(r)}`);
  for (const [q, want] of [[{ Pattern: 'x', Type: 'TS' }, 'unsupported grep type: TS'],
    [{ Pattern: 'x', Multiline: true }, 'multiline grep is not supported on ssh runtime'],
    [{ Pattern: 'x', OutputMode: 'x' }, 'unsupported output mode: x'],
    [{ Pattern: ' ' }, 'pattern is required']]) {
    r = await grep(tab, q);
    eq(r, { ok: false, error: want }, want);
  }
  r = await call(tab, 'runtimeFileGrep', {});
  eq(r, { ok: false, error: 'grep query is required' }, 'no query');
  await call(tab, 'runtimeCommandExec', { command: 'chmod 600 gs/locked/s.txt; rm -rf gs' }, 60000);
  await tab.close();
}

// Without SFTP, glob is a find on the host, where "*" crosses folders.
async function runtimeSearchNoSftp({ port, args }) {
  const tab = await terminal(port, args, args.noSftpPort);
  await searchFixture(tab);
  const g = `${args.home}/gs`;
  const r = await call(tab, 'runtimeFileGlob', { pattern: '*.go', base: 'gs' });
  eq(r, { ok: true, matches: [`${g}/deep/n.go`, `${g}/m.go`] }, 'find fallback');
  await call(tab, 'runtimeCommandExec', { command: 'chmod 600 gs/locked/s.txt; rm -rf gs' }, 60000);
  await tab.close();
}

// --- directory transfers ---

const CONF = 'cfg-rt';

async function basicTab(port) {
  return Tab.open(port, '/remote-control/basic?tolvanPageId=runtime-page');
}

async function queueList(basic, status) {
  return (await basic.request('queueQuery', { status, version: 0, timeout: 0 })).json().list || [];
}

async function queueHas(basic, id) {
  for (const status of [0, 1, 2, 3, 4]) {
    const t = (await queueList(basic, status)).find((x) => String(x.id) === id);
    if (t) return { status, task: t };
  }
  return undefined;
}

// The test-only route that puts synthetic transfers on the page's queue.
function synthetic(port, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, path: '/remote-control/test/transfers', method: 'POST',
      agent: false, headers: { Origin: `http://127.0.0.1:${port}`, 'Tolvan-Page-Id': 'runtime-page',
        'Content-Length': Buffer.byteLength(data) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')).body));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function finished(tab, id, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const r = await call(tab, 'scpTransferProgress', { taskId: id });
    if (!r.ok) throw new Error(`progress of ${id}: ${JSON.stringify(r)}`);
    if (r.status === 'completed' || r.status === 'failed') return r;
    if (Date.now() > end) throw new Error(`transfer ${id} not done: ${JSON.stringify(r)}`);
    await sleep(50);
  }
}

// Starts a transfer that needs no confirmation and waits for its end.
async function transfer(tab, req) {
  const r = await call(tab, 'scpTransfer', req, 120000);
  assert(r.ok && /^\d+$/.test(r.task_id || ''), `not started: ${JSON.stringify(r)}`);
  return finished(tab, r.task_id);
}

const mode = (p) => fs.statSync(p).mode & 0o777;
const mtimeS = (p) => Math.floor(fs.statSync(p).mtimeMs / 1000);
const read = (p) => fs.readFileSync(p, 'utf8');

// The host's side, made by the account itself; the local side by this
// process (the backend's user).
async function transferFixture(tab, L) {
  const r = await call(tab, 'runtimeCommandExec', { command: [
    'rm -rf xt; mkdir -p xt/into xt/down/sub xt/seven-target/seven',
    'printf a > xt/down/a.txt; printf bb > xt/down/sub/b.txt; chmod 0666 xt/down/a.txt; chmod 0750 xt/down/sub',
    'touch -d @1600000000 xt/down/a.txt xt/down/sub/b.txt; printf f > xt/afile',
    'for i in 1 2 3 4 5 6 7; do printf old > xt/seven-target/seven/f$i; done'].join('; ') }, 30000);
  eq([r.ok, r.result.exit_code], [true, 0], `fixture: ${JSON.stringify(r)}`);
  fs.mkdirSync(`${L}/up/inner`, { recursive: true });
  fs.writeFileSync(`${L}/up/one.txt`, 'one');
  fs.writeFileSync(`${L}/up/inner/two.txt`, 'two');
  fs.chmodSync(`${L}/up/one.txt`, 0o644);
  fs.chmodSync(`${L}/up/inner/two.txt`, 0o600);
  fs.utimesSync(`${L}/up/one.txt`, 1500000000, 1500000000);
  fs.mkdirSync(`${L}/seven`);
  for (let i = 1; i <= 8; i++) fs.writeFileSync(`${L}/seven/f${i}`, 'new');
  for (const d of ['dl', 'dl3', 'outside', 'hd']) fs.mkdirSync(`${L}/${d}`);
  fs.symlinkSync(`${L}/outside`, `${L}/dl3/down`);
}

async function runtimeTransfers({ port, args }) {
  const tab = await terminal(port, args, args.port, 'ssh', { id: CONF });
  const basic = await basicTab(port);
  const L = args.local;
  const H = `${args.home}/xt`;
  await transferFixture(tab, L);

  // Uploads: into an existing folder under the local folder's name, onto a
  // missing path as that path; bits and times kept.
  let r = await transfer(tab, { direction: ' Upload ', localPath: `${L}/up/`, remotePath: 'xt/into' });
  eq([r.status, r.direction, r.total_file_count, r.transferred_file_count, r.total_bytes, r.transferred_bytes],
    ['completed', 'upload', 2, 2, 6, 6], `upload into a folder: ${JSON.stringify(r)}`);
  eq(tree(`${H}/into`), ['up/', 'up/inner/', 'up/inner/two.txt', 'up/one.txt'], 'uploaded tree');
  eq([read(`${H}/into/up/one.txt`), mode(`${H}/into/up/one.txt`), mode(`${H}/into/up/inner/two.txt`),
    mtimeS(`${H}/into/up/one.txt`)], ['one', 0o644, 0o600, 1500000000], 'uploaded files');
  const t = await queueHas(basic, r.task_id);
  eq([t.status, t.task.type, t.task.name, t.task.confId, t.task.allowRestart], [4, 1, 'up', CONF, false],
    'the queue task');
  r = await transfer(tab, { direction: 'upload', localPath: `${L}/up`, remotePath: `${H}/fresh` });
  eq(r.status, 'completed', 'upload onto a missing path');
  eq(tree(`${H}/fresh`), ['inner/', 'inner/two.txt', 'one.txt'], 'the missing path became the root');

  // A folder onto a file: refused before anything is queued.
  const before = (await queueList(basic, 4)).length + (await queueList(basic, 1)).length;
  r = await call(tab, 'scpTransfer', { direction: 'upload', localPath: `${L}/up`, remotePath: 'xt/afile' });
  eq(r, { ok: false, error: `target path exists as file and cannot receive a directory: ${H}/afile` }, 'onto a file');
  eq((await queueList(basic, 4)).length + (await queueList(basic, 1)).length, before, 'nothing queued');

  // Seven of eight targets exist: asked first, then skipped as errors.
  r = await call(tab, 'scpTransfer', { direction: 'upload', localPath: `${L}/seven`, remotePath: 'xt/seven-target' });
  eq(r, { ok: true, needs_confirmation: true, conflict_count: 7,
    conflicts: [1, 2, 3, 4, 5].map((i) => `${H}/seven-target/seven/f${i}`), direction: 'upload', status: 'queued',
    total_file_count: 8, total_bytes: 24 }, 'conflicts');
  r = await transfer(tab, { direction: 'upload', localPath: `${L}/seven`, remotePath: 'xt/seven-target',
    skipConflicts: true });
  eq([r.status, r.total_file_count, r.transferred_file_count, r.error_file_count], ['completed', 8, 1, 7],
    `skipped conflicts: ${JSON.stringify(r)}`);
  eq([read(`${H}/seven-target/seven/f1`), read(`${H}/seven-target/seven/f8`)], ['old', 'new'], 'existing kept');

  for (const [req, want] of [
    [{ direction: 'sideways', localPath: `${L}/up`, remotePath: 'x' }, 'direction must be upload or download'],
    [{ direction: 'upload', localPath: ' ', remotePath: 'x' }, 'localPath is required'],
    [{ direction: 'upload', localPath: 'rel', remotePath: 'x' }, 'localPath must be an absolute path'],
    [{ direction: 'download', localPath: `${L}/dl`, remotePath: '  ' }, 'remotePath is required']]) {
    eq(await call(tab, 'scpTransfer', req), { ok: false, error: want }, want);
  }
  // With a flag set nothing is checked at the start: the task fails.
  r = await transfer(tab, { direction: 'upload', localPath: `${L}/missing`, remotePath: 'xt/m', overwrite: true });
  eq(r.status, 'failed', 'a missing source with overwrite');
  eq((await queueHas(basic, r.task_id)).task.error, `stat ${L}/missing: no such file or directory`, 'its error');
  eq(await call(tab, 'scpTransferProgress', { taskId: ' 99 ' }), { ok: false, error: 'scp transfer task not found: 99' },
    'unknown id');
  eq(await call(tab, 'scpTransferStop', { taskId: '' }), { ok: false, error: 'taskId is required' }, 'blank id');

  // Downloads: a tree under the remote folder's name, bits under the umask
  // (022), times kept; a file onto a local folder lands inside it.
  r = await transfer(tab, { direction: 'download', localPath: `${L}/dl`, remotePath: 'xt/down' });
  eq([r.status, r.transferred_file_count, r.total_bytes], ['completed', 2, 3], `download: ${JSON.stringify(r)}`);
  eq(tree(`${L}/dl`), ['down/', 'down/a.txt', 'down/sub/', 'down/sub/b.txt'], 'downloaded tree');
  eq([mode(`${L}/dl/down/a.txt`), mode(`${L}/dl/down/sub`), mtimeS(`${L}/dl/down/a.txt`),
    mtimeS(`${L}/dl/down/sub/b.txt`), read(`${L}/dl/down/sub/b.txt`)], [0o644, 0o750, 1600000000, 1600000000, 'bb'],
  'downloaded files');
  r = await call(tab, 'scpTransfer', { direction: 'download', localPath: `${L}/dl`, remotePath: 'xt/down' });
  eq([r.needs_confirmation, r.conflict_count, r.task_id], [true, 2, undefined], 'download conflicts');
  fs.chmodSync(`${L}/dl/down/a.txt`, 0o600);
  fs.writeFileSync(`${L}/dl/down/a.txt`, 'changed here');
  r = await transfer(tab, { direction: 'download', localPath: `${L}/dl`, remotePath: 'xt/down', overwrite: true });
  eq([r.status, r.transferred_file_count, read(`${L}/dl/down/a.txt`), mode(`${L}/dl/down/a.txt`)],
    ['completed', 2, 'a', 0o644], 'overwritten');
  r = await transfer(tab, { direction: 'download', localPath: `${L}/dl`, remotePath: `${H}/afile` });
  eq([r.status, read(`${L}/dl/afile`)], ['completed', 'f'], 'a file into a local folder');
  r = await transfer(tab, { direction: 'download', localPath: `${L}/dl2`, remotePath: 'xt/down' });
  eq(tree(`${L}/dl2`), ['a.txt', 'sub/', 'sub/b.txt'], 'a missing local path became the root');
  // A local link named like the remote folder is not written through.
  r = await transfer(tab, { direction: 'download', localPath: `${L}/dl3`, remotePath: 'xt/down' });
  eq([r.status, r.transferred_file_count], ['completed', undefined], 'through a link');
  eq(fs.readdirSync(`${L}/outside`), [], 'nothing written through the link');

  // A host whose listing climbs out writes nothing outside the target.
  const hostile = await terminal(port, { user: 'anyone', password: args.hostilePassword }, args.hostilePort,
    'ssh-background');
  const beside = fs.readdirSync(L).sort();
  r = await transfer(hostile, { direction: 'download', localPath: `${L}/hd`, remotePath: args.hostile });
  eq([r.status, r.transferred_file_count], ['completed', 1], `hostile listing: ${JSON.stringify(r)}`);
  eq(tree(`${L}/hd`), ['hostile/', 'hostile/ok.txt'], 'only the real entry');
  eq(fs.readdirSync(L).sort(), beside, 'nothing beside the target');
  assert(!fs.existsSync('/etc/x') && !fs.existsSync(path.join(path.dirname(L), 'evil')), 'nothing outside');
  await hostile.close();

  await call(tab, 'runtimeCommandExec', { command: 'rm -rf xt' }, 30000);
  await basic.close();
  await tab.close();
}

// Progress, stops and the close of the terminal.
async function runtimeTransferStops({ port, args }) {
  let tab = await terminal(port, args, args.port, 'ssh', { id: CONF });
  const basic = await basicTab(port);
  const L = args.local;

  // A running download: progress grows and has a speed; a stop fails it.
  let r = await call(tab, 'scpTransfer', { direction: 'download', localPath: `${L}/huge.bin`, remotePath: args.huge });
  const id = r.task_id;
  eq([r.ok, r.direction], [true, 'download'], `started: ${JSON.stringify(r)}`);
  let seen;
  const end = Date.now() + 30000;
  for (let last = 0; ;) {
    r = await call(tab, 'scpTransferProgress', { taskId: id });
    assert(r.status === 'running' || r.status === 'queued', `not running: ${JSON.stringify(r)}`);
    const bytes = r.transferred_bytes || 0;
    if (r.status === 'running' && bytes > last && last > 0 && r.speed_bytes_per_sec > 0) {
      seen = r;
      break;
    }
    last = bytes;
    if (Date.now() > end) throw new Error(`no progress: ${JSON.stringify(r)}`);
    await sleep(200);
  }
  eq([seen.total_file_count, seen.total_bytes], [1, args.hugeSize], 'counted');
  r = await call(tab, 'scpTransferStop', { taskId: ` ${id} ` });
  eq([r.ok, r.status, r.task_id], [true, 'failed', id], `stopped: ${JSON.stringify(r)}`);
  let q;
  for (const until = Date.now() + 20000; ;) {
    q = await queueHas(basic, id);
    if (q && q.status === 3) break;
    if (Date.now() > until) throw new Error(`stopped task not failed: ${JSON.stringify(q)}`);
    await sleep(50);
  }
  eq(q.task.error, 'scp transfer stopped', 'the queue task failed');
  eq(await call(tab, 'scpTransferStop', { taskId: id }), { ok: false, error: `scp transfer task is not running: ${id}` },
    'stopped twice');
  fs.rmSync(`${L}/huge.bin`, { force: true });

  // A finished transfer is not running, and stays completed.
  fs.writeFileSync(`${L}/small.txt`, 'small');
  r = await transfer(tab, { direction: 'upload', localPath: `${L}/small.txt`, remotePath: 'small-upload.txt' });
  eq(r.status, 'completed', 'small upload');
  eq(await call(tab, 'scpTransferStop', { taskId: r.task_id }),
    { ok: false, error: `scp transfer task is not running: ${r.task_id}` }, 'finished');
  eq((await call(tab, 'scpTransferProgress', { taskId: r.task_id })).status, 'completed', 'still completed');

  // Behind six running tasks of the connection it waits; a stop takes it
  // out of the queue.
  const six = await synthetic(port, { tasks: [0, 1, 2, 3, 4, 5].map((i) => ({ confId: CONF, type: 0,
    name: `rt-six-${i}`, size: 1e9, rate: 1000 })) });
  r = await call(tab, 'scpTransfer', { direction: 'upload', localPath: `${L}/small.txt`, remotePath: 'small-2.txt' });
  eq(r.status, 'queued', 'waiting');
  const waiting = r.task_id;
  eq((await queueHas(basic, waiting)).status, 1, 'in the waiting list');
  r = await call(tab, 'scpTransferStop', { taskId: waiting });
  eq([r.ok, r.status], [true, 'failed'], 'stopped while waiting');
  eq(await queueHas(basic, waiting), undefined, 'out of the queue');
  await basic.request('queueStop', { ids: six });

  // Closing the terminal stops its running and waiting transfers.
  await synthetic(port, { limits: { [CONF]: 1 }, tasks: [] });
  r = await call(tab, 'scpTransfer', { direction: 'download', localPath: `${L}/huge.bin`, remotePath: args.huge });
  const running = r.task_id;
  r = await call(tab, 'scpTransfer', { direction: 'upload', localPath: `${L}/small.txt`, remotePath: 'small-3.txt' });
  const queued = r.task_id;
  for (const until = Date.now() + 20000; (await queueHas(basic, running)).status !== 0;) {
    if (Date.now() > until) throw new Error('the download did not start');
    await sleep(50);
  }
  eq((await queueHas(basic, queued)).status, 1, 'the upload waits');
  await tab.close();
  // The waiting one leaves the queue, unless the download's end let the
  // queue start it as the connection went: then it failed with nothing done.
  let b;
  for (const until = Date.now() + 20000; ;) {
    const a = await queueHas(basic, running);
    b = await queueHas(basic, queued);
    if (a && a.status !== 0 && (b === undefined || b.status === 3)) break;
    if (Date.now() > until) throw new Error(`not stopped by the close: ${JSON.stringify([a, b])}`);
    await sleep(50);
  }
  // Its error is the connection's end as that one met it (cancelled, or a
  // send on the closed connection).
  if (b) assert(b.task.error !== '', `a waiting transfer started by the close failed: ${JSON.stringify(b.task)}`);
  assert(!fs.existsSync(`${args.home}/small-3.txt`), 'the waiting upload copied nothing');
  await synthetic(port, { limits: { [CONF]: 6 }, tasks: [] });
  fs.rmSync(`${L}/huge.bin`, { force: true });
  tab = await terminal(port, args);
  await call(tab, 'runtimeCommandExec', { command: 'rm -f small-upload.txt small-2.txt small-3.txt' });
  await tab.close();
  await basic.close();
}

// For bench/ssh_transfer: one transfer from the request to "completed".
// Prints "result=<JSON>".
async function transferBench({ port, args }) {
  const tab = await terminal(port, args);
  const t0 = Date.now();
  const r = await call(tab, 'scpTransfer', { direction: args.direction, localPath: args.localPath,
    remotePath: args.remotePath, overwrite: true });
  assert(r.ok && r.task_id, `not started: ${JSON.stringify(r)}`);
  let p;
  for (;;) {
    p = await call(tab, 'scpTransferProgress', { taskId: r.task_id });
    if (p.status === 'completed' || p.status === 'failed') break;
    await sleep(20);
  }
  eq(p.status, 'completed', `transfer: ${JSON.stringify(p)}`);
  console.log(`result=${JSON.stringify({ mbps: args.size / 1e6 / ((Date.now() - t0) / 1000) })}`);
  await tab.close();
}

module.exports = { transferBench, runtimeTransfers, runtimeTransferStops, runtimeSearch, runtimeSearchNoSftp, runtimeForeground, runtimeBackground, runtimeNoStatus, runtimeFiles, runtimeSharedClient,
  runtimeNoSftp };
