// Scenarios of the remote-control plugin: the page socket "/basic" with its
// transfer queue, and the plugin's plain routes. Synthetic transfers come from
// the test-only route "/remote-control/test/transfers" (see the plugin's
// testing folder): {"limits": {...}, "tasks": [{confId, type, name, size,
// rate, outcomes, lingerMs}]}.
'use strict';

const http = require('http');
const { Tab, assert, eq, sleep } = require('../page.js');

const PREFIX = '/remote-control';

// A plain request as the page makes it: its Origin, its page id, a body.
function call(port, path, { method = 'POST', body, pageId, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const h = { Origin: `http://127.0.0.1:${port}`, ...headers };
    if (pageId) h['Tolvan-Page-Id'] = pageId;
    const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
    h['Content-Length'] = Buffer.byteLength(data);
    // A fresh connection each time: a refused upgrade closes its socket.
    const req = http.request({ host: '127.0.0.1', port, path: PREFIX + path, method, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch (e) {
          json = undefined;
        }
        resolve({ status: res.statusCode, text, json });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function addTransfers(port, pageId, spec) {
  const r = await call(port, '/test/transfers', { body: spec, pageId });
  assert(r.json && r.json.code === 0, `adding transfers: ${r.text}`);
  return r.json.body;
}

async function stats(port) {
  return (await call(port, '/test/transfers/stats')).json.body;
}

function basic(port, pageId) {
  return Tab.open(port, `${PREFIX}/basic${pageId ? `?tolvanPageId=${encodeURIComponent(pageId)}` : ''}`);
}

async function query(tab, status, version = 0, timeout = 0, timeoutMs = 10000) {
  return (await tab.request('queueQuery', { status, version, timeout }, { timeoutMs })).json();
}

// Waits until the list of a status satisfies pred; returns it.
async function waitList(tab, status, pred, what, limitMs = 10000) {
  const until = Date.now() + limitMs;
  let last;
  while (Date.now() < until) {
    last = await query(tab, status);
    if (pred(last.list)) return last;
    await sleep(100);
  }
  throw new Error(`${what}: list ${status} is ${JSON.stringify(last && last.list.map((t) => t.id))}`);
}

const ids = (list) => list.map((t) => t.id);
const LONG = { size: 1e9, rate: 1000 };

async function routes({ port, args }) {
  for (const path of args.paths) {
    const r = await call(port, path, { method: 'GET' }).catch((e) => { throw new Error(`${path}: ${e.message}`); });
    assert(r.status !== 404, `${path} answered 404`);
  }
  const rdp = await call(port, '/rdp/open', { body: { name: 'n', host: 'h', port: 3389 } });
  eq(rdp.status, 400, 'rdp status');
  eq(rdp.json, { code: 3, message: 'Not supported on linux', body: null }, 'rdp answer');
  const bad = await call(port, '/rdp/open', { body: 'x' });
  eq(bad.status, 400, 'rdp status for a bad body');
  eq(bad.json.code, 3, 'rdp code for a bad body');
  eq(bad.json.message, args.decodeError, 'rdp message for a bad body');
  const later = await call(port, '/ssh/scp', { body: '{}' });
  eq(later.json, { code: 3, message: 'not available yet', body: null }, 'a route not built yet');
}

async function pages({ port }) {
  const none = await Tab.open(port, `${PREFIX}/basic`);
  await none.waitClosed();
  eq(none.closeNotice, 'no valid page id', 'close notice without a page id');

  const a1 = await basic(port, 'pages-a');
  const a2 = await basic(port, 'pages-a');
  const b = await basic(port, 'pages-b');
  const [id] = await addTransfers(port, 'pages-a', { tasks: [{ confId: 'c', name: 'shared', ...LONG }] });
  eq(id, 1, 'first id of a fresh queue');
  for (const tab of [a1, a2]) eq(ids((await query(tab, 0)).list), [1], 'the page sees its task');
  eq((await query(b, 0)).list, [], 'another page sees none');
  eq((await query(b, 1)).list, [], 'another page sees none waiting');
  // A status beyond the lists is refused and the socket serves on.
  let err;
  await a1.request('queueQuery', { status: 5, version: 0, timeout: 0 }).catch((e) => { err = e; });
  eq(err && err.text, 'invalid status 5', 'status 5');
  await a1.request('queueClear', { status: 9, ids: [1] }).catch((e) => { err = e; });
  eq(err && err.text, 'invalid status 9', 'clear of status 9');
  await a1.request('queueQuery', '{not json').catch((e) => { err = e; });
  assert(err && err.text.length > 0, 'undecodable payload answers error');
  eq((await a1.request('queueClearAll', { status: 0 })).text(), '', 'clear all');
  eq((await query(a2, 0)).list, [], 'cleared for every socket of the page');
  for (const t of [a1, a2, b]) await t.close();
  // The page's queue outlives its sockets.
  const again = await basic(port, 'pages-a');
  const [next] = await addTransfers(port, 'pages-a', { tasks: [{ confId: 'c', size: 1 }] });
  eq(next, 2, 'ids go on after every socket of the page closed');
  await again.close();
}

async function limits({ port }) {
  const page = 'limits';
  const tab = await basic(port, page);
  const c = (name, extra = {}) => ({ confId: 'c', name, ...LONG, ...extra });
  const got = await addTransfers(port, page, {
    limits: { c: 2 },
    tasks: [c('c1', { size: 300 }), c('c2'), c('c3'), c('c4'), c('c5'), { confId: 'd', name: 'd1', ...LONG }],
  });
  eq(got, [1, 2, 3, 4, 5, 6], 'ids');
  const p = await query(tab, 0);
  eq(ids(p.list), [1, 2, 6], 'processing');
  eq(ids((await query(tab, 1)).list), [3, 4, 5], 'waiting');
  // c1 ends after about 300 ms: the next "c" starts.
  await waitList(tab, 0, (l) => ids(l).join() === '2,6,3', 'after c1 ended');
  eq(ids((await query(tab, 1)).list), [4, 5], 'waiting after c1');
  eq(ids((await query(tab, 4)).list), [1], 'succeeded');
  await tab.request('queueClearAll', { status: 1 });
  await tab.request('queueClearAll', { status: 0 });
  await tab.close();
}

async function stopResume({ port }) {
  const page = 'stop-resume';
  const tab = await basic(port, page);
  // 1500 bytes at 1000 B/s; a stopped run goes on for 800 ms before it returns.
  const [id] = await addTransfers(port, page, {
    tasks: [{ confId: 'c', name: 'stop-resume', size: 1500, rate: 1000, lingerMs: 800 }],
  });
  await waitList(tab, 0, (l) => l.length === 1 && l[0].current > 0, 'running');
  eq((await tab.request('queueStop', { ids: [id] })).text(), '', 'stop');
  eq(ids((await query(tab, 2)).list), [id], 'stopped');
  eq((await tab.request('queueResume', { ids: [id] })).text(), '', 'resume');
  const resumedAt = Date.now();
  // While the stopped run still returns, nothing is shown succeeded.
  await sleep(500);
  eq((await query(tab, 4)).list, [], 'not succeeded while the old run returns');
  const done = await tab.nextPush('queueOnSucceed', 10000);
  const after = Date.now() - resumedAt;
  eq(done.json().id, id, 'success push');
  assert(after >= 800, `succeeded ${after} ms after the resume, before the old run ended`);
  const s = (await stats(port))['stop-resume'];
  eq(s, { runs: 2, maxActive: 1 }, 'runs of the task');

  // Restart of status 2 does nothing and changes no version.
  const before = [];
  for (let st = 0; st < 5; st++) before.push((await query(tab, st)).version);
  eq((await tab.request('queueRestart', { status: 2, ids: [id] })).text(), '', 'restart of status 2');
  for (let st = 0; st < 5; st++) eq((await query(tab, st)).version, before[st], `version of list ${st}`);
  await tab.close();
}

async function failures({ port }) {
  const page = 'failures';
  const older = await basic(port, page);
  const newer = await basic(port, page);
  const [id] = await addTransfers(port, page, { tasks: [{ confId: 'c', name: 'failing', size: 200, rate: 1000, outcomes: ['fail:disk full', 'ok'] }] });
  const failed = (await newer.nextPush('queueOnFailed')).json();
  eq([failed.id, failed.status, failed.error], [id, 3, 'disk full'], 'failure push');
  assert(failed.completedTime > 0, 'completed time of a failure');
  eq(ids((await query(older, 3)).list), [id], 'failed list');
  eq((await newer.request('queueRestart', { status: 3, ids: [id] })).text(), '', 'restart');
  const ok = (await newer.nextPush('queueOnSucceed')).json();
  eq([ok.id, ok.status, ok.error], [id, 4, 'disk full'], 'success after restart keeps the error');
  // Results go to the newest socket of the page only.
  assert(!older.allPushes.some((p) => p.method === 'queueOnFailed' || p.method === 'queueOnSucceed'),
    'the older socket got a transfer result');
  await older.close();
  await newer.close();
}

async function longPoll({ port }) {
  const page = 'long-poll';
  const tab = await basic(port, page);
  const v = (await query(tab, 1)).version;
  let t0 = Date.now();
  await query(tab, 1, v, 0);
  assert(Date.now() - t0 < 300, `timeout 0 took ${Date.now() - t0} ms`);
  t0 = Date.now();
  const r = await query(tab, 1, v, 1200);
  const took = Date.now() - t0;
  assert(took >= 1900 && took <= 2400, `timeout 1200 answered after ${took} ms`);
  eq(r.version, v, 'version without a change');

  const waiting = query(tab, 0, (await query(tab, 0)).version, 10000);
  await sleep(300);
  const changedAt = Date.now();
  await addTransfers(port, page, { tasks: [{ confId: 'c', size: 1 }] });
  const changed = await waiting;
  const late = Date.now() - changedAt;
  assert(late <= 600, `change answered ${late} ms after it happened`);
  assert(changed.version > 0, 'new version');
  await tab.close();
}

async function pushes({ port }) {
  const page = 'pushes';
  const first = await basic(port, page);
  await sleep(800);
  assert(!first.allPushes.some((p) => p.method === 'queueChangePush'), 'push before any change');
  await addTransfers(port, page, {
    tasks: [
      { confId: 'c', type: 1, name: 'up', size: 1e9, rate: 1000 },
      { confId: 'c', type: 0, name: 'down', size: 1e9, rate: 500 },
      { confId: 'c', type: 1, name: 'done', size: 100 },
    ],
  });
  const firstPush = await first.nextPush('queueChangePush', 3000);
  const fp = firstPush.json();
  eq(Object.keys(fp), ['counts', 'version', 'progress', 'total', 'current', 'tx', 'rx'], 'push keys');

  // A second socket of a changed queue gets a push at once.
  const t0 = Date.now();
  const second = await basic(port, page);
  await second.nextPush('queueChangePush', 1500);
  assert(Date.now() - t0 < 1500, 'second socket waited for its first push');

  // Once the speeds are measured: tx and rx are the speeds of the running
  // upload and download; the finished task is in counts only.
  await waitList(first, 4, (l) => l.length === 1, 'small task done');
  let push;
  for (let i = 0; i < 10; i++) {
    push = (await second.nextPush('queueChangePush', 5000)).json();
    const running = (await query(second, 0)).list;
    const up = running.filter((t) => t.type === 1).reduce((a, t) => a + t.speed, 0);
    const down = running.filter((t) => t.type === 0).reduce((a, t) => a + t.speed, 0);
    if (push.tx > 0 && push.rx > 0 && push.tx === up && push.rx === down) break;
    push = undefined;
  }
  assert(push, 'no push whose tx and rx match the running transfers');
  eq(push.counts, [2, 0, 0, 0, 1], 'counts');
  eq(push.total, 2e9, 'total over unfinished tasks');
  assert(push.current > 0 && push.progress > 0 && push.progress < 1, `progress ${push.progress}`);
  assert(push.tx > push.rx, `upload at 1000 B/s, download at 500 B/s: tx ${push.tx}, rx ${push.rx}`);

  // A stopped upload adds nothing to tx.
  const upId = (await query(first, 0)).list.find((t) => t.name === 'up').id;
  await first.request('queueStop', { ids: [upId] });
  let stopped;
  for (let i = 0; i < 5 && !stopped; i++) {
    const p = (await second.nextPush('queueChangePush', 5000)).json();
    if (p.counts[2] === 1) stopped = p;
  }
  assert(stopped, 'no push after the stop');
  eq(stopped.tx, 0, 'tx with the upload stopped');
  await first.request('queueClearAll', { status: 0 });
  await first.request('queueClearAll', { status: 2 });
  await first.close();
  await second.close();
}

async function openFile({ port, args }) {
  const tab = await basic(port, 'open-file');
  eq((await tab.request('openFile', { paths: args.paths })).text(), '', 'openFile reply');
  eq((await tab.request('openFile', { paths: [] })).text(), '', 'openFile without paths');
  await tab.close();
}

module.exports = { openFile, routes, pages, limits, stopResume, failures, longPoll, pushes };
