// Scenarios of a PostgreSQL tab's table actions and grid inserts on the
// fixture schema act (parent, child referencing it, c, the view pv on
// parent, idt with an identity key and a bytea column, o"rders).
// ctx.args: {record} (the tab's "init" record), {db}; per scenario more.
'use strict';

const fs = require('fs');
const { Tab, assert, eq } = require('../page.js');
const { failure } = require('./database.js');

const lastSqls = (tab) => tab.allPushes.filter((p) => p.method === 'showLastSql').map((p) => p.json());

async function openTab(port, args) {
  const tab = await Tab.open(port, '/database/postgresql/ws');
  await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
  return tab;
}

// {requests: [{method, payload}], out}: each answer ({reply} or {error})
// with the "showLastSql" pushes that came before it, written to out.
async function run({ port, args }) {
  const tab = await openTab(port, args);
  const results = [];
  for (const r of args.requests) {
    const before = lastSqls(tab).length;
    const result = {};
    try {
      result.reply = (await tab.request(r.method, { db: args.db, schema: 'act', ...r.payload }, { timeoutMs: 60000 })).text();
    } catch (e) {
      result.error = await failure(Promise.reject(e));
    }
    result.pushes = lastSqls(tab).slice(before);
    results.push(result);
  }
  fs.writeFileSync(args.out, JSON.stringify(results));
  await tab.close();
}

// Grid inserts on idt, answered as the server stored the rows.
async function inserts({ port, args }) {
  const tab = await openTab(port, args);
  const insert = async (list, extra = {}) =>
    (await tab.request('insertTableData', { db: args.db, schema: 'act', table: 'idt', select: [], list, ...extra })).json();

  const one = await insert([{ fields: ['b'], values: [Buffer.from([0, 1, 255]).toString('base64')] }]);
  eq(one.error, '', 'one row');
  eq(one.data.length, 1, 'one slot');
  eq(one.data[0].cols.slice(0, 2), ['1', 'dflt'], 'the id and the default filled in');
  eq(lastSqls(tab).pop(), { db: args.db, schema: 'act', database: '', table: 'idt',
    sql: `INSERT INTO "act"."idt" ("b") VALUES (decode('AAH/', 'base64')) RETURNING *;` }, 'shown as literals');
  eq(one.lastId, '', 'no last id');
  eq(one.rowsAffected, 0, 'no count');

  const two = await insert([{ fields: ['name'], values: ['x'] }, { fields: ['zz'], values: ['y'] }]);
  eq(two.error, 'field zz does not exist', 'a missing field');
  eq(two.data[0].cols.slice(0, 2), ['2', 'x'], 'the first row');
  eq(two.data[1], null, 'no second row');

  eq(await failure(tab.request('insertTableData', { db: args.db, schema: 'act', table: 'idt',
    list: [{ fields: ['name', 'b'], values: ['short'] }] })), 'item 1 has fewer values than fields', 'fewer values');
  eq(await insert([]), { data: [], error: '', lastId: '', rowsAffected: 0 }, 'an empty list');
  const refused = await insert([{ fields: ['id'], values: ['7'] }]);
  assert(refused.error.includes('cannot insert a non-DEFAULT value into column "id"'), `the server's text: ${refused.error}`);
  eq(refused.data, [null], 'no row');
  eq(await failure(tab.request('insertTableData', { db: args.db, schema: 'act', table: 'idt', txId: 'none',
    list: [{ fields: ['name'], values: ['n'] }] })), 'transaction not begin', 'a transaction not begun');

  eq((await tab.request('beginTx', { db: args.db, schema: 'act', txId: 't1' })).text(), '', 'begin');
  const inTx = await insert([{ fields: ['name'], values: ['tx'] }], { txId: 't1' });
  eq(inTx.error, '', 'in the transaction');
  // Written whole under another name first: the test reads it as soon as it exists.
  fs.writeFileSync(`${args.out}.tmp`, JSON.stringify(inTx.data[0].cols));
  fs.renameSync(`${args.out}.tmp`, args.out);
  // The test reads the table with psql before the commit.
  while (!fs.existsSync(args.commit)) await new Promise((r) => setTimeout(r, 50));
  eq((await tab.request('commitTx', { db: args.db, schema: 'act', txId: 't1' })).text(), '', 'commit');
  await tab.close();
}

module.exports = { run, inserts, openTab };
