// The file manager's transfer channels as the page drives them: "download",
// "upload", "scpDownload", "scpUpload" and "crossServerDownload", with their
// notices, conflict questions and the tasks they put on the page's queue.
// The C++ side (core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_peer_test.cc)
// makes the fixtures on the hosts of two sshd servers and passes them in args.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Tab, assert, eq, sleep, decode } = require('../page.js');
const { helpers } = require('./ftp-session.js');

const { ownInit, openFtp, waitFor } = helpers;
const PREFIX = '/remote-control';

// Runs a channel to its close: notices in order; a "coverConfirm" gets what
// answer(question) returns (an object as JSON, a text as it is; undefined:
// the page closes the channel instead).
async function runChannel(tab, kind, request, answer) {
  const ch = await tab.openChannel(kind, request);
  const notices = [];
  for (;;) {
    let p;
    try {
      p = await ch.read(60000);
    } catch (e) {
      if (ch.closeInfo) return { notices, close: ch.closeInfo };
      throw e;
    }
    const n = decode(p.payload);
    const item = { method: n.method, text: n.text() };
    notices.push(item);
    if (n.method === 'coverConfirm') {
      item.question = n.json();
      const a = answer ? answer(item.question, notices) : { allApply: false, cover: false };
      if (a === undefined) {
        await ch.close();
        return { notices, close: { code: 'page' } };
      }
      ch.sendPacket('coverConfirm', a);
    }
  }
}

async function basicTab(port) {
  return Tab.open(port, `${PREFIX}/basic?tolvanPageId=ftp-page`);
}

async function list(basic, status) {
  return (await basic.request('queueQuery', { status, version: 0, timeout: 0 })).json().list || [];
}

// Waits until no task of the configuration is waiting or running.
async function settled(basic, confId, ms = 60000) {
  await waitFor(async () => {
    const busy = [...await list(basic, 0), ...await list(basic, 1)].filter((t) => t.confId === confId);
    return busy.length === 0;
  }, ms, `tasks of ${confId} done`);
}

const sha256 = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
const mtimeS = (p) => Math.floor(fs.statSync(p).mtimeMs / 1000);
const mode = (p) => fs.statSync(p).mode & 0o777;

function tree(dir) {
  const out = [];
  const walk = (d, rel) => {
    for (const n of fs.readdirSync(d).sort()) {
      const p = path.join(d, n);
      const r = rel ? `${rel}/${n}` : n;
      const st = fs.lstatSync(p);
      out.push(st.isDirectory() ? `${r}/` : r);
      if (st.isDirectory()) walk(p, r);
    }
  };
  walk(dir, '');
  return out;
}

