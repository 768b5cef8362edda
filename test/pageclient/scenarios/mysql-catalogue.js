// Scenarios of a MySQL tab's catalogue: the schema index and table-list
// caches (memory and files), table structure, schema details, server status.
// ctx.args carries the test server's account {host, port, user, password},
// its root account {rootUser, rootPassword} and the client program
// {client}; per scenario the index files to look at.
'use strict';

const fs = require('fs');
const { execFileSync } = require('child_process');
const { assert, eq, sleep } = require('../page.js');
const { openTab, failure } = require('./database.js');

// Runs SQL as root with the command-line client; returns its batch output.
function sql(args, text, { raw = false } = {}) {
  return execFileSync(args.client, ['--no-defaults', '--batch', '--skip-column-names', ...(raw ? ['--raw'] : []),
    '-h', args.host, '-P', String(args.port), '-u', args.rootUser, `-p${args.rootPassword}`], { input: text }).toString();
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

// The server's own CREATE TABLE text.
function showCreate(args, table) {
  const out = sql(args, `SHOW CREATE TABLE ${table}`, { raw: true });
  return out.slice(out.indexOf('\t') + 1).replace(/\n$/, '');
}

// The body lines of a CREATE TABLE text as a set: columns, keys, constraints.
function bodyLines(text) {
  return text.split('\n').filter((l) => l.startsWith('  ')).map((l) => l.trim().replace(/,$/, '')
    .replace(/ USING BTREE/g, '')).sort();
}

const cloneJson = (x) => JSON.parse(JSON.stringify(x));

// A structure read from shop, as a new table of the database "copy".
function asCopy(s) {
  const c = cloneJson(s);
  c.table.schema = 'copy';
  c.table.oldName = '';
  for (const f of c.fields) f.schema = 'copy';
  for (const k of c.foreignKeys) if (k.referencedSchema === 'shop') k.referencedSchema = 'copy';
  for (const t of c.triggers) t.schema = 'copy';
  return c;
}

// What a structure says apart from its schema and the figures that change by themselves.
function comparable(s) {
  const c = asCopy(s);
  for (const k of ['oldName', 'tableRows', 'dataLength', 'maxDataLength', 'indexLength', 'dataFree', 'autoIncrement',
    'createTime', 'updateTime', 'checkTime']) delete c.table[k];
  // Saved bodies are BEGIN ... END blocks: a one-statement body comes back with its ";".
  for (const t of c.triggers) {
    delete t.created;
    t.statement = t.statement.replace(/;$/, '');
  }
  delete c.charsets;
  return c;
}

// Tables of shop saved into copy by the designer's save, read back equal;
// the server's texts have the same lines; the triggers fire.
async function roundTrip({ port, args }) {
  const old = sql(args, 'SELECT @@GLOBAL.sql_mode').trim();
  try {
    for (const mode of [old, 'ANSI_QUOTES']) {
      sql(args, `SET GLOBAL sql_mode = '${mode}'; DROP DATABASE IF EXISTS copy; CREATE DATABASE copy`);
      const tab = await openTab(port, args);
      for (const name of ['p', 'p2', 'rt']) {
        const s = (await tab.request('getTableStruct', { schema: 'shop', table: name })).json();
        const saved = (await tab.request('saveTableStruct', asCopy(s))).text();
        assert(saved.startsWith(`CREATE TABLE \`${name}\``), `saved ${saved}`);
        const back = (await tab.request('getTableStruct', { schema: 'copy', table: name })).json();
        const [got, want] = [comparable(back), comparable(s)];
        for (const k of Object.keys(want)) eq(got[k], want[k], `${name}.${k} read back under ${mode}`);
        eq(bodyLines(showCreate(args, `copy.${name}`)), bodyLines(showCreate(args, `shop.${name}`)),
          `${name} server text under ${mode}`);
      }
      sql(args, "INSERT INTO copy.p VALUES (1, 'a'); INSERT INTO copy.rt (a, b, px, py) VALUES (2, 'x', 1, 'a');" +
        "UPDATE copy.rt SET a = 3 WHERE b = 'x'");
      eq(sql(args, "SELECT note FROM copy.rt WHERE b = 'x'").trim(), 'big', `triggers under ${mode}`);
      await tab.close();
    }
  } finally {
    sql(args, `SET GLOBAL sql_mode = '${old}'`);
  }
  const tab = await openTab(port, args);
  eq((await tab.request('getCreateTableDDL', { schema: 'shop', table: 'rt' })).text(), showCreate(args, 'shop.rt'),
    'the server CREATE text');
  const bad = (await tab.request('getTableStruct', { schema: 'shop', table: 'p' })).json();
  bad.table.engine = 'InnoDB; DROP TABLE p';
  for (const method of ['getTableDDL', 'saveTableStruct'])
    eq(await failure(tab.request(method, asCopy(bad))), 'invalid engine: InnoDB; DROP TABLE p', method);
  eq(sql(args, "SHOW TABLES FROM shop LIKE 'p'").trim(), 'p', 'p remains');
  await tab.close();
}

// One designer edit: the preview, the save (which runs the preview), the table read back.
async function edit(tab, table, change, wantDdl, check) {
  const s = (await tab.request('getTableStruct', { schema: 'shop', table })).json();
  change(s);
  const ddl = (await tab.request('getTableDDL', s)).text();
  assert(wantDdl instanceof RegExp ? wantDdl.test(ddl) : ddl === wantDdl, `DDL ${JSON.stringify(ddl)}, want ${wantDdl}`);
  eq((await tab.request('saveTableStruct', s)).text(), ddl, 'the save runs the preview');
  check((await tab.request('getTableStruct', { schema: 'shop', table })).json());
}

async function designerEdits({ port, args }) {
  const tab = await openTab(port, args);
  const col = (s, name) => s.fields.find((f) => f.name === name);
  const newColumn = (s, name) => ({ ...cloneJson(col(s, 'y')), name, oldName: '', priPosition: null, key: '' });
  const fieldNames = (names) => (s) => eq(s.fields.map((f) => f.name), names, 'columns');
  const INT = 'INT(?:\\(\\d+\\))?';
  await edit(tab, 'ed', (s) => s.fields.unshift(newColumn(s, 'n1')),
    new RegExp(`^ALTER TABLE \`ed\` \n ADD COLUMN \`n1\` ${INT} NULL FIRST;$`), fieldNames(['n1', 'a', 'x', 'y', 'c']));
  await edit(tab, 'ed', (s) => s.fields.splice(3, 0, newColumn(s, 'n2')),
    new RegExp(`^ALTER TABLE \`ed\` \n ADD COLUMN \`n2\` ${INT} NULL AFTER \`x\`;$`),
    fieldNames(['n1', 'a', 'x', 'n2', 'y', 'c']));
  await edit(tab, 'ed', (s) => s.fields.push(newColumn(s, 'n3')),
    new RegExp(`^ALTER TABLE \`ed\` \n ADD COLUMN \`n3\` ${INT} NULL;$`),
    fieldNames(['n1', 'a', 'x', 'n2', 'y', 'c', 'n3']));
  await edit(tab, 'ed', (s) => { col(s, 'x').name = 'x2'; },
    new RegExp(`^ALTER TABLE \`ed\` \n CHANGE COLUMN \`x\` \`x2\` ${INT} NULL AFTER \`a\`;$`),
    fieldNames(['n1', 'a', 'x2', 'n2', 'y', 'c', 'n3']));
  await edit(tab, 'ed', (s) => { s.fields = s.fields.filter((f) => !['n2', 'n3'].includes(f.name)); },
    'ALTER TABLE `ed` \n DROP COLUMN `n2`,\nDROP COLUMN `n3`;', fieldNames(['n1', 'a', 'x2', 'y', 'c']));
  await edit(tab, 'ed', (s) => {
    const [x2, y] = [col(s, 'x2'), col(s, 'y')];
    [x2.order, y.order] = [y.order, x2.order];
    s.fields = [s.fields[0], s.fields[1], y, x2, s.fields[4]];
  }, new RegExp(`^ALTER TABLE \`ed\` \n MODIFY COLUMN \`y\` ${INT} NULL AFTER \`a\`,\nMODIFY COLUMN \`x2\` ${INT} NULL AFTER \`y\`;$`),
  fieldNames(['n1', 'a', 'y', 'x2', 'c']));
  await edit(tab, 'ed', (s) => { Object.assign(col(s, 'x2'), { nullable: false, priPosition: 2 }); },
    /DROP PRIMARY KEY,\nADD PRIMARY KEY \(`a`,\n`x2`\);$/,
    (s) => eq(s.fields.filter((f) => f.priPosition).map((f) => [f.name, f.priPosition]), [['a', 1], ['x2', 2]], 'key'));
  await edit(tab, 'ed', (s) => { s.indexes.find((i) => i.name === 'kc').fields[0].subPart = '12'; },
    'ALTER TABLE `ed` \n DROP INDEX `kc`,\nADD INDEX `kc`(`c` (12) ASC) USING BTREE;',
    (s) => eq(s.indexes.find((i) => i.name === 'kc').fields[0].subPart, '12', 'prefix'));
  await edit(tab, 'ed', (s) => { s.foreignKeys[0].name = 'fk2'; },
    'ALTER TABLE `ed` \n DROP FOREIGN KEY `fk1`,\nADD CONSTRAINT `fk2` FOREIGN KEY (`y`) REFERENCES `p2` (`k`) ' +
    'ON DELETE RESTRICT ON UPDATE RESTRICT;', (s) => eq(names(s.foreignKeys), ['fk2'], 'keys'));
  await edit(tab, 'ed', (s) => { s.triggers[0].timing = 'AFTER'; },
    'DROP TRIGGER `shop`.`ed_tr`;\nCREATE TRIGGER `shop`.`ed_tr` AFTER INSERT ON `ed` FOR EACH ROW BEGIN ' +
    'SET @ed_fired = 1; END;\n', (s) => eq(s.triggers.map((t) => [t.name, t.timing]), [['ed_tr', 'AFTER']], 'trigger'));
  await edit(tab, 'ed', (s) => { s.table.comment = 'new'; }, "ALTER TABLE `ed` \n  COMMENT = 'new';",
    (s) => eq(s.table.comment, 'new', 'comment'));
  await edit(tab, 'ed', () => {}, '', () => {});
  // The user's own script runs in order and stops at its first failure.
  const custom = (await tab.request('getTableStruct', { schema: 'shop', table: 'ed' })).json();
  custom.customSql = "ALTER TABLE ed COMMENT 'c1'; ALTER TABLE nosuch COMMENT 'x'; ALTER TABLE ed COMMENT 'c3'";
  assert(/nosuch/.test(await failure(tab.request('saveTableStruct', custom))), 'failing custom script');
  eq((await tab.request('getTableStruct', { schema: 'shop', table: 'ed' })).json().table.comment, 'c1', 'first kept');
  await edit(tab, 'ai', (s) => { s.table.newAutoIncrement = '100'; }, 'ALTER TABLE `ai` \n  AUTO_INCREMENT = 100;',
    () => assert(/AUTO_INCREMENT=100/.test(showCreate(args, 'shop.ai')), showCreate(args, 'shop.ai')));
  await tab.close();
}

// Database dialogs: create, alter, the preview texts, drop with its cache files.
async function databases({ port, args }) {
  sql(args, 'DROP DATABASE IF EXISTS `d``x`');
  const tab = await openTab(port, args);
  const rec = { name: 'd`x', charset: 'utf8mb4', collation: 'utf8mb4_bin' };
  eq((await tab.request('getCreateDbSql', rec)).text(), 'CREATE DATABASE `d``x`\nCHARACTER SET utf8mb4\nCOLLATE utf8mb4_bin;',
    'create text');
  eq((await tab.request('createDb', rec)).text(), '', 'createDb');
  const collation = () => sql(args, "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'd`x'").trim();
  eq(collation(), 'utf8mb4_bin', 'created collation');
  const upd = { ...rec, collation: 'utf8mb4_general_ci' };
  eq((await tab.request('getUpdateDbSql', upd)).text(), 'ALTER DATABASE `d``x`\nCHARACTER SET utf8mb4\nCOLLATE utf8mb4_general_ci;',
    'alter text');
  eq((await tab.request('updateDb', upd)).text(), '', 'updateDb');
  eq(collation(), 'utf8mb4_general_ci', 'altered collation');
  const evil = { name: 'e', charset: 'utf8mb4; DROP DATABASE shop', collation: 'utf8mb4_bin' };
  for (const method of ['createDb', 'updateDb', 'getCreateDbSql', 'getUpdateDbSql'])
    eq(await failure(tab.request(method, evil)), 'invalid charset: utf8mb4; DROP DATABASE shop', method);
  eq(sql(args, "SHOW DATABASES LIKE 'shop'").trim(), 'shop', 'shop remains');

  sql(args, 'CREATE TABLE `d``x`.t (x INT)');
  await tab.request('getSchemaShort', { schema: 'd`x' });
  await tab.request('getSchemaShort', { schema: '' });
  // With cache: a read through the caches, which refreshes no index (a refresh drops the whole-server file).
  await tab.request('getTableSummaryList', { schema: 'd`x', cache: true });
  const files = [args.dxIndexFile, args.dxTablesFile, args.wholeFile];
  assert(await within(10000, () => files.every((f) => fs.existsSync(f))),
    `cache files written: ${files.map((f) => fs.existsSync(f))}`);
  eq((await tab.request('deleteDb', { schema: 'd`x' })).text(), 'DROP DATABASE `d``x`', 'deleteDb');
  eq(files.filter((f) => fs.existsSync(f)), [], 'cache files removed');
  eq((await tab.request('getTableSummaryList', { schema: 'nat', cache: true })).json().length, 4, 'the tab goes on');
  await tab.close();
}

const restricted = { user: 'restricted', password: 'restricted-secret-1' };

// Routine lists, call templates, re-creation (refused where the server withholds the text), dropping.
async function routines({ port, args }) {
  const tab = await openTab(port, args);
  eq((await tab.request('getCallRoutineSql', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' })).text(),
    "-- orders_total sums\n-- return int\nselect `shop`.`orders_total`(\n-- a int(10)\n    0,\n-- b varchar(20)\n    ''\n);",
    'function call');
  eq((await tab.request('getCallRoutineSql', { schema: 'shop', name: 'pr', type: 'procedure' })).text(),
    '-- pr\nset @b = null;\n\ncall `shop`.`pr`(\n-- in a int(10)\n    0,\n-- out b varchar(10)\n    @b\n);\n\nselect @b;',
    'procedure call');
  eq(await failure(tab.request('getCallRoutineSql', { schema: 'shop', name: 'pr', type: 'event' })),
    'sql: no rows in result set', 'a type that finds nothing');
  const list = (await tab.request('getRoutineList', { schema: 'shop' })).json();
  const fn = list.find((r) => r.name === 'orders_total');
  const pr = list.find((r) => r.name === 'pr');
  assert(fn && pr, `routines ${names(list)}`);
  assert(/^CREATE DEFINER=.* FUNCTION `orders_total`/.test(fn.fullSql), `fullSql ${fn.fullSql}`);
  eq(fn.parameters.map((p) => [p.ordinalPosition, p.parameterMode, p.parameterName, p.dataType]),
    [[0, null, null, 'int'], [1, 'IN', 'a', 'int'], [2, 'IN', 'b', 'varchar']], 'function parameters');
  eq(pr.parameters.map((p) => [p.parameterMode, p.parameterName]), [['IN', 'a'], ['OUT', 'b']], 'procedure parameters');
  eq([fn.oldName, fn.type, pr.type], ['orders_total', 'FUNCTION', 'PROCEDURE'], 'routine records');
  const one = (await tab.request('getRoutine', { schema: 'shop', name: 'pr', type: 'PROCEDURE' })).json();
  eq([one.name, one.fullSql], ['pr', pr.fullSql], 'getRoutine');
  const script = (await tab.request('getRoutineSql', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' })).text();
  eq(script, `DROP FUNCTION IF EXISTS \`shop\`.\`orders_total\`;\nDELIMITER $$\n${fn.fullSql}$$\nDELIMITER ;`, 'script');
  // MariaDB replaces the routine in one statement: a create that fails leaves the old one.
  eq((await tab.request('createRoutine', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' })).text(),
    `DELIMITER $$\n${fn.fullSql.replace(/^CREATE /, 'CREATE OR REPLACE ')}$$\nDELIMITER ;`, 'createRoutine');
  eq(sql(args, "SELECT shop.orders_total(1,'ab')").trim(), '3', 're-created function');
  eq((await tab.request('getRoutineExampleSql', { type: 'Function' })).text().split('\n')[0], '-- Create function example',
    'example');
  eq((await tab.request('getRoutineExampleSql', { type: 'event' })).text(), '', 'no example');
  await tab.close();

  const weak = await openTab(port, args, restricted);
  eq(await failure(weak.request('createRoutine', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' })),
    'the definition of routine orders_total is not visible to this user', 'withheld definition');
  eq(sql(args, "SELECT shop.orders_total(1,'ab')").trim(), '3', 'the function remains');
  await weak.close();

  const t2 = await openTab(port, args);
  eq(await failure(t2.request('deleteRoutine', { schema: 'shop', name: 'pr', type: 'trigger' })),
    'unsupported routine type: trigger', 'delete of another type');
  sql(args, 'CREATE FUNCTION shop.gone() RETURNS INT RETURN 1');
  eq((await t2.request('deleteRoutine', { schema: 'shop', name: 'gone', type: 'FUNCTION' })).text(), '', 'deleteRoutine');
  eq(sql(args, "SELECT COUNT(*) FROM information_schema.routines WHERE ROUTINE_SCHEMA='shop' AND ROUTINE_NAME='gone'")
    .trim(), '0', 'dropped');
  await t2.close();
}

// Comments and ENUM values with non-ASCII text and backslashes are saved as
// plain literals and read back equal, also where a backslash is an ordinary
// character (NO_BACKSLASH_ESCAPES); a "(...)" default that is more than one
// expression is refused before anything runs.
async function designerLiterals({ port, args }) {
  const hex = (t) => Buffer.from(t).toString('hex').toUpperCase();
  for (const mode of ['', 'NO_BACKSLASH_ESCAPES']) {
    sql(args, "DROP TABLE IF EXISTS shop.lit, shop.v; CREATE TABLE shop.lit (id INT PRIMARY KEY, c VARCHAR(20), " +
      "e ENUM('a')); CREATE TABLE shop.v (id INT)");
    const tab = await openTab(port, args, mode ? { params: { sql_mode: mode } } : {});
    const s = (await tab.request('getTableStruct', { schema: 'shop', table: 'lit' })).json();
    const field = (st, name) => st.fields.find((f) => f.name === name);
    field(s, 'c').comment = '路径 C:\\temp';
    field(s, 'e').enums = ['a', '中\\'];
    s.table.comment = 'é\\';
    const ddl = (await tab.request('getTableDDL', s)).text();
    eq((await tab.request('saveTableStruct', s)).text(), ddl, `saved (${mode || 'default mode'})`);
    const back = (await tab.request('getTableStruct', { schema: 'shop', table: 'lit' })).json();
    eq([field(back, 'c').comment, field(back, 'e').enums, back.table.comment], ['路径 C:\\temp', ['a', '中\\'], 'é\\'],
      `read back (${mode || 'default mode'})`);
    eq(sql(args, "SELECT HEX(COLUMN_COMMENT) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'shop' AND " +
      "TABLE_NAME = 'lit' AND COLUMN_NAME = 'c'").trim(), hex('路径 C:\\temp'), 'stored comment');
    field(back, 'c').default = '(1); DROP TABLE v; SELECT (1)';
    eq(await failure(tab.request('saveTableStruct', back)), 'invalid default: (1); DROP TABLE v; SELECT (1)',
      'a default of several statements');
    eq(sql(args, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'shop' AND TABLE_NAME = 'v'")
      .trim(), '1', 'v remains');
    await tab.close();
  }
  sql(args, 'DROP TABLE shop.lit, shop.v');
}

// Re-creating a routine whose definer is another account needs SUPER or SET
// USER: without them it is refused before anything is dropped; the definer
// itself re-creates its own.
async function routineDefiners({ port, args }) {
  const account = { user: 'rt_user', password: 'rt-secret-1' };
  sql(args, `DROP DATABASE IF EXISTS rt; CREATE DATABASE rt;
    DROP USER IF EXISTS 'rt_user'@'%', 'rt_other'@'%';
    CREATE USER 'rt_user'@'%' IDENTIFIED BY 'rt-secret-1'; CREATE USER 'rt_other'@'%';
    GRANT SELECT, EXECUTE, ALTER ROUTINE, CREATE ROUTINE ON rt.* TO 'rt_user'@'%';
    GRANT SELECT ON mysql.proc TO 'rt_user'@'%';
    GRANT EXECUTE ON rt.* TO 'rt_other'@'%';
    CREATE DEFINER='rt_other'@'%' FUNCTION rt.keepme(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;
    CREATE DEFINER='rt_user'@'%' FUNCTION rt.mine(x INT) RETURNS INT DETERMINISTIC RETURN x * 3;`);
  const tab = await openTab(port, args, account);
  eq(await failure(tab.request('createRoutine', { schema: 'rt', name: 'keepme', type: 'FUNCTION' })),
    'cannot re-create routine keepme: its definer rt_other@% is another account, ' +
    'and this account has neither SUPER nor SET USER', 'refused');
  eq(sql(args, 'SELECT rt.keepme(2)').trim(), '4', 'the function remains');
  const script = (await tab.request('createRoutine', { schema: 'rt', name: 'mine', type: 'FUNCTION' })).text();
  assert(/^DELIMITER \$\$\nCREATE OR REPLACE DEFINER=`rt_user`@`%` FUNCTION `mine`/.test(script), script);
  eq(sql(args, 'SELECT rt.mine(2)').trim(), '6', 'its own function re-created');
  await tab.close();
  // SUPER through a role the account enables by default counts as its own.
  sql(args, `DROP ROLE IF EXISTS rt_admin; CREATE ROLE rt_admin; GRANT SUPER ON *.* TO rt_admin;
    GRANT rt_admin TO 'rt_user'@'%'; SET DEFAULT ROLE rt_admin FOR 'rt_user'@'%';`);
  const admin = await openTab(port, args, account);
  const other = (await admin.request('createRoutine', { schema: 'rt', name: 'keepme', type: 'FUNCTION' })).text();
  assert(/CREATE OR REPLACE DEFINER=`rt_other`@`%` FUNCTION `keepme`/.test(other), other);
  eq(sql(args, 'SELECT rt.keepme(2)').trim(), '4', 'the function re-created under its definer');
  await admin.close();
  sql(args, "DROP DATABASE rt; DROP USER 'rt_user'@'%', 'rt_other'@'%'; DROP ROLE rt_admin");
}

// View lists with algorithms, one view, renames, a user without SHOW VIEW.
async function views({ port, args }) {
  sql(args, 'DROP VIEW IF EXISTS shop.v2b, shop.V2B; CREATE OR REPLACE VIEW shop.v2 AS SELECT id FROM shop.vt');
  const tab = await openTab(port, args);
  const byName = (list) => Object.fromEntries(list.map((v) => [v.name, [v.checkOption, v.algorithm, v.oldName]]));
  const list = byName((await tab.request('getViewList', { schema: 'shop', cache: false })).json());
  eq([list.vm, list.v2], [['CASCADED', 'MERGE', 'vm'], ['NONE', 'UNDEFINED', 'v2']], 'view list');
  const v2 = (await tab.request('getView', { schema: 'shop', name: 'v2' })).json();
  eq([v2.checkOption, v2.algorithm, v2.oldName], ['', 'UNDEFINED', 'v2'], 'getView');
  // As the tab's connection sees it: in its database, names unqualified.
  const created = sql(args, 'USE shop; SHOW CREATE VIEW v2', { raw: true }).split('\t')[1];
  eq(v2.fullSql, created, 'fullSql is the server text');
  eq((await tab.request('getViewSql', { ...v2, name: 'v2b' })).text(),
    `CREATE OR REPLACE ALGORITHM = UNDEFINED SQL SECURITY DEFINER VIEW \`shop\`.\`v2b\` AS ${v2.sql};\n` +
    'DROP VIEW IF EXISTS `shop`.`v2`;', 'rename text');
  eq(await failure(tab.request('getViewSql', { ...v2, security: 'DEFINER; DROP TABLE vt' })),
    'invalid security: DEFINER; DROP TABLE vt', 'checked words');

  assert(/doesn't exist/.test(await failure(tab.request('saveView', { ...v2, name: 'v2b', sql: 'SELECT * FROM nosuch' }))),
    'a failing rename');
  eq(sql(args, "SHOW FULL TABLES FROM shop WHERE Tables_in_shop IN ('v2', 'v2b')").trim(), 'v2\tVIEW', 'v2 stays');
  const saved = (await tab.request('saveView', { ...v2, name: 'v2b' })).json();
  eq([saved.name, saved.oldName], ['v2b', 'v2b'], 'saved view read back');
  eq(sql(args, "SHOW FULL TABLES FROM shop WHERE Tables_in_shop IN ('v2', 'v2b')").trim(), 'v2b\tVIEW', 'renamed');
  const cached = byName((await tab.request('getViewList', { schema: 'shop', cache: true })).json());
  assert(cached.v2b && !cached.v2, `cached list after the save: ${Object.keys(cached)}`);
  // A rename that changes only the case.
  const upper = (await tab.request('saveView', { ...saved, name: 'V2B' })).json();
  eq([upper.name, upper.oldName], ['V2B', 'V2B'], 'case rename read back');
  eq(sql(args, "SHOW FULL TABLES FROM shop WHERE Tables_in_shop IN ('v2b', 'V2B')").trim(), 'V2B\tVIEW', 'case renamed');
  eq((await tab.request('deleteView', { schema: 'shop', name: 'V2B' })).text(), '', 'deleteView');
  assert(!byName((await tab.request('getViewList', { schema: 'shop', cache: true })).json()).v2b, 'deleted from the list');
  await tab.close();

  const weak = await openTab(port, args, restricted);
  const weakList = (await weak.request('getViewList', { schema: 'shop', cache: false })).json();
  eq(weakList.map((v) => v.algorithm), weakList.map(() => ''), 'no algorithms without SHOW VIEW');
  const vm = (await weak.request('getView', { schema: 'shop', name: 'vm' })).json();
  assert(vm.fullSql.startsWith('CREATE OR REPLACE') && vm.fullSql.includes('`shop`.`vm`'), `generated ${vm.fullSql}`);
  await weak.close();
}

// Renames, empties, truncates and drops, each statement pushed before it runs.
async function tableActions({ port, args }) {
  sql(args, 'DROP TABLE IF EXISTS shop.rb; CREATE TABLE IF NOT EXISTS shop.ra (x INT)');
  const tab = await openTab(port, args);
  const pushed = () => tab.allPushes.filter((p) => p.method === 'showLastSql').map((p) => p.json());
  eq((await tab.request('renameTable', { schema: 'shop', oldTable: 'ra', newTable: 'rb' })).text(), '', 'rename');
  eq(pushed().pop(), { db: '', schema: 'shop', database: '', table: 'rb', sql: 'ALTER TABLE `ra` RENAME TO `rb`' },
    'pushed before the reply');
  const odd = 'o`rders';
  await tab.request('renameTable', { schema: 'shop', oldTable: odd, newTable: `${odd}2` });
  await tab.request('deleteTable', { schema: 'shop', tables: [`${odd}2`], foreignKeyChecks: true });
  eq(sql(args, 'SELECT COUNT(*) FROM shop.`o``rders2`').trim(), '0', 'emptied');
  await tab.request('truncateTable', { schema: 'shop', tables: [`${odd}2`], foreignKeyChecks: true });
  await tab.request('dropTable', { schema: 'shop', tables: [`${odd}2`], foreignKeyChecks: true });
  eq(pushed().slice(-4).map((p) => [p.table, p.sql]), [
    ['o`rders2', 'ALTER TABLE `o``rders` RENAME TO `o``rders2`'],
    ['o`rders2', 'DELETE FROM `shop`.`o``rders2`'],
    ['o`rders2', 'TRUNCATE TABLE `shop`.`o``rders2`'],
    ['o`rders2', 'DROP TABLE `shop`.`o``rders2`']], 'statements with the backtick doubled');
  eq(sql(args, "SHOW TABLES FROM shop LIKE 'o%'").trim(), '', 'dropped');

  assert(/Unknown table/.test(await failure(tab.request('dropTable',
    { schema: 'shop', tables: ['child', 'nosuch'], foreignKeyChecks: false }))), 'second table missing');
  eq(sql(args, "SHOW TABLES FROM shop LIKE 'child'").trim(), '', 'child dropped');
  // Six saves at once hold six connections of the handle: each must refuse the orphan row.
  const orphan = { table: { schema: 'shop' }, customSql: 'DO SLEEP(0.3); INSERT INTO child2 (id, pid) VALUES (1, 999)' };
  const results = await Promise.all([1, 2, 3, 4, 5, 6].map(() => failure(tab.request('saveTableStruct', orphan))));
  for (const r of results) assert(/foreign key constraint fails/.test(r), `checks off somewhere: ${r}`);
  await tab.close();
}

module.exports = { routineDefiners, designerLiterals, schemaIndex, tableLists, tableStruct, serverStatus, damagedFiles, allowedSchemas, roundTrip,
  designerEdits, databases, routines, views, tableActions };
