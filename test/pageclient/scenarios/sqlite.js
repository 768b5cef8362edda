// Scenarios of the SQLite tab. ctx.args.dir is a folder the test made its
// database files in (with the sqlite3 client); per scenario more.
'use strict';

const { Tab, PageError, assert, eq } = require('../page.js');
const { servedSchemas } = require('../proto.js');
const { execute, explain, responses, batchRows, cells } = require('./database-editor.js');

const PATH = '/database/sqlite/ws';

function record(file, attachDb, more = {}) {
  const r = { dbType: 6, host: file, ...more };
  if (attachDb !== undefined) r.extra = { attachDb };
  return r;
}

// {tab, reply} when "init" was answered, else {tab, notice, frame}.
async function start(port, rec, path = PATH) {
  const tab = await Tab.open(port, path);
  const payload = typeof rec === 'string' ? rec : JSON.stringify(rec);
  try {
    const reply = await tab.request('init', payload, { timeoutMs: 20000 });
    return { tab, reply };
  } catch (e) {
    if (e instanceof PageError) throw e;
    const frame = await tab.waitClosed();
    return { tab, notice: tab.closeNotice, frame };
  }
}

async function open(port, rec, path) {
  const r = await start(port, rec, path);
  assert(r.reply, `init refused: ${r.notice}`);
  return r.tab;
}

// The error text a request is answered with (fails when it succeeds).
async function failure(tab, method, payload) {
  try {
    const r = await tab.request(method, payload);
    throw new Error(`${method} ${JSON.stringify(payload)}: answered ${r.text()}`);
  } catch (e) {
    if (!(e instanceof PageError)) throw e;
    return e.text;
  }
}

const text = async (tab, method, payload) => (await tab.request(method, payload)).text();
const json = async (tab, method, payload) => (await tab.request(method, payload)).json();
const summary = (s) => [s.seq, s.name, s.file, s.oldName];