async function downloads({ port, args }) {
  const conf = 'cfg-down';
  const r = await openFtp(port, { ...ownInit(args), id: conf });
  const tab = r.tab;
  const basic = await basicTab(port);
  const R = args.remote;
  const L = args.local;

  // Names made plain, and two of one name kept apart.
  let out = await runChannel(tab, 'download',
    { localDir: L, remotePaths: [`${R}/a`, `${R}/x/b.txt`, `${R}/y/b.txt`, `${R}/a:b.txt`] });
  eq(out.close, { code: 0, reason: '' }, 'closed');
  eq(out.notices.filter((n) => n.method === 'mkdir').map((n) => n.text), [`${R}/a`, `${R}/a/deep`], 'mkdir notices');
  await settled(basic, conf);
  eq(tree(L), ['a/', 'a/deep/', 'a/deep/d.txt', 'a/one.txt', 'a_b.txt', 'b-1.txt', 'b.txt'], 'downloaded tree');
  eq([fs.readFileSync(`${L}/b.txt`, 'utf8'), fs.readFileSync(`${L}/b-1.txt`, 'utf8')], ['x', 'y'], 'two b.txt');
  const done = (await list(basic, 4)).filter((t) => t.confId === conf);
  eq(done.length, 5, 'one task per file');
  assert(done.every((t) => t.type === 0 && t.allowRestart === true), 'download tasks');
  eq(mtimeS(`${L}/a/one.txt`), args.mtime, 'remote mtime kept');
  eq(mode(`${L}/a/one.txt`), 0o644, 'a 0666 file under umask 022');

  // Conflicts: a standing "skip all"; a bad answer skips one; a changed name never asks.
  out = await runChannel(tab, 'download', { localDir: L, remotePaths: [`${R}/x/b.txt`, `${R}/a`, `${R}/a:b.txt`] },
    () => ({ allApply: true, cover: false }));
  const qs = out.notices.filter((n) => n.method === 'coverConfirm').map((n) => n.question);
  eq(qs, [{ path: `${L}/b.txt`, name: 'b.txt' }], 'asked once');
  await settled(basic, conf);
  assert(fs.existsSync(`${L}/a_b-1.txt`) && !fs.existsSync(`${L}/a-1`), 'a_b-1.txt unasked, the folder merged');
  fs.writeFileSync(`${L}/b.txt`, 'local');
  out = await runChannel(tab, 'download', { localDir: L, remotePaths: [`${R}/x/b.txt`, `${R}/a`] },
    (q, n) => (n.filter((x) => x.method === 'coverConfirm').length === 1 ? 'x' : { allApply: false, cover: true }));
  eq(out.notices.filter((n) => n.method === 'coverConfirm').map((n) => n.question.name), ['b.txt', 'one.txt', 'd.txt'],
    'a bad answer skips one, the next asks again');
  await settled(basic, conf);
  eq(fs.readFileSync(`${L}/b.txt`, 'utf8'), 'local', 'skipped');
  out = await runChannel(tab, 'download', { localDir: L, remotePaths: [`${R}/x/b.txt`] }, () => undefined);
  await sleep(300);
  eq(fs.readFileSync(`${L}/b.txt`, 'utf8'), 'local', 'closing while asked adds nothing');

  // A local link named like a remote folder is not written through.
  fs.symlinkSync(args.outside, `${args.linked}/a`);
  out = await runChannel(tab, 'download', { localDir: args.linked, remotePaths: [`${R}/a`] });
  const errors = out.notices.filter((n) => n.method === 'error');
  assert(errors.length >= 1 && errors[0].text.includes('symbolic link'), `link refused: ${JSON.stringify(errors)}`);
  await settled(basic, conf);
  eq(fs.readdirSync(args.outside), [], 'nothing written outside');

  // A mode-000 file: the task fails, no temporary file.
  out = await runChannel(tab, 'download', { localDir: L, remotePaths: [`${R}/locked.txt`] });
  await settled(basic, conf);
  const failed = (await list(basic, 3)).find((t) => t.srcPath === `${R}/locked.txt`);
  assert(failed && failed.error.includes('permission denied'), `failed task ${JSON.stringify(failed)}`);
  assert(!fs.existsSync(`${L}/locked.txt`) && !fs.existsSync(`${L}/locked.txt.downloading`), 'no file left');
  assert(!tree(L).some((n) => n.endsWith('.downloading')), 'no temporary file left');
  await basic.close();
  await tab.close();
}

async function stopResume({ port, args }) {
  const conf = 'cfg-stop';
  const r = await openFtp(port, { ...ownInit(args), id: conf });
  const basic = await basicTab(port);
  const L = args.local;
  await runChannel(r.tab, 'download', { localDir: L, remotePaths: [args.big] });
  let t;
  await waitFor(async () => {
    t = (await list(basic, 0)).find((x) => x.srcPath === args.big);
    return t && t.current > 0 && t.current < t.total / 2;
  }, 30000, 'running download');
  await basic.request('queueStop', { ids: [t.id] });
  await waitFor(async () => (await list(basic, 2)).some((x) => x.id === t.id), 10000, 'stopped');
  await sleep(500);
  const name = path.basename(args.big);
  eq(fs.readdirSync(L).filter((n) => n.startsWith(name)), [], 'no file after the stop');
  await basic.request('queueResume', { ids: [t.id] });
  // Every run starts over: the count never passes the total.
  await waitFor(async () => {
    const x = [...await list(basic, 0), ...await list(basic, 4)].find((y) => y.id === t.id);
    if (x) assert(x.current <= x.total, `current ${x.current} above ${x.total}`);
    return x && x.status === 4;
  }, 60000, 'resumed to the end');
  eq(sha256(path.join(L, name)), args.bigSha256, 'whole after the resume');
  await basic.close();
  await r.tab.close();
}

async function uploads({ port, args }) {
  const conf = 'cfg-up';
  const r = await openFtp(port, { ...ownInit(args), id: conf });
  const tab = r.tab;
  const basic = await basicTab(port);
  let out = await runChannel(tab, 'upload', { localPaths: [args.tree], remoteDir: args.remoteDir });
  eq(out.close.code, 0, 'upload closed');
  await settled(basic, conf);
  const up = path.join(args.remoteDir, path.basename(args.tree));
  eq(tree(up), tree(args.tree), 'same layout');
  for (const f of ['run.sh', 'sub/data.txt']) {
    eq(mode(path.join(up, f)), mode(path.join(args.tree, f)), `bits of ${f}`);
    eq(mtimeS(path.join(up, f)), mtimeS(path.join(args.tree, f)), `mtime of ${f}`);
  }
  out = await runChannel(tab, 'scpUpload',
    { localPaths: [`${args.tree}/run.sh`, `${args.tree}/sub/data.txt`], remoteDir: args.scpDir });
  await settled(basic, conf);
  eq([mode(`${args.scpDir}/run.sh`), mode(`${args.scpDir}/data.txt`)], [0o755, 0o644], 'scp upload modes');
  out = await runChannel(tab, 'scpDownload', { localDir: args.local, remotePaths: [`${args.scpDir}/data.txt`] });
  await settled(basic, conf);
  eq(sha256(`${args.local}/data.txt`), sha256(`${args.tree}/sub/data.txt`), 'scp download');
  assert((await list(basic, 4)).some((t) => t.srcPath === `${args.scpDir}/data.txt` && t.allowRestart === false),
    'scp download task');
  await basic.close();
  await tab.close();
}

