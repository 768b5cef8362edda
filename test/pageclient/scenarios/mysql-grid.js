// Scenarios of a MySQL tab's table-data grid: pages of rows, binary cells and
// transactions. ctx.args carries the test server's account {host, port, user,
// password}, its root account {rootUser, rootPassword}, the client program
// {client}, and the PNG stored in d.pics {png: base64, pngMd5}.
'use strict';

const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const { assert, eq, sleep } = require('../page.js');
const { servedSchemas } = require('../proto.js');
const { openTab, failure, start, account } = require('./database.js');

function sql(args, text) {
  return execFileSync(args.client, ['--no-defaults', '--batch', '--skip-column-names', '-h', args.host,
    '-P', String(args.port), '-u', args.rootUser, `-p${args.rootPassword}`], { input: text }).toString();
}

// The server answers INNODB_TRX from a cache it refreshes only after 100 ms
// without a read of it: a poll that reads it more often sees the same stale
// rows for ever.
const TRX_POLL_MS = 150;
const openTrx = (args) => sql(args, 'SELECT COUNT(*) FROM information_schema.INNODB_TRX').trim();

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

  eq(openTrx(args), '1', 'a2 holds a transaction on the server');
  await tab.close();
  const t1 = Date.now();
  while (openTrx(args) !== '0') {
    assert(Date.now() - t1 < 30000, 'the closed tab left its transaction open');
    await sleep(TRX_POLL_MS);
  }
  console.log(`transaction gone ${Date.now() - t1} ms after the close`);
  sql(args, 'DELETE FROM d.t WHERE id > 101');
}

