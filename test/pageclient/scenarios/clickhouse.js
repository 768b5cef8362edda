// Scenarios of the ClickHouse tab. ctx.args: {path, records: [record, ...]}
// and, per record, what the tab must end in.
'use strict';

const { assert, eq } = require('../page.js');
const { start, failure } = require('./database.js');
const jobRunner = require('./mysql-jobs.js');

const PATH = '/database/clickhouse/ws';

// Opens a tab per record; args.want[i] is {init: true} (answered, the reply
// without the password) or {closed: text} (closed with a notice holding text),
// with withinMs: the most the tab may take to get there.
async function opens({ port, args, log }) {
  for (let i = 0; i < args.records.length; i++) {
    const rec = args.records[i];
    const want = args.want[i];
    const t0 = Date.now();
    const r = await start(port, rec, { path: args.path || '/database/clickhouse/ws' });
    if (want.init) {
      assert(r.reply, `record ${i}: init refused: ${r.notice}`);
      const got = r.reply.json();
      eq([got.host, got.port, got.password], [rec.host, rec.port, ''], `record ${i}: reply`);
      const ch = await r.tab.openChannel('exportJson', { schema: 'x' });
      eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `record ${i}: channel`);
      await r.tab.close();
    } else {
      assert(!r.reply, `record ${i}: init answered`);
      assert((r.notice || '').includes(want.closed), `record ${i}: closed with ${r.notice}`);
      if (rec.password) assert(!(r.notice || '').includes(rec.password), `record ${i}: password in the notice`);
    }
    const ms = Date.now() - t0;
    if (want.withinMs) assert(ms <= want.withinMs, `record ${i}: took ${ms} ms, more than ${want.withinMs}`);
    log(JSON.stringify({ record: i, ms }));
  }
}


// A started tab of the record.
async function tab(port, record) {
  const r = await start(port, record, { path: '/database/clickhouse/ws' });
  assert(r.reply, `init refused: ${r.notice}`);
  return r.tab;
}
const ask = async (t, method, payload) => (await t.request(method, payload, { timeoutMs: 30000 })).text();
const askJson = async (t, method, payload) => JSON.parse(await ask(t, method, payload));
const lastSqls = (t) => t.allPushes.filter((p) => p.method === 'showLastSql').map((p) => p.json());

