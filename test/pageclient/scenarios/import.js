// Scenarios of the import channels, on the test dialect's tab
// ("/database/testdb/ws"). ctx.args: record (the connection record), dir (a
// folder for what each job saw), jobs: {kind, request, name, files: [paths],
// early (send "importInfo" before the upload starts), abort (bytes of the
// first file after which the upload is cut), sizeDelta (added to the size
// that names the first file's part), noUpload (close the channel instead)}. Each job's record also holds ms, from the opening to the close.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Tab, decode } = require('../page.js');

const PATH = '/database/testdb/ws';

// POSTs the files as the page does: one part per file, named by its size
// for a multiple upload. With abort, the request ends after that many bytes
// of the first file. Resolves with the status and the answer.
function upload(port, url, files, multiple, abort, sizeDelta = 0) {
  return new Promise((resolve) => {
    const boundary = 'tolvanboundary' + Date.now();
    const parts = [];
    let cut;
    for (const [i, f] of files.entries()) {
      const body = fs.readFileSync(f);
      const name = multiple ? String(body.length + (i === 0 ? sizeDelta : 0)) : 'file';
      parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"; ` +
        `filename="${path.basename(f)}"\r\nContent-Type: application/octet-stream\r\n\r\n`));
      if (cut === undefined && abort !== undefined) cut = parts.reduce((n, p) => n + p.length, 0) + abort;
      parts.push(body, Buffer.from('\r\n'));
    }
    parts.push(Buffer.from(`--${boundary}--\r\n`));
    const all = Buffer.concat(parts);
    const target = multiple ? `${url}&count=${files.length}` : url;
    const req = http.request(target, {
      method: 'POST',
      headers: { Origin: `http://127.0.0.1:${port}`, 'Content-Type': `multipart/form-data; boundary=${boundary}`,
        'Content-Length': all.length },
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
      res.on('error', (e) => resolve({ status: 0, text: String(e) }));
    });
    req.on('error', (e) => resolve({ status: 0, text: String(e) }));
    if (abort !== undefined) {
      req.write(all.subarray(0, cut), () => setTimeout(() => req.destroy(), 200));
    } else {
      req.end(all);
    }
  });
}

// One import job; writes what it saw to <dir>/<name>.json.
async function job(port, tab, j, dir) {
  const opened = Date.now();
  const ch = await tab.openChannel(j.kind, j.request);
  const seen = { progress: [], errors: [], other: [], upload: null };
  const first = decode((await ch.read(30000)).payload);
  seen.info = first.method === 'importInfo' ? first.text() : null;
  let sent;
  if (seen.info && j.noUpload) {
    await ch.close(0, '');
  } else if (seen.info) {
    const multiple = j.kind === 'importSql';
    if (j.early) ch.sendPacket('importInfo', '');
    const started = Date.now();
    sent = upload(port, seen.info, j.files || [], multiple, j.abort, j.sizeDelta).then((r) => ({ ...r, ms: Date.now() - started }));
    if (!j.early) ch.sendPacket('importInfo', '');
  }
  for (;;) {
    let p;
    try {
      p = await ch.read(120000);
    } catch (e) {
      if (!ch.closeInfo) throw e;
      seen.close = ch.closeInfo;
      seen.ms = Date.now() - opened;
      break;
    }
    const m = decode(p.payload);
    if (m.method === 'importProcess') seen.progress.push(m.json());
    else if (m.method === 'error') seen.errors.push(m.text());
    else seen.other.push(m.method);
  }
  if (j.noUpload && j.files) {
    const started = Date.now();
    seen.upload = await upload(port, seen.info, j.files, j.kind === 'importSql');
    seen.upload.ms = Date.now() - started;
  } else if (sent) {
    seen.upload = await sent;
  }
  fs.writeFileSync(path.join(dir, `${j.name}.json`), JSON.stringify(seen));
}

// args.path: another tab's route.
async function jobs({ port, args }) {
  const tab = await Tab.open(port, args.path || PATH);
  await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
  for (const j of args.jobs) await job(port, tab, j, args.dir);
  await tab.close();
}

module.exports = { jobs };