// Row edits: each statement shown before it runs, never reaching more rows
// than named, refusals that change nothing. Tables of database e.
async function edits({ port, args }) {
  sql(args, `DROP DATABASE IF EXISTS e; CREATE DATABASE e;
    CREATE TABLE e.t (id INT PRIMARY KEY, a VARCHAR(10), b INT);
    INSERT INTO e.t VALUES (1, 'x', 1), (2, 'x', 2), (3, 'y', NULL), (4, 'y', 4), (5, 'z', 5);
    CREATE TABLE e.nk (a INT, b VARCHAR(10)); INSERT INTO e.nk VALUES (1, 'same'), (1, 'same');
    CREATE TABLE e.ai (id INT AUTO_INCREMENT PRIMARY KEY, v INT, at DATETIME DEFAULT CURRENT_TIMESTAMP);
    CREATE TABLE e.k (code VARCHAR(10) PRIMARY KEY DEFAULT 'new', v INT); INSERT INTO e.k VALUES ('abc', 1);`);
  const tab = await openTab(port, args);
  const rows = (table) => sql(args, `SELECT * FROM e.${table} ORDER BY 1`).trim();
  const req = (method, table, body) => tab.request(method, { db: 'e', schema: 'e', table, ...body });

  // Delete: row ids, a keyless duplicate, nothing matching, two fields with a NULL.
  eq((await req('deleteTableData', 't', { rowIds: ['1', '2'], fields: ['id'], values: [['1'], ['2']] })).text(), '2',
    'two deleted by row id');
  eq(lastSqls(tab).pop().sql, "DELETE FROM `e`.`t` WHERE _rowid IN ('1', '2')", 'delete statement');
  eq(await failure(req('deleteTableData', 'nk', { fields: ['a', 'b'], values: [['1', 'same']] })),
    'non-unique where conditions', 'one of two equal rows');
  eq(rows('nk'), '1\tsame\n1\tsame', 'both stay');
  eq(await failure(req('deleteTableData', 't', { fields: ['id'], values: [['99']] })), 'delete record return 0',
    'nothing matches');
  eq((await req('deleteTableData', 't', { fields: ['a', 'b'], values: [['y', null], ['y', '4']] })).text(), '2',
    'two rows by two fields');
  eq(lastSqls(tab).pop().sql, "DELETE FROM `e`.`t` WHERE (`a` = 'y' AND `b` IS NULL) OR (`a` = 'y' AND `b` = 4)",
    'AND groups joined by OR');
  eq(rows('t'), '5\tz\t5', 'only the named rows went');
  sql(args, "DELETE FROM e.t; INSERT INTO e.t VALUES (1, 'x', 1), (2, 'x', 2), (3, 'y', NULL), (4, 'y', 4), (5, 'z', 5)");
  for (const [body, want] of [
    [{ fields: [], values: [] }, 'nothing names the rows to delete'],
    [{ fields: ['a', 'b'], values: [['x']] }, 'row 1 has fewer values than fields'],
  ]) eq(await failure(req('deleteTableData', 't', body)), want, `refused delete ${JSON.stringify(body)}`);

  // Update.
  const upd = async (list) => (await req('updateTableData', 't', { list })).json();
  eq(await upd([{ rowId: '1', fields: ['b'], values: ['10'] }, { whereFields: ['id'], whereValues: ['2'],
    fields: ['a', 'b'], values: ["q'", null] }]), { error: '', lastId: '0', rowsAffected: 2 }, 'two items');
  eq(lastSqls(tab).slice(-2).map((x) => x.sql), ["UPDATE `e`.`t` SET `b` = 10  WHERE `_rowid` = '1'",
    "UPDATE `e`.`t` SET `a` = 'q''' , `b` = NULL  WHERE `id` = 2"], 'update statements');
  eq(await failure(upd([{ whereFields: ['a'], whereValues: ['y'], fields: ['b'], values: ['0'] }])),
    'Non-unique where conditions', 'an item reaching two rows');
  eq(await upd([{ rowId: '3', fields: ['b'], values: ['30'] }, { rowId: '4', fields: ['zz'], values: ['1'] },
    { rowId: '5', fields: ['b'], values: ['50'] }]), { error: 'field zz does not exist', lastId: '0', rowsAffected: 1 },
  'stops at an unknown field');
  eq(await upd([{ rowId: '99', fields: ['b'], values: ['1'] }]), { error: 'update record return 0', lastId: '',
    rowsAffected: 0 }, 'an item matching nothing');
  const pushed = lastSqls(tab).length;
  for (const [item, want] of [
    [{ fields: ['b'], values: ['7'] }, 'item 2 names no row'],
    [{ rowId: '1', fields: ['a', 'b'], values: ['7'] }, 'item 2 has fewer values than fields'],
    [{ whereFields: ['a', 'b'], whereValues: ['x'], fields: ['b'], values: ['7'] },
      'item 2 has fewer where values than where fields'],
  ]) eq(await failure(upd([{ rowId: '1', fields: ['b'], values: ['11'] }, item])), want, `refused ${want}`);
  eq(lastSqls(tab).length, pushed, 'refused requests show nothing');
  eq(rows('t'), "1\tx\t10\n2\tq'\tNULL\n3\ty\t30\n4\ty\t4\n5\tz\t5", 'the table after the updates');

  // Insert, re-read as stored.
  const ins = async (table, list, select = []) => (await req('insertTableData', table, { list, select })).json();
  const ai = await ins('ai', [{ fields: ['v'], values: ['7'] }]);
  eq([ai.error, ai.lastId, ai.rowsAffected], ['', '1', 1], 'auto-increment insert');
  eq(ai.data[0].cols.slice(0, 2), ['1', '7'], 'the stored row with its id');
  assert(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(ai.data[0].cols[2]), `default time filled: ${ai.data[0].cols[2]}`);
  eq(ai.data[0].rowId, '1', 'its row id');
  eq(lastSqls(tab).pop().sql, 'INSERT INTO `e`.`ai` (`v`) VALUES (7)', 'insert statement');
  const k = await ins('k', [{ fields: ['v'], values: ['2'] }]);
  eq(k.data[0].cols, ['new', '2'], 'a text key with a default re-reads the new row');
  eq(await ins('k', []), { data: [], error: '', lastId: '', rowsAffected: 0 }, 'no items');
  eq(await failure(ins('k', [{ fields: ['code', 'v'], values: ['x'] }])), 'item 1 has fewer values than fields',
    'short insert item');
  eq(rows('k'), 'abc\t1\nnew\t2', 'the short item inserted nothing');
  // Without a key the sent values may match an older row too: the reply
  // is then no row, never the older one.
  sql(args, "CREATE TABLE e.kl (a INT, b INT DEFAULT 5, c DATE DEFAULT '2000-01-01'); " +
    "INSERT INTO e.kl VALUES (1, 9, '2020-02-02')");
  eq((await ins('kl', [{ fields: ['a'], values: ['1'] }])).data, [null], 'keyless insert matching an older row');
  eq((await ins('kl', [{ fields: ['a'], values: ['2'] }])).data[0].cols, ['2', '5', '2000-01-01'],
    'keyless insert matching only itself');

  // In a transaction: others see the old row until the commit; a finished id
  // refuses edits instead of committing them by itself.
  const tx = (method, txId) => tab.request(method, { db: 'e', schema: 'e', table: 't', txId });
  for (const end of ['rollbackTx', 'commitTx']) {
    await tx('beginTx', 'e1');
    eq((await req('updateTableData', 't', { txId: 'e1', list: [{ rowId: '5', fields: ['a'], values: ['c'] }] })).json()
      .rowsAffected, 1, `update in the transaction (${end})`);
    eq(sql(args, 'SELECT a FROM e.t WHERE id = 5').trim(), 'z', 'others see the old row');
    await tx(end, 'e1');
    eq(sql(args, 'SELECT a FROM e.t WHERE id = 5').trim(), end === 'commitTx' ? 'c' : 'z', `after ${end}`);
  }
  eq(await failure(req('updateTableData', 't', { txId: 'e1', list: [{ rowId: '5', fields: ['a'], values: ['w'] }] })),
    'transaction not begin', 'an edit naming a finished transaction');
  eq(await failure(req('deleteTableData', 't', { txId: 'e1', rowIds: ['5'], values: [['5']] })),
    'transaction not begin', 'a delete naming it');
  eq(sql(args, 'SELECT a FROM e.t WHERE id = 5').trim(), 'c', 'nothing changed');
  eq((await req('deleteTableData', 't', { rowIds: ['5'], values: [['5']] })).text(), '1', 'served after the refusals');
  await tab.close();
}

