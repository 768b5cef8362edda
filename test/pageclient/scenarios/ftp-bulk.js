// The file manager's bulk channels as the page drives them: "chmod",
// "delete", "move" and "copy", quick (one command per path) and by walk, on
// the remote side of an SFTP or a shell-command session and on this disk.
// The C++ side (core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_peer_test.cc)
// makes the fixtures and passes the server and folders in args.
'use strict';

const fs = require('fs');
const path = require('path');
const { assert, eq, decode } = require('../page.js');
const { helpers } = require('./ftp-session.js');

const { ownInit, openFtp } = helpers;

// Runs a channel to its close; notices as text, or [method, text] for
// nested packets (copy); answer(question) answers "coverConfirm".
async function bulk(tab, kind, request, { nested = false, answer } = {}) {
  const ch = await tab.openChannel(kind, request);
  const notices = [];
  for (;;) {
    let p;
    try {
      p = await ch.read(30000);
    } catch (e) {
      if (ch.closeInfo) return { notices, close: ch.closeInfo };
      throw e;
    }
    if (!nested) {
      notices.push(p.payload.toString('utf8'));
      continue;
    }
    const n = decode(p.payload);
    notices.push([n.method, n.text()]);
    if (n.method === 'coverConfirm') ch.sendPacket('coverConfirm', answer ? answer(n.json()) : { cover: false });
  }
}

const mode = (p) => (fs.lstatSync(p).mode & 0o777).toString(8);

function fresh(dir, files) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (content === null) fs.mkdirSync(p, { recursive: true });
    else fs.writeFileSync(p, content);
  }
}

async function remoteBulk({ port, args }) {
  const r = await openFtp(port, { ...ownInit(args), id: `cfg-bulk-${args.port}` });
  const tab = r.tab;
  const D = args.dir;
  const own = (p) => fs.chownSync(p, args.uid, args.gid);
  const ownAll = (p) => {
    own(p);
    if (fs.lstatSync(p).isDirectory()) for (const n of fs.readdirSync(p)) ownAll(path.join(p, n));
  };
  const setUp = (files) => {
    fresh(D, files);
    ownAll(D);
  };

  // chmod: quick, with names a shell would read otherwise; modes that are not octal never run.
  setUp({ "it's": 'q', '-x': 'dash' });
  let out = await bulk(tab, 'chmod', { paths: [`${D}/it's`, `${D}/-x`], mode: '755', isRemote: true, isQuick: true });
  eq(out.close, { code: 0, reason: '' }, 'quick chmod closed');
  eq(out.notices, [`${D}/it's`, `${D}/-x`], 'quick chmod notices');
  eq([mode(`${D}/it's`), mode(`${D}/-x`)], ['755', '755'], 'quick chmod modes');
  for (const bad of ['755;touch /tmp/tolvan-p', 'abc', '8', '0755 x']) {
    out = await bulk(tab, 'chmod', { paths: [`${D}/-x`], mode: bad, isRemote: true, isQuick: true });
    eq(out.close, { code: 1, reason: `strconv.ParseUint: parsing "${bad}": invalid syntax` }, `mode ${bad}`);
    eq(out.notices, [], `no notice for ${bad}`);
  }
  assert(!fs.existsSync('/tmp/tolvan-p'), 'nothing ran');

  // chmod by walk: bottom-up names, a link left alone with its target.
  setUp({ 't/a.txt': 'a', 't/sub/b.txt': 'b' });
  fs.symlinkSync(args.outside, `${D}/t/link`);
  const outsideMode = mode(args.outside);
  out = await bulk(tab, 'chmod', { paths: [`${D}/t`], mode: '700', isRemote: true, isRecursive: true });
  eq(out.close.code, 0, `walk chmod closed ${JSON.stringify(out.close)}`);
  eq(out.notices[out.notices.length - 1], 't', 'the folder after its contents');
  assert(out.notices.indexOf('b.txt') < out.notices.indexOf('sub'), 'a file before its folder');
  eq([mode(`${D}/t`), mode(`${D}/t/a.txt`), mode(`${D}/t/sub`), mode(`${D}/t/sub/b.txt`)], ['700', '700', '700', '700'],
    'walk modes');
  eq(mode(args.outside), outsideMode, 'the outside folder untouched');

  // delete: the second of three fails, quick and by walk.
  for (const quick of [true, false]) {
    setUp({ 'one.txt': '1', 'ro/two.txt': '2', 'three.txt': '3' });
    fs.chmodSync(`${D}/ro`, 0o555);
    out = await bulk(tab, 'delete', { paths: [`${D}/one.txt`, `${D}/ro/two.txt`, `${D}/three.txt`], isRemote: true,
      isQuick: quick });
    eq(out.close.code, 1, `delete failure closes (quick ${quick})`);
    assert(out.close.reason.startsWith(`${D}/ro/two.txt `), `reason ${out.close.reason}`);
    eq([fs.existsSync(`${D}/one.txt`), fs.existsSync(`${D}/ro/two.txt`), fs.existsSync(`${D}/three.txt`)],
      [false, true, true], `delete results (quick ${quick})`);
    fs.chmodSync(`${D}/ro`, 0o755);
    // A link inside a tree, and a requested link: only the links go.
    setUp({ 'tree/f.txt': 'f' });
    fs.symlinkSync(args.outside, `${D}/tree/link`);
    fs.symlinkSync(args.outside, `${D}/alink`);
    out = await bulk(tab, 'delete', { paths: [`${D}/tree`, `${D}/alink`], isRemote: true, isQuick: quick });
    eq(out.close, { code: 0, reason: '' }, `delete closed (quick ${quick})`);
    eq([fs.existsSync(`${D}/tree`), fs.existsSync(`${D}/alink`), fs.readdirSync(args.outside)],
      [false, false, ['keep.txt']], `links removed as links (quick ${quick})`);
  }

  // move.
  setUp({ 'a/x': 'x', 'b': null });
  out = await bulk(tab, 'move', { srcPaths: [`${D}/a/x`], targetDir: `${D}/b`, isRemote: true });
  eq([out.notices, out.close.code, fs.existsSync(`${D}/b/x`)], [[`${D}/b/x`], 0, true], 'move');
  out = await bulk(tab, 'move', { srcPaths: [`${D}/a/none`], targetDir: `${D}/b`, isRemote: true });
  eq(out.close.code, 1, 'missing source');
  assert(out.close.reason.length > 0 && !out.close.reason.startsWith(D), `reason ${out.close.reason}`);

  // copy: quick with a missing second source; by walk with conflicts.
  setUp({ 's1/f.txt': '1', 's3.txt': '3' });
  out = await bulk(tab, 'copy', { srcPaths: [`${D}/s1`, `${D}/s2`, `${D}/s3.txt`],
    newPaths: [`${D}/c1`, `${D}/c2`, `${D}/c3.txt`], targetDir: D, isRemote: true, isQuick: true }, { nested: true });
  eq(out.close, { code: 0, reason: '' }, 'quick copy closed');
  assert(out.notices.some(([m, t]) => m === 'error' && t.startsWith(`${D}/s2`)), `error notice ${JSON.stringify(out)}`);
  eq([fs.readFileSync(`${D}/c1/f.txt`, 'utf8'), fs.readFileSync(`${D}/c3.txt`, 'utf8'), fs.existsSync(`${D}/c2`)],
    ['1', '3', false], 'quick copy results');
  out = await bulk(tab, 'copy', { srcPaths: [`${D}/s1`], newPaths: [], targetDir: D, isRemote: true, isQuick: true });
  eq(out.close, { code: 1, reason: 'copy: 0 new paths for 1 sources' }, 'short newPaths');

  setUp({ 'src/a.txt': 'new a', 'src/b.txt': 'new b', 'src/c.txt': 'new c', 'dst/src/a.txt': 'old', 'dst/src/b.txt': 'old',
    'dst/src/c.txt': 'old' });
  let asked = 0;
  out = await bulk(tab, 'copy', { srcPaths: [`${D}/src`], newPaths: [`${D}/dst/src`], targetDir: `${D}/dst`,
    isRemote: true }, { nested: true, answer: () => (++asked === 1 ? { cover: true } : { allApply: true, cover: false }) });
  eq(out.close.code, 0, 'walk copy closed');
  eq(out.notices.filter(([m]) => m === 'coverConfirm').length, 2, 'asked until allApply');
  const got = ['a', 'b', 'c'].map((n) => fs.readFileSync(`${D}/dst/src/${n}.txt`, 'utf8'));
  eq(got.filter((t) => t.startsWith('new')).length, 1, 'one overwritten, the rest skipped');

  // A page that closes a quick delete stops it at the next notice.
  const many = {};
  for (let i = 0; i < 40; i++) many[`f${i}`] = 'x';
  setUp(many);
  const ch = await tab.openChannel('delete', { paths: Object.keys(many).map((n) => `${D}/${n}`), isRemote: true,
    isQuick: true });
  await ch.read(10000);
  await ch.close();
  await new Promise((res) => setTimeout(res, 1000));
  const left = fs.readdirSync(D).length;
  assert(left > 0 && left < 40, `a closed delete stops (${left} of 40 left)`);
  await tab.close();
}