// main.db with aux.db attached: the database list, and the schema lookup by exact name.
async function attached({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`, [{ name: 'aux', file: `${args.dir}/aux.db` }]));
  const want = [[0, 'main', `${args.dir}/main.db`, 'main'], [2, 'aux', `${args.dir}/aux.db`, 'aux']];
  eq((await json(tab, 'getSchemaSummaryList')).map(summary), want, 'getSchemaSummaryList');
  const short = await json(tab, 'getSchemaShort');
  eq(short.map((s) => [s.seq, s.name, s.file]), want.map((w) => w.slice(0, 3)), 'getSchemaShort databases');
  const aux = short[1].tables.map((t) => [t.schema, t.type, t.name, t.table, t.columns.map((c) => c.name)]);
  eq(aux, [['aux', 0, 'at', 'at', ['id', 'v']]], 'getSchemaShort tables of aux');
  const col = short[1].tables[0].columns[0];
  eq([col.cid, col.fullType, col.priKey, col.order, col.nullable], ['0', 'INTEGER', 1, 0, false], 'columns as read');
  eq(await failure(tab, 'getSchemaSummary', { schema: 'MAIN' }), 'sql: no rows in result set', 'MAIN');
  eq(summary(await json(tab, 'getSchemaSummary', { schema: 'aux' })), want[1], 'getSchemaSummary aux');
  const detail = await json(tab, 'getSchemaDetail', { schema: 'aux' });
  eq([detail.name, detail.tableCount, detail.viewCount], ['aux', 1, 0], 'getSchemaDetail');
  await tab.close();
}

// Starts that fail close the tab with their error; the next tab opens.
async function refusals({ port, args }) {
  const dir = args.dir;
  const refused = async (rec, want, what) => {
    const r = await start(port, rec);
    assert(!r.reply, `${what}: init answered`);
    assert(want instanceof RegExp ? want.test(r.notice) : r.notice === want, `${what}: ${JSON.stringify(r.notice)}`);
    eq(r.frame.code, 1000, `${what}: close code`);
    return r;
  };
  await refused({ ...record(`${dir}/main.db`), extra: '{"attachDb": ' },
    'json: cannot unmarshal string into field SqliteExtra of type object', 'extra');
  await refused({ ...record(`${dir}/main.db`), extra: { attachDb: 'aux' } },
    'json: cannot unmarshal string into field SqliteExtra.attachDb of type []sqlite.AttachDb', 'attachDb');
  await refused(record(`${dir}/main.db`, [{ name: 'gone', file: `${dir}/missing.db` }, { name: 'k', file: `${dir}/aux.db` }]),
    'unable to open database: ' + `${dir}/missing.db`, 'missing file');
  const r = await refused(record(`${dir}/main.db`, [{ name: 'enc', file: `${dir}/aux.db`, password: 'k3y' }]),
    'sqlite: this SQLite library cannot open encrypted databases (database enc)', 'password');
  assert(!r.frame.reason.includes('k3y'), 'key in the close frame');
  const tab = await open(port, record(`${dir}/main.db`, [{ name: 'plain', file: `${dir}/aux.db`, password: '   ' }]));
  eq((await json(tab, 'getSchemaSummaryList')).map((s) => s.name), ['main', 'plain'], 'blank password');
  eq(await failure(tab, 'getCreateDbSql', { name: 'e', file: 'x.db', password: 'k3y' }),
    'sqlite: this SQLite library cannot open encrypted databases (database e)', 'getCreateDbSql with a key');
  eq(await text(tab, 'getUpdateDbSql', { oldName: 'a', name: 'b', file: "it's.db", password: '\t' }),
    "DETACH DATABASE 'a';\nATTACH DATABASE 'it''s.db' AS 'b';", 'getUpdateDbSql');
  // Channels of kinds this tab does not serve are refused; the tab goes on.
  for (const kind of ['SQLExecute', 'sqlExecute ']) {
    const ch = await tab.openChannel(kind, { schema: 'main' });
    eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `channel ${kind}`);
  }
  eq(await json(tab, 'getAllTable', { schema: 'main' }), ['t'], 'a request after the channels');
  await tab.close();
}

// Databases attached and detached by the page, with views in them.
async function databases({ port, args }) {
  const dir = args.dir;
  const tab = await open(port, record(`${dir}/main.db`));
  eq(await text(tab, 'createDb', { name: 'a b', file: `${dir}/o'b.db` }),
    `ATTACH DATABASE '${dir}/o''b.db' AS 'a b'`, 'createDb');
  const view = { schema: 'a b', name: 'v1', statement: "select 1 as one, 'x''y' as two" };
  const saved = await json(tab, 'saveView', view);
  eq([saved.schema, saved.name, saved.oldName, saved.statement, saved.temporary],
    ['a b', 'v1', 'v1', view.statement, false], 'saveView reads the view back');
  eq((await json(tab, 'getViewList', { schema: 'a b' })).map((v) => [v.name, v.statement]),
    [['v1', ' ' + view.statement]], 'getViewList of the new database');
  eq(await text(tab, 'deleteDb', { schema: 'a b' }), "DETACH DATABASE 'a b'", 'deleteDb');
  eq(await failure(tab, 'getViewList', { schema: 'a b' }), 'no such table: a b.sqlite_master', 'after deleteDb');
  eq(await failure(tab, 'getView', { schema: 'a b', name: 'v1' }), 'no such table: a b.sqlite_master', 'getView after deleteDb');
  // Attached again under a new name from another file that has a view.
  eq(await text(tab, 'createDb', { name: 'x', file: `${dir}/o'b.db` }), `ATTACH DATABASE '${dir}/o''b.db' AS 'x'`, 'createDb x');
  eq(await text(tab, 'updateDb', { oldName: 'x', name: 'y', file: `${dir}/viewed.db` }),
    `DETACH DATABASE 'x';\nATTACH DATABASE '${dir}/viewed.db' AS 'y';`, 'updateDb');
  eq((await json(tab, 'getViewList', { schema: 'y' })).map((v) => v.name), ['fromfile'], 'the file\'s view');
  eq(await failure(tab, 'getViewList', { schema: 'x' }), 'no such table: x.sqlite_master', 'old name after updateDb');
  eq(await failure(tab, 'deleteDb', { schema: 'nothere' }), 'no such database: nothere', 'deleteDb of nothing');
  eq(await failure(tab, 'createDb', { name: 'z', file: `${dir}/no/such/dir/z.db` }),
    'unable to open database: ' + `${dir}/no/such/dir/z.db`, 'createDb in a missing folder');
  await tab.close();
}