// The catalogue reads on the fixture database shop (args: records, one tab
// each; showCreate: the server's CREATE text of shop.orders).
async function catalogue({ port, args }) {
  for (const record of args.records) {
    const t = await tab(port, record);
    const list = await askJson(t, 'getTableSummaryList', { schema: 'shop' });
    eq(list.map((x) => x.name).sort(), ['latest', 'mem', 'orders'], 'tables, no views or inner tables');
    const orders = list.find((x) => x.name === 'orders');
    eq([orders.engine, orders.engineFull, orders.partitionKey, orders.sortingKey, orders.primaryKey, orders.columns],
      ['MergeTree', 'MergeTree PARTITION BY toYYYYMM(d) ORDER BY (id, toDate(ts), name) SETTINGS index_granularity = 8192',
        'toYYYYMM(d)', 'id, toDate(ts), name', 'id, toDate(ts), name', 7], 'orders summary');
    eq(orders.dataPaths.length, 1, 'one data path');
    eq(list.find((x) => x.name === 'mem').dataPaths, [], 'a Memory table has no data path');

    const fields = await askJson(t, 'getTableFields', { schema: 'shop', table: 'orders' });
    eq(fields.map((f) => [f.name, f.position]), [['id', 1], ['d', 2], ['ts', 3], ['name', 4], ['amount', 5], ['e', 6]],
      'fields without the computed one, numbered');
    const amount = fields.find((f) => f.name === 'amount');
    eq([amount.fullType, amount.nullable, amount.fieldType, amount.length, amount.scala],
      ['Nullable(Decimal(10, 2))', true, 'Decimal', 10, 2], 'decoded type');
    eq(fields.find((f) => f.name === 'e').enumItems, [{ name: 'a', value: -1 }, { name: 'b', value: 2 }], 'enum items');

    const st = await askJson(t, 'getTableStruct', { schema: 'shop', table: 'orders' });
    const pos = Object.fromEntries(st.fields.map((f) => [f.name, [f.sortingKey, f.primaryKey]]));
    eq([pos.id, pos.ts, pos.name], [[0, 0], [null, null], [2, 2]], 'key positions');
    eq(st.fields.length, 7, 'every column, the computed one too');
    eq([st.table.oldName, st.table.settings, st.indexes, st.constraints],
      ['orders', { index_granularity: '8192' }, [], []], 'structure');
    const tpl = await askJson(t, 'getTableStruct', { schema: 'shop', table: '' });
    eq([tpl.table.engine, tpl.table.schema, tpl.fields], ['MergeTree', 'shop', []], 'template');

    const db = await askJson(t, 'getSchemaSummary', { schema: 'shop' });
    eq([db.name, db.engine], ['shop', 'Ordinary'], 'database summary');
    eq(await failure(t.request('getSchemaSummary', { schema: 'nosuch' })), 'sql: no rows in result set', 'missing database');
    const detail = await askJson(t, 'getSchemaDetail', { schema: 'shop' });
    eq([detail.name, detail.tableCount, detail.viewCount], ['shop', 3, 2], 'database detail');
    const dbs = await askJson(t, 'getSchemaSummaryList', '');
    assert(dbs.some((d) => d.name === 'shop'), 'database list');

    const short = await askJson(t, 'getSchemaShort', { schema: 'sales' });
    eq(short.map((d) => d.name).sort(), ['sales', 'system'], 'object index of sales');
    eq(short.find((d) => d.name === 'sales').tables, null, 'an empty database');
    const sys = short.find((d) => d.name === 'system').tables.find((x) => x.name === 'one');
    eq(sys.columns, [{ name: 'dummy', type: 'UInt8', comment: '' }], 'columns without database and table');

    const id = await askJson(t, 'getNormalIdField', { schema: 'shop' });
    eq([id.name, id.schema], ['id', 'shop'], 'id column');
    eq(await askJson(t, 'getNormalIdField', { schema: 'noid' }), null, 'only another database has one');

    eq(await failure(t.request('existTable', { schema: 'shop', table: 'orders' })), 'existed', 'existing table');
    eq(await ask(t, 'existTable', { schema: 'shop', table: 'nosuch' }), '', 'missing table');
    eq((await askJson(t, 'getAllTable', { schema: 'shop' })).sort(), ['latest', 'mem', 'orders'], 'table names');
    const ft = await askJson(t, 'decodeFieldType', 'Nullable(String)');
    eq([ft.nullable, ft.fieldType, ft.type, ft.fullType], [true, 'String', 'String', 'Nullable(String)'], 'decoded');
    eq(await ask(t, 'encodeFieldType', { fieldType: 'Decimal', length: 10, scala: 2, nullable: true }),
      'Nullable(Decimal(10,2))', 'encoded');
    eq(await ask(t, 'getCreateTableDDL', { schema: 'shop', table: 'orders' }), args.showCreate, 'create text');
    await t.close();
  }
  // The allow list filters the index.
  const t = await tab(port, { ...args.records[0], allowDbList: ['shop'] });
  const short = await askJson(t, 'getSchemaShort', { schema: '' });
  eq(short.map((d) => d.name), ['shop'], 'allowed databases only');
  eq(short[0].tables.map((x) => x.name).sort(), ['latest', 'mem', 'mv', 'orders', 'v'], 'its tables and views');
  // A summary asked with "cache" comes from the session once read, also after the database is gone.
  await ask(t, 'createDb', { schema: 'gone' });
  eq((await askJson(t, 'getSchemaSummary', { db: 'x', schema: 'gone' })).name, 'gone', 'summary read');
  await ask(t, 'deleteDb', { schema: 'gone' });
  eq((await askJson(t, 'getSchemaSummary', { db: 'x', schema: 'gone', cache: true })).name, 'gone', 'from the session');
  eq(await failure(t.request('getSchemaSummary', { db: 'x', schema: 'gone' })), 'sql: no rows in result set', 'read again');
  await t.close();
}

