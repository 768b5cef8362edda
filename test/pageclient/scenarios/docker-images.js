// Scenarios of the Docker tab's image channels: pull (with masking), push,
// build, and archives to and from the browser through "/docker/image-import"
// and "/docker/image-export", which curl stands in the browser for.
// ctx.args.socket is the engine's unix socket.
'use strict';

const fs = require('fs');
const path = require('path');
const { assert, eq, decode } = require('../page.js');
const { engine, start, curl } = require('./docker-common.js');

// Every text of the channel until it closes: {lines, close}.
async function drain(ch, method, timeoutMs = 30000) {
  const lines = [];
  for (;;) {
    let p;
    try {
      p = decode((await ch.read(timeoutMs)).payload);
    } catch (e) {
      if (ch.closeInfo) return { lines, close: ch.closeInfo };
      throw e;
    }
    eq(p.method, method, 'packet method');
    lines.push(p.text());
  }
}

async function channel(tab, kind, payload, method) {
  const ch = await tab.openChannel(kind, payload);
  return drain(ch, method);
}

async function tab(args) {
  return (await start(args.port, { protocol: 1, path: args.socket, timeout: 5 })).tab;
}

async function pull({ port, args }) {
  const t = await tab({ port, ...args });
  const reg = `localhost:${args.registryPort}`;
  let r = await channel(t, 'imagePull', { image: 'library/bb:1', registry: `http://${reg}/`, originalName: 'bb:pulled', auth: 'e30=' }, 'imagePullLog');
  eq(r.close, { code: 0, reason: '' }, 'pull closes');
  assert(r.lines.some((l) => l.includes('Pulling from library/bb')), `no pulling line in ${r.lines}`);
  assert(r.lines.some((l) => /"Digest: sha256:[0-9a-f]{64}"/.test(l)), `no digest line in ${r.lines}`);
  eq((await engine(args.socket, 'GET', '/v1.41/images/bb:pulled/json')).status, 200, 'tagged bb:pulled');

  r = await channel(t, 'imagePull', { image: 'library/bb:2', registry: reg, originalName: 'bb:two' }, 'imagePullLog');
  eq(r.close.code, 1, 'missing tag');
  assert(r.close.reason.includes(`manifest for ${reg}/library/bb:2 not found`), `reason ${r.close.reason}`);

  r = await channel(t, 'imagePull', { Desensitization: true, IMAGE: 'library/bb:1', registry: reg, originalName: 'bb:pulled' }, 'imagePullLog');
  eq(r.close.code, 0, 'masked pull closes');
  const status = r.lines.map((l) => JSON.parse(l)).find((o) => (o.status || '').startsWith('Status:'));
  assert(status && status.status.endsWith('for **Tolvan**/bb:1'), `status line ${JSON.stringify(status)}`);
  assert(r.lines.every((l) => !l.includes(reg)), `the registry shows in ${r.lines}`);
  // A masked refusal.
  r = await channel(t, 'imagePull', { desensitization: true, image: 'library/bb:9', registry: reg, originalName: 'bb:x' }, 'imagePullLog');
  eq(r.close.code, 1, 'masked missing tag');
  assert(r.close.reason.includes('**Tolvan**/bb:9') && !r.close.reason.includes(reg), `reason ${r.close.reason}`);

  r = await channel(t, 'imagePull', { image: 'library/bb:1', useLocalNetwork: true }, 'imagePullLog');
  eq(r.close, { code: 1, reason: 'failed to setup local network pull: local network pull is only available through SSH tunnel connection' },
    'local network');
  // Credentials cannot add header lines of their own.
  r = await channel(t, 'imagePull', { image: 'library/bb:1', registry: reg, auth: 'e30=\r\nX-Injected: 1' }, 'imagePullLog');
  eq(r.close.code, 1, 'auth with a line break');
  assert(r.close.reason.includes('invalid header field') && !r.close.reason.includes('Injected'), `reason ${r.close.reason}`);
  r = await channel(t, 'imagePull', { image: 7 }, 'imagePullLog');
  eq(r.close.code, 1, 'bad payload');
  await t.close();
}

