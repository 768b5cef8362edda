// Scenarios of a MySQL tab's catalogue: the schema index and table-list
// caches (memory and files), table structure, schema details, server status.
// ctx.args carries the test server's account {host, port, user, password},
// its root account {rootUser, rootPassword} and the client program
// {client}; per scenario the index files to look at.
'use strict';

const fs = require('fs');
const { execFileSync } = require('child_process');
const { PageError, assert, eq, sleep } = require('../page.js');
const { account, start } = require('./database.js');

// Runs SQL as root with the command-line client; returns its batch output.
function sql(args, text) {
  return execFileSync(args.client, ['--no-defaults', '--batch', '--skip-column-names', '-h', args.host,
    '-P', String(args.port), '-u', args.rootUser, `-p${args.rootPassword}`], { input: text }).toString();
}

async function openTab(port, args, extra = {}) {
  const { tab, reply, notice } = await start(port, { ...account(args), ...extra });
  assert(reply, `no init reply: ${notice}`);
  return tab;
}

async function failure(promise) {
  try {
    const r = await promise;
    return `answered ${r.method}: ${r.text()}`;
  } catch (e) {
    if (!(e instanceof PageError)) throw e;
    return e.text;
  }
}

// Polls fn until it returns true; false when ms passed first.
async function within(ms, fn) {
  const until = Date.now() + ms;
  for (;;) {
    if (await fn()) return true;
    if (Date.now() >= until) return false;
    await sleep(50);
  }
}

const names = (list) => list.map((x) => x.name);
const mode = (path) => fs.statSync(path).mode & 0o777;

function schemaOf(index, name) {
  const s = index.find((x) => x.name === name);
  assert(s, `schema ${name} missing from ${JSON.stringify(names(index))}`);
  return s;
}

// Tab A builds the index of shop and of the whole server; a table created
// afterwards is missing from tab B's first read (the file) and appears once
// B's table list is read again; that refresh drops the whole-server file.
async function schemaIndex({ port, args }) {
  sql(args, 'DROP TABLE IF EXISTS shop.late');
  for (const f of [args.shopFile, args.wholeFile]) fs.rmSync(f, { force: true });
  const a = await openTab(port, args);
  const shop = (await a.request('getSchemaShort', { schema: 'shop' })).json();
  eq(names(shop).sort(), ['information_schema', 'mysql', 'performance_schema', 'shop', 'sys'], 'schemas of shop');
  const t = schemaOf(shop, 'shop').tables.find((x) => x.name === 't');
  eq(t.columns.slice(0, 2).map((c) => [c.name, c.type]), [['a', 'int(10) unsigned zerofill'], ['b', 'varchar(20)']],
    'columns of shop.t in order');
  eq(t.columns[0].comment, 'first', 'column comment');
  const all = (await a.request('getSchemaShort', { schema: '' })).json();
  for (const s of ['shop', 'nat', 'noid', 'mysql']) schemaOf(all, s);
  eq([mode(args.shopFile), mode(args.indexDir)], [0o600, 0o700], 'file and folder modes');
  assert(fs.existsSync(args.wholeFile), 'whole-server index file');
  eq(JSON.parse(fs.readFileSync(args.shopFile)), shop, 'file content');
  await a.close();

  sql(args, 'CREATE TABLE shop.late (x INT)');
  const b = await openTab(port, args);
  const hasLate = async () => schemaOf((await b.request('getSchemaShort', { schema: 'shop' })).json(), 'shop')
    .tables.some((x) => x.name === 'late');
  assert(!(await hasLate()), 'the file of tab A serves tab B');
  const list = (await b.request('getTableSummaryList', { schema: 'shop', cache: false })).json();
  assert(names(list).includes('late'), `fresh table list: ${names(list)}`);
  const t0 = Date.now();
  assert(await within(10000, hasLate), 'the index was not rebuilt');
  console.log(`index rebuilt within ${Date.now() - t0} ms`);
  assert(await within(10000, () => !fs.existsSync(args.wholeFile)), 'whole-server file still there');
  await b.close();
}

