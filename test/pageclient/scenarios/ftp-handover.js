// The file manager's hand-over routes as the browser uses them: the URLs of
// "browserDownload", "browserUpload" and "edit", "/ftp/file" (GET, POST with
// resume, HEAD), the zip route and direct downloads on the page's queue.
// The C++ side (core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_peer_test.cc)
// starts sshd and passes the account, fixture folders and files in args.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { execFileSync } = require('child_process');
const { Tab, assert, eq, sleep } = require('../page.js');
const { helpers } = require('./ftp-session.js');

const { ownInit, openFtp, waitFor, errorOf, call } = helpers;
const PREFIX = '/remote-control';

// One HTTP request as the browser makes it: the page's Origin; body a
// Buffer, or a function given the request to write it itself.
function fetch(port, url, { method = 'GET', headers = {}, body, onResponse } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url, `http://127.0.0.1:${port}`);
    const h = { Origin: `http://127.0.0.1:${port}`, ...headers };
    if (Buffer.isBuffer(body)) h['Content-Length'] = body.length;
    const req = http.request({ host: '127.0.0.1', port, path: u.pathname + u.search, method, headers: h, agent: false },
      (res) => {
        if (onResponse) onResponse(res, req);
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      });
    req.on('error', reject);
    if (typeof body === 'function') body(req);
    else req.end(body);
  });
}

const BOUNDARY = 'tolvanBoundary7e3';
function multipartHead(name) {
  return Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n');
}
const multipartTail = Buffer.from(`\r\n--${BOUNDARY}--\r\n`);
function multipart(name, data) {
  return Buffer.concat([multipartHead(name), data, multipartTail]);
}
const MP = { 'Content-Type': `multipart/form-data; boundary=${BOUNDARY}` };

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const envelope = (r) => JSON.parse(r.body.toString('utf8'));

