// Scenarios of the Redis plugin: a tab on "/redis/ws" whose first message
// carries the settings, the database list and the flush of one database.
// ctx.args.redis is the port of the server under test; redis() speaks to it
// directly (inline commands) to set up and check.
'use strict';

const net = require('net');
const { Tab, assert, eq, sleep, decode } = require('../page.js');
const { decodeMessage } = require('../proto.js');

const PATH = '/redis/ws';

// One inline command to the server; resolves with the reply's text.
function redis(port, line) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      const text = buf.toString('utf8');
      const nl = text.indexOf('\r\n');
      if (nl < 0) return;
      if (text[0] === '$') {
        const len = parseInt(text.slice(1, nl), 10);
        if (len < 0) return done(null);
        if (buf.length >= nl + 2 + len + 2) done(buf.slice(nl + 2, nl + 2 + len).toString('utf8'));
      } else {
        done(text.slice(0, nl));
      }
    });
    s.on('error', reject);
    function done(v) {
      s.destroy();
      resolve(v);
    }
    s.write(line + '\r\n');
  });
}

// The whole reply of one inline command, in its wire form: a PING after
// it marks where it ends.
function redisRaw(port, line) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let buf = '';
    s.on('data', (d) => {
      buf += d.toString('latin1');
      if (!buf.endsWith('+PONG\r\n')) return;
      s.destroy();
      resolve(buf.slice(0, -'+PONG\r\n'.length));
    });
    s.on('error', reject);
    s.write(`${line}\r\nPING\r\n`);
  });
}

// The number of server connections whose CLIENT LIST line has every field.
async function clients(port, fields) {
  const list = await redis(port, 'CLIENT LIST');
  return list.split('\n').filter((l) => fields.every((f) => l.includes(f))).length;
}

async function start(port, config, method = 'x') {
  const tab = await Tab.open(port, PATH);
  const reply = await tab.request(method, config, { timeoutMs: 20000 });
  eq(reply.method, 'init', 'the first reply');
  eq(reply.text(), '', 'init payload');
  return tab;
}

// A tab whose start fails: the close notice carries the error.
async function refused(port, config) {
  const tab = await Tab.open(port, PATH);
  let failed = false;
  try {
    await tab.request('init', config, { timeoutMs: 20000 });
  } catch (e) {
    failed = true;
  }
  assert(failed, `start with ${JSON.stringify(config)} did not fail`);
  await tab.waitClosed();
  return tab.closeNotice || '';
}

async function dbList({ port, args }) {
  const r = args.redis;
  await redis(r, 'FLUSHALL');
  await redis(r, 'SET a 1');
  const tab = await start(port, { host: '127.0.0.1', port: r, timeout: 5, ...(args.config || {}) });
  // Two keys in db3 (SELECT holds for one connection only).
  await new Promise((resolve, reject) => {
    const s = net.connect(r, '127.0.0.1');
    s.on('error', reject);
    s.on('data', (d) => {
      if (d.toString().split('\r\n').filter((x) => x === '+OK').length >= 3) {
        s.destroy();
        resolve();
      }
    });
    s.write('SELECT 3\r\nSET b 1\r\nSET c 1\r\n');
  });
  const list = (await tab.request('getDBList', '')).json();
  eq(list.length, args.count, 'database count');
  eq(list[0], { db: 0, name: 'db0', keys: args.unknown ? -1 : 1 }, 'db0');
  eq(list[3], { db: 3, name: 'db3', keys: args.unknown ? -1 : 2 }, 'db3');
  eq(list[list.length - 1].name, `db${args.count - 1}`, 'last name');
  if (!args.unknown) {
    eq((await tab.request('clearDb', { db: 3 })).text(), 'success', 'clearDb');
    const after = (await tab.request('getDBList', '')).json();
    eq([after[0].keys, after[3].keys], [1, 0], 'only db3 flushed');
  }
  await tab.close();
}

async function failures({ port, args }) {
  for (const c of args.cases) {
    const notice = await refused(port, c.config);
    assert(notice.startsWith(c.want), `${JSON.stringify(c.config)}: close notice ${JSON.stringify(notice)}, want ${c.want}`);
    if (c.contains) assert(notice.includes(c.contains), `close notice ${JSON.stringify(notice)} lacks ${c.contains}`);
  }
  // The backend serves the next tab.
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 5 });
  eq((await tab.request('getDBList', '')).json().length, 16, 'next tab');
  await tab.close();
}

async function connects({ port, args }) {
  const tab = await start(port, args.config);
  const list = (await tab.request('getDBList', '')).json();
  assert(list.length >= 1, 'a database list');
  await tab.close();
}

async function cluster({ port, args }) {
  const tab = await start(port, args.config);
  const list = (await tab.request('getDBList', '')).json();
  eq(list, [{ db: 0, name: 'db0', keys: args.total }], 'one database with every master\'s keys');
  eq((await tab.request('clearDb', { db: 0 })).text(), 'success', 'clearDb');
  for (const m of args.masters) eq(await redis(m, 'DBSIZE'), ':0', `master ${m} empty`);
  await tab.close();
}