// A gbk connection: text goes to the server in gbk and comes back as UTF-8,
// so the grid stores what it shows; values whose gbk form ends in a
// backslash byte change only their own row, also where a backslash is an
// ordinary character (NO_BACKSLASH_ESCAPES).
async function charsets({ port, args }) {
  // BF 5C in gbk: a character whose second byte is a backslash.
  const tail = new TextDecoder('gbk').decode(Buffer.from([0xbf, 0x5c]));
  const values = ['é', '中文', '中\\', `${tail}`, `${tail}' OR 1=1 -- `, `${tail}\\`];
  const hostile = `${tail}', v = 'x`;
  const schemas = await servedSchemas(port);
  for (const mode of ['', 'NO_BACKSLASH_ESCAPES']) {
    sql(args, "DROP DATABASE IF EXISTS cs; CREATE DATABASE cs CHARACTER SET utf8mb4; " +
      "CREATE TABLE cs.t (id INT PRIMARY KEY, v VARCHAR(40)); INSERT INTO cs.t VALUES (1, '中文'), (2, 'a'), (3, 'b')");
    const tab = await openTab(port, args, { params: { charset: 'gbk', ...(mode ? { sql_mode: mode } : {}) } });
    const req = (method, body) => tab.request(method, { db: 'cs', schema: 'cs', table: 't', ...body });
    const read = async () => cells(schemas.decode('proto_model.TableDataResponse',
      (await req('getTableData', { size: 50, page: 1 })).payload).data);
    const what = mode || 'default mode';
    eq((await read())[0], ['1', '中文'], `a stored text as written (${what})`);
    for (const [i, v] of values.entries()) {
      const r = (await req('insertTableData', { list: [{ fields: ['id', 'v'], values: [String(10 + i), v] }] })).json();
      eq([r.error, r.data[0].cols], ['', [String(10 + i), v]], `insert of ${v} (${what})`);
    }
    eq(sql(args, 'SELECT id, HEX(CONVERT(v USING utf8mb4)) FROM cs.t WHERE id >= 10 ORDER BY id'),
      values.map((v, i) => `${10 + i}\t${Buffer.from(v).toString('hex').toUpperCase()}`).join('\n') + '\n',
      `stored as sent (${what})`);
    eq((await req('updateTableData', { list: [{ rowId: '2', fields: ['v'], values: [hostile] }] })).json().rowsAffected,
      1, `one row updated (${what})`);
    eq(sql(args, 'SELECT v FROM cs.t WHERE id IN (2, 3) ORDER BY id'), `${hostile}\nb\n`, `only the row meant (${what})`);
    eq((await read()).slice(0, 3).map((r) => r[1]), ['中文', hostile, 'b'], `the grid shows them unchanged (${what})`);
    await tab.close();
  }
  const refused = await start(port, { ...account(args), params: { charset: 'utf32' } });
  assert(!refused.reply && /unsupported charset: utf32/.test(JSON.stringify([refused.notice, refused.frame])),
    `an unconvertible charset: ${JSON.stringify([refused.notice, refused.frame])}`);
}

