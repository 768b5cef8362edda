// Scenarios of the export channels, on the test dialect's tab
// ("/database/testdb/ws", or args.path). ctx.args: record (the connection
// record), dir (a folder for downloads and hand-shake files), and per
// scenario more.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Tab, assert, eq, sleep, decode } = require('../page.js');

const PATH = '/database/testdb/ws';

async function open(port, record, path = PATH) {
  const tab = await Tab.open(port, path);
  await tab.request('init', JSON.stringify(record), { timeoutMs: 20000 });
  return tab;
}

// GETs the URL as the browser does and saves the body; resolves with the
// status, the headers and the byte count.
function download(port, url, file) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers: { Origin: `http://127.0.0.1:${port}` } }, (res) => {
      const out = fs.createWriteStream(file);
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; });
      res.pipe(out);
      out.on('finish', () => resolve({ status: res.statusCode, headers: res.headers, bytes }));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

// Every message until the channel closes: {info, progress, errors, close}.
async function collect(ch, onInfo) {
  const seen = { info: null, progress: [], errors: [], other: [] };
  // How long after "exportInfo" the page first hears of the job again.
  let infoAt = null;
  const heard = () => {
    if (infoAt !== null && seen.quietMs === undefined) seen.quietMs = Date.now() - infoAt;
  };
  for (;;) {
    let p;
    try {
      p = await ch.read(120000);
    } catch (e) {
      if (!ch.closeInfo) throw e;
      heard();
      seen.close = ch.closeInfo;
      return seen;
    }
    const m = decode(p.payload);
    if (m.method !== 'exportInfo') heard();
    if (m.method === 'exportInfo') {
      infoAt = Date.now();
      seen.info = m.text();
      if (onInfo) onInfo(seen.info);
    } else if (m.method === 'exportProcess') {
      seen.progress.push(m.json());
    } else if (m.method === 'error') {
      seen.errors.push(m.text());
    } else {
      seen.other.push(m.method);
    }
  }
}

// One export job with its download; writes what it saw to <dir>/<name>.json.
async function job(port, tab, kind, request, dir, name) {
  const ch = await tab.openChannel(kind, request);
  let fetched;
  // The file is whole when curl ends; the channel closes a little later.
  let downloaded;
  const seen = await collect(ch, (url) => {
    fetched = download(port, url, path.join(dir, name));
  });
  seen.download = fetched ? await fetched : null;
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify(seen));
  return seen;
}

// The jobs listed in args.jobs ({kind, request, name}), one after another on
// one tab; each one's messages and file go to args.dir.
async function jobs({ port, args }) {
  const tab = await open(port, args.record, args.path);
  const run = async (j) => {
    const seen = await job(port, tab, j.kind, j.request, args.dir, j.name);
    if (seen.info) {
      assert(seen.download, `${j.name}: no download`);
      eq(seen.download.status, 200, `${j.name}: download status`);
      eq(seen.download.headers['content-type'], 'application/octet-stream', `${j.name}: content type`);
      // The page hears nothing more for a moment after "exportInfo" (200 ms
      // from the backend's side; the margin is for the two clocks' reads).
      assert(seen.quietMs >= 150, `${j.name}: reported ${seen.quietMs} ms after exportInfo`);
    }
  };
  // args.together: every job opened at once, else one after another.
  if (args.together) await Promise.all(args.jobs.map(run));
  else for (const j of args.jobs) await run(j);
  await tab.close();
}

// Waits until the test has made the file.
async function waitFor(file, timeoutMs = 120000) {
  const until = Date.now() + timeoutMs;
  while (!fs.existsSync(file)) {
    assert(Date.now() < until, `${file} not made within ${timeoutMs} ms`);
    await sleep(20);
  }
}

// An export whose download never comes: the page closes the channel once
// the test has seen the query run; after the test has seen it end, the
// same tab exports again and downloads that file.
async function abandoned({ port, args }) {
  const dir = args.dir;
  const tab = await open(port, args.record);
  const ch = await tab.openChannel('exportTable', args.abandon);
  const first = await ch.read(30000);
  eq(decode(first.payload).method, 'exportInfo', 'first message');
  fs.writeFileSync(path.join(dir, 'started'), '');
  await waitFor(path.join(dir, 'close-now'));
  await ch.close(0, '');
  fs.writeFileSync(path.join(dir, 'closed'), '');
  await waitFor(path.join(dir, 'checked'));
  const seen = await job(port, tab, 'exportTable', args.next, dir, 'next.sql');
  eq(seen.close, { code: 0, reason: '' }, 'the next export');
  eq(seen.download.status, 200, 'the next download');
  await tab.close();
}

// For the benchmarks: one export whose file curl fetches to /dev/null
// (args.curlArgs before the URL), on args.path's tab when given; prints
// {seconds (to the channel's close), downloaded (to curl's end), bytes,
// close} as JSON.
async function benchExport({ port, args }) {
  const { spawn } = require('child_process');
  const tab = await open(port, args.record, args.path);
  const start = Date.now();
  const ch = await tab.openChannel(args.kind, args.request);
  let fetched;
  // The file is whole when curl ends; the channel closes a little later.
  let downloaded;
  const seen = await collect(ch, (url) => {
    fetched = new Promise((resolve, reject) => {
      const curl = spawn('curl', ['-s', '-o', '/dev/null', '-w', '%{size_download}', '-H',
        `Origin: http://127.0.0.1:${port}`, ...(args.curlArgs || []), url]);
      let out = '';
      curl.stdout.on('data', (d) => { out += d; });
      curl.on('error', reject);
      curl.on('close', (code) => {
        downloaded = (Date.now() - start) / 1000;
        return code === 0 ? resolve(Number(out)) : reject(new Error(`curl ended with ${code}`));
      });
    });
  });
  const bytes = await fetched;
  console.log(JSON.stringify({ seconds: (Date.now() - start) / 1000, downloaded, bytes, close: seen.close,
    errors: seen.errors }));
  await tab.close();
}

module.exports = { jobs, abandoned, benchExport, open, download, waitFor };