async function closeDrops({ port, args }) {
  const r = args.redis;
  const tab = await start(port, { host: '127.0.0.1', port: r, timeout: 5 });
  for (const db of [0, 3, 7]) eq((await tab.request('clearDb', { db })).text(), 'success', `clearDb ${db}`);
  for (const db of [3, 7]) eq(await clients(r, [` db=${db} `, 'cmd=flushdb']), 1, `connection of db${db}`);
  await tab.close();
  const until = Date.now() + (args.withinMs || 5000);
  let left;
  while (Date.now() < until) {
    left = (await clients(r, [' db=3 ', 'cmd=flushdb'])) + (await clients(r, [' db=7 ', 'cmd=flushdb']));
    if (left === 0) break;
    await sleep(50);
  }
  eq(left, 0, 'connections left after the tab closed');
}

// The database list of a tab with these settings is exactly args.want.
async function dbListIs({ port, args }) {
  const tab = await start(port, args.config);
  const want = args.want.map((d) => ({ db: d.db, name: d.name, keys: d.keys }));
  const t0 = Date.now();
  eq((await tab.request('getDBList', '')).json(), want, 'database list');
  if (args.withinMs) assert(Date.now() - t0 < args.withinMs, `getDBList took ${Date.now() - t0} ms`);
  await tab.close();
}

// A tab through a proxy: the server sees its connection come from the
// address the proxy dials from (args.from), which nothing else uses.
async function viaProxy({ port, args }) {
  const tab = await start(port, args.config);
  eq((await tab.request('getDBList', '')).json().length, 16, 'database list');
  assert((await clients(args.redis, [`addr=${args.from}:`])) >= 1, `no connection from ${args.from}`);
  await tab.close();
}

// A tab of a sentinel group reaches the master: it lists the key set there
// and its flush works (a replica refuses writes).
async function sentinel({ port, args }) {
  eq(await redis(args.master, 'SET sentinel:key 1'), '+OK', 'key on the master');
  const tab = await start(port, args.config);
  const list = (await tab.request('getDBList', '')).json();
  eq(list[0].keys, Number((await redis(args.master, 'DBSIZE')).slice(1)), 'db0 of the master');
  eq((await tab.request('clearDb', { db: 0 })).text(), 'success', 'clearDb');
  eq(await redis(args.master, 'DBSIZE'), ':0', 'master flushed');
  await tab.close();
}

// CLUSTER NODES calls served by the nodes so far.
async function clusterNodesCalls(ports) {
  let n = 0;
  for (const p of ports) {
    const m = /cmdstat_cluster\|nodes:calls=(\d+)/.exec(await redis(p, 'INFO commandstats'));
    if (m) n += Number(m[1]);
  }
  return n;
}

// Cluster mode with no nodes given: the first client discovers the
// masters, later databases' clients do not; closing the tab drops the
// connections of every client (args.user's) on every node.
async function clusterClients({ port, args }) {
  const before = await clusterNodesCalls(args.nodes);
  const tab = await start(port, args.config);
  const started = await clusterNodesCalls(args.nodes);
  eq(started - before, 1, 'CLUSTER NODES calls of the start (the discovery)');
  eq((await tab.request('clearDb', { db: 0 })).text(), 'success', 'clearDb 0');
  const cached = await clusterNodesCalls(args.nodes);
  eq((await tab.request('clearDb', { db: 3 })).text(), 'success', 'clearDb 3');
  const fresh = await clusterNodesCalls(args.nodes);
  eq(fresh - cached, cached - started, 'a new database client adds no CLUSTER NODES call of its own');
  eq((await tab.request('clearDb', { db: 7 })).text(), 'success', 'clearDb 7');
  const mine = [`user=${args.user} `];
  for (const m of args.masters) assert((await clients(m, mine)) >= 1, `no connection on master ${m}`);
  await tab.close();
  const closed = Date.now();
  let left = -1;
  while (Date.now() - closed < args.withinMs) {
    left = 0;
    for (const p of args.nodes) left += await clients(p, mine);
    if (left === 0) break;
    await sleep(50);
  }
  eq(left, 0, 'connections left after the tab closed');
  console.log(`cluster connections gone ${Date.now() - closed} ms after the close`);
}

// One key page, decoded as the page decodes it (64-bit numbers as texts).
async function page(tab, req) {
  return decodeMessage('proto_model.ScanResult', (await tab.request('getData', req, { timeoutMs: 60000 })).payload);
}

// Calls of a command the server has served so far.
async function calls(port, command) {
  const m = new RegExp(`cmdstat_${command}:calls=(\\d+)`).exec(await redis(port, 'INFO commandstats'));
  return m ? Number(m[1]) : 0;
}

// Totals of a page, a page of limit 0 (which sends no SCAN), an empty database.
async function keyPages({ port, args }) {
  const r = args.redis;
  const tab = await start(port, { host: '127.0.0.1', port: r, timeout: 5 });
  const p = await page(tab, { db: args.db, limit: 10 });
  eq([p.total, p.totalPage], ['25', '3'], 'total and totalPage of 25 keys by 10');
  eq(p.hasNext, p.cursor !== '0', 'hasNext follows the cursor');
  const scans = async () => (await calls(r, 'scan')) + (await calls(r, 'eval'));
  const before = await scans();
  for (const pattern of ['*', 'k*']) {
    const none = await page(tab, { db: args.db, limit: 0, pattern });
    eq(none, { keys: [], hasNext: false, cursor: '0', total: '0', totalPage: '0' }, `limit 0, pattern ${pattern}`);
  }
  eq(await scans(), before, 'SCANs and scripts after pages of limit 0');
  const empty = await page(tab, { db: args.emptyDb, limit: 10 });
  eq([empty.total, empty.totalPage, empty.keys.length], ['-1', '-1', 0], 'empty database');
  await tab.close();
}

