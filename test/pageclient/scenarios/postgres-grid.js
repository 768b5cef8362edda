// Scenarios of the table-data grid's transactions on PostgreSQL. ctx.args:
// {path, init} (the tab's route and its "init" record), "db", "schema".
'use strict';

const { Tab, eq, PageError } = require('../page.js');

async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    if (e instanceof PageError) return e.text;
    throw e;
  }
  throw new Error('the request did not fail');
}

// An error inside the transaction aborts it on the server: a commit must say
// so, not answer success for changes the server threw away.
async function abortedTransaction({ port, args }) {
  const tab = await Tab.open(port, args.path);
  await tab.request('init', JSON.stringify(args.init), { timeoutMs: 20000 });
  const tx = (method, txId) => tab.request(method, { db: args.db, schema: args.schema, table: 't', txId });
  const read = (table, txId) =>
    tab.request('getTableData', { db: args.db, schema: args.schema, table, txId, size: 1, page: 1 });

  eq((await tx('beginTx', 'p1')).text(), '', 'begin');
  await failure(read('nosuch', 'p1'));
  eq(await failure(tx('commitTx', 'p1')), 'the transaction was aborted by an error and has been rolled back',
    'commit of an aborted transaction');
  eq(await failure(tx('commitTx', 'p1')), 'transaction not begin', 'the id is free after the refusal');

  eq((await tx('beginTx', 'p2')).text(), '', 'begin again');
  await read('t', 'p2');
  eq((await tx('commitTx', 'p2')).text(), '', 'commit of a sound transaction');
  await tab.close();
}

module.exports = { abortedTransaction };
