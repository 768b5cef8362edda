// Scenarios of the PostgreSQL tab. ctx.args carries the records to start
// with; a case's path defaults to the tab's own route.
'use strict';

const { PageError, assert, eq, sleep } = require('../page.js');
const { start } = require('./database.js');

const PATH = '/database/postgresql/ws';

// A live tab answers "init" with the record, no secret in it, and refuses
// channels of kinds it does not serve, one after another.
async function init({ port, args }) {
  const { tab, reply, notice } = await start(port, args.record, { path: args.path || PATH });
  assert(reply, `no init reply: ${notice}`);
  eq(reply.method, 'init', 'reply method');
  eq([reply.json().user, reply.json().password], [args.record.user, ''], 'user and password echoed');
  assert(!reply.text().includes(args.record.password), 'the password came back');
  for (const kind of ['exportJson', 'exportJson', 'getDbList']) {
    const ch = await tab.openChannel(kind, { schema: 'x' });
    eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `channel ${kind}`);
  }
  await tab.close();
}

// Each case {record, want, path, holdMs, secrets, withinMs}: want '' opens
// the tab (closed again after holdMs), else the close notice contains want.
// No notice carries one of the secrets.
async function starts({ port, args }) {
  for (const c of args.cases) {
    const t0 = Date.now();
    const r = await start(port, c.record, { path: c.path || PATH });
    const ssl = c.record.sslConfig ? { mode: c.record.sslConfig.mode } : null;
    const what = `${c.record.user} params ${JSON.stringify(c.record.params || null)} ssl ${JSON.stringify(ssl)}`;
    if (!c.want) {
      assert(r.reply, `${what}: refused: ${r.notice}`);
      await sleep(c.holdMs || 0);
      await r.tab.close();
      continue;
    }
    assert(!r.reply, `${what}: opened, want ${c.want}`);
    assert(r.notice.includes(c.want), `${what}: close notice ${JSON.stringify(r.notice)}, want ${c.want}`);
    for (const s of c.secrets || []) assert(!r.notice.includes(s), `${what}: the notice carries a secret`);
    const took = Date.now() - t0;
    if (c.withinMs) assert(took < c.withinMs, `${what}: refused after ${took} ms`);
  }
}

// The catalogue requests of a tab on the fixture's database (args.record).
async function catalogue({ port, args }) {
  const { tab, reply, notice } = await start(port, args.record, { path: PATH });
  assert(reply, `no init reply: ${notice}`);
  const ask = async (method, payload) => (await tab.request(method, payload)).text();
  const failure = async (method, payload) => {
    try {
      const r = await tab.request(method, payload);
      return `answered ${r.method}: ${r.text()}`;
    } catch (e) {
      if (!(e instanceof PageError)) throw e;
      return e.text;
    }
  };
  eq(await failure('existTable', { schema: 'shop', table: 't1' }), 'existed', 'existing table');
  eq(await ask('existTable', { schema: 'shop', table: 'nosuch' }), '', 'missing table');
  eq(await failure('existTable', { db: 'nosuch', schema: 'shop', table: 't1' }).then((t) => t.includes('database "nosuch" does not exist')),
    true, 'missing database');

  const list = JSON.parse(await ask('getTableSummaryList', { schema: 'shop', cache: true }));
  const names = list.map((t) => t.name);
  assert(names.indexOf('t1') < names.indexOf('t2') && names.indexOf('t2') < names.indexOf('t10'), `order ${names}`);
  for (const gone of ['pt_a', 'pt_b', 'child', 'grandchild']) assert(!names.includes(gone), `${gone} listed: ${names}`);
  const pt = list.find((t) => t.name === 'pt');
  eq([pt.hasSub, pt.partitionExpression, pt.tableType], [true, 'RANGE (id)', 'BASE TABLE'], 'partitioned table');
  eq(Object.keys(pt), ['db', 'tableCatalog', 'oldSchema', 'schema', 'oldName', 'name', 'tableType', 'owner', 'tableSpace',
    'rowCount', 'comment', 'partitionExpression', 'hasSub'], 'summary keys');
  eq(list.find((t) => t.name === 'Orders').comment, 'the orders', 'comment');
  const children = JSON.parse(await ask('getTableSummaryList', { schema: 'shop', parentTable: 'parent', cache: true }));
  eq(children.map((t) => t.name), ['child'], 'children of parent');
  const all = JSON.parse(await ask('getAllTable', { schema: 'shop' }));
  assert(all.includes('grandchild') && !all.includes('pt_a'), `getAllTable ${all}`);
  eq(JSON.parse(await ask('getAllTable', { schema: 'nosuch' })), null, 'no tables');

  const schemas = JSON.parse(await ask('getSchemaSummaryList', {})).map((s) => s.name);
  assert(schemas.includes('shop') && schemas.includes('s x') && schemas.includes('public'), `schemas ${schemas}`);
  for (const s of schemas) assert(!/^(pg_toast|pg_temp|information_schema$|pg_catalog$)/.test(s), `system schema ${s}`);
  const detail = JSON.parse(await ask('getSchemaDetail', { schema: 'shop' }));
  eq([detail.tableCount, detail.viewCount, detail.matviewCount, detail.routineCount], args.detail, 'schema detail');
  eq(await failure('getSchemaDetail', { schema: 'nosuch' }), 'sql: no rows in result set', 'missing schema');
  eq(JSON.parse(await ask('getSchema', { schema: 's x' })).oldName, 's x', 'getSchema');

  const id = JSON.parse(await ask('getNormalIdField', { schema: 'id' }));
  eq(id, null, 'no primary key named id in public');
  const fields = JSON.parse(await ask('getTableFields', { schema: 'shop', table: 'grandchild' }));
  eq(fields.map((f) => [f.name, f.parentTable]), args.grandchild, 'grandchild columns');
  eq(await failure('getTableFields', '{"table": 5}').then((t) => /cannot unmarshal number 5 into field TableReq.table/.test(t)),
    true, 'bad request');

  const struct = JSON.parse(await ask('getTableStruct', { schema: 'shop', table: 'st' }));
  eq([struct.priKeyName, struct.indexes.length, struct.foreignKeys.length, struct.triggers.length], ['st_pk', 4, 1, 1],
    'getTableStruct');
  const short = JSON.parse(await ask('getSchemaShort', {}));
  const shop = short.find((s) => s.name === 'shop');
  const orders = shop.tables.find((t) => t.name === 'Orders');
  eq(orders.columns.map((c) => c.name).sort(), ['at', 'id', 'total'], 'completion columns');
  assert(!shop.tables.some((t) => t.name.startsWith('_')), 'a name starting with _ is listed');
  // A list read without the page's cache starts the index rebuild.
  await ask('getTableSummaryList', { schema: 'shop', cache: false });
  // The rebuild ends with the tab: it has args.holdMs to finish.
  await sleep(args.holdMs || 0);
  await tab.close();
}

module.exports = { init, starts, catalogue };