async function localBulk({ port, args }) {
  const r = await openFtp(port, ownInit(args));
  const tab = r.tab;
  const D = args.localDir;
  for (const quick of [true, false]) {
    fresh(D, { 'tree/f.txt': 'f', 'tree/sub/g.txt': 'g' });
    fs.symlinkSync(args.outside, `${D}/tree/link`);
    fs.symlinkSync(args.outside, `${D}/alink`);
    const out = await bulk(tab, 'delete', { paths: [`${D}/tree`, `${D}/alink`], isRemote: false, isQuick: quick });
    eq(out.close, { code: 0, reason: '' }, `local delete (quick ${quick})`);
    eq([fs.existsSync(`${D}/tree`), fs.existsSync(`${D}/alink`), fs.readdirSync(args.outside)],
      [false, false, ['keep.txt']], `local links removed as links (quick ${quick})`);
  }
  fresh(D, { 'src/a.txt': 'a', 'src/sub/b.txt': 'b' });
  const out = await bulk(tab, 'copy', { srcPaths: [`${D}/src`], newPaths: [`${D}/copy`], targetDir: D, isRemote: false },
    { nested: true });
  eq(out.close.code, 0, 'local copy closed');
  eq([fs.readFileSync(`${D}/copy/a.txt`, 'utf8'), fs.readFileSync(`${D}/copy/sub/b.txt`, 'utf8')], ['a', 'b'],
    'local copy by walk');
  await tab.close();
}

async function gbkBulk({ port, args }) {
  const r = await openFtp(port, { ...ownInit(args), charset: 'GBK' });
  const tab = r.tab;
  const out = await bulk(tab, 'delete', { paths: [`${args.dir}/中文.txt`], isRemote: true, isQuick: true });
  eq(out.close, { code: 0, reason: '' }, 'GBK delete closed');
  eq(fs.readdirSync(args.dir), [], 'the GBK-named file is gone');
  await tab.close();
}

module.exports = { remoteBulk, localBulk, gbkBulk };