// Natural order, the filter of views, the stored list of the tab.
async function tableLists({ port, args }) {
  const tab = await openTab(port, args);
  const order = ['t1', 't2', 'T3', 't10'];
  const list = (await tab.request('getTableSummaryList', { schema: 'nat', cache: false })).json();
  eq(names(list), order, 'table summaries');
  eq([list[0].schema, list[0].type, list[0].engine], ['nat', 'BASE TABLE', 'InnoDB'], 'summary fields');
  eq((await tab.request('getAllTable', { schema: 'nat' })).json(), order, 'table names');
  sql(args, 'DROP TABLE nat.t2');
  eq(names((await tab.request('getTableSummaryList', { schema: 'nat', cache: true })).json()), order, 'stored list');
  eq(names((await tab.request('getTableSummaryList', { schema: 'nat', cache: false })).json()), ['t1', 'T3', 't10'],
    'read again');
  sql(args, 'CREATE TABLE nat.t2 (x INT)');

  eq((await tab.request('existTable', { schema: 'nat', table: 'v' }).catch((e) => e)).text, 'existed', 'a view exists');
  eq((await tab.request('existTable', { schema: 'nat', table: 'nope' })).text(), '', 'a missing table');
  assert(/Unknown database/.test(await failure(tab.request('existTable', { schema: "no'such", table: 'x' }))),
    'a missing schema fails on its handle');

  const detail = (await tab.request('getSchemaDetail', { schema: 'nat', cache: false })).json();
  eq(detail, { name: 'nat', charset: detail.charset, collation: detail.collation, tableCount: 4, viewCount: 1,
    routineCount: 1 }, 'schema detail');
  assert(detail.charset && detail.collation, 'detail charset');
  // The schema's handle fails first: "use `nosuch`".
  for (const method of ['getSchemaDetail', 'getSchemaSummary'])
    assert(/Unknown database 'nosuch'/.test(await failure(tab.request(method, { schema: 'nosuch' }))), method);
  eq((await tab.request('getSchemaSummary', { schema: 'shop' })).json(),
    { name: 'shop', charset: 'utf8mb4', collation: 'utf8mb4_general_ci' }, 'schema summary');
  const summaries = (await tab.request('getSchemaSummaryList', '')).json();
  eq(summaries.find((s) => s.name === 'shop'), { name: 'shop', charset: 'utf8mb4', collation: 'utf8mb4_general_ci' },
    'summary list');
  await tab.close();
}

// Indexes, foreign keys and triggers of shop.st, the new-table template.
async function tableStruct({ port, args }) {
  const tab = await openTab(port, args);
  const s = (await tab.request('getTableStruct', { schema: 'shop', table: 'st' })).json();
  eq(Object.keys(s), ['table', 'fields', 'indexes', 'foreignKeys', 'triggers', 'charsets'], 'record keys');
  eq([s.table.name, s.table.oldName, s.table.comment], ['st', 'st', 'structure'], 'summary');
  eq(names(s.fields), ['id', 'a', 'b', 'c', 'px', 'py'], 'fields');
  eq(names(s.indexes), ['fk_p', 'ka', 'uk'], 'indexes by name (fk_p made by the server for its key)');
  assert(!names(s.indexes).includes('PRIMARY'), 'the primary key is no index here');
  const uk = s.indexes.find((i) => i.name === 'uk');
  eq([uk.isUnique, uk.oldName, uk.type], [true, 'uk', 'BTREE'], 'uk');
  eq(uk.fields.map((f) => [f.name, f.subPart, f.orderType, f.isExpression]),
    [['b', '10', 'ASC', false], ['c', null, 'DESC', false]], 'uk parts');
  eq(s.foreignKeys.map((k) => [k.name, k.oldName, k.referencedSchema, k.referencedTable, k.columns, k.referencedColumns,
    k.updateRule, k.deleteRule, k.order]),
  [['fk_a', 'fk_a', 'shop', 'p2', ['a'], ['k'], 'RESTRICT', 'RESTRICT', 1],
    ['fk_p', 'fk_p', 'shop', 'p', ['px', 'py'], ['x', 'y'], 'SET NULL', 'CASCADE', 1]], 'foreign keys');
  eq(s.triggers.map((t) => [t.name, t.oldName, t.timing, t.manipulation, t.statement]),
    [['st_ins', 'st_ins', 'BEFORE', 'INSERT', 'SET NEW.a = 1;'],
      ['st_upd', 'st_upd', 'BEFORE', 'UPDATE', 'SET NEW.c = CASE WHEN NEW.a > 0 THEN 1 ELSE 2 END']], 'triggers');
  assert(s.charsets.some((c) => c.charset === 'utf8mb4'), 'charsets');

  const tpl = (await tab.request('getTableStruct', { schema: 'shop', table: '' })).json();
  eq([tpl.table.schema, tpl.table.engine, tpl.table.name, tpl.fields, tpl.indexes, tpl.foreignKeys, tpl.triggers],
    ['shop', 'InnoDB', '', [], [], [], []], 'new-table template');
  assert(tpl.charsets.length > 0, 'template charsets');
  assert(/no rows/.test(await failure(tab.request('getTableStruct', { schema: 'nat', table: 'v' }))), 'a view');
  await tab.close();
}