// The scripts on database ddl (args.record); the C++ side checks the server.
async function ddl({ port, args }) {
  const t = await tab(port, args.record);
  // A new table from the designer's layout.
  const layout = {
    table: { schema: 'ddl', name: 't1', engine: 'MergeTree' },
    fields: [{ name: 'id', fullType: 'UInt64', sortingKey: 0 }, { name: 's', fullType: 'String', comment: 'name' }],
  };
  const script = await ask(t, 'saveTableStruct', layout);
  eq(script, "CREATE TABLE `t1` (\n\t`id` UInt64,\n\t`s` String COMMENT 'name'\n) ENGINE = MergeTree ORDER BY (`id`);",
    'create script');
  eq(lastSqls(t).pop(), { db: '', schema: 'ddl', database: '', table: 't1', sql: script }, 'pushed first');
  eq(await ask(t, 'getTableDDL', layout), script, 'preview');

  // Copies of stored tables.
  for (const [from, to] of [['latest', 'latest_copy'], ['mem', 'mem_copy']]) {
    const st = await askJson(t, 'getTableStruct', { schema: 'shop', table: from });
    st.table = { ...st.table, schema: 'ddl', name: to, oldName: '' };
    await ask(t, 'saveTableStruct', st);
  }
  await ask(t, 'saveTableStruct', {
    table: { schema: 'ddl', name: 'tmp', engine: 'Memory', isTemporary: true }, fields: [{ name: 'id', fullType: 'UInt64' }],
  });
  eq(await failure(t.request('saveTableStruct', { table: { schema: 'ddl', name: 'bad', engine: 'Memory' },
    fields: [{ name: 'id', fullType: 'UInt64) ENGINE = Log --' }] })), 'invalid fullType: UInt64) ENGINE = Log --',
  'a type that is no type');

  // An added, commented and dropped column on the stored table.
  const st = await askJson(t, 'getTableStruct', { schema: 'ddl', table: 't1' });
  st.fields[0].comment = 'the key';
  st.fields = [st.fields[0], { name: 'n', fullType: 'Nullable(Int32)' }];
  const alter = await ask(t, 'saveTableStruct', st);
  eq(alter, "ALTER TABLE `t1` \n COMMENT COLUMN `id` 'the key',\nADD COLUMN \t`n` Nullable(Int32)  AFTER `id`,\nDROP COLUMN `s`;",
    'alteration');
  const after = await askJson(t, 'getTableFields', { schema: 'ddl', table: 't1' });
  eq(after.map((f) => [f.name, f.comment]), [['id', 'the key'], ['n', '']], 'columns after');
  const renamed = await askJson(t, 'getTableStruct', { schema: 'ddl', table: 't1' });
  renamed.fields[1].name = 'm';
  assert((await failure(t.request('saveTableStruct', renamed))).includes('Syntax error'), 'RENAME COLUMN on 18.16');

  // Views: a new plain view, its change, its drop; the materialized view is kept.
  const v = { schema: 'ddl', name: 'v', sql: 'SELECT 1 AS one' };
  const made = await askJson(t, 'saveView', v);
  eq([made.name, made.type, made.sql], ['v', '', 'SELECT 1 AS one'], 'view made');
  const changed = await askJson(t, 'saveView', { ...made, sql: 'SELECT 2 AS two' });
  eq([changed.name, changed.sql], ['v', 'SELECT 2 AS two'], 'view changed');
  const views = await askJson(t, 'getViewList', { schema: 'ddl' });
  eq(views.map((x) => [x.name, x.columns]), [['v', 1]], 'no temporary view left');
  const mv = await askJson(t, 'getView', { schema: 'shop', name: 'mv' });
  eq([mv.type, mv.engine, mv.sortingKey, mv.settings], ['MATERIALIZED', 'MergeTree', 'id', { index_granularity: '8192' }],
    'materialized view');
  eq(await failure(t.request('saveView', { ...mv, sql: 'SELECT id, v FROM shop.latest WHERE v > 1' })),
    'changing materialized view mv would drop its stored rows', 'materialized view change refused');
  eq(await ask(t, 'deleteView', { schema: 'ddl', name: 'v' }), '', 'view dropped');
  eq(await askJson(t, 'getViewList', { schema: 'ddl' }), [], 'no views');

  // Databases and the status panel.
  eq(await ask(t, 'getCreateDbSql', { schema: 'd`x' }), 'CREATE DATABASE `d\\`x`', 'quoted database');
  eq(await ask(t, 'getUpdateDbSql', { oldSchema: 'a', newSchema: 'b' }), 'RENAME DATABASE `a` TO `b`', 'rename text');
  eq(await ask(t, 'createDb', { schema: 'ddl_made' }), '', 'database made');
  assert((await failure(t.request('updateDb', { oldSchema: 'ddl_made', newSchema: 'ddl_moved' }))).includes('Syntax error'),
    'RENAME DATABASE on 18.16');
  eq(await ask(t, 'deleteDb', { schema: 'ddl_made' }), '', 'database dropped');
  const info = await askJson(t, 'realtimeInfo', '');
  // A server's first minute has no asynchronous metrics (Uptime) yet.
  assert(info.connections >= 1 && info.disk > 0 && typeof info.uptime === 'number', `status ${JSON.stringify(info)}`);
  eq([info.freeSpace, info.totalSpace], [0, 0], 'no system.disks');
  eq(await ask(t, 'optimizeTable', { schema: 'ddl', table: 'latest_copy' }), '', 'optimized');

  // Table actions push their statement first; the first failure ends a list.
  const before = lastSqls(t).length;
  eq(await failure(t.request('dropTable', { schema: 'ddl', tables: ['a', 'b', 'c'] })).then((e) => e.includes("doesn't exist")),
    true, 'b fails');
  eq(lastSqls(t).slice(before).map((x) => x.sql), ['DROP TABLE `ddl`.`a`', 'DROP TABLE `ddl`.`b`'], 'two pushes');
  eq(await ask(t, 'truncateTable', { schema: 'ddl', tables: ['c'] }), '', 'truncated');
  eq(await ask(t, 'renameTable', { schema: 'ddl', oldTable: 'c', newTable: 'c2' }), '', 'renamed');
  eq(lastSqls(t).slice(-2).map((x) => [x.table, x.sql]),
    [['c', 'TRUNCATE TABLE `ddl`.`c`'], ['c2', 'RENAME TABLE `c` TO `c2`']], 'pushed first');
  await t.close();
}