// Files attached with createDb that go away: connections opened afterwards
// (here those of handles not yet used) go on without them, and deleteDb and
// updateDb still take them off the tab's list.
async function vanished({ port, args }) {
  const dir = args.dir;
  const fs = require('fs');
  const tab = await open(port, record(`${dir}/main.db`));
  await text(tab, 'createDb', { name: 'x', file: `${dir}/x.db` });
  await text(tab, 'createDb', { name: 'y', file: `${dir}/y.db` });
  fs.unlinkSync(`${dir}/x.db`);
  fs.unlinkSync(`${dir}/y.db`);
  eq(await json(tab, 'getViewList', { schema: 'main' }), [], 'a new handle of main');
  eq(await failure(tab, 'getViewList', { schema: 'x' }), 'no such table: x.sqlite_master', 'a new handle of x');
  eq(await text(tab, 'deleteDb', { schema: 'x' }), "DETACH DATABASE 'x'", 'deleteDb of the gone file');
  eq(await text(tab, 'updateDb', { oldName: 'y', name: 'z', file: `${dir}/z.db` }),
    `DETACH DATABASE 'y';\nATTACH DATABASE '${dir}/z.db' AS 'z';`, 'updateDb of the gone file');
  eq((await json(tab, 'getSchemaSummaryList')).map((d) => d.name), ['main', 'z'], 'the list after');
  eq(await json(tab, 'getAllTable', { schema: 'main' }), ['t'], 'getAllTable of main');
  eq(await json(tab, 'getViewList', { schema: 'z' }), [], 'a new handle of z');
  eq(await failure(tab, 'deleteDb', { schema: 'x' }), 'no such database: x', 'x is gone from the list');
  await tab.close();
}