// Server counters, character sets, table optimisation.
async function serverStatus({ port, args }) {
  const tab = await openTab(port, args);
  const before = (await tab.request('realtimeInfo', '')).json();
  eq(Object.keys(before), ['questions', 'netRx', 'netTx', 'memory', 'diskRead', 'diskWrite', 'connections', 'reads',
    'bufferReads', 'buffer', 'bufferUse'], 'record keys');
  sql(args, 'SELECT 1;\n'.repeat(1000));
  const after = (await tab.request('realtimeInfo', '')).json();
  assert(after.questions - before.questions >= 1000, `questions ${before.questions} -> ${after.questions}`);
  assert(after.netRx > 0 && after.netTx > 0 && after.connections > 0, `traffic ${JSON.stringify(after)}`);
  assert(after.buffer > 0 && after.bufferUse > 0 && after.bufferUse <= after.buffer, `buffer ${JSON.stringify(after)}`);
  eq(after.memory, 0, 'memory without the sys view');

  const charsets = (await tab.request('getCharset', { schema: 'shop' })).json();
  const utf8mb4 = charsets.find((c) => c.charset === 'utf8mb4');
  assert(utf8mb4 && utf8mb4.collations.includes('utf8mb4_general_ci') && utf8mb4.collations.includes('utf8mb4_bin'),
    'utf8mb4 collations');
  const none = charsets.find((c) => c.charset === '');
  assert(none && none.collations.length > 0 && none.collations.every((c) => c.length > 0), 'collations of no charset');

  eq((await tab.request('optimizeTable', { schema: 'shop', table: 't' })).text(), '', 'optimize');
  eq(await failure(tab.request('optimizeTable', { schema: 'shop', table: 'nosuch' })),
    "Table 'shop.nosuch' doesn't exist", 'optimize a missing table');
  eq((await tab.request('getSchemaSummary', { schema: 'shop' })).json().name, 'shop', 'the tab goes on');
  await tab.close();

  // Status names are literals, not identifiers.
  const old = sql(args, 'SELECT @@GLOBAL.sql_mode').trim();
  sql(args, "SET GLOBAL sql_mode = 'ANSI_QUOTES'");
  try {
    const ansi = await openTab(port, args);
    assert((await ansi.request('realtimeInfo', '')).json().questions > 0, 'realtimeInfo under ANSI_QUOTES');
    await ansi.close();
  } finally {
    sql(args, `SET GLOBAL sql_mode = '${old}'`);
  }
}

// Index and table-list files that do not hold a list are read past and rewritten.
async function damagedFiles({ port, args }) {
  fs.mkdirSync(args.indexDir, { recursive: true, mode: 0o700 });
  for (const content of ['{"garbage', '[]', '[1,2]']) {
    fs.writeFileSync(args.shopFile, content);
    fs.writeFileSync(args.tablesFile, content);
    const tab = await openTab(port, args);
    const shop = (await tab.request('getSchemaShort', { schema: 'shop' })).json();
    schemaOf(shop, 'shop');
    eq(JSON.parse(fs.readFileSync(args.shopFile)), shop, `index file after ${content}`);
    const list = (await tab.request('getTableSummaryList', { schema: 'nat', cache: true })).json();
    eq(names(list), ['t1', 't2', 'T3', 't10'], `table list after ${content}`);
    const rewritten = () => {
      try {
        const stored = JSON.parse(fs.readFileSync(args.tablesFile));
        return JSON.stringify(names(stored)) === JSON.stringify(['t1', 't2', 'T3', 't10', 'v']);
      } catch (e) {
        return false;
      }
    };
    assert(await within(10000, rewritten), `table-list file after ${content}: ${fs.readFileSync(args.tablesFile)}`);
    await tab.close();
  }
}

// allowDbList limits the whole-server index.
async function allowedSchemas({ port, args }) {
  const tab = await openTab(port, args,
    { user: args.rootUser, password: args.rootPassword, allowDbList: ['nat', 'noid'] });
  eq(names((await tab.request('getSchemaShort', { schema: '' })).json()).sort(), ['nat', 'noid'], 'allowed schemas');
  await tab.close();
}

module.exports = { schemaIndex, tableLists, tableStruct, serverStatus, damagedFiles, allowedSchemas };