function brief(k) {
  const out = { key: k.key, name: k.name, type: k.type, depth: k.depth, subCount: Number(k.subCount) };
  if (k.children.length) out.children = k.children.map(brief);
  return out;
}

// The tree of a, a:b and x: at ":", the flat list, names that are no UTF-8,
// and the value of an empty string.
async function keyTree({ port, args }) {
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 5 });
  const tree = await page(tab, { db: args.db, limit: 100, separator: ':' });
  eq(tree.keys.map(brief), [
    { key: 'a', name: 'a', type: 'string', depth: 1, subCount: 0 },
    { key: 'dir:a', name: 'a', type: 'dir', depth: 0, subCount: 1,
      children: [{ key: 'a:b', name: 'b', type: 'string', depth: 2, subCount: 0 }] },
    { key: 'dir:x', name: 'x', type: 'dir', depth: 0, subCount: 1,
      children: [{ key: 'x:', name: '', type: 'string', depth: 2, subCount: 0 }] },
  ], 'tree');
  const flat = await page(tab, { db: args.db, limit: 100, showValue: true });
  eq(flat.keys.map((k) => [k.key, k.name, k.depth]), [['a', 'a', 0], ['a:b', 'a:b', 0], ['x:', 'x:', 0]], 'flat list');
  const a = flat.keys[0];
  eq([a.value.toString(), a.text, a.showValue], ['', '', true], 'an empty string value');
  eq(Number(a.ttl) > 0 && Number(a.ttl) <= 1000, true, 'ttl of a');
  const now = Math.floor(Date.now() / 1000);
  assert(Math.abs(Number(a.endTime) - (now + Number(a.ttl))) <= 60, `endTime ${a.endTime} beside ttl ${a.ttl}`);
  eq(flat.keys[1].value.toString(), 'v', 'value of a:b');
  const odd = await page(tab, { db: args.oddDb, limit: 10, separator: ':', showValue: true });
  eq(odd.keys.map((k) => [k.key, k.name]), [['k\\u00ff', 'k\\u00ff']], 'a byte that is no UTF-8');
  eq(odd.keys[0].text, 'v\\u00fe', 'its value as text');
  await tab.close();
}

// Keys whose names are no UTF-8 beside keys whose text reads like their
// display: each is listed under a text of its own with its exact bytes in
// rawKey, and requests that name it by those bytes (the base64 fields) reach
// that key only. args.binary is the binary key's bytes in base64, args.literal
// the text that ToUtf8 would show it as.
async function binaryKeys({ port, args }) {
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 5 });
  const db = args.db;
  const binary = Buffer.from(args.binary, 'base64');
  const listed = (await page(tab, { db, limit: 100, pattern: 'bin*' })).keys;
  eq(listed.map((k) => k.key), ['bin\\u005cu00ff', 'bin\\u00ff'], 'two shown names');
  eq(listed.map((k) => k.name), ['bin\\u005cu00ff', 'bin\\u00ff'], 'names of a flat list');
  const byShown = Object.fromEntries(listed.map((k) => [k.key, k.rawKey]));
  assert(byShown['bin\\u00ff'].equals(binary), `rawKey of the binary key: ${byShown['bin\\u00ff'].toString('hex')}`);
  eq(byShown['bin\\u005cu00ff'].toString('utf8'), args.literal, 'rawKey of the literal key');
  const info = async (raw) => (await tab.request('getKeyInfo', { db, keyBase64: raw.toString('base64') })).json();
  eq([(await info(binary)).value, (await info(binary)).key], [b64('raw'), 'bin\\u00ff'], 'the binary key read');
  eq((await info(byShown['bin\\u005cu00ff'])).value, b64('lit'), 'the literal key read');
  // The text form still names the literal key, as it always did.
  eq((await tab.request('getKeyInfo', { db, key: args.literal })).json().value, b64('lit'), 'by text');
  const renamed = Buffer.concat([binary, Buffer.from('-r')]);
  eq((await tab.request('rename', { db, oldBase64: binary.toString('base64'), newBase64: renamed.toString('base64') })).text(),
    'success', 'rename of the binary key');
  eq((await tab.request('delete', { db, keysBase64: [byShown['bin\\u005cu00ff'].toString('base64')] })).text(),
    'success', 'delete of the literal key');
  // Value editors and key creation take the exact name too.
  const hash = Buffer.from([0x68, 0xff]).toString('base64');
  eq((await tab.request('createKey', { db, keyBase64: hash, type: 'hash' })).text(), '', 'createKey');
  eq((await tab.request('hashGetAll', { db, keyBase64: hash })).json(), [{ field: 'placeholder', value: '' }], 'hashGetAll');
  let bad = '';
  try {
    await tab.request('getKeyInfo', { db, keyBase64: '@@' });
  } catch (e) {
    bad = e.message;
  }
  assert(bad.includes('illegal base64 data at input byte 0'), `bad base64: ${bad}`);
  // A directory carries its exact path too.
  const tree = (await page(tab, { db, limit: 100, pattern: 'd*', separator: ':' })).keys;
  eq(tree.map((k) => [k.key, k.type, k.rawKey.toString('hex')]), [['dir:d\\u00ff', 'dir', '64ff']], 'directory');
  eq(tree[0].children.map((k) => [k.key, k.name, k.rawKey.toString('hex')]), [['d\\u00ff:x', 'x', '64ff3a78']], 'its key');
  await tab.close();
}