// Open transactions never take every connection of a handle: the extra
// begins are refused at once, reads of the database still answer, and the
// closed tab leaves neither server connections nor threads behind.
async function txLimits({ port, args }) {
  const schemas = await servedSchemas(port);
  const threads = () => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync(`/proc/${args.pid}/status`, 'utf8'))[1]);
  const sessions = () => sql(args, `SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '${args.user}'`)
    .trim();
  const idle = threads();
  const tab = await openTab(port, args);
  const tx = (txId) => tab.request('beginTx', { db: 'd', schema: 'd', table: 't', txId });
  const t0 = Date.now();
  const begins = await Promise.all(Array.from({ length: 8 }, (_, i) => failure(tx(`l${i}`))));
  assert(Date.now() - t0 < 10000, `the begins took ${Date.now() - t0} ms`);
  eq(begins.filter((r) => r === 'answered beginTx: ').length, 5, `five begins: ${begins}`);
  for (const r of begins.filter((b) => b !== 'answered beginTx: '))
    eq(r, 'too many open transactions on this database: at most 5 of its 6 connections', 'the extra begins');
  eq((await page(tab, schemas, { size: 2, page: 1 })).data.rows.length, 2, 'a read beside the transactions');
  eq((await page(tab, schemas, { txId: 'l0', size: 1, page: 1 })).data.rows.length, 1, 'a read in one');
  eq((await tab.request('getSchemaSummary', { schema: 'd' })).json().name, 'd', 'the catalogue beside them');
  await tab.close();
  const closed = Date.now();
  while (sessions() !== '0' || threads() > idle) {
    assert(Date.now() - closed < 2000, `after the close: ${sessions()} connections, ${threads()} threads (${idle} idle)`);
    await sleep(50);
  }
}

// SQL text from selected rows, run by the command-line client into copies.
async function genSql({ port, args }) {
  sql(args, `DROP DATABASE IF EXISTS g; CREATE DATABASE g;
    CREATE TABLE g.s (id INT PRIMARY KEY, t VARCHAR(40), n INT NULL, d DATETIME, b BLOB, j JSON);
    INSERT INTO g.s VALUES (1, 'it''s "q" \\\\ back\nline', NULL, '2024-02-29 23:59:58', 0x00FF27, '{"a": [1, "x"]}'),
      (2, 'plain', 5, NULL, NULL, NULL), (3, 'three', 3, '2000-01-01 00:00:00', 0x41, '[]');
    CREATE TABLE g.c LIKE g.s;`);
  const tab = await openTab(port, args);
  const schemas = await servedSchemas(port);
  const cols = ['id', 't', 'n', 'd', 'b', 'j'];
  // The rows as texts, read back exactly (hex), NULL as null.
  const stored = sql(args, "SELECT id, HEX(t), IFNULL(n, '-'), IFNULL(d, '-'), IFNULL(HEX(b), '-'), " +
    "IFNULL(HEX(j), '-') FROM g.s ORDER BY id").trim().split('\n').map((line) => line.split('\t'));
  const text = (h) => (h === '-' ? null : Buffer.from(h, 'hex').toString('utf8'));
  const rows = stored.map((r) => [r[0], text(r[1]), r[2] === '-' ? null : r[2], r[3] === '-' ? null : r[3],
    r[4] === '-' ? null : Buffer.from(r[4], 'hex').toString('base64'), text(r[5])]);
  const grid = (r) => ({ cols: r.map((v) => (v === null ? '' : v)), nulls: r.map((v) => v === null) });
  const gen = async (type, body = {}) => (await tab.request('genSql', schemas.root.encode('proto_model.SqlGenReq', {
    db: 'g', schema: 'g', table: 's', type, cols, rows: rows.map(grid), ...body }))).text();
  const sum = (t) => sql(args, `CHECKSUM TABLE g.${t}`).trim().split('\t')[1];
  const into = (t) => sql(args, t.replaceAll('`g`.`s`', '`g`.`c`'));

  for (const type of ['insert', 'insert-batch', 'insert-or-update']) {
    sql(args, 'DELETE FROM g.c');
    into(await gen(type));
    eq(sum('c'), sum('s'), `${type} copies the rows`);
  }
  into(await gen('insert-or-update'));  // again, over the rows it made
  eq(sum('c'), sum('s'), 'insert-or-update over existing rows');

  const where = await gen('where', { cols: ['id', 't'], rows: [grid(rows[0].slice(0, 2)), grid(rows[2].slice(0, 2))] });
  eq(sql(args, `SELECT id FROM g.s WHERE ${where} ORDER BY id`).trim(), '1\n3', 'where reaches the chosen rows');
  eq(await gen('where', { cols: ['n'], rows: [grid(['5']), grid([null])] }), '`n` IN (5, NULL)', 'an IN list');
  const del = await gen('delete', { keyCols: ['id'], keyRows: [grid(['1']), grid(['2'])] });
  eq(del, 'DELETE FROM `g`.`s` WHERE `id` IN (1, 2)', 'delete text');
  sql(args, "UPDATE g.c SET t = 'changed', n = 99, j = NULL");
  into(await gen('update', { keyCols: ['id'], keyRows: rows.map((r) => grid([r[0]])) }));
  eq(sum('c'), sum('s'), 'update restores the changed copy');
  into(del);
  eq(sql(args, 'SELECT id FROM g.c').trim(), '3', 'delete reaches exactly the chosen rows');
  eq(await gen('insert-selection'), '', 'an unknown kind gives nothing');
  eq(await failure(gen('insert', { cols: ['ID', 't', 'n', 'd', 'b', 'j'] })), 'field information is abnormal',
    'a name in other letter case');
  eq(await failure(gen('delete', { keyCols: ['nope'], keyRows: [grid(['1'])] })), 'field information is abnormal',
    'a key column the table lacks');
  for (const [body, what] of [
    [{ rows: [{ cols: ['1', 'x'], nulls: [false, false] }] }, 'fewer values than cols'],
    [{ rows: [{ cols: cols.map(() => 'x'), nulls: [false] }] }, 'nulls shorter than cols'],
    [{ type: 'update', keyCols: ['id'], keyRows: [grid(['1'])] }, 'fewer key rows than rows'],
    [{ type: 'update', keyCols: ['id'], keyRows: rows.map(() => grid([])) }, 'an empty key row'],
  ]) assert(/^row \d+ does not fit its columns$/.test(await failure(gen(body.type || 'insert', body))), what);
  eq(await gen('where', { cols: ['id'], rows: [grid(['2'])] }), '`id` IN (2)', 'served after the refusals');
  await tab.close();
}