// The job channels and requests step by step, as mysql-jobs.js's steps
// drives them, on ClickHouse tabs.
async function jobs(ctx) {
  await jobRunner.steps({ ...ctx, args: { path: PATH, ...ctx.args } });
}

// Every request method of the tab in a table (see mysql-jobs.js's
// methodsOn): [method, payload, what it reads, may fail]. Works in database mt.
function methodTable() {
  const struct = (r) => ({ ...JSON.parse(r.getTableStruct) });
  return [
    ['existTable', { schema: 'mt', table: 'nope' }, 'json'],
    ['getAllTable', { schema: 'mt' }, 'json'],
    ['getSchemaShort', { schema: 'mt' }, 'json'],
    ['getSchemaDetail', { schema: 'mt' }, 'json'],
    ['getSchemaSummary', { db: '', schema: 'mt', cache: false }, 'json'],
    ['getSchemaSummaryList', '', 'none'],
    ['getTableSummaryList', { schema: 'mt' }, 'json'],
    ['getTableFields', { schema: 'mt', table: 'k' }, 'json'],
    ['getNormalIdField', { schema: 'mt' }, 'json'],
    ['encodeFieldType', { fieldType: 'String', nullable: true }, 'json'],
    ['decodeFieldType', 'Nullable(String)', 'none'],
    ['realtimeInfo', '', 'none'],
    ['createDb', { schema: 'mt_db' }, 'json'],
    ['getCreateDbSql', { schema: 'mt_db' }, 'json'],
    ['getUpdateDbSql', { oldSchema: 'mt_db', newSchema: 'mt_db2' }, 'json'],
    // RENAME DATABASE came after 18.16.
    ['updateDb', { oldSchema: 'mt_db', newSchema: 'mt_db2' }, 'json', true],
    ['deleteDb', { schema: 'mt_db' }, 'json'],
    ['getViewSql', { schema: 'mt', name: 'mt_v', sql: 'SELECT 1 AS x' }, 'json'],
    ['saveView', { schema: 'mt', name: 'mt_v', sql: 'SELECT 1 AS x' }, 'json'],
    ['getView', { schema: 'mt', name: 'mt_v' }, 'json'],
    ['getViewList', { schema: 'mt' }, 'json'],
    ['deleteView', { schema: 'mt', name: 'mt_v' }, 'json'],
    ['optimizeTable', { schema: 'mt', table: 'k' }, 'json'],
    ['getTableStruct', { schema: 'mt', table: 'k' }, 'json'],
    ['getTableDDL', struct, 'json'],
    ['getCreateTableDDL', { schema: 'mt', table: 'k' }, 'json'],
    ['saveTableStruct', (r) => ({ ...struct(r), customSql: 'CREATE TABLE mt.r (id UInt8) ENGINE = Memory' }), 'json'],
    ['renameTable', { schema: 'mt', oldTable: 'r', newTable: 'r2' }, 'json'],
    ['truncateTable', { schema: 'mt', tables: ['r2'] }, 'json'],
    ['dropTable', { schema: 'mt', tables: ['r2'] }, 'json'],
    ['getTableData', { schema: 'mt', table: 'k', size: 10, page: 1 }, 'json'],
    ['insertTableData', { schema: 'mt', table: 'k', list: [{ fields: ['id', 'v'], values: ['5', 'e'] }] }, 'json'],
    ['updateTableData', { schema: 'mt', table: 'k',
      list: [{ whereFields: ['id'], whereValues: ['5'], fields: ['v'], values: ['f'] }] }, 'json'],
    ['deleteTableData', { schema: 'mt', table: 'k', fields: ['id'], values: [['5']] }, 'json'],
    ['getTableBlobData', { schema: 'mt', table: 'k', field: 'v', whereFields: ['id'], whereValues: ['1'] }, 'json'],
    ['copyTable', { schema: 'mt' }, 'json'],
    ['structSyncSource', { schema: 'mt' }, 'json'],
    ['dataSyncSource', { schema: 'mt' }, 'json'],
    ['closeExecuteSession', { sessionId: 'nobody' }, 'json'],
    ['executeSql', { schema: 'mt', sql: 'SELECT currentDatabase() AS d', session_id: 'mt1' }, 'json'],
  ];
}

async function methods({ port, args }) {
  await jobRunner.methodsOn(port, args, PATH, methodTable());
}

// The assistant's statement on a tab (args: record, schema): the tab has no
// read-only form, so a plain read asks for approval first; approved, it runs
// in the request's database.
async function assistant({ port, args }) {
  const t = await tab(port, args.record);
  const req = { schema: args.schema, sql: 'SELECT currentDatabase() AS d', session_id: 'ch-assistant' };
  const asked = await askJson(t, 'executeSql', req);
  eq([asked.needs_confirmation, asked.output], [true, ''], `asked: ${JSON.stringify(asked)}`);
  const ran = await askJson(t, 'executeSql', { ...req, confirmation_id: asked.confirmation_id });
  assert(!ran.error && ran.output.includes(args.schema), `ran: ${JSON.stringify(ran)}`);
  await t.close();
}

module.exports = { opens, catalogue, ddl, jobs, methods, assistant };