// Pages from cursor 0 until hasNext is false: every name once, args.want of them.
async function followPages({ port, args }) {
  const tab = await start(port, args.config);
  const seen = new Set();
  for (let round = 0; round < (args.rounds || 1); round++) {
    seen.clear();
    let cursor = 0;
    let pages = 0;
    for (;;) {
      const p = await page(tab, { db: args.db || 0, offset: cursor, limit: args.limit, pattern: args.pattern, showValue: !!args.showValue });
      for (const k of p.keys) {
        assert(!seen.has(k.key), `${k.key} listed twice`);
        seen.add(k.key);
        if (args.prefix) assert(k.key.startsWith(args.prefix), `${k.key} does not match`);
        if (args.memory === 'zero') eq(k.memoryUsage, '0', `memoryUsage of ${k.key}`);
        if (args.memory === 'positive') assert(Number(k.memoryUsage) > 0, `memoryUsage of ${k.key}: ${k.memoryUsage}`);
        if (args.showValue) eq([k.showValue, k.value.length], [false, 0], `no value of ${k.key}`);
      }
      if (args.pattern && args.pattern !== '*') assert(p.keys.length <= args.limit, `page of ${p.keys.length}`);
      pages++;
      assert(pages <= (args.maxPages || 10000), 'the pages do not end');
      if (!p.hasNext) {
        eq(p.cursor, '0', 'cursor of the last page');
        break;
      }
      cursor = Number(p.cursor);
    }
    eq(seen.size, args.want, `names over ${pages} pages (round ${round})`);
  }
  await tab.close();
}

// A page of names that are gone or partly gone by the time their details
// are asked for (the server under test is scripted).
async function vanished({ port, args }) {
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 5 });
  for (const want of args.want) {
    const p = await page(tab, { limit: 10 });
    eq(p.keys.map((k) => [k.key, k.type, k.ttl, k.memoryUsage]), want, 'entries');
  }
  await tab.close();
}

// "scan": one SCAN, its names as JSON.
async function scanOnce({ port, args }) {
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 5 });
  const names = (await tab.request('scan', { db: args.db, pattern: args.pattern, offset: 0, limit: 1000 })).json();
  eq(names.sort(), args.want, 'names');
  await tab.close();
}

// For the benchmark: args.pages pages of args.limit keys with details.
async function benchPages({ port, args }) {
  const tab = await start(port, args.config);
  let cursor = 0;
  let keys = 0;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < args.pages; i++) {
    const p = await page(tab, { db: 0, offset: cursor, limit: args.limit, showValue: true });
    keys += p.keys.length;
    cursor = Number(p.cursor);
    if (!p.hasNext) break;
  }
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`getData pages of ${args.limit} with details and values: ${keys} keys in ${s.toFixed(2)} s, ${Math.round(keys / s)} keys/s`);
  await tab.close();
}

// args.pages "listRange" pages of args.size elements of list args.key, best
// of args.runs: the seconds of the fastest run.
async function benchListPages({ port, args }) {
  const tab = await start(port, args.config);
  let best = Infinity;
  for (let run = 0; run < args.runs; run++) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < args.pages; i++) {
      const start = i * args.size;
      const got = (await tab.request('listRange', { db: 0, key: args.key, start, stop: start + args.size - 1 },
        { timeoutMs: 120000 })).json();
      eq(got.length, args.size, `page ${i}`);
    }
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  console.log(JSON.stringify({ seconds: best }));
  await tab.close();
}

// One command (a list of arguments) to the server in database db; resolves
// with the reply as a value: text, number, null, array, or {error}.
function command(port, db, args) {
  const enc = (a) => `*${a.length}\r\n` + a.map((x) => `$${Buffer.byteLength(String(x))}\r\n${x}\r\n`).join('');
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    const parse = (at) => {
      const nl = buf.indexOf('\r\n', at);
      if (nl < 0) return null;
      const head = buf.toString('utf8', at + 1, nl);
      const t = String.fromCharCode(buf[at]);
      if (t === '+') return { v: head, end: nl + 2 };
      if (t === '-') return { v: { error: head }, end: nl + 2 };
      if (t === ':') return { v: Number(head), end: nl + 2 };
      if (t === '$') {
        const n = Number(head);
        if (n < 0) return { v: null, end: nl + 2 };
        if (buf.length < nl + 2 + n + 2) return null;
        return { v: buf.toString('utf8', nl + 2, nl + 2 + n), end: nl + 4 + n };
      }
      if (t === '*') {
        const n = Number(head);
        if (n < 0) return { v: null, end: nl + 2 };
        const out = [];
        let pos = nl + 2;
        for (let i = 0; i < n; i++) {
          const e = parse(pos);
          if (!e) return null;
          out.push(e.v);
          pos = e.end;
        }
        return { v: out, end: pos };
      }
      throw new Error(`reply type ${t}`);
    };
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      const first = parse(0);
      if (!first) return;
      const second = parse(first.end);
      if (!second) return;
      s.destroy();
      resolve(second.v);
    });
    s.on('error', reject);
    s.write(enc(['SELECT', db]) + enc(args));
  });
}

function b64(text) {
  return Buffer.from(text, 'utf8').toString('base64');
}