// On a server that rolls a transaction back at a lock wait time-out: an
// update in the transaction waits for a row the command-line client holds,
// times out, and the transaction is gone; the next edit naming it changes
// nothing (it would otherwise commit on its own).
async function lockTimeout({ port, args }) {
  sql(args, 'DROP DATABASE IF EXISTS lk; CREATE DATABASE lk; CREATE TABLE lk.t (id INT PRIMARY KEY, v INT);' +
    'INSERT INTO lk.t VALUES (1, 1), (2, 2)');
  const holder = spawn(args.client, ['--no-defaults', '-h', args.host, '-P', String(args.port), '-u', args.rootUser,
    `-p${args.rootPassword}`, '-e', 'BEGIN; SELECT v FROM lk.t WHERE id = 1 FOR UPDATE; SELECT SLEEP(60);'],
  { stdio: 'ignore' });
  try {
    const t0 = Date.now();
    while (openTrx(args) !== '1') {
      assert(Date.now() - t0 < 30000, 'the client took no lock');
      await sleep(TRX_POLL_MS);
    }
    const tab = await openTab(port, args);
    const upd = async (id, v) => (await tab.request('updateTableData', { db: 'lk', schema: 'lk', table: 't',
      txId: 'L', list: [{ rowId: String(id), fields: ['v'], values: [String(v)] }] })).json();
    await tab.request('beginTx', { db: 'lk', schema: 'lk', txId: 'L' });
    eq((await upd(2, 20)).rowsAffected, 1, 'an update in the transaction');
    const timedOut = await upd(1, 10);
    assert(/Lock wait timeout/.test(timedOut.error), `waits for the held row: ${JSON.stringify(timedOut)}`);
    eq(await failure(upd(2, 30)), 'transaction not begin', 'the server ended the transaction');
    eq(await failure(tab.request('commitTx', { db: 'lk', schema: 'lk', txId: 'L' })), 'transaction not begin',
      'nothing to commit');
    eq(sql(args, 'SELECT v FROM lk.t ORDER BY id').trim(), '1\n2', 'nothing changed');
    await tab.close();
  } finally {
    holder.kill();
  }
}

module.exports = { pages, blobs, transactions, txLimits, charsets, edits, genSql, lockTimeout };
