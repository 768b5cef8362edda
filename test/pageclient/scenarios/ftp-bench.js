// Throughput of the file manager for bench/ftp_session: listings per second
// of one folder, and MB/s of one file through "/ftp/file" (GET into nothing,
// POST streamed from the disk) and through the "download" and "upload"
// channels (channel open to the task's success). Prints "result=<JSON>".
'use strict';

const fs = require('fs');
const http = require('http');
const { Tab } = require('../page.js');
const { helpers } = require('./ftp-session.js');

const { ownInit, openFtp, waitFor } = helpers;
const PREFIX = '/remote-control';

function timedGet(port, url) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const t0 = Date.now();
    let n = 0;
    http.get({ host: '127.0.0.1', port, path: u.pathname + u.search, agent: false,
      headers: { Origin: `http://127.0.0.1:${port}` } }, (res) => {
      res.on('data', (c) => { n += c.length; });
      res.on('end', () => resolve({ bytes: n, seconds: (Date.now() - t0) / 1000 }));
    }).on('error', reject);
  });
}

function timedPost(port, url, file) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const b = 'benchBoundary';
    const head = Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="file"; filename="f"\r\n\r\n`);
    const tail = Buffer.from(`\r\n--${b}--\r\n`);
    const size = fs.statSync(file).size;
    const t0 = Date.now();
    const req = http.request({ host: '127.0.0.1', port, path: u.pathname + u.search, method: 'POST', agent: false,
      headers: { Origin: `http://127.0.0.1:${port}`, 'Content-Type': `multipart/form-data; boundary=${b}`,
        'Content-Length': head.length + size + tail.length } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, bytes: size, seconds: (Date.now() - t0) / 1000 }));
    });
    req.on('error', reject);
    req.write(head);
    const s = fs.createReadStream(file, { highWaterMark: 1 << 20 });
    s.on('end', () => req.end(tail));
    s.pipe(req, { end: false });
  });
}

async function succeeded(basic, pred) {
  await waitFor(async () => {
    const list = (await basic.request('queueQuery', { status: 4, version: 0, timeout: 0 })).json().list || [];
    return list.some(pred);
  }, 3600 * 1000, 'task succeeded');
}

async function bench({ port, args }) {
  const r = await openFtp(port, { ...ownInit(args), id: 'cfg-bench' });
  const tab = r.tab;
  const out = {};
  if (args.what === 'listing') {
    const t0 = Date.now();
    let n = 0;
    while (Date.now() - t0 < args.ms) {
      await tab.request('readDir', { path: args.dir, isRemote: true }, { timeoutMs: 60000 });
      n++;
    }
    out.listingsPerSecond = n / ((Date.now() - t0) / 1000);
  } else if (args.what === 'route-get') {
    const url = (await tab.request('browserDownload', { paths: [args.file] })).text();
    const g = await timedGet(port, url);
    out.mbps = g.bytes / 1e6 / g.seconds;
  } else if (args.what === 'route-post') {
    const up = (await tab.request('browserUpload', { path: args.upPath })).json();
    const p = await timedPost(port, up.url, args.localFile);
    out.mbps = p.bytes / 1e6 / p.seconds;
  } else {
    const basic = await Tab.open(port, `${PREFIX}/basic?tolvanPageId=ftp-page`);
    const t0 = Date.now();
    if (args.what === 'channel-download') {
      const ch = await tab.openChannel('download', { localDir: args.localDir, remotePaths: [args.file] });
      await ch.waitClosed(60000);
      await succeeded(basic, (t) => t.srcPath === args.file && t.createdTime >= t0);
    } else {
      const ch = await tab.openChannel('upload', { localPaths: [args.localFile], remoteDir: args.remoteDir });
      await ch.waitClosed(60000);
      await succeeded(basic, (t) => t.srcPath === args.localFile && t.createdTime >= t0);
    }
    out.mbps = args.size / 1e6 / ((Date.now() - t0) / 1000);
    await basic.close();
  }
  console.log(`result=${JSON.stringify(out)}`);
  await tab.close();
}

module.exports = { bench };
