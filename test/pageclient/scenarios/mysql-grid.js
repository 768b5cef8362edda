// Scenarios of a MySQL tab's table-data grid: pages of rows, binary cells and
// transactions. ctx.args carries the test server's account {host, port, user,
// password}, its root account {rootUser, rootPassword}, the client program
// {client}, and the PNG stored in d.pics {png: base64, pngMd5}.
'use strict';

const { execFileSync } = require('child_process');
const { assert, eq, sleep } = require('../page.js');
const { servedSchemas } = require('../proto.js');
const { openTab, failure } = require('./database.js');

function sql(args, text) {
  return execFileSync(args.client, ['--no-defaults', '--batch', '--skip-column-names', '-h', args.host,
    '-P', String(args.port), '-u', args.rootUser, `-p${args.rootPassword}`], { input: text }).toString();
}

const lastSqls = (tab) => tab.allPushes.filter((p) => p.method === 'showLastSql').map((p) => p.json());
const cells = (data) => data.rows.map((r) => r.cols.map((c, i) => (r.nulls[i] ? null : c)));

async function page(tab, schemas, query) {
  const reply = await tab.request('getTableData', { db: 'd', schema: 'd', table: 't', ...query });
  const m = schemas.decode('proto_model.TableDataResponse', reply.payload);
  return { ...m, offset: String(m.offset || '0'), totalCount: String(m.totalCount || '0'),
    totalPage: String(m.totalPage || '0') };
}

// Paging, counts, order, column choice, the filter, row identifiers and the
// statement each read shows before it runs.
async function pages({ port, args }) {
  const tab = await openTab(port, args);
  const schemas = await servedSchemas(port);
  const p3 = await page(tab, schemas, { size: 50, page: 3, countable: true });
  eq([p3.offset, p3.totalCount, p3.totalPage], ['100', '101', '3'], 'page 3 of 50');
  eq(cells(p3.data), [['101', 'n101', '2']], 'the last row');
  eq(p3.data.rows[0].rowId, '101', 'row id');
  eq(p3.data.cols.map((c) => c.name), ['id', 'name', 'grp'], 'columns without the row id');
  eq(lastSqls(tab), [{ db: 'd', schema: 'd', database: '', table: 't',
    sql: 'SELECT _rowid,`d`.`t`.* FROM `d`.`t`   LIMIT 100,50' }], 'the page statement alone is shown');

  const p1 = await page(tab, schemas, { size: 200, page: 1, countable: false });
  eq([p1.totalCount, p1.totalPage], ['-1', '-1'], 'not counted');
  assert(p1.data.rows.length === 101 && p1.data.rows.every((r) => r.rowId === r.cols[0]), 'every rowId is its id');
  const none = await page(tab, schemas, { size: 10, page: 1, countable: true, where: 'id > 1000' });
  eq([none.totalCount, none.totalPage, none.data.rows.length], ['0', '0', 0], 'nothing matches');

  const ordered = await page(tab, schemas, { size: 4, page: 1, select: ['name', 'id'],
    order: [{ field: 'grp', isAsc: false }, { field: 'id', isAsc: true }] });
  eq(ordered.data.cols.map((c) => c.name), ['name', 'id'], 'chosen columns in their order');
  eq(cells(ordered.data), [['n2', '2'], ['n5', '5'], ['n8', '8'], ['n11', '11']], 'two order keys');
  eq(lastSqls(tab).pop().sql,
    'SELECT _rowid,`name`,`id` FROM `d`.`t`  ORDER BY `grp` DESC,`id` ASC LIMIT 0,4', 'ordered statement');

  const f = await page(tab, schemas, { size: 200, page: 1, countable: true, where: 'id > 5; DROP TABLE t' });
  eq(f.totalCount, '96', 'filtered by the first statement');
  eq(lastSqls(tab).pop().sql, 'SELECT _rowid,`d`.`t`.* FROM `d`.`t` WHERE id > 5  LIMIT 0,200', 'filter');
  eq(sql(args, 'SELECT COUNT(*) FROM d.t').trim(), '101', 't survives');

  // Without db the name is not qualified; the schema's handle still serves.
  await tab.request('getTableData', { schema: 'd', table: 't', size: 1, page: 1 });
  eq(lastSqls(tab).pop(), { db: '', schema: 'd', database: '', table: 't',
    sql: 'SELECT _rowid,`t`.* FROM `t`   LIMIT 0,1' }, 'unqualified');
  const keyless = await page(tab, schemas, { table: 'nokey', size: 10, page: 1 });
  assert(keyless.data.rows.length === 2 && keyless.data.rows.every((r) => r.rowId === undefined), 'no rowIds');
  eq(lastSqls(tab).pop().sql, 'SELECT * FROM `d`.`nokey`   LIMIT 0,10', 'keyless select');

  // Refusals answer, push nothing, and the tab goes on.
  const pushed = lastSqls(tab).length;
  eq(await failure(page(tab, schemas, { size: 0, page: 1 })), 'page size must be at least 1', 'size 0');
  eq(await failure(page(tab, schemas, { size: 10, page: 0 })), 'page must be at least 1', 'page 0');
  eq(lastSqls(tab).length, pushed, 'nothing pushed for refusals');
  assert(/doesn't exist/.test(await failure(page(tab, schemas, { table: 'nosuch', size: 1, page: 1 }))),
    'the server names a missing table');
  assert(/parse|syntax|unexpected/i.test(await failure(tab.request('getTableData', '{"size": 1,'))),
    'the decoder names a bad payload');
  eq((await page(tab, schemas, { size: 1, page: 2 })).data.rows[0].rowId, '2', 'served after the failures');
  await tab.close();
}