async function push({ port, args }) {
  const t = await tab({ port, ...args });
  const ref = `localhost:${args.registryPort}/x/pushed`;
  eq((await engine(args.socket, 'POST', `/v1.41/images/tolvan-test/busybox:1/tag?repo=${ref}&tag=1`)).status, 201, 'tag for push');
  let r = await channel(t, 'imagePush', { image: `${ref}:1`, registry: 'ignored', auth: 'e30=' }, 'imagePushLog');
  eq(r.close, { code: 0, reason: '' }, 'push closes');
  assert(JSON.parse(r.lines[0]).status === `The push refers to repository [${ref}]`, `first push line ${r.lines[0]}`);
  // The engine's last two lines: the digest as a status text, then as data.
  const [said, last] = r.lines.slice(-2).map((l) => JSON.parse(l));
  const m = /^1: digest: (sha256:[0-9a-f]{64}) size: \d+$/.exec(said.status || '');
  assert(m, `digest line ${JSON.stringify(said)}`);
  eq(last.aux && last.aux.Digest, m[1], 'the digest of the last line');
  fs.writeFileSync(args.digestFile, m[1]);
  // The registry serves what was pushed: a pull of it names the same digest.
  r = await channel(t, 'imagePull', { image: 'x/pushed:1', registry: `localhost:${args.registryPort}`, originalName: 'pushed:back' }, 'imagePullLog');
  assert(r.lines.some((l) => l.includes(`Digest: ${m[1]}`)), `pull of the pushed image: ${r.lines}`);
  // A repository the engine does not have: its error comes inside the stream.
  const none = `localhost:${args.registryPort}/x/none`;
  r = await channel(t, 'imagePush', { image: `${none}:1`, auth: 'e30=' }, 'imagePushLog');
  eq(r.close, { code: 0, reason: '' }, 'push of a missing image');
  eq(JSON.parse(r.lines[r.lines.length - 1]).error, `An image does not exist locally with the tag: ${none}`, `missing image ${r.lines}`);
  // No credentials: a registry without a login takes the push.
  r = await channel(t, 'imagePush', { image: `${ref}:1` }, 'imagePushLog');
  eq(r.close, { code: 0, reason: '' }, 'push without auth');
  assert(r.lines[r.lines.length - 1].includes(`"Digest":"${m[1]}"`), `push without auth: ${r.lines}`);
  // A name the engine refuses to start with.
  r = await channel(t, 'imagePush', { image: 'Not/Lower:1', auth: 'e30=' }, 'imagePushLog');
  eq(r.close.code, 1, `refused push ${JSON.stringify(r)}`);
  assert(r.close.reason.includes('invalid reference format'), `refused push ${r.close.reason}`);
  r = await channel(t, 'imagePush', { image: ['x'] }, 'imagePushLog');
  eq(r.close.code, 1, 'bad payload');
  await t.close();
}

// Builds from a Dockerfile text: one that succeeds, one whose RUN fails.
async function builds(t, args) {
  let r = await channel(t, 'imageBuild', { name: 'built:1', dockerfile: 'FROM tolvan-test/busybox:1\nRUN echo hi > /x\n' }, 'imageBuildLog');
  eq(r.close, { code: 0, reason: '' }, 'build closes');
  const streams = r.lines.map((l) => JSON.parse(l).stream || '');
  assert(streams.some((s) => s.startsWith('Step 1/2 : FROM tolvan-test/busybox:1')), `steps ${streams}`);
  assert(streams.includes('Successfully tagged built:1\n'), `tagged ${streams}`);
  eq((await engine(args.socket, 'GET', '/v1.41/images/built:1/json')).status, 200, 'built:1 exists');
  r = await channel(t, 'imageBuild', { name: 'bad:1', dockerfile: 'FROM tolvan-test/busybox:1\nRUN exit 3\n' }, 'imageBuildLog');
  eq(r.close.code, 0, 'failed build closes 0');
  const err = JSON.parse(r.lines[r.lines.length - 1]);
  assert((err.error || '').includes('returned a non-zero code: 3'), `error object ${r.lines[r.lines.length - 1]}`);
}