// Requests in order on one tab; each step says what its reply must be and
// what the server must hold afterwards:
//   { method, payload, text | value (the whole JSON reply) | json (its named members, + positive: keys
//     above 0) | error (a part of it),
//     checks: [{ args, eq | range: [lo, hi] }] }
// payload.value given as { b64: text } is sent as the base64 of the text.
async function steps({ port, args }) {
  const tab = await start(port, args.config || { host: '127.0.0.1', port: args.redis, timeout: 10 });
  const db = args.db || 0;
  for (const [i, st] of args.steps.entries()) {
    const where = `step ${i} ${st.method} ${JSON.stringify(st.payload)}`;
    const payload = { db, ...st.payload };
    if (payload.value && payload.value.b64 !== undefined) payload.value = b64(payload.value.b64);
    for (const list of ['values', 'members']) {
      if (Array.isArray(payload[list]) && st.b64) payload[list] = payload[list].map((v) => (v === null ? null : b64(v)));
    }
    let reply;
    let error;
    try {
      reply = await tab.request(st.method, payload, { timeoutMs: 60000 });
    } catch (e) {
      error = e.message;
    }
    if (st.error !== undefined) {
      assert(error !== undefined, `${where}: answered ${reply && reply.text()}, want an error`);
      assert(error.includes(st.error), `${where}: error ${error}, want ${st.error}`);
    } else {
      assert(error === undefined, `${where}: ${error}`);
      if (st.text !== undefined) eq(reply.text(), st.text, where);
      if (st.value !== undefined) eq(reply.json(), st.value, where);
      if (st.json !== undefined) {
        const got = reply.json();
        for (const k of Object.keys(st.json)) eq(got[k], st.json[k], `${where}: ${k}`);
        for (const k of st.positive || []) assert(got[k] > 0, `${where}: ${k} = ${got[k]}`);
      }
    }
    for (const c of st.checks || []) {
      const got = await command(args.redis, db, c.args);
      if (c.range) assert(got >= c.range[0] && got <= c.range[1], `${where}: ${c.args.join(' ')} = ${got}, want ${c.range}`);
      else eq(got, c.eq, `${where}: ${c.args.join(' ')}`);
    }
  }
  await tab.close();
}

// A cluster tab whose slot map goes stale: args.reshard (a command line)
// moves slots to another master while the tab is open. Keys of moved slots
// (args.keys: {key, slot}, all of the old owner) are then created, and a list
// of a moved slot (args.lists, made before) is edited at a position.
async function afterReshard({ port, args }) {
  const { execFileSync } = require('child_process');
  const tab = await start(port, args.config);
  // The tab learns the map as it is now.
  for (const k of args.keys.slice(0, 3)) await tab.request('getKeyInfo', { db: 0, key: k.key });
  execFileSync(args.reshard[0], args.reshard.slice(1), { stdio: 'ignore', timeout: 240000 });
  const slots = await command(args.to, 0, ['CLUSTER', 'SLOTS']);
  const movedTo = (slot) => slots.some((r) => slot >= r[0] && slot <= r[1] && r[2][1] === args.to);
  const moved = args.keys.filter((k) => movedTo(k.slot)).slice(0, 20);
  eq(moved.length, 20, 'keys in moved slots');
  let ok = 0;
  for (const k of moved) {
    try {
      eq((await tab.request('createKey', { db: 0, key: k.key, type: 'string', value: 'v' })).text(), '', k.key);
      ok++;
    } catch (e) {
      console.log(`createKey ${k.key}: ${e.message}`);
    }
  }
  eq(ok, 20, 'createKey of keys in moved slots');
  const list = args.lists.find((l) => movedTo(l.slot));
  assert(list, 'a list in a moved slot');
  await tab.request('listInsertAtIndex', { db: 0, key: list.key, index: 1, values: [b64('x')] });
  eq((await tab.request('listDelAtIndex', { db: 0, key: list.key, index: 0 })).json(), 1, 'delete');
  eq((await tab.request('listRange', { db: 0, key: list.key, start: 0, stop: -1 })).json(), [b64('x'), b64('b')], 'the list');
  await tab.close();
}

// batchRenamePrefix onto names that may exist: nothing is lost, and every
// collected name is either renamed or reported.
async function renamePrefix({ port, args }) {
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 10 });
  const r = (await tab.request('batchRenamePrefix', { db: args.db, old: args.old, new: args.new })).json();
  eq([r.totalKeys, r.message], [args.total, '批量前缀替换操作完成'], 'totals');
  eq(r.successCount + (r.failedKeys || []).length, args.total, `renamed and failed of ${JSON.stringify(r)}`);
  if (args.noFailures) eq(r.failedKeys, null, 'failedKeys');
  const values = [];
  for (const n of args.names) {
    const v = await command(args.redis, args.db, ['GET', n]);
    if (v !== null) values.push(v);
  }
  eq(values.sort(), args.values, 'values afterwards');
  await tab.close();
}

// "hashGetAll" of a large hash: all fields, sorted by their bytes.
async function hashCount({ port, args }) {
  const tab = await start(port, { host: '127.0.0.1', port: args.redis, timeout: 30 });
  const all = (await tab.request('hashGetAll', { db: args.db, key: args.key }, { timeoutMs: 120000 })).json();
  eq(all.length, args.want, 'fields');
  for (let i = 1; i < all.length; i++) assert(Buffer.compare(Buffer.from(all[i - 1].field), Buffer.from(all[i].field)) < 0, 'order');
  await tab.close();
}

// ---- the console channel ----

// Runs one line on a console channel: the "consoleOut" records before the
// line's answer, the answer's kind and record, and the joined text.
async function line(ch, text, timeoutMs = 20000) {
  ch.sendPacket('consoleExec', text);
  const outs = [];
  for (;;) {
    const p = decode((await ch.read(timeoutMs)).payload);
    if (p.method === 'consoleOut') {
      outs.push(p.json());
      continue;
    }
    return { outs, kind: p.method, res: p.json(), text: outs.map((o) => o.response).join('') };
  }
}