// A binary cell by row id, by one field with two values, by two fields with
// a NULL among them; no row gives the description of nothing.
async function blobs({ port, args }) {
  const tab = await openTab(port, args);
  const ask = async (q) => (await tab.request('getTableBlobData', { db: 'd', schema: 'd', table: 'pics',
    field: 'img', ...q })).json();
  const want = (info, what) => {
    eq([info.mime, info.ext, info.md5, info.data], ['image/png', 'png', args.pngMd5, args.png], what);
    eq(info.size, Buffer.from(args.png, 'base64').length, `${what}: size`);
  };
  want(await ask({ rowId: '2', whereFields: ['nope'] }), 'by row id');
  eq(lastSqls(tab).pop().sql, "SELECT `img` FROM `d`.`pics` WHERE _rowid = '2' LIMIT 0,1", 'row id statement');
  want(await ask({ whereFields: ['id'], whereValues: ['2', '3'] }), 'one field, two values');
  eq(lastSqls(tab).pop().sql, "SELECT `img` FROM `d`.`pics` WHERE `id` IN (2, 3) LIMIT 0,1", 'IN statement');
  want(await ask({ whereFields: ['tag', 'note'], whereValues: ["a'b", null] }), 'two fields, one NULL');
  eq(lastSqls(tab).pop().sql,
    "SELECT `img` FROM `d`.`pics` WHERE `tag` = 'a''b' AND `note` IS NULL LIMIT 0,1", 'AND statement');
  const empty = await ask({ whereFields: ['id'], whereValues: ['99'] });
  eq([empty.size, empty.md5, empty.data], [0, 'd41d8cd98f00b204e9800998ecf8427e', ''], 'no row');

  eq(await failure(ask({ whereFields: ['x'], whereValues: ['1'] })), 'field x does not exist', 'unknown field');
  eq(await failure(ask({ whereFields: ['tag', 'x'], whereValues: ['a', '1'] })), 'field x does not exist',
    'unknown second field');
  eq(await failure(ask({ whereFields: ['id', 'tag'], whereValues: ['1', 'a', 'b'] })),
    'where values do not match where fields', 'more values than fields');
  want(await ask({ rowId: '2' }), 'served after the failures');
  await tab.close();
}

// Transactions of the page's naming: begin once, a snapshot apart from the
// pool, commit ends it, one begin wins a race, a closed tab rolls back.
async function transactions({ port, args }) {
  sql(args, 'DELETE FROM d.t WHERE id > 101');
  const tab = await openTab(port, args);
  const schemas = await servedSchemas(port);
  const tx = (method, txId) => tab.request(method, { db: 'd', schema: 'd', table: 't', txId });
  const count = async (txId) => (await page(tab, schemas, { txId, size: 1, page: 1, countable: true })).totalCount;

  eq((await tx('beginTx', 'a1')).text(), '', 'begin');
  eq(await failure(tx('beginTx', 'a1')), 'the last transaction was not commit', 'second begin');
  eq((await tx('getTxStatus', 'a1')).text(), '', 'status of an open one');
  eq(await count('a1'), '101', 'read in the transaction');
  sql(args, "INSERT INTO d.t VALUES (500, 'late', 0)");
  eq(await count('a1'), '101', 'the transaction keeps its snapshot');
  eq(await count(null), '102', 'the pool sees the row');
  eq((await tx('commitTx', 'a1')).text(), '', 'commit');
  eq(await failure(tx('getTxStatus', 'a1')), 'transaction not begin', 'status after commit');
  eq(await count('a1'), '102', 'a committed id reads through the pool');
  eq(await failure(tx('commitTx', 'zz')), 'transaction not begin', 'commit of an unknown id');
  eq(await failure(tx('rollbackTx', 'zz')), 'transaction not begin', 'rollback of an unknown id');
  for (const m of ['beginTx', 'commitTx', 'rollbackTx', 'getTxStatus'])
    eq(await failure(tx(m, null)), 'txId is required', `${m} without an id`);

  const racers = await Promise.all(Array.from({ length: 10 }, () => failure(tx('beginTx', 'a2'))));
  eq(racers.filter((r) => r === 'answered beginTx: ').length, 1, `one begin wins: ${racers}`);
  eq(racers.filter((r) => r === 'the last transaction was not commit').length, 9, 'nine lose');

  // Two reads of one transaction sent at once run one after the other.
  const slow = { txId: 'a2', table: 'nokey', size: 10, page: 1, where: 'SLEEP(0.2) = 0' };
  const t0 = Date.now();
  const both = await Promise.all([page(tab, schemas, slow), page(tab, schemas, slow)]);
  const took = Date.now() - t0;
  for (const b of both) eq(b.data.rows.length, 2, 'both answered');
  assert(took >= 2 * 2 * 200, `the reads overlapped (${took} ms)`);

  const trx = () => sql(args, 'SELECT COUNT(*) FROM information_schema.INNODB_TRX').trim();
  eq(trx(), '1', 'a2 holds a transaction on the server');
  await tab.close();
  const t1 = Date.now();
  while (trx() !== '0') {
    assert(Date.now() - t1 < 5000, 'the closed tab left its transaction open');
    await sleep(20);
  }
  console.log(`transaction gone ${Date.now() - t1} ms after the close`);
  sql(args, 'DELETE FROM d.t WHERE id > 101');
}

module.exports = { pages, blobs, transactions };