// Views of main: a failing save keeps the old view; a rename leaves only the new one.
async function views({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const bad = await failure(tab, 'saveView', { schema: 'main', name: 'v', oldName: 'v', statement: 'selec 1' });
  eq(bad, 'near "selec": syntax error', 'a syntax error');
  eq((await json(tab, 'getView', { schema: 'main', name: 'v' })).statement, 'select 1 as a', 'v as before');
  const w = await json(tab, 'saveView', { schema: 'main', name: 'w', oldName: 'v', statement: 'select 2 as b' });
  eq([w.name, w.statement], ['w', 'select 2 as b'], 'renamed');
  const lv = await json(tab, 'getView', { schema: 'main', name: 'lv' });
  eq([lv.statement, lv.temporary], ['select temperature from t', false], 'getView of lv');
  eq(await failure(tab, 'saveView', { schema: 'main', name: 't1', temporary: true, statement: 'select 1' }),
    'temporary views live on one connection; use the SQL editor', 'temporary');
  eq(await text(tab, 'getViewSql', { schema: 'm`n', name: 'q"r', oldName: 'o', statement: 'select 1', temporary: true }),
    'DROP VIEW IF EXISTS `m``n`.`o`;\nCREATE TEMP  VIEW `m``n`.`q"r` AS select 1;', 'getViewSql');
  eq(await text(tab, 'deleteView', { schema: 'main', name: 'lv' }), '', 'deleteView');
  eq((await json(tab, 'getViewList', { schema: 'main' })).map((v) => v.name).sort(), ['quoted', 'w'], 'views left');
  await tab.close();
}

// saveView with texts that hold more than one statement, as the splitter or
// as the engine reads them: refused before anything runs.
async function viewStatements({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const want = 'a view is one SELECT statement: the text holds more than one';
  for (const statement of ['SELECT * FROM u; DROP TABLE t', "select 1 as [']; drop table t; select [']",
    'select 1 as [--]; drop table t'])
    for (const oldName of ['', 'v'])
      eq(await failure(tab, 'saveView', { schema: 'main', name: 'v1', oldName, statement }), want, statement);
  const ok = await json(tab, 'saveView', { schema: 'main', name: 'v2', statement: "select ';' as s from u; -- end" });
  eq(ok.name, 'v2', 'one statement with a semicolon in a literal and at its end');
  await tab.close();
}

// Table names of main and of an attached schema with quotes in its name.
async function tables({ port, args }) {
  const dir = args.dir;
  const tab = await open(port, record(`${dir}/main.db`, [{ name: "x'y", file: `${dir}/q.db` }]));
  eq((await json(tab, 'getAllTable', { schema: 'main' })).sort(), ['sqlite1x', 't'], 'getAllTable main');
  eq(await json(tab, 'getAllTable', { schema: "x'y" }), ['a"b\\c'], "getAllTable x'y");
  eq(await text(tab, 'existTable', { schema: 'main', table: 'nope' }), '', 'existTable unknown');
  eq(await failure(tab, 'existTable', { schema: "x'y", table: 'a"b\\c' }), 'existed', 'existTable of a table');
  eq(await text(tab, 'existTable', { schema: 'main', table: 'lv' }), '', 'existTable of a view');
  eq(await text(tab, 'existTable', { schema: 'nosuch', table: 't' }), '', 'existTable in an unknown schema');
  eq(await failure(tab, 'getAllTable', '{"schema": 7}'),
    'json: cannot unmarshal number 7 into field SchemaReq.schema of type string', 'bad request');
  // The summary cache outlives the database; a read that is not cached does not.
  eq(await text(tab, 'createDb', { name: 'c', file: `${dir}/c.db` }), `ATTACH DATABASE '${dir}/c.db' AS 'c'`, 'createDb c');
  const first = await json(tab, 'getSchemaSummary', { db: '', schema: 'c', cache: false });
  eq(await text(tab, 'deleteDb', { schema: 'c' }), "DETACH DATABASE 'c'", 'deleteDb c');
  eq(await json(tab, 'getSchemaSummary', { db: '', schema: 'c', cache: true }), first, 'cached summary');
  eq(await failure(tab, 'getSchemaSummary', { db: '', schema: 'c', cache: false }), 'sql: no rows in result set', 'uncached');
  await tab.close();
}

// The table editor's structure of main.grid, written again as t2: the
// script goes back to the test (args.out) for the sqlite3 client to run.
async function structure({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const st = await json(tab, 'getTableStruct', { schema: 'main', table: 'grid' });
  const keys = st.foreignKeys.map((k) => [k.fromColumns.join(','), k.name]).sort();
  eq(keys, [['a,b', 'fk_ab'], ['i', ''], ['x', 'fk_x'], ['z', 'fk_z']], 'key names on their own keys');
  eq(st.indexes.map((i) => [i.name, i.where, i.fields.map((f) => [f.name, f.orderType, f.collate])]),
    [['grid_part', 'a > 0', [['name', 'ASC', '']]], ['grid_ab', '', [['a', 'ASC', ''], ['b', 'DESC', 'nocase']]]],
    'indexes (not the UNIQUE constraints\' ones)');
  const f = Object.fromEntries(st.fields.map((c) => [c.name, c]));
  eq([f.id.autoIncrement, f.id.priKey, f.name.unique, f.name.check, f.name.collate, f.name.onConflict],
    [true, 1, true, 'length(name) > 0', 'nocase', 'abort'], 'column facts');
  eq([f.g1.autoGen, f.g1.autoGenExp, f.g1.autoGenType, f.g2.autoGenType], [true, 'a * 2', 'STORED', 'VIRTUAL'], 'generated');
  eq([st.table.seq, st.table.priKeys, st.table.withoutRowId], [null, ['id'], false], 'summary before an insert');
  const tr = st.triggers[0];
  eq([tr.timing, tr.method, tr.columns, tr.forEachRow, tr.when, tr.statement],
    ['AFTER', 'UPDATE', ['a', 'b'], true, 'new.a > 10', 'select new.a + 1;'], 'trigger');
  st.table.name = 't2';
  st.table.oldName = '';
  const ddl = await text(tab, 'getTableDDL', st);
  const summary = (await json(tab, 'getTableSummaryList', { schema: 'main' })).find((t) => t.name === 'grid');
  eq([summary.columns, summary.indexes, summary.foreignKeys, summary.oldName], [10, 2, 4, 'grid'], 'table summary list');
  const created = await text(tab, 'getCreateTableDDL', { schema: 'main', table: 'grid' });
  assert(created.startsWith('CREATE TABLE grid(') && created.includes('CREATE INDEX "main"."grid_ab"'), created);
  await tab.close();
  require('fs').writeFileSync(args.out, ddl);
}

// A column added to s and to ws, whose texts hold clauses no field keeps.
async function clauses({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  for (const table of ['s', 'ws']) {
    const st = await structOf(tab, table);
    st.fields.push({ name: 'n', oldName: '', fieldType: 'int', nullable: true, order: st.fields.length + 1 });
    await text(tab, 'saveTableStruct', st);
  }
  eq((await structOf(tab, 's')).fields.map((f) => f.name), ['id', 'a', 'u', 'pid', 'n'], 'columns of s');
  await tab.close();
}

// Renames, drops and vacuums an attached schema's table, never main's.
async function tableMethods({ port, args }) {
  const dir = args.dir;
  const tab = await open(port, record(`${dir}/main.db`, [{ name: 'aux', file: `${dir}/aux.db` }]));
  eq((await json(tab, 'getTableStruct', { schema: 'aux', table: 't' })).table.seq, 3, 'seq after inserts');
  eq(await text(tab, 'renameTable', { schema: 'aux', oldTable: 't', newTable: 'r' }), '', 'renameTable');
  eq((await tab.nextPush('showLastSql')).json(),
    { db: '', schema: 'aux', database: '', table: 'r', sql: 'ALTER TABLE "aux"."t" RENAME TO "r"' }, 'rename shown');
  eq(await text(tab, 'optimizeTable', { schema: 'aux', table: 'r' }), '', 'optimizeTable');
  const st = { table: { schema: 'aux', name: 'n' }, fields: [{ name: 'k', fieldType: 'int', nullable: true, order: 1 }],
    indexes: [{ name: 'nk', fields: [{ name: 'k' }] }] };
  eq(await text(tab, 'getTableDDL', st), 'CREATE TABLE `aux`.`n` (\n`k` INT NULL\n);\nCREATE INDEX "aux"."nk" ON "n" (`k`);',
    'a new table of aux');
  const err = await failure(tab, 'dropTable', { schema: 'aux', foreignKeyChecks: false, tables: ['a', 'missing', 'c'] });
  eq(err, 'no such table: aux.missing', 'dropTable stops at the missing table');
  eq((await tab.nextPush('showLastSql')).json().sql, 'DROP TABLE "aux"."a"', 'first drop shown');
  eq((await tab.nextPush('showLastSql')).json().sql, 'DROP TABLE "aux"."missing"', 'second drop shown');
  eq((await json(tab, 'getAllTable', { schema: 'aux' })).sort(), ['c', 'child', 'r', 'parent'].sort(), 'aux tables left');
  eq(await failure(tab, 'deleteTable', { schema: 'aux', foreignKeyChecks: true, tables: ['parent'] }),
    'FOREIGN KEY constraint failed', 'deleteTable of a referenced parent');
  await tab.nextPush('showLastSql');
  eq(await text(tab, 'dropTable', { schema: 'aux', foreignKeyChecks: false, tables: ['r'] }), '', 'dropTable r');
  await tab.close();
}

async function structOf(tab, table) {
  return json(tab, 'getTableStruct', { schema: 'main', table });
}

// A change whose CREATE fails changes nothing; the tab goes on.
async function rebuildFails({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const st = await structOf(tab, 't');
  st.fields = st.fields.filter((f) => f.name !== 'n');
  st.fields.find((f) => f.name === 'b').check = 'n > 0';
  eq(await failure(tab, 'saveTableStruct', st), 'no such column: n', 'the engine\'s error');
  eq((await structOf(tab, 't')).fields.length, 4, 'a request after the failure');
  await tab.close();
}

// Two rebuilds that add a column each; the scripts go back to the test.
async function rebuild({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const scripts = [];
  for (const name of ['d', 'e']) {
    const st = await structOf(tab, 't');
    st.fields.push({ name, oldName: '', fieldType: 'int', nullable: true, default: '9', order: st.fields.length + 1 });
    scripts.push(await text(tab, 'saveTableStruct', st));
  }
  eq((await structOf(tab, 't')).fields.map((f) => f.name), ['id', 'a', 'b', 'n', 'd', 'e'], 'columns after');
  await tab.close();
  require('fs').writeFileSync(args.out, JSON.stringify(scripts));
}

// Column a renamed a2 and table t renamed t2 in one save.
async function renameAll({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const st = await structOf(tab, 't');
  st.fields.find((f) => f.name === 'a').name = 'a2';
  for (const f of st.indexes.find((i) => i.name === 't_ab').fields) if (f.name === 'a') f.name = 'a2';
  st.table.name = 't2';
  await text(tab, 'saveTableStruct', st);
  eq((await structOf(tab, 't2')).fields.map((f) => f.name), ['id', 'a2', 'b', 'n'], 'renamed columns');
  await tab.close();
}

// Index changes alone, an unchanged structure, and custom scripts.
async function indexOnly({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const st = await structOf(tab, 't');
  eq(await text(tab, 'getTableDDL', st), '', 'nothing changed');
  const i = st.indexes.find((x) => x.name === 't_n');
  i.fields = [{ name: 'b', oldName: '', orderType: 'DESC', collate: '' }];
  eq(await text(tab, 'getTableDDL', st),
    'BEGIN TRANSACTION;\nDROP INDEX "main"."t_n";\nCREATE INDEX "main"."t_n" ON "t" (`b` DESC);\nCOMMIT;\n', 'index only');
  i.fields = [{ name: 'nope', oldName: '', orderType: '', collate: '' }];
  eq(await failure(tab, 'saveTableStruct', st), 'no such column: nope', 'a missing column');
  eq((await structOf(tab, 't')).indexes.map((x) => [x.name, x.fields.map((f) => f.name)]),
    [['t_ab', ['a', 'b']], ['t_n', ['n']]], 'the index stays');
  const custom = 'create table k1(a); create table k2(a); insert into nosuch values (1);';
  eq(await failure(tab, 'saveTableStruct', { ...st, customSql: custom }), 'no such table: nosuch', 'custom script');
  eq((await json(tab, 'getAllTable', { schema: 'main' })).filter((n) => n.startsWith('k')).sort(), ['k1', 'k2'],
    'what ran stays');
  eq(await text(tab, 'saveTableStruct', { ...st, customSql: '   ' }), '   ', 'blanks');
  await tab.close();
}

// Changes that would break what the tables hold or what refers to them:
// each is refused with what broke, and nothing changes.
async function rebuildRefusals({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const cases = [
    ['t', 'a parent key that loses its UNIQUE', (st) => { st.fields.find((f) => f.name === 'name').unique = false; },
      'foreign key mismatch - "c3" referencing "t"'],
    ['q', 'NULLs under NOT NULL ON CONFLICT IGNORE', (st) => {
      Object.assign(st.fields.find((f) => f.name === 'qty'), { nullable: false, onConflict: 'IGNORE' });
    }, 'NOT NULL constraint failed: q.qty'],
    ['t', 'a column a trigger of another table sets', (st) => { st.fields = st.fields.filter((f) => f.name !== 'note'); },
      'no such column: note'],
    ['w', 'a column a view reads', (st) => { st.fields = st.fields.filter((f) => f.name !== 'b'); },
      'error in view wv: no such column: b'],
  ];
  for (const [table, what, edit, want] of cases) {
    const st = await structOf(tab, table);
    edit(st);
    const err = await failure(tab, 'saveTableStruct', st);
    assert(err.includes(want), `${what}: ${err}`);
  }
  eq((await json(tab, 'getAllTable', { schema: 'main' })).sort(), ['c', 'c3', 'log', 'q', 'r', 't', 'w'], 'no backup left');
  await tab.close();
}

// Column id of t renamed tid_new (keys, views and triggers follow it); a
// column added to r, whose rowids have gaps.
async function rebuildRenames({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const st = await structOf(tab, 't');
  st.fields.find((f) => f.name === 'id').name = 'tid_new';
  await text(tab, 'saveTableStruct', st);
  eq((await structOf(tab, 't')).fields.map((f) => f.name), ['tid_new', 'name', 'note'], 'renamed');
  const r = await structOf(tab, 'r');
  r.fields.push({ name: 'b', oldName: '', fieldType: 'int', nullable: true, order: r.fields.length + 1 });
  await text(tab, 'saveTableStruct', r);
  await tab.close();
}

// aux.t rebuilt with a new column, main.t beside it.
async function rebuildAux({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`, [{ name: 'aux', file: `${args.dir}/aux.db` }]));
  const st = await json(tab, 'getTableStruct', { schema: 'aux', table: 't' });
  st.fields.push({ name: 'd', oldName: '', fieldType: 'int', nullable: true, default: '9', order: st.fields.length + 1 });
  await text(tab, 'saveTableStruct', st);
  eq((await json(tab, 'getTableStruct', { schema: 'aux', table: 't' })).fields.map((f) => f.name),
    ['id', 'a', 'b', 'n', 'd'], 'aux.t rebuilt');
  await tab.close();
}

// A large binary cell: the grid's text and the cell's description give its
// whole size (args.size) and digest (args.md5), the type sniffed from its head.
async function blobs({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const schemas = await servedSchemas(port);
  const page = schemas.decode('proto_model.TableDataResponse',
    (await tab.request('getTableData', { db: '', schema: 'main', table: 'pics', size: 10, page: 1 })).payload);
  const info = await json(tab, 'getTableBlobData', { schema: 'main', table: 'pics', field: 'data', rowId: '1' });
  eq([info.size, info.md5, info.ext], [args.size, args.md5, 'png'], 'the whole cell described');
  eq(page.data.rows.map((r) => r.cols[1]), [info.label, 'hi'], 'the grid\'s texts');
  await tab.close();
}

// A tab on args.path that opens main.db and closes.
async function opens({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`), args.path);
  await tab.close();
}

const lastSqls = (tab) => tab.allPushes.filter((p) => p.method === 'showLastSql').map((p) => p.json().sql);
// A page's rows as the sqlite3 client prints them: cells joined by "|", NULL empty.
const printed = (m) => m.data.rows.map((r) => r.cols.map((c, i) => (r.nulls[i] ? '' : c)).join('|') + '\n').join('');

// The grid over aux.t while main has a t of its own: a page equals the
// sqlite3 client's rows (args.want); edits by row id; a WITHOUT ROWID table
// edited by its key; an edit inside a transaction gone after its rollback.
async function grid({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`, [{ name: 'aux', file: `${args.dir}/aux.db` }]));
  const schemas = await servedSchemas(port);
  const at = { db: '', schema: 'aux', table: 't' };
  const page = async (query, table = at) => schemas.decode('proto_model.TableDataResponse',
    (await tab.request('getTableData', { ...table, ...query })).payload);
  const all = await page({ size: 500, page: 1, countable: true });
  eq(printed(all), args.want, 'a page of 500 rows as sqlite3 prints them');
  eq([String(all.totalCount), String(all.totalPage)], ['500', '1'], 'counted');
  assert(all.data.rows.every((r) => r.rowId === r.cols[0]), 'every rowId is its id');
  eq(lastSqls(tab).pop(), 'SELECT rowid,"t".* FROM "aux"."t"   LIMIT 0,500', 'qualified with the schema');
  eq(printed(await page({ size: 2, page: 2, where: 'n is null; drop table t', order: [{ field: 'id', isAsc: false }] })),
    '483|n483|\n476|n476|\n', 'filtered, ordered, page 2');

  const edit = async (method, body, table = at) => tab.request(method, { ...table, ...body });
  const ins = (await edit('insertTableData', { list: [{ fields: ['id', 'name', 'n'], values: ['501', "o'k ü", null] }] })).json();
  eq([ins.error, ins.rowsAffected, ins.data[0].cols.slice(0, 2), ins.data[0].rowId], ['', 1, ['501', "o'k ü"], '501'],
    'insert, re-read as stored');
  const upd = (await edit('updateTableData', { list: [{ rowId: '5', fields: ['name', 'n'], values: ['five', null] }] }))
    .json();
  eq([upd.error, upd.rowsAffected], ['', 1], 'update by row id');
  eq((await edit('deleteTableData', { rowIds: ['6', '7'] })).text(), '2', 'delete by row id');

  const kv = { db: '', schema: 'aux', table: 'kv' };
  const keyed = await page({ size: 10, page: 1 }, kv);
  eq([printed(keyed), keyed.data.rows.every((r) => !r.rowId)], ['a|1\nb|2\nc|3\n', true], 'WITHOUT ROWID: no row ids');
  eq(lastSqls(tab).pop(), 'SELECT * FROM "aux"."kv"   LIMIT 0,10', 'WITHOUT ROWID select');
  eq((await edit('updateTableData', { list: [{ whereFields: ['k'], whereValues: ['b'], fields: ['v'], values: ['B'] }] },
    kv)).json().rowsAffected, 1, 'update by key');
  eq((await edit('deleteTableData', { fields: ['k'], values: [['c']] }, kv)).text(), '1', 'delete by key');

  const tx = (method) => tab.request(method, { ...at, txId: 'g1' });
  eq((await tx('beginTx')).text(), '', 'begin');
  eq((await edit('updateTableData', { txId: 'g1', list: [{ rowId: '1', fields: ['name'], values: ['in tx'] }] }))
    .json().rowsAffected, 1, 'update inside the transaction');
  eq(printed(await page({ txId: 'g1', size: 1, page: 1 })), '1|in tx|3\n', 'seen inside');
  eq((await tx('rollbackTx')).text(), '', 'rollback');
  eq(printed(await page({ size: 1, page: 1 })), '1|n1|3\n', 'gone after the rollback');
  await tab.close();
}

// The editor's runs and explained runs of main.t (id key, v), which has 3 rows.
async function editor({ port, args }) {
  const tab = await open(port, record(`${args.dir}/main.db`));
  const schemas = await servedSchemas(port);
  const run = await execute(tab, { schema: 'main', sessionId: 's1',
    sql: 'SELECT * FROM t; SELECT v FROM t; SELECT id, v FROM nokey' });
  eq(run.close, { code: 0, reason: '' }, 'run closed');
  eq(responses(run).map((r) => r.tableName), ['t', null, null], 'only the keyed query is editable');
  eq(batchRows(run, 0), [['1', 'a'], ['2', null], ['3', "it's"]], 'rows of t');
  eq(await text(tab, 'closeExecuteSession', { sessionId: 's1' }), '', 'closeExecuteSession');

  const plan = await explain(tab, schemas, { schema: 'main', sql: 'SELECT 1' });
  eq(plan.close, { code: 0, reason: '' }, 'explain closed');
  eq(plan.data[0].explainResult.cols.map((c) => c.name),
    ['addr', 'opcode', 'p1', 'p2', 'p3', 'p4', 'p5', 'comment'], "the engine's program listing");
  assert(cells(plan.data[0].explainResult).some((r) => r[1] === 'ResultRow'), 'a ResultRow step');
  eq(cells(plan.data[0].result), [['1']], 'the query ran');
  // COMMIT would keep the insert before it; it is planned, not run.
  const kept = await explain(tab, schemas, { schema: 'main',
    sql: "INSERT INTO t VALUES (9, 'x'); COMMIT; PRAGMA query_only = 1; SELECT count(*) FROM t" });
  eq(kept.data.map((d) => [d.status, d.error || '']), [[true, ''], [false, 'not executed in an explained run'],
    [false, 'not executed in an explained run'], [true, '']], 'statuses');
  eq(cells(kept.data[3].result), [['4']], 'the insert is seen inside the run');
  const after = await execute(tab, { schema: 'main', sessionId: 's2', sql: "SELECT count(*) FROM t; INSERT INTO t VALUES (10, 'w')" });
  eq([batchRows(after, 0), after.close], [[['3']], { code: 0, reason: '' }], 'nothing kept; connections still write');
  await tab.close();
}

// Benchmarks (programs in bench/ run these; they check nothing but the
// answers' shape). getTableData pages of args.size rows at args.pages of
// main.t in args.file, each args.runs times: the median milliseconds per
// page, measured here (request to decoded reply).
async function benchPages({ port, args, log }) {
  const tab = await open(port, record(args.file));
  const schemas = await servedSchemas(port);
  const out = [];
  for (const page of args.pages) {
    const times = [];
    for (let i = 0; i < args.runs; i++) {
      const t0 = process.hrtime.bigint();
      const reply = await tab.request('getTableData', { db: '', schema: 'main', table: 't', size: args.size, page },
        { timeoutMs: 600000 });
      const m = schemas.decode('proto_model.TableDataResponse', reply.payload);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      eq(m.data.rows.length, args.size, `rows of page ${page}`);
    }
    times.sort((a, b) => a - b);
    out.push({ page, ms: times[Math.floor(times.length / 2)] });
  }
  log(JSON.stringify(out));
  await tab.close();
}

// One rebuild of main.t in args.file adding column args.column: the script
// (written to args.out before it runs) and the seconds saveTableStruct took.
async function benchRebuild({ port, args, log }) {
  const tab = await open(port, record(args.file));
  const st = await structOf(tab, 't');
  st.fields.push({ name: args.column, oldName: '', fieldType: 'int', nullable: true, default: '7',
    order: st.fields.length + 1 });
  require('fs').writeFileSync(args.out, await text(tab, 'getTableDDL', st));
  const t0 = process.hrtime.bigint();
  await tab.request('saveTableStruct', st, { timeoutMs: 600000 });
  log(JSON.stringify({ seconds: Number(process.hrtime.bigint() - t0) / 1e9 }));
  await tab.close();
}

module.exports = { clauses, blobs, viewStatements, vanished, benchPages, benchRebuild, rebuildRefusals, rebuildRenames, editor, grid, rebuildAux, rebuildFails, rebuild, renameAll, indexOnly, structure, tableMethods, opens, attached, refusals, databases, views, tables };