// The next message on the channel, as {method, record}.
async function next(ch, timeoutMs = 20000) {
  const p = decode((await ch.read(timeoutMs)).payload);
  return { method: p.method, rec: p.json() };
}

// A line that fails: the error text twice, once on the error side.
function failed(r, want, what) {
  eq(r.kind, 'consoleExeced', `${what}: answer`);
  eq([r.res.error, r.res.isErr], [want, true], `${what}: error`);
  eq(r.text, `(error) ${want}`, `${what}: output`);
  assert(r.outs.every((o) => o.isErr), `${what}: error output marked isErr`);
}

async function until(what, fn, withinMs = 10000) {
  const end = Date.now() + withinMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`${what} within ${withinMs} ms`);
    await sleep(50);
  }
}

async function consoleLines({ port, args }) {
  const r = args.redis;
  const tab = await start(port, args.config);
  const ch = await tab.openChannel('console', { db: 0 });
  let x = await line(ch, '   ');
  eq([x.outs.length, x.kind, x.res.error, x.res.isErr, x.res.db], [0, 'consoleExeced', '', false, 0], 'a blank line');
  await line(ch, 'DEL console:missing');
  x = await line(ch, 'GET console:missing');
  eq([x.text, x.outs[0].isErr, x.res.error], ['(nil)', false, ''], 'GET of a missing key');
  eq((await line(ch, 'SET console:k v')).text, '"OK"', 'SET prints the status in quotes');
  x = await line(ch, 'NOSUCHCMD a');
  assert(x.res.error.startsWith('ERR unknown command'), `unknown command: ${x.res.error}`);
  failed(x, x.res.error, 'unknown command');
  await line(ch, 'DEL console:list');
  await line(ch, 'RPUSH console:list a b');
  x = await line(ch, 'LRANGE console:list 0 -1');
  eq(x.text, '1)\t"a"\n2)\t"b"\n', 'LRANGE');
  await line(ch, 'DEL console:h');
  await line(ch, 'HSET console:h f v');
  eq((await line(ch, 'HGETALL console:h')).text, '1)"f""v"', 'HGETALL over protocol 3');
  eq((await line(ch, 'SET console:q "a b c" ')).text, '"OK"', 'a quoted value');
  eq((await line(ch, "GET 'console:q'")).text, '"a b c"', 'read back whole');
  eq((await line(ch, 'CLS')).text, '\x1b[2J\x1b[H', 'CLS');
  x = await line(ch, 'help');
  assert(x.text.startsWith('\n') && x.text.endsWith('\n') && x.text.includes('Special commands:'), 'HELP');
  failed(await line(ch, 'PSUBSCRIBE'), "ERR wrong number of arguments for 'psubscribe' command", 'PSUBSCRIBE alone');
  // Lines that would leave the connection without a reply for the next line.
  failed(await line(ch, 'monitor'), 'ERR MONITOR is not supported in this console', 'MONITOR');
  failed(await line(ch, 'client reply off'), 'ERR CLIENT REPLY OFF is not supported in this console', 'CLIENT REPLY OFF');
  failed(await line(ch, 'CLIENT REPLY SKIP'), 'ERR CLIENT REPLY SKIP is not supported in this console', 'CLIENT REPLY SKIP');
  eq((await line(ch, 'CLIENT REPLY ON')).text, '"OK"', 'CLIENT REPLY ON');
  eq((await line(ch, 'PING')).text, '"PONG"', 'the console answers after them');

  // Databases.
  failed(await line(ch, 'SELECT 16'), 'ERR DB index is out of range', 'SELECT 16');
  failed(await line(ch, 'SELECT -1'), 'ERR DB index is out of range', 'SELECT -1');
  failed(await line(ch, 'SELECT x'), 'ERR invalid DB index', 'SELECT x');
  failed(await line(ch, 'SELECT 1 2'), "ERR wrong number of arguments for 'select' command", 'SELECT 1 2');
  x = await line(ch, 'SELECT 3');
  eq([x.text, x.outs[0].isErr, x.res.db], ['OK', false, 3], 'SELECT 3');
  x = await line(ch, 'SET console:in3 v');
  eq([x.outs[0].db, x.res.db], [3, 3], 'messages after SELECT 3');
  await line(ch, 'SELECT 0');
  eq((await line(ch, 'EXISTS console:in3')).text, '(integer) 0', 'the key went to database 3');

  // What the console shows is where its lines run: commands that would move
  // the connection behind its back are refused, and so is SELECT inside a
  // transaction, which then still runs what was queued.
  await line(ch, 'SELECT 3');
  for (const [cmd, name] of [['RESET', 'RESET'], ['hello 2', 'HELLO'], ['AUTH x y', 'AUTH']]) {
    x = await line(ch, cmd);
    failed(x, `ERR ${name} is not supported in this console`, cmd);
    eq(x.res.db, 3, `database after ${cmd}`);
  }
  await line(ch, 'SET console:marker 1');
  eq(await command(r, 3, ['EXISTS', 'console:marker']), 1, 'the marker is in database 3');
  await command(r, 3, ['DEL', 'console:tx:a', 'console:tx:b']);
  eq((await line(ch, 'MULTI')).text, '"OK"', 'MULTI');
  eq((await line(ch, 'SET console:tx:a 1')).text, '"QUEUED"', 'queued');
  x = await line(ch, 'SELECT 2');
  failed(x, 'ERR SELECT inside MULTI is not supported in this console', 'SELECT inside MULTI');
  eq(x.res.db, 3, 'database after the refused SELECT');
  eq((await line(ch, 'EXEC')).text, '1)\t"OK"\n', 'EXEC runs the queued SET');
  eq(await command(r, 3, ['GET', 'console:tx:a']), '1', 'written by the transaction');
  eq((await line(ch, 'SELECT 0')).text, 'OK', 'SELECT after EXEC');

  // Bytes that are not UTF-8 and a value of many messages.
  eq(await redis(r, 'SET console:bad "a\\xffb"'), '+OK', 'a value with a stray byte');
  eq((await line(ch, 'GET console:bad')).text, '"a\\u00ffb"', 'the stray byte as \\u00ff');
  const wide = '新'.repeat(100000) + 'é';
  eq((await line(ch, `SET console:wide ${wide}`)).text, '"OK"', 'SET of 300 KB');
  x = await line(ch, 'GET console:wide');
  eq(x.text, `"${wide}"`, 'the wide value joined');
  assert(x.outs.length >= 5 && x.outs.every((o) => Buffer.byteLength(o.response) <= 65536),
    `fragments of at most 64 KiB: ${x.outs.map((o) => Buffer.byteLength(o.response))}`);

  // A subscription streams beside the lines until it is cancelled.
  x = await line(ch, 'SUBSCRIBE console:a console:b');
  eq(x.kind, 'consoleSubscribed', 'SUBSCRIBE answer');
  eq(x.outs.length, 1, 'one message for the confirmation');
  eq(x.text, '1) "subscribe"\n2) "console:a"\n3) (integer) 1\n4) "subscribe"\n5) "console:b"\n6) (integer) 2\n' +
    '\x1b[90mReading messages... (press Ctrl-C to quit)\x1b[0m\n', 'confirmation lines');
  eq(await redis(r, 'PUBLISH console:b hi'), ':1', 'published');
  let m = await next(ch);
  eq([m.method, m.rec.response, m.rec.isErr], ['consoleOut', '1) "message"\n2) "console:b"\n3) "hi"\n', false], 'message');
  eq((await line(ch, 'PING')).text, '"PONG"', 'lines run beside the subscription');
  x = await line(ch, 'PSUBSCRIBE console:p*');
  eq(x.kind, 'consoleSubscribed', 'a second subscription');
  await until('the first subscription ended', async () => (await redisRaw(r, 'PUBSUB NUMSUB console:b')).endsWith(':0\r\n'));
  await redis(r, 'PUBLISH console:pq hey');
  m = await next(ch);
  eq(m.rec.response, '1) "pmessage"\n2) "console:p*"\n3) "console:pq"\n4) "hey"\n', 'pattern message');
  ch.sendPacket('consoleCancel', '');
  m = await next(ch);
  eq([m.method, m.rec.error, m.rec.isErr, m.rec.time, m.rec.db], ['consoleExeced', '', false, 0, 0], 'cancel');
  await until('no pattern subscriber', async () => (await redis(r, 'PUBSUB NUMPAT')) === ':0');
  eq((await line(ch, 'GET console:k')).text, '"v"', 'the console goes on');
  await ch.close();
  await tab.close();
}

