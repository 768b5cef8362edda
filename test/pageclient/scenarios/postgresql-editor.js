// Scenarios of a PostgreSQL tab's SQL editor, explained runs, grid and
// transactions. ctx.args: {record} (the tab's "init" record); the tables
// of schema "s x": t (id key, v), k (keyless), u (a unique NOT NULL column),
// vw (a view of t), and shop.pt (partitioned, rows 1 and 11 in two
// partitions); {path} (optional): the tab's route, when not the plain one.
'use strict';

const { assert, eq } = require('../page.js');
const { servedSchemas } = require('../proto.js');
const { execute, explain, responses, batchRows, cells } = require('./database-editor.js');
const { failure } = require('./database.js');

const PATH = '/database/postgresql/ws';
const lastSqls = (tab) => tab.allPushes.filter((p) => p.method === 'showLastSql').map((p) => p.json());

async function openTab(port, args) {
  const { Tab } = require('../page.js');
  const tab = await Tab.open(port, args.path || PATH);
  await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
  return tab;
}

async function firstCell(tab, request) {
  const run = await execute(tab, request);
  eq(run.close.code, 0, `close of ${request.sql}: ${JSON.stringify(run.close)}`);
  const rs = responses(run);
  assert(rs.every((r) => r.status), `${request.sql}: ${JSON.stringify(rs)}`);
  return batchRows(run, rs.length - 1)[0][0];
}

// The editor in a schema, without one, and which results it may edit.
async function editor({ port, args }) {
  const tab = await openTab(port, args);
  eq(await firstCell(tab, { db: args.db, schema: 's x', sessionId: 'e1', sql: 'SELECT current_schema()' }), 's x', 'in "s x"');
  const run = await execute(tab, { db: args.db, schema: 's x', sessionId: 'e1',
    sql: 'SELECT * FROM t; SELECT * FROM k; SELECT * FROM u; SELECT v FROM t' });
  eq(responses(run).map((r) => r.tableName), ['t', null, 'u', null], 'editable results');
  eq(await firstCell(tab, { db: args.db, schema: '', sessionId: 'e2', sql: 'SELECT current_schema()' }), 'public', 'no schema');
  await tab.close();
}

// Explained runs plan every statement and undo what ran.
async function explained({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  const { data, close } = await explain(tab, schemas, { db: args.db, schema: 's x',
    sql: 'SELECT * FROM t WHERE id<3; UPDATE t SET v=v+1 WHERE id=1; INSERT INTO t VALUES (1,0); SELECT v FROM t WHERE id=1' });
  eq(data.map((s) => s.status), [true, true, false, true], `status ${JSON.stringify(data.map((s) => s.error))}`);
  const plan = (s) => cells(s.explainResult).map((r) => r[0]).join('\n');
  assert(/actual time/.test(plan(data[0])), `query plan: ${plan(data[0])}`);
  eq(cells(data[0].result).length, 2, 'two rows');
  assert(!/actual time/.test(plan(data[1])), `update plan with actual times: ${plan(data[1])}`);
  eq(data[1].rowsAffected, '1', 'update');
  assert(/duplicate key value violates unique constraint/.test(data[2].error), `insert error ${data[2].error}`);
  eq(cells(data[3].result), [[String(args.v + 1)]], 'the update is seen after the failed insert');
  eq(close, { code: 0, reason: '' }, 'close');
  const drop = await explain(tab, schemas, { db: args.db, schema: 's x', sql: 'DROP TABLE t' });
  eq(drop.data[0].status, false, 'DROP TABLE is not run');
  assert(/syntax error/.test(drop.data[0].error), `drop: ${drop.data[0].error}`);
  await tab.close();
}

// Row ids where they name one row, edits by them, and transactions.
async function grid({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  const page = async (schema, table, extra = {}) => {
    const reply = await tab.request('getTableData', { db: args.db, schema, table, size: 10, page: 1, ...extra });
    return schemas.decode('proto_model.TableDataResponse', reply.payload);
  };
  const t = await page('s x', 't');
  assert(t.data.rows.length > 0 && t.data.rows.every((r) => /^\(\d+,\d+\)$/.test(r.rowId)), `rowIds ${JSON.stringify(t.data.rows)}`);
  assert(lastSqls(tab).pop().sql.includes('"s x"."t"'), 'showLastSql names the table');
  const pt = await page('shop', 'pt');
  assert(pt.data.rows.length === 2 && pt.data.rows.every((r) => r.rowId === undefined), 'no rowIds on pt');
  // Several reads at once, so the pool keeps more than one connection that ran
  // the schema statement.
  const burst = await Promise.all([1, 2, 3, 4].map(() => page('s x', 't')));
  assert(burst.every((b) => b.data.rows.length === 3), 'reads at once');
  const ids = t.data.rows.slice(0, 2).map((r) => r.rowId);
  eq((await tab.request('deleteTableData', { db: args.db, schema: 's x', table: 'del', rowIds: [], fields: ['id'],
    values: [['1']] })).text(), '1', 'delete by key');
  eq((await tab.request('deleteTableData', { db: args.db, schema: 's x', table: 't2', rowIds: ids, fields: ['id'],
    values: [['x'], ['y']] })).text(), '2', 'delete by two row ids');
  // Without row ids the keyless partitioned table is deleted from by its
  // values: the row of one partition only.
  eq((await tab.request('deleteTableData', { db: args.db, schema: 'shop', table: 'pt', rowIds: [], fields: ['id', 'v'],
    values: [['1', 'a']] })).text(), '1', 'delete by key on pt');

  eq((await tab.request('beginTx', { db: args.db, schema: 's x', txId: 'v1' })).text(), '', 'begin');
  const view = await page('s x', 'vw', { txId: 'v1' });
  assert(view.data.rows.length > 0 && view.data.rows.every((r) => r.rowId === undefined), 'a view in the transaction');
  const upd = await tab.request('updateTableData', { db: args.db, schema: 's x', table: 't', txId: 'v1',
    list: [{ whereFields: ['id'], whereValues: ['2'], fields: ['v'], values: ['200'] }] });
  eq(upd.json().rowsAffected, 1, 'update in the transaction');
  eq((await tab.request('commitTx', { db: args.db, schema: 's x', txId: 'v1' })).text(), '', 'commit');

  eq((await tab.request('beginTx', { db: args.db, schema: 's x', txId: 'a1' })).text(), '', 'begin a1');
  await tab.request('updateTableData', { db: args.db, schema: 's x', table: 't', txId: 'a1',
    list: [{ whereFields: ['id'], whereValues: ['3'], fields: ['v'], values: ['300'] }] });
  await failure(tab.request('updateTableData', { db: args.db, schema: 's x', table: 'c', txId: 'a1',
    list: [{ whereFields: ['id'], whereValues: ['1'], fields: ['v'], values: ['-1'] }] }));
  eq(await failure(tab.request('commitTx', { db: args.db, schema: 's x', txId: 'a1' })),
    'the transaction was aborted by an error and has been rolled back', 'commit of an aborted transaction');
  eq(await failure(tab.request('getTxStatus', { db: args.db, schema: 's x', txId: 'a1' })), 'transaction not begin', 'a1 is gone');
  // The grid's schema statements stayed on their own connections.
  const seen = await Promise.all(['g1', 'g2', 'g3'].map((id) =>
    firstCell(tab, { db: args.db, schema: '', sessionId: id, sql: 'SELECT current_schema()' })));
  eq(seen, ['public', 'public', 'public'], 'editor sessions after the grid');
  await tab.close();
}

module.exports = { editor, explained, grid };