async function crossServer({ port, args }) {
  const a = await openFtp(port, { ...ownInit(args), id: 'cfg-a' });
  const b = await openFtp(port, { ...ownInit(args.second), id: 'cfg-b' });
  const basic = await basicTab(port);
  const out = await runChannel(b.tab, 'crossServerDownload',
    { targetDir: args.second.targetDir, srcPaths: [args.tree], srcToken: a.reply.token });
  eq(out.close.code, 0, 'closed');
  await settled(basic, 'cfg-b');
  const got = path.join(args.second.targetDir, path.basename(args.tree));
  eq(tree(got), tree(args.tree), `tree on the second host (${JSON.stringify(out.notices)} ${JSON.stringify(await list(basic, 3))})`);
  eq(mode(`${got}/run.sh`), 0o755, 'bits');
  eq(mtimeS(`${got}/sub/data.txt`), mtimeS(`${args.tree}/sub/data.txt`), 'mtime');
  await a.tab.close();
  const ch = await b.tab.openChannel('crossServerDownload',
    { targetDir: args.second.targetDir, srcPaths: [args.tree], srcToken: a.reply.token });
  eq(await ch.waitClosed(), { code: 1, reason: 'The source connection has been closed' }, 'source closed');
  await basic.close();
  await b.tab.close();
}

async function openForEdit({ port, args }) {
  const conf = 'cfg-open';
  const r = await openFtp(port, { ...ownInit(args), id: conf });
  const basic = await basicTab(port);
  await runChannel(r.tab, 'download', { localDir: '/nowhere', remotePaths: [args.file], isOpen: true });
  await waitFor(() => fs.existsSync(args.record) && fs.readFileSync(args.record, 'utf8').trim() !== '', 15000,
    'the opener ran');
  const copy = fs.readFileSync(args.record, 'utf8').trim().split('\n')[0];
  eq(path.dirname(path.dirname(copy)), args.tempRoot, 'copy under temp');
  eq(mode(path.dirname(copy)), 0o700, 'copy folder mode');
  await waitFor(() => fs.readFileSync(args.file, 'utf8').endsWith('+edit'), 15000, 'change sent back');
  await settled(basic, conf);
  const ups = (await list(basic, 4)).filter((t) => t.confId === conf && t.type === 1);
  eq(ups.length, 1, 'one re-upload');
  await r.tab.close();
  await waitFor(() => !fs.existsSync(copy), 5000, 'copy removed at the close');
  await basic.close();
}

// A server whose listing holds names that climb out: nothing lands outside
// the chosen folder, the real entries arrive.
async function hostileListing({ port, args }) {
  const conf = 'cfg-hostile';
  const r = await openFtp(port, { ...ownInit(args), id: conf });
  const basic = await basicTab(port);
  const out = await runChannel(r.tab, 'download', { localDir: args.local, remotePaths: [args.hostile] });
  eq(out.close, { code: 0, reason: '' }, 'closed');
  await settled(basic, conf);
  const got = tree(args.local);
  assert(got.includes('hostile/ok.txt'), `real entry arrived: ${JSON.stringify(got)}`);
  // Each hostile name is an error notice of its own: the three the listing
  // refuses as no child of the folder, and the one it lets through.
  const errors = out.notices.filter((n) => n.method === 'error').map((n) => n.text);
  eq(errors.length, 4, `error notices: ${JSON.stringify(out.notices)}`);
  for (const name of ['../../evil', 'd/../../x', '/etc/x']) {
    assert(errors.includes(`refused name in the listing of ${args.hostile}: ${name}`),
      `no error notice for ${name}: ${JSON.stringify(errors)}`);
  }
  assert(errors.some((t) => t.includes('win')), `no error notice for the backslashed name: ${JSON.stringify(errors)}`);
  eq(fs.readdirSync(path.dirname(args.local)).sort(), [path.basename(args.local)], 'nothing beside the folder');
  assert(!fs.existsSync('/etc/x') && !fs.existsSync(path.join(path.dirname(args.local), 'evil')), 'nothing outside');
  await basic.close();
  await r.tab.close();
}

module.exports = { hostileListing, downloads, stopResume, uploads, crossServer, openForEdit, helpers: { tree } };