async function build({ port, args }) {
  const t = await tab({ port, ...args });
  await builds(t, args);
  await t.close();
}

// Opens an export and returns {url, ch}.
async function exportUrl(t, payload) {
  const ch = await t.openChannel('imageExport', payload);
  const p = decode((await ch.read()).payload);
  eq(p.method, 'imageExportUrl', 'first packet');
  return { url: p.text(), ch };
}

async function importUrl(t, tag) {
  const ch = await t.openChannel('imageImport', tag);
  const p = decode((await ch.read()).payload);
  eq(p.method, 'imageImportUrl', 'first packet');
  return { url: p.text(), ch };
}

async function archives({ port, args }) {
  const t = await tab({ port, ...args });
  const dir = args.dir;
  // Export by tag.
  let { url, ch } = await exportUrl(t, { id: 'tolvan-test/busybox:1', name: 'bb' });
  assert(url.startsWith(`http://127.0.0.1:${port}/docker/image-export?token=`), `url ${url}`);
  const head = path.join(dir, 'head.txt');
  const tar = path.join(dir, 'bb.tar');
  await curl(['-D', head, '-o', tar, url], port);
  const headers = fs.readFileSync(head, 'utf8');
  assert(/content-disposition: attachment;filename=bb\.tar/i.test(headers), headers);
  assert(/x-content-type-options: nosniff/i.test(headers), headers);
  eq(await ch.waitClosed(), { code: 0, reason: '' }, 'export closes after the download');
  // The archive loads back into the engine.
  const load = await curl(['--unix-socket', args.socket, '-X', 'POST', '-H', 'Content-Type: application/x-tar', '--data-binary', `@${tar}`, 'http://localhost/v1.41/images/load']);
  assert(load.toString().includes('Loaded image: tolvan-test/busybox:1'), `load ${load}`);

  // Import of an archive saved by id: loaded, then tagged.
  const id = (await engine(args.socket, 'GET', '/v1.41/images/tolvan-test/busybox:1/json')).body.Id;
  const byId = path.join(dir, 'byid.tar');
  await curl(['--unix-socket', args.socket, '-o', byId, `http://localhost/v1.41/images/get?names=${id}`]);
  ({ url, ch } = await importUrl(t, 'imported:1'));
  assert(url.includes('/docker/image-import?token='), `url ${url}`);
  await curl(['-F', `file=@${byId}`, url], port);
  let r = await drain(ch, 'imageImportLog');
  eq(r.close, { code: 0, reason: '' }, 'import closes');
  assert(r.lines[0].includes(`Loaded image ID: ${id}`), `log ${r.lines[0]}`);
  assert(!/[{}"]/.test(r.lines[0]), `log keeps JSON marks: ${r.lines[0]}`);
  eq((await engine(args.socket, 'GET', '/v1.41/images/imported:1/json')).body.Id, id, 'tagged imported:1');

  // An archive saved by tag is loaded under its own tag, not tagged again.
  ({ url, ch } = await importUrl(t, 'again:1'));
  await curl(['-F', `file=@${tar}`, url], port);
  r = await drain(ch, 'imageImportLog');
  eq(r.close.code, 0, 'import by tag');
  eq((await engine(args.socket, 'GET', '/v1.41/images/again:1/json')).status, 404, 'not tagged');
  // Not an image: the engine's error object is the report, and the channel closes 0.
  ({ url, ch } = await importUrl(t, 'junk:1'));
  const junk = path.join(dir, 'junk.bin');
  fs.writeFileSync(junk, 'this is not an archive');
  await curl(['-F', `file=@${junk}`, url], port);
  r = await drain(ch, 'imageImportLog');
  eq(r.close.code, 0, 'import of junk');
  assert(r.lines[0].includes('error'), `junk report ${r.lines[0]}`);

  // Unknown tokens.
  const base = `http://127.0.0.1:${port}/docker`;
  for (const route of ['image-import', 'image-export']) {
    const out = JSON.parse((await curl(['-F', 'file=@' + junk, `${base}/${route}?token=nope`], port)).toString());
    eq([out.code, out.message], [3, 'no data'], `${route} unknown token`);
  }

  // An untagged image exports by id; an unknown one fails both ways.
  const untagged = args.untagged;
  ({ url, ch } = await exportUrl(t, { id: untagged, name: 'raw' }));
  const raw = path.join(dir, 'raw.tar');
  await curl(['-D', head, '-o', raw, url], port);
  assert(/filename=raw\.tar/i.test(fs.readFileSync(head, 'utf8')), 'raw.tar');
  eq((await ch.waitClosed()).code, 0, 'untagged export closes');
  const rawLoad = await curl(['--unix-socket', args.socket, '-X', 'POST', '-H', 'Content-Type: application/x-tar', '--data-binary', `@${raw}`, 'http://localhost/v1.41/images/load']);
  assert(rawLoad.toString().includes(`Loaded image ID: sha256:${untagged}`), `untagged load ${rawLoad}`);

  ({ url, ch } = await exportUrl(t, { id: 'no/such:image', name: 'none' }));
  // A failed export waits for its download to ask, so the browser learns why.
  const out = JSON.parse((await curl([url], port)).toString());
  eq([out.code, out.message], [3, 'unable to read'], 'unknown image');
  const closed = await ch.waitClosed();
  eq(closed.code, 1, 'unknown image closes 1');
  assert(closed.reason.includes('No such image: no/such:image'), `reason ${closed.reason}`);
  await t.close();
}

// A big image through both routes; the C++ side measures the memory.
async function bigArchive({ port, args }) {
  const t = await tab({ port, ...args });
  let { url, ch } = await exportUrl(t, { id: args.image, name: 'big' });
  const tar = path.join(args.dir, 'big.tar');
  await curl(['-o', tar, url], port);
  eq((await ch.waitClosed(60000)).code, 0, 'big export');
  assert(fs.statSync(tar).size > args.minBytes, `archive of ${fs.statSync(tar).size} bytes`);
  ({ url, ch } = await importUrl(t, 'bigger:1'));
  await curl(['-F', `file=@${tar}`, url], port);
  const r = await drain(ch, 'imageImportLog', 120000);
  eq(r.close.code, 0, 'big import');
  assert(r.lines[0].includes(`Loaded image: ${args.image}`), `report ${r.lines[0]}`);
  fs.unlinkSync(tar);
  await t.close();
}

// Transfers the page walks away from: an export whose channel closed before
// the download, an import whose tab closed before the upload, a download
// asked for twice.
async function abandoned({ port, args }) {
  let t = await tab({ port, ...args });
  let { url, ch } = await exportUrl(t, { id: 'tolvan-test/busybox:1', name: 'gone' });
  await ch.close();
  let out = JSON.parse((await curl([url], port)).toString());
  eq(out.code, 3, `export after the channel closed: ${JSON.stringify(out)}`);

  ({ url, ch } = await exportUrl(t, { id: 'tolvan-test/busybox:1', name: 'twice' }));
  const first = path.join(args.dir, 'first.tar');
  await curl(['-o', first, url], port);
  eq((await ch.waitClosed()).code, 0, 'first download');
  out = JSON.parse((await curl([url], port)).toString());
  eq(out.code, 3, 'a second download');

  ({ url, ch } = await importUrl(t, 'late:1'));
  await t.close();
  const file = path.join(args.dir, 'late.bin');
  fs.writeFileSync(file, 'x');
  for (let i = 0; i < 50; i++) {
    out = JSON.parse((await curl(['-F', `file=@${file}`, url], port)).toString() || '{}');
    if (out.code === 3) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  eq([out.code, out.message], [3, 'no data'], 'import after the tab closed');
  // The engine serves the next tab.
  t = await tab({ port, ...args });
  await t.close();
}

module.exports = { pull, push, build, archives, bigArchive, abandoned };