// On a cluster the console stays on database 0 and says so.
async function consoleCluster({ port, args }) {
  const tab = await start(port, args.config);
  const ch = await tab.openChannel('console', { db: 0 });
  failed(await line(ch, 'SELECT 1'), 'ERR SELECT is not allowed in cluster mode', 'SELECT 1 on a cluster');
  const x = await line(ch, 'SELECT 0');
  eq([x.text, x.res.db], ['OK', 0], 'SELECT 0 on a cluster');
  for (const k of ['{a}one', '{b}two', '{c}three']) {
    eq((await line(ch, `SET ${k} v`)).text, '"OK"', `SET ${k}`);
    eq((await line(ch, `GET ${k}`)).text, '"v"', `GET ${k}`);
  }
  await tab.close();
}

// A server that never confirms a subscription: the line fails after the
// tab's "timeout" and the console goes on.
async function consoleUnconfirmed({ port, args }) {
  const tab = await start(port, args.config);
  const ch = await tab.openChannel('console', { db: 0 });
  const t0 = Date.now();
  failed(await line(ch, 'SUBSCRIBE never'), 'timeout', 'unconfirmed SUBSCRIBE');
  const took = Date.now() - t0;
  assert(took >= args.timeoutMs - 50, `failed after ${took} ms`);
  eq((await line(ch, 'PING')).text, '"PONG"', 'the console goes on');
  await tab.close();
}

// Openings that are not the console are refused at once, many in a row; a
// console opens after them. A bad opening database closes the channel.
async function consoleChannels({ port, args }) {
  const tab = await start(port, args.config);
  const t0 = Date.now();
  const chans = await Promise.all(Array.from({ length: 200 }, (_, i) => tab.openChannel(i % 2 ? 'Console' : 'shell')));
  for (const ch of chans) eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, 'refused');
  const took = Date.now() - t0;
  assert(took < args.refusedWithinMs, `200 refusals took ${took} ms`);
  const bad = await tab.openChannel('console', { db: 'x' });
  const info = await bad.waitClosed();
  eq(info.code, 1, 'bad opening');
  assert(info.reason.includes('db'), `reason: ${info.reason}`);
  const ch = await tab.openChannel('console', { db: 2 });
  eq((await line(ch, 'PING')).res.db, 2, 'console on db 2');
  await tab.close();
}

