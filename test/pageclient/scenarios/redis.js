// Scenarios of the Redis plugin: a tab on "/redis/ws" whose first message
// carries the settings, the database list and the flush of one database.
// ctx.args.redis is the port of the server under test; redis() speaks to it
// directly (inline commands) to set up and check.
'use strict';

const net = require('net');
const { Tab, assert, eq, sleep } = require('../page.js');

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
  eq((await tab.request('getDBList', '')).json(), want, 'database list');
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

module.exports = { dbList, failures, connects, cluster, closeDrops, dbListIs, viaProxy, sentinel, clusterClients };