async function upload({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  const tab = r.tab;
  const target = `${args.home}/up/deep/x.bin`;
  const info = (await tab.request('browserUpload', { path: target, size: 1, perm: 420, updatedTime: 0 })).json();
  eq(Object.keys(info), ['url', 'existed'], 'reply keys');
  eq(info.existed, false, 'existed');
  assert(info.url.startsWith(`http://127.0.0.1:${port}${PREFIX}/ftp/file?token=`), `url ${info.url}`);

  const data = crypto.randomBytes(10 * 1024 * 1024);
  let res = await fetch(port, info.url, { method: 'POST', headers: MP, body: multipart('x.bin', data) });
  eq(res.status, 200, 'upload status');
  eq(sha256(fs.readFileSync(target)), sha256(data), 'uploaded bytes');
  res = await fetch(port, info.url, { method: 'HEAD' });
  eq(res.headers['content-range'], String(data.length), 'HEAD size');
  eq((await tab.request('browserUpload', { path: target })).json().existed, true, 'existed now');

  // Cut after 4 MiB, asked how much is there, then the rest.
  fs.unlinkSync(target);
  await new Promise((resolve) => {
    const u = new URL(info.url);
    const req = http.request({ host: '127.0.0.1', port, path: u.pathname + u.search, method: 'POST', agent: false,
      headers: { Origin: `http://127.0.0.1:${port}`, ...MP, 'Content-Length': multipart('x.bin', data).length } });
    req.on('error', () => resolve());
    req.write(multipartHead('x.bin'));
    req.write(data.subarray(0, 4 * 1024 * 1024), () => setTimeout(() => { req.destroy(); resolve(); }, 300));
  });
  await sleep(300);
  res = await fetch(port, info.url, { method: 'HEAD' });
  const have = Number(res.headers['content-range']);
  assert(have > 0 && have <= 4 * 1024 * 1024, `size after the cut ${have}`);
  res = await fetch(port, info.url, { method: 'POST', headers: { ...MP, Range: `bytes=${have}-` },
    body: multipart('x.bin', data.subarray(have)) });
  eq(res.status, 200, 'resumed status');
  eq(sha256(fs.readFileSync(target)), sha256(data), 'resumed file whole');

  // Past the end, or on a missing file: refused, nothing changed.
  res = await fetch(port, info.url, { method: 'POST', headers: { ...MP, Range: `bytes=${data.length + 1}-` },
    body: multipart('x.bin', Buffer.from('zz')) });
  eq([res.status, envelope(res).code, envelope(res).message], [400, 3,
    `range start ${data.length + 1} is beyond the file size ${data.length}`], 'beyond the size');
  eq(sha256(fs.readFileSync(target)), sha256(data), 'unchanged after the refusal');
  const missing = (await tab.request('browserUpload', { path: `${args.home}/up/none.bin` })).json();
  res = await fetch(port, missing.url, { method: 'POST', headers: { ...MP, Range: 'bytes=100-' },
    body: multipart('x.bin', Buffer.from('zz')) });
  eq([res.status, envelope(res).code], [400, 3], 'range on a missing file');
  assert(!fs.existsSync(`${args.home}/up/none.bin`), 'no file made');
  // An unreadable Range starts over.
  res = await fetch(port, info.url, { method: 'POST', headers: { ...MP, Range: 'bytes=x-' },
    body: multipart('x.bin', Buffer.from('fresh')) });
  eq([res.status, fs.readFileSync(target, 'utf8')], [200, 'fresh'], 'bad range writes from the start');
  await tab.close();
}

async function download({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  const tab = r.tab;
  const file = `${args.dir}/a b.txt`;
  const url = (await tab.request('browserDownload', { paths: [file] })).text();
  let res = await fetch(port, url);
  eq(res.status, 200, 'status');
  eq([res.headers['content-disposition'], res.headers['content-length'], res.headers['x-content-type-options'],
    res.headers['content-type']], ['attachment;filename=a%20b.txt', String(fs.statSync(file).size), 'nosniff',
    'application/octet-stream'], 'download headers');
  eq(res.body.toString('utf8'), fs.readFileSync(file, 'utf8'), 'bytes');
  eq(await errorOf(tab.request('browserDownload', { paths: [] })), 'Download file is empty', 'no paths');
  eq(await errorOf(tab.request('browserDownload', { paths: [`${args.dir}/nope`] })), 'file does not exist', 'missing');
  const garbled = url.replace(/token=.{6}/, 'token=AAAAAA');
  res = await fetch(port, garbled);
  eq([res.status, envelope(res).code], [400, 3], 'garbled token');
  await tab.close();
  res = await fetch(port, url);
  eq([res.status, envelope(res)], [400, { code: 2, message: 'ftp connection closed', body: null }], 'session closed');
}

function unzip(argsList, zipPath) {
  return execFileSync('unzip', [...argsList, zipPath], { env: { LC_ALL: 'C', PATH: '/usr/bin:/bin' } }).toString();
}

function zipNames(zipPath) {
  return unzip(['-Z1'], zipPath).split('\n').filter((l) => l !== '').sort();
}

async function zips({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  const tab = r.tab;
  const srv = args.srv;
  let url = (await tab.request('browserDownload', { paths: [`${srv}/a`, `${srv}/b.txt`] })).text();
  assert(url.includes('/ftp/multi-file-download?token='), url);
  let res = await fetch(port, url);
  eq([res.status, res.headers['content-disposition'], res.headers['x-content-type-options']],
    [200, `attachment;filename=${path.basename(srv)}.zip`, 'nosniff'], 'two roots');
  const out = path.join(args.scratch, 'two.zip');
  fs.writeFileSync(out, res.body);
  unzip(['-tq'], out);
  eq(zipNames(out), ['a/', 'a/.._.._evil.txt', 'a/deep/', 'a/deep/d.txt', 'a/one.txt', 'b.txt'], 'entries of two roots');
  assert(/Defl:N.*a\/one\.txt/.test(unzip(['-v'], out)), 'entries deflated');
  eq(execFileSync('unzip', ['-p', out, 'a/deep/d.txt']).toString(), 'deep data', 'entry data');

  url = (await tab.request('browserDownload', { paths: [`${srv}/a`] })).text();
  assert(url.includes('/ftp/multi-file-download?token='), 'a folder is a zip');
  res = await fetch(port, url);
  eq(res.headers['content-disposition'], 'attachment;filename=a.zip', 'one folder');
  fs.writeFileSync(out, res.body);
  unzip(['-tq'], out);
  eq(zipNames(out), ['.._.._evil.txt', 'deep/', 'deep/d.txt', 'one.txt'], 'entries of one folder');

  // An unreadable file stops the walk; the text follows, the archive ends.
  url = (await tab.request('browserDownload', { paths: [`${srv}/a`, `${srv}/bad`] })).text();
  res = await fetch(port, url);
  const text = res.body.toString('latin1');
  const at = text.indexOf('<h1>');
  assert(at > 0 && text.includes('permission denied', at), `error text after the bytes: ${text.slice(at, at + 80)}`);
  assert(text.lastIndexOf('PK\x05\x06') > at, 'central directory after the error text');
  await tab.close();
}

async function basicTab(port) {
  return Tab.open(port, `${PREFIX}/basic?tolvanPageId=ftp-page`);
}

async function taskIn(basic, status, pred, what, ms = 20000) {
  let found;
  await waitFor(async () => {
    const list = (await basic.request('queueQuery', { status, version: 0, timeout: 0 })).json().list || [];
    found = list.find(pred);
    return found !== undefined;
  }, ms, what);
  return found;
}

async function direct({ port, args }) {
  const r = await openFtp(port, { ...ownInit(args), id: 'cfg-direct' });
  const tab = r.tab;
  const token = r.reply.token;
  const basic = await basicTab(port);
  const size = fs.statSync(args.big).size;
  const q = (p, remote, extra = '') =>
    `${PREFIX}/ftp/direct-download-file?token=${token}&path=${encodeURIComponent(p)}&size=${size}&remote=${remote}${extra}`;

  // Whole: the task's total is the size, and it succeeded.
  let res = await fetch(port, q(args.big, '1'));
  eq([res.status, res.headers['content-type'], res.body.length], [200, 'application/octet-stream', size], 'direct download');
  eq(sha256(res.body), args.bigSha256, 'bytes');
  let t = await taskIn(basic, 4, (x) => x.srcPath === args.big && x.confId === 'cfg-direct', 'succeeded task');
  eq([t.type, t.total, t.targetPath, t.name], [0, size, '-', path.basename(args.big)], 'task');

  // Cut half way, by a stop or by the file shrinking: the answer announced
  // the whole size and ends short, so the browser fails it (no error text
  // lands at the end of a file that looks complete); the task fails.
  const cutAt = async (extra, cut) => {
    let got = 0;
    let paused = false;
    const out = await fetch(port, q(args.big, 'true', extra), {
      onResponse: (resp) => {
        eq(resp.headers['content-length'], String(size), 'announced size');
        resp.on('data', (c) => {
          got += c.length;
          if (!paused && got > size / 4) {
            paused = true;
            resp.pause();
            cut().then(() => resp.resume());
          }
        });
      },
    }).then((r) => ({ completed: r }), (e) => ({ failed: e }));
    assert(out.failed, `a cut download ended as a success: ${out.completed && out.completed.body.length} of ${size}`);
    assert(got < size, `cut body ${got} of ${size}`);
  };
  await cutAt('&x=2', () => taskIn(basic, 0, (x) => x.srcPath === args.big, 'running task').then(
    (task) => basic.request('queueStop', { ids: [task.id] })));
  t = await taskIn(basic, 3, (x) => x.srcPath === args.big && x.error === 'the task is stop', 'failed task');
  await cutAt('&x=4', async () => fs.truncateSync(args.big, Math.floor(size / 2)));
  t = await taskIn(basic, 3, (x) => x.srcPath === args.big && /the file ended after/.test(x.error), 'shrunk file task');

  // "remote" other than true or 1: this disk.
  res = await fetch(port, q(args.localFile, 'yes'));
  eq(res.body.toString('utf8'), fs.readFileSync(args.localFile, 'utf8'), 'local side');

  // Waiting behind six tasks of the same configuration, then cleared.
  const name = `direct-${Date.now()}`;
  const six = [0, 1, 2, 3, 4, 5].map(() => ({ confId: 'cfg-direct', type: 0, name, size: 1000, rate: 10 }));
  const ids = (await call(port, '/test/transfers', { body: { tasks: six }, pageId: 'ftp-page' })).body;
  const waiting = fetch(port, q(args.big, '1', '&x=3'));
  t = await taskIn(basic, 1, (x) => x.srcPath === args.big, 'waiting task');
  await basic.request('queueClear', { status: 1, ids: [t.id] });
  res = await waiting;
  eq(res.status, 400, 'cleared while waiting');
  await basic.request('queueStop', { ids });
  res = await fetch(port, `${PREFIX}/ftp/direct-download-file?token=nope&path=x`);
  eq(envelope(res), { code: 2, message: 'ftp connection closed', body: null }, 'unknown token');
  await basic.close();
  await tab.close();
}

function editDirs(tmp) {
  return fs.readdirSync(tmp).filter((n) => n.startsWith('tolvan-'));
}

async function edits({ port, args }) {
  const r = await openFtp(port, { ...ownInit(args), id: 'cfg-edit' });
  const tab = r.tab;
  const file = `${args.dir}/c`;
  // The page's editor: the URL reads and writes the host's file.
  const url = (await tab.request('edit', { path: file, isRemote: true, editorType: 0 })).text();
  let res = await fetch(port, url);
  eq(res.body.toString('utf8'), 'abc', 'edit GET');
  res = await fetch(port, url, { method: 'POST', headers: MP, body: multipart('c', Buffer.from('edited')) });
  eq([res.status, fs.readFileSync(file, 'utf8')], [200, 'edited'], 'edit POST');

  // A desktop editor that saves once.
  const basic = await basicTab(port);
  eq(editDirs(args.tmp), [], 'no edit folder yet');
  eq((await tab.request('edit', { path: file, isRemote: true, editorType: 2,
    editorCmd: 'sleep 2; printf x >> "$0"' })).text(), '', 'edit reply');
  await waitFor(() => editDirs(args.tmp).length === 1, 10000, 'edit folder');
  const dir = path.join(args.tmp, editDirs(args.tmp)[0]);
  eq(fs.statSync(dir).mode & 0o777, 0o700, 'edit folder mode');
  await waitFor(() => fs.readFileSync(file, 'utf8') === 'editedx', 15000, 'the save reaches the host');
  await taskIn(basic, 4, (x) => x.confId === 'cfg-edit' && x.type === 0 && x.srcPath === file, 'edit download');
  await taskIn(basic, 4, (x) => x.confId === 'cfg-edit' && x.type === 1 && x.targetPath === file, 'edit upload');
  eq(fs.statSync(path.join(dir, 'c')).mode & 0o777, 0o600, 'copy mode');

  // Editor type 4 starts nothing: its folder goes at once, as soon as the
  // copy is down, which on a busy machine can be before we look.
  await tab.request('edit', { path: file, isRemote: true, editorType: 4 });
  const others = () => editDirs(args.tmp).filter((n) => path.join(args.tmp, n) !== dir);
  assert(others().length <= 1, `one folder for the second edit: ${others()}`);
  await waitFor(() => others().length === 0, 10000, 'the type 4 folder removed');
  assert(fs.existsSync(dir), 'the watched edit keeps its folder');

  // autoCreate makes a missing file; without it the stat fails.
  eq(await errorOf(tab.request('edit', { path: `${args.dir}/none`, isRemote: true, editorType: 2, editorCmd: 'true' })),
    'file does not exist', 'missing without autoCreate');
  await tab.request('edit', { path: `${args.dir}/made`, isRemote: true, autoCreate: true, editorType: 4 });
  eq(fs.readFileSync(`${args.dir}/made`, 'utf8'), '', 'autoCreate made it empty');

  await tab.close();
  await waitFor(() => editDirs(args.tmp).length === 0, 5000, 'edit folder removed at the close');
  await basic.close();
}

module.exports = { upload, download, zips, direct, edits };