// GET of a huge value: fragments of at most 64 KiB, joined the quoted value.
async function consoleHuge({ port, args }) {
  const tab = await start(port, args.config);
  const ch = await tab.openChannel('console', { db: 0 });
  ch.sendPacket('consoleExec', `GET ${args.key}`);
  let bytes = 0;
  let biggest = 0;
  let first = true;
  let last = '';
  for (;;) {
    const p = decode((await ch.read(120000)).payload);
    if (p.method !== 'consoleOut') {
      eq(p.json().error, '', 'answer');
      break;
    }
    const s = p.json().response;
    const n = Buffer.byteLength(s);
    biggest = Math.max(biggest, n);
    let body = s;
    if (first) {
      assert(body[0] === '"', 'opening quote');
      body = body.slice(1);
      first = false;
    }
    if (last) assert(/^a*$/.test(last), 'only the value between the quotes');
    last = body;
    bytes += n;
  }
  assert(last.endsWith('"') && /^a*$/.test(last.slice(0, -1)), 'closing quote');
  eq(bytes, args.size + 2, 'bytes joined');
  assert(biggest <= 65536, `a fragment of ${biggest} bytes`);
  await tab.close();
}

// ---- server figures and the assistant's command ----

async function realtime({ port, args }) {
  const tab = await start(port, args.config);
  eq((await tab.request('realtimeInfo', { db: args.db })).json(), args.want, 'realtimeInfo');
  await tab.close();
}

async function toolCommands({ port, args }) {
  const r = args.redis;
  const tab = await start(port, args.config);
  const exec = async (req) => (await tab.request('toolCommandExec', req)).json();
  let failure = '';
  try {
    await exec({ command: '  \t ' });
  } catch (e) {
    failure = e.text;
  }
  eq(failure, 'command is required', 'blank command');
  let x = await exec({ command: 'ECHO 0123456789', max_output_chars: 5 });
  eq([x.output, x.truncated, x.timed_out, x.subscribed], ['"0123', true, false, false], 'capped output');
  x = await exec({ command: 'SUBSCRIBE tool:c' });
  eq([x.subscribed, x.output.startsWith('1) "subscribe"\n2) "tool:c"')], [true, true], 'SUBSCRIBE');
  await until('the subscription closed', async () => (await redisRaw(r, 'PUBSUB NUMSUB tool:c')).endsWith(':0\r\n'));
  x = await exec({ command: 'SELECT 2' });
  eq(x.output, 'OK', 'SELECT');
  try {
    await exec({ command: 'GET' });
  } catch (e) {
    failure = e.text;
  }
  eq(failure, "ERR wrong number of arguments for 'get' command", 'a refused command');

  // Lines that change something wait for the user's approval.
  eq(await redis(r, 'SET tool:k v'), '+OK', 'key set');
  eq((await exec({ command: 'GET tool:k' })).output, '"v"', 'GET runs at once');
  const ask = async (req, what) => {
    const rec = await exec(req);
    eq([rec.needs_confirmation, rec.output], [true, ''], `${what}: needs confirmation`);
    assert(/^[0-9a-f]{32}$/.test(rec.confirmation_id), `${what}: id ${rec.confirmation_id}`);
    return rec.confirmation_id;
  };
  let id = await ask({ command: 'DEL tool:k' }, 'DEL');
  eq(await redis(r, 'EXISTS tool:k'), ':1', 'kept until approved');
  x = await exec({ command: ' DEL tool:k ', confirmation_id: id });
  eq([x.output, x.needs_confirmation], ['(integer) 1', undefined], 'approved DEL');
  eq(await redis(r, 'EXISTS tool:k'), ':0', 'deleted');
  await ask({ command: 'DEL tool:k', confirmation_id: id }, 'the id again');
  id = await ask({ command: 'DEL tool:k' }, 'DEL again');
  await ask({ command: 'DEL tool:other', confirmation_id: id }, 'another line');
  id = await ask({ command: 'DEL tool:k' }, 'DEL once more');
  await ask({ command: 'DEL tool:k', db: 1, confirmation_id: id }, 'another database');
  await ask({ command: 'CONFIG GET requirepass' }, 'CONFIG GET');
  await ask({ command: 'FLUSHALL' }, 'FLUSHALL');
  await tab.close();
}

// A server that answers the tab's start and then nothing.
async function toolSilent({ port, args }) {
  const tab = await start(port, args.config);
  const t0 = Date.now();
  const x = (await tab.request('toolCommandExec', { command: 'GET k', timeout: 1000 }, { timeoutMs: 20000 })).json();
  const took = Date.now() - t0;
  eq([x.timed_out, x.output, x.duration_ms, x.truncated, x.subscribed], [true, '', 1000, false, false], 'timed out');
  assert(took >= 1000 && took < args.withinMs, `answered after ${took} ms`);
  await tab.close();
}

module.exports = {
  steps, renamePrefix, hashCount,
  benchPages, benchListPages,
  dbList, failures, connects, cluster, afterReshard, closeDrops, dbListIs, viaProxy, sentinel, clusterClients,
  keyPages, keyTree, binaryKeys, followPages, vanished, scanOnce,
  consoleLines, consoleCluster, consoleUnconfirmed, consoleChannels, consoleHuge, realtime, toolCommands, toolSilent,
};
