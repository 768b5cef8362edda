// The MySQL tab's job channels and requests as the page drives them, step
// by step. ctx.args: record (the connection record), dir (where each step
// leaves what it saw, and the hand-shake files), steps (in order):
//   {open: i}                       opens tab i ("/database/mysql/ws") with the record
//   {close: i}                      closes tab i
//   {tab, request, payload, name}   one request; <name>.json gets {method, text} or {error}
//   {tab, job, request, name}       one channel job; <name>.json gets its messages and close,
//                                   an "exportInfo" URL is downloaded to <name>
//   {tab, raw, name}                a channel opening whose payload is raw text, not a packet
//   {signal: file} / {wait: file}   hand-shakes with the test
// A request or job may take "tokenFrom": the text of an earlier step's reply
// becomes its "token".
'use strict';

const fs = require('fs');
const path = require('path');
const { Tab, PageError, decode } = require('../page.js');
const { download, waitFor } = require('./export.js');

const PATH = '/database/mysql/ws';

function save(dir, name, value) {
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify(value));
}

function withToken(dir, request, tokenFrom) {
  if (!tokenFrom) return request;
  const earlier = JSON.parse(fs.readFileSync(path.join(dir, `${tokenFrom}.json`), 'utf8'));
  return { ...request, token: earlier.text };
}

// Every message until the channel closes; an "exportInfo" URL is fetched.
async function runJob(port, tab, step, dir) {
  const request = withToken(dir, step.request || {}, step.tokenFrom);
  const ch = await tab.openChannel(step.job, request);
  const seen = { messages: [], close: null, download: null };
  let fetched = null;
  for (;;) {
    let p;
    try {
      p = await ch.read(step.timeoutMs || 120000);
    } catch (e) {
      if (!ch.closeInfo) throw e;
      seen.close = ch.closeInfo;
      break;
    }
    const m = decode(p.payload);
    const text = m.text();
    seen.messages.push({ method: m.method, text });
    if (m.method === 'exportInfo') fetched = download(port, text, path.join(dir, step.name));
  }
  if (fetched) seen.download = await fetched;
  save(dir, step.name, seen);
}

async function steps({ port, args }) {
  const tabs = [];
  const dir = args.dir;
  for (const step of args.steps) {
    if (step.open !== undefined) {
      const tab = await Tab.open(port, step.path || PATH);
      await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
      tabs[step.open] = tab;
    } else if (step.close !== undefined) {
      await tabs[step.close].close();
    } else if (step.signal) {
      fs.writeFileSync(path.join(dir, step.signal), '');
    } else if (step.wait) {
      await waitFor(path.join(dir, step.wait), 300000);
    } else if (step.job) {
      await runJob(port, tabs[step.tab], step, dir);
    } else if (step.request) {
      const payload = step.payload === undefined ? {} : withToken(dir, step.payload, step.tokenFrom);
      try {
        const r = await tabs[step.tab].request(step.request, typeof payload === 'string' ? payload : JSON.stringify(payload),
          { timeoutMs: 60000 });
        save(dir, step.name, { method: r.method, text: r.text() });
      } catch (e) {
        if (!(e instanceof PageError)) throw e;
        save(dir, step.name, { error: e.text });
      }
    } else if (step.raw !== undefined) {
      // The page's opening with a payload that is not a nested packet.
      const tab = tabs[step.tab];
      const id = tab.nextId();
      tab.send('ChannelOpen', id, Buffer.from(step.raw));
      save(dir, step.name, { sent: true });
    } else {
      throw new Error(`unknown step ${JSON.stringify(step)}`);
    }
  }
  for (const tab of tabs) if (tab) await tab.close();
}

module.exports = { steps };
