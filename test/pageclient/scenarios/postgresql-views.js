// Scenarios of a PostgreSQL tab's view and materialized-view editors on the
// fixture schema vs (base; gv granted and read by dv; old with a comment;
// the materialized view mv with the unique index mv_id). ctx.args: {record},
// {db}.
'use strict';

const { assert, eq } = require('../page.js');
const { failure } = require('./database.js');
const { openTab } = require('./postgresql-actions.js');

async function views({ port, args }) {
  const tab = await openTab(port, args);
  const db = args.db;
  const json = async (method, payload) => (await tab.request(method, payload)).json();
  const view = (name) => json('getView', { db, schema: 'vs', name });
  const names = async () => (await json('getViewList', { db, schema: 'vs' })).map((v) => v.name).sort();

  // Under its own name: replaced in place.
  const gv = await view('gv');
  eq([gv.oldName, gv.db, gv.checkOption], ['gv', db, ''], 'read');
  const saved = await json('saveView', { ...gv, sql: 'SELECT id, v FROM base WHERE id > 1' });
  assert(saved.sql.includes('WHERE (base.id > 1)'), `read back: ${saved.sql}`);
  eq(saved.fullSql.startsWith('CREATE VIEW "vs"."gv" AS '), true, `full text: ${saved.fullSql}`);

  // A definition the server refuses changes nothing, renamed or not.
  for (const name of ['gv', 'gv2'])
    assert((await failure(tab.request('saveView', { ...gv, name, sql: 'SELECT id, v FROM nosuch' })))
      .includes('relation "nosuch" does not exist'), `refused as ${name}`);
  eq((await view('gv')).sql, saved.sql, 'gv intact');

  // Renamed, with its comment.
  const old = await view('old');
  eq(old.fullSql, `CREATE VIEW "vs"."old" AS ${old.sql} ;\nCOMMENT ON VIEW "vs"."old" IS 'it''s old';`, 'full text');
  const renamed = await json('saveView', { ...old, name: 'newer' });
  eq([renamed.name, renamed.comment], ['newer', "it's old"], 'renamed');
  eq(await names(), ['dv', 'gv', 'newer'], 'the list after the rename');

  // A new view with a check option and an option; saved again as read.
  const fresh = { db, schema: 'vs', name: 'cv', oldName: '', sql: 'SELECT id, v FROM base WHERE id > 0',
    checkOption: 'CASCADED', options: 'security_barrier=true' };
  eq(await (await tab.request('getViewSql', { ...fresh, db: 'no such db' })).text(),
    'CREATE VIEW "vs"."cv" WITH (security_barrier=true) AS SELECT id, v FROM base WHERE id > 0 WITH CASCADED CHECK OPTION',
    'the script without the database');
  const cv = await json('saveView', fresh);
  eq([cv.checkOption, cv.options], ['CASCADED', 'security_barrier=true'], 'round trip');
  const again = await json('saveView', cv);
  eq([again.checkOption, again.options, again.sql], [cv.checkOption, cv.options, cv.sql], 'saved as read');

  eq(await (await tab.request('deleteView', { db, schema: 'vs', name: 'cv' })).text(), '', 'deleted');
  eq(await failure(tab.request('getView', { db, schema: 'vs', name: 'cv' })), 'sql: no rows in result set', 'gone');

  // The materialized view keeps its index and its rows.
  const list = await json('getMatViewList', { db, schema: 'vs' });
  eq(list.map((m) => [m.name, m.oldName, m.hasIndexes, m.isPopulated]), [['mv', 'mv', 'true', 'true']], 'matviews');
  const mv = await json('getMatView', { db, schema: 'vs', name: 'mv' });
  const mv2 = await json('saveMatView', { ...mv, sql: 'SELECT id, v FROM base WHERE id < 3' });
  eq([mv2.isPopulated, mv2.hasIndexes], ['true', 'true'], 'populated, indexed');
  const renamedMv = await json('saveMatView', { ...mv2, name: 'mv3' });
  eq(renamedMv.hasIndexes, 'true', 'renamed and indexed');
  assert((await (await tab.request('getMatViewSql', { ...mv2, db: 'nope' })).text()).includes('RENAME TO "mv3"') === false,
    'the script of its own name');
  await tab.close();
}

// The assistant's statement runs in the schema it names.
async function currentSchema({ port, args }) {
  const tab = await openTab(port, args);
  const r = JSON.parse((await tab.request('executeSql', JSON.stringify({ db: args.db, schema: 'tool x', session_id: 'c1',
    sql: 'SELECT current_schema() AS s' }))).text());
  eq(r.output, '-- statement 1\nSELECT current_schema() AS s\ns\ntool x\nrows: 1', 'in "tool x"');
  await tab.close();
}

// {out}: the routine editor's answers on schema rt, written for the test.
async function routines({ port, args }) {
  const tab = await openTab(port, args);
  const db = args.db;
  const req = (name, type) => ({ db, schema: 'rt', name, type });
  const text = async (method, payload) => (await tab.request(method, payload)).text();
  const list = (await tab.request('getRoutineList', { db, schema: 'rt' })).json();
  eq(list.map((r) => [r.name, r.type]), [['add', 'FUNCTION'], ['ov', 'FUNCTION'], ['ov', 'FUNCTION'], ['p', 'PROCEDURE']],
    'the list');
  const ov = list.filter((r) => r.name === 'ov');
  assert(ov[0].oid !== ov[1].oid && ov[0].fullSql !== ov[1].fullSql, 'overloads apart');
  eq(ov.map((r) => r.fullSql.includes(`(x ${r.parameters[0].dataType})`)), [true, true], 'each its own definition');
  assert(!('identityArgs' in ov[0]) && !('IdentityArgs' in ov[0]), 'the signature stays here');
  const out = {
    callAdd: await text('getCallRoutineSql', req('add', 'FUNCTION')),
    callP: await text('getCallRoutineSql', req('p', 'PROCEDURE')),
    sqlOv: await text('getRoutineSql', req('ov', 'FUNCTION')),
    created: await text('createRoutine', req('add', 'FUNCTION')),
    exampleF: await text('getRoutineExampleSql', req('', 'FUNCTION')),
    exampleP: await text('getRoutineExampleSql', req('', 'procedure')),
    aggregate: await failure(tab.request('deleteRoutine', req('ov', 'AGGREGATE'))),
    overloaded: await failure(tab.request('deleteRoutine', req('ov', 'FUNCTION'))),
    missing: await failure(tab.request('getRoutine', req('nosuch', 'FUNCTION'))),
  };
  eq(await text('deleteRoutine', req('p', 'Procedure')), '', 'a procedure dropped');
  require('fs').writeFileSync(args.out, JSON.stringify(out));
  await tab.close();
}

module.exports = { views, currentSchema, routines };
