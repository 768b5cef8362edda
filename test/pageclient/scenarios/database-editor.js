// Scenarios of a database tab's SQL editor: plain and explained runs.
// ctx.args carries the test server's account {host, port, user, password},
// the database "schema" the runs work in, and per scenario more.
'use strict';

const fs = require('fs');
const zlib = require('zlib');
const { Tab, assert, eq, sleep, decode } = require('../page.js');
const { servedSchemas } = require('../proto.js');

// A MySQL tab on args' server; args.path and args.record open another
// dialect's tab instead.
async function openTab(port, args) {
  const tab = await Tab.open(port, args.path || '/database/mysql/ws');
  const rec = args.record || { dbType: 0, host: args.host, port: args.port, user: args.user, password: args.password };
  await tab.request('init', JSON.stringify(rec), { timeoutMs: 20000 });
  return tab;
}

// One explained run: the reply decoded with the schemas the backend serves,
// and the channel's close.
async function explain(tab, schemas, request) {
  const ch = await tab.openChannel('sqlExplainExecute', request);
  const p = await ch.read(30000);
  const reply = schemas.decode('proto_model.SqlExecuteExplainResponse', p.payload);
  const close = await ch.waitClosed(10000);
  return { data: reply.data, close };
}

// The cells of a result as rows of texts (null for NULL).
function cells(result) {
  return result.rows.map((r) => r.cols.map((c, i) => (r.nulls[i] ? null : c)));
}

function hasPlan(s, what) {
  assert(s.explainResult && s.explainResult.rows.length > 0, `${what}: no plan`);
  assert(s.explainResult.cols.some((c) => c.name === 'select_type'), `${what}: not MariaDB's plan`);
}

// Queries, an update, a failing insert and a query after it: each planned
// and run, the failure kept to its own statement.
async function mixedScript({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  const { data, close } = await explain(tab, schemas, { schema: args.schema,
    sql: 'SELECT * FROM t WHERE id<3; UPDATE t SET v=v+1 WHERE id=1; INSERT INTO t VALUES (1,0); SELECT v FROM t WHERE id=1' });
  eq(data.length, 4, 'entries');
  eq(data.map((s) => s.isQuery), [true, false, false, true], 'isQuery');
  eq(data.map((s) => s.status), [true, true, false, true], 'status');
  data.forEach((s, i) => hasPlan(s, `statement ${i}`));
  eq(cells(data[0].result), [['1', '10'], ['2', '20']], 'first query');
  eq(data[0].result.cols.map((c) => [c.name, c.formatType]), [['id', 1], ['v', 1]], 'columns');
  eq([data[1].rowsAffected, data[1].error, data[1].result], ['1', '', null], 'update');
  assert(/Duplicate entry '1' for key 'PRIMARY'/.test(data[2].error), `insert error ${data[2].error}`);
  eq(data[2].result, null, 'failed insert has no result');
  eq(cells(data[3].result), [['11']], 'the update is seen after the failed insert');
  for (const s of data) assert(Number(s.time) >= 0, 'time');
  eq(close, { code: 0, reason: '' }, 'close');
  await tab.close();
}

// Destructive statements and changes a rollback would not undo are planned,
// never run; statements that cannot be planned are not run either.
async function neverRun({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  let { data, close } = await explain(tab, schemas, { schema: args.schema,
    sql: 'DELETE FROM tm; DELETE FROM t; DROP TABLE t; TRUNCATE tm' });
  eq(close, { code: 0, reason: '' }, 'close');
  eq(data.map((s) => s.status), [false, false, false, false], 'status');
  for (const i of [0, 1]) {
    hasPlan(data[i], `delete ${i}`);
    eq(data[i].error, 'not executed in an explained run', `delete ${i}`);
    eq(data[i].rowsAffected, '0', `delete ${i} affected`);
  }
  // MariaDB plans neither: DROP is a syntax error, and "EXPLAIN TRUNCATE tm"
  // reads as describing a table named TRUNCATE.
  assert(/You have an error in your SQL syntax/.test(data[2].error), `drop: ${data[2].error}`);
  assert(/Table 'ex.TRUNCATE' doesn't exist/.test(data[3].error), `truncate: ${data[3].error}`);
  for (const i of [2, 3]) eq([data[i].time, data[i].explainResult], ['0', null], `statement ${i}`);

  ({ data } = await explain(tab, schemas, { schema: args.schema, sql: [
    'UPDATE tm SET v=v+1',
    'INSERT INTO `tm` VALUES (9,9)',
    'REPLACE INTO tm VALUES (1,0)',
    '-- why\nREPLACE INTO t VALUES (1,0)',
    'UPDATE t JOIN tm ON t.id=tm.id SET t.v=0',
    '/* why */ DELETE FROM t WHERE id=1',
    'UPDATE t SET v=5 WHERE id=3',
  ].join(';\n') }));
  eq(data.length, 7, 'entries');
  for (let i = 0; i < 6; i++) {
    if (i === 3) continue;
    hasPlan(data[i], `statement ${i}`);
    eq([data[i].status, data[i].error], [false, 'not executed in an explained run'], data[i].sql);
  }
  eq([data[3].status, data[3].error], [true, ''], 'a REPLACE into an InnoDB table runs');
  eq([data[6].status, data[6].rowsAffected], [true, '1'], 'an InnoDB update runs');
  await tab.close();
}

// The server ends the transaction at a lock wait time-out: the statements
// after it are not run, so nothing is left changed.
async function lockTimeout({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  const { data, close } = await explain(tab, schemas, { schema: args.schema,
    sql: 'UPDATE t SET v=9 WHERE id=1; UPDATE t SET v=9 WHERE id=2; UPDATE t SET v=9 WHERE id=3' });
  eq(close, { code: 0, reason: '' }, 'close');
  eq(data.map((s) => s.status), [true, false, false], 'status');
  eq(data[0].rowsAffected, '1', 'first update');
  assert(/Lock wait timeout exceeded/.test(data[1].error), `second: ${data[1].error}`);
  eq(data[2].error, "not run: the explained run's transaction ended", 'third');
  eq(data[2].explainResult, null, 'third is not planned either');
  await tab.close();
}

// Runs that end before they start, and the empty script.
async function refusals({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  for (const sql of ['', ' ;\n; ']) {
    const { data, close } = await explain(tab, schemas, { schema: args.schema, sql });
    eq([data, close], [[], { code: 0, reason: '' }], `script ${JSON.stringify(sql)}`);
  }
  let ch = await tab.openChannel('sqlExplainExecute', 'not json');
  let close = await ch.waitClosed();
  eq(close.code, 1, 'not json');
  assert(/parse error/.test(close.reason), `not json: ${close.reason}`);
  ch = await tab.openChannel('sqlExplainExecute', { db: 'nosuch', sql: 'SELECT 1' });
  close = await ch.waitClosed(20000);
  eq(close.code, 1, 'missing database');
  assert(/Unknown database 'nosuch'/.test(close.reason), `missing database: ${close.reason}`);
  await tab.close();
}

// The page closes the channel mid-run: no reply comes; the next run works.
// The test process writes args.gate once the statement runs on the server.
async function closedMidRun({ port, args }) {
  const schemas = await servedSchemas(port);
  const tab = await openTab(port, args);
  const ch = await tab.openChannel('sqlExplainExecute', { schema: args.schema, sql: 'SELECT 1; SELECT SLEEP(30)' });
  for (const until = Date.now() + 30000; !fs.existsSync(args.gate);) {
    assert(Date.now() < until, 'the statement never ran');
    await sleep(20);
  }
  ch.close(0, '');
  const late = await ch.read(1500).then(() => 'reply', () => 'none');
  eq(late, 'none', 'reply after the close');
  const { data, close } = await explain(tab, schemas, { schema: args.schema, sql: 'SELECT v FROM t WHERE id=2' });
  eq([cells(data[0].result), close.code], [[['20']], 0], 'next run');
  await tab.close();
}

// ---- The SQL editor's plain runs ("sqlExecute") ----

// A browser's inflater writes a batch into large buffers of its own; Node's
// default hands it out in 16 KiB pieces and joins them again, a cost no page
// pays.
const INFLATE_OPTIONS = { chunkSize: 1 << 20 };

// The cells of an inflated row batch: {index, elapsed, rows: [[text|null]]}.
function inflateBatch(bytes) {
  const b = zlib.inflateRawSync(bytes, INFLATE_OPTIONS);
  const index = b.readUInt32BE(0);
  const elapsed = b.readUInt32BE(4);
  const count = b.readUInt32BE(8);
  const columns = b.readUInt32BE(12);
  let at = 16;
  const rows = [];
  for (let r = 0; r < count; r++) {
    const row = [];
    for (let c = 0; c < columns; c++) {
      const n = b.readUInt32BE(at);
      at += 4;
      if (n === 0xffffffff) {
        row.push(null);
        continue;
      }
      row.push(b.toString('utf8', at, at + n));
      at += n;
    }
    rows.push(row);
  }
  assert(at === b.length, `batch has ${b.length - at} bytes after its cells`);
  return { index, elapsed, columns, rows, raw: b };
}

// One run: answers each confirmation with the next of answers (a text, or
// 'close' to close the channel instead), and collects the messages until
// the backend closes the channel (or, after a close of ours, until quiet).
async function execute(tab, request, { answers = [], onMessage } = {}) {
  const ch = await tab.openChannel('sqlExecute', request);
  const messages = [];
  let closedByPage = false;
  for (;;) {
    let p;
    try {
      p = await ch.read(closedByPage ? 1500 : 60000);
    } catch (e) {
      if (closedByPage || ch.closeInfo) break;
      throw e;
    }
    assert(!closedByPage, `a message after the page closed the channel: ${p.payload.length} bytes`);
    const m = decode(p.payload);
    eq(m.id, 0, 'nested packet id');
    const msg = { kind: m.method };
    if (m.method === 'sqlExecuteProgressiveData') msg.batch = inflateBatch(m.payload);
    else if (m.method === 'sqlExecuteConfirm') msg.sql = m.text();
    else msg.json = m.json();
    messages.push(msg);
    if (onMessage) await onMessage(msg, ch);
    if (m.method === 'sqlExecuteConfirm') {
      const a = answers.shift();
      assert(a !== undefined, `unexpected question about ${msg.sql}`);
      if (a === 'close') {
        closedByPage = true;
        ch.close(0, '');
      } else {
        ch.send(a);
      }
    }
  }
  return { messages, close: ch.closeInfo, kinds: messages.map((m) => m.kind) };
}

function responses(run) {
  return run.messages.filter((m) => m.kind === 'sqlExecuteResponse').map((m) => m.json);
}
function batchRows(run, index) {
  return run.messages.filter((m) => m.kind === 'sqlExecuteProgressiveData' && m.batch.index === index)
    .flatMap((m) => m.batch.rows);
}

const SUMMARY_KEYS = ['sql', 'status', 'isQuery', 'tableName', 'error', 'lastId', 'rowsAffected', 'time', 'index',
  'cols'];

// A streamed query and an approved DELETE, in the order the page expects.
async function streamed({ port, args }) {
  const tab = await openTab(port, args);
  const run = await execute(tab, { schema: args.schema, sessionId: 's1',
    sql: "SELECT seq, CONCAT('r', seq), NULL, '' FROM seq_1_to_3000; DELETE FROM t WHERE id=1" },
  { answers: ['sqlExecuteConfirm'] });
  eq(run.kinds, ['sqlExecuteConfirm', 'sqlExecuteAnalyzed', 'sqlExecuteProgress', 'sqlExecuteResponse',
    'sqlExecuteProgressiveData', 'sqlExecuteProgressiveData', 'sqlExecuteProgress', 'sqlExecuteResponse'], 'order');
  eq(run.close, { code: 0, reason: '' }, 'close');
  eq(run.messages[0].sql, 'DELETE FROM t WHERE id=1', 'question');
  eq(run.messages[1].json.map((i) => [i.index, i.isQuery]), [[0, true], [1, false]], 'analyzed');
  const progress = run.messages[2].json;
  eq([progress.index, progress.length, progress.isQuery], [0, 2, true], 'progress');
  assert(Math.abs(progress.time - Date.now()) < 600000, `progress time ${progress.time}`);
  const [first, second] = responses(run);
  eq(Object.keys(first), SUMMARY_KEYS, 'summary keys');
  eq([first.status, first.tableName, first.cols.length, first.lastId], [true, null, 4, ''], 'query summary');
  eq(first.cols[0].name, 'seq', 'first column');
  eq([second.status, second.rowsAffected, second.cols, second.index], [true, 1, null, 1], 'delete summary');
  const batches = run.messages.filter((m) => m.kind === 'sqlExecuteProgressiveData').map((m) => m.batch);
  eq(batches.map((b) => [b.index, b.rows.length, b.columns]), [[0, 2500, 4], [0, 500, 4]], 'batches');
  // NULL as FF FF FF FF, '' as a zero length: the end of the first row's cells.
  const raw = batches[0].raw;
  eq(raw.subarray(16 + 4 + 1 + 4 + 2, 16 + 4 + 1 + 4 + 2 + 8).toString('hex'), 'ffffffff00000000', 'null and empty');
  const got = batchRows(run, 0).map((r) => r.map((c) => (c === null ? 'NULL' : c)).join('\t')).join('\n') + '\n';
  eq(got === args.want, true, 'cells as the mariadb client reads them');
  await tab.close();
}

// Every answer but the exact consent refuses; a refusal never stops the run.
async function refused({ port, args }) {
  const tab = await openTab(port, args);
  for (const answer of ['error', 'yes', '', 'close']) {
    const run = await execute(tab, { schema: args.schema, sessionId: 'r1', stopOnError: true,
      sql: 'DELETE FROM t WHERE id=2; SELECT 7' }, { answers: [answer] });
    const rs = responses(run);
    if (answer === 'close') {
      eq(run.kinds, ['sqlExecuteConfirm'], 'nothing after the close');
      continue;
    }
    eq(rs.map((r) => [r.index, r.status, r.error]), [[0, false, 'rejected'], [1, true, '']], `answer ${answer}`);
    eq([rs[0].time, rs[0].tableName, rs[0].cols], [0, null, null], `refused summary, answer ${answer}`);
    eq(run.kinds.filter((k) => k === 'sqlExecuteProgress').length, 1, 'no progress for the refused statement');
    eq(batchRows(run, 1), [['7']], 'the other statement ran');
    eq(run.close, { code: 0, reason: '' }, 'close');
  }
  await tab.close();
}

// What a MySQL-family server runs from an executable comment is asked about
// like any other statement; refused, none of it runs.
async function versioned({ port, args }) {
  const tab = await openTab(port, args);
  for (const sql of ['/*!DELETE FROM t WHERE id=1*/', '/*!50000 DROP TABLE tm */']) {
    const run = await execute(tab, { schema: args.schema, sessionId: 'v1', sql }, { answers: ['error'] });
    eq([run.messages[0].kind, run.messages[0].sql], ['sqlExecuteConfirm', sql], `asked about ${sql}`);
    eq(responses(run).map((r) => [r.status, r.error]), [[false, 'rejected']], `refused ${sql}`);
    eq(run.close, { code: 0, reason: '' }, 'close');
  }
  await tab.close();
}

// Rows of huge cells end their batch: no batch gathers several of them.
async function hugeCells({ port, args }) {
  const tab = await openTab(port, args);
  const size = 6 << 20;
  const run = await execute(tab, { schema: args.schema, sessionId: 'h1',
    sql: `SELECT seq, REPEAT(ELT(seq, 'A', 'B', 'C'), ${size}) FROM seq_1_to_3; SELECT seq FROM seq_1_to_3000` });
  eq(run.close, { code: 0, reason: '' }, 'close');
  const batches = run.messages.filter((m) => m.kind === 'sqlExecuteProgressiveData').map((m) => m.batch);
  eq(batches.map((b) => [b.index, b.rows.length]), [[0, 1], [0, 1], [0, 1], [1, 2500], [1, 500]], 'batches');
  for (const b of batches) assert(b.raw.length < 16 << 20, `a batch of ${b.raw.length} bytes`);
  eq(batches.slice(0, 3).map((b) => [b.rows[0][0], b.rows[0][1].length, b.rows[0][1] === b.rows[0][1][0].repeat(size)]),
    [['1', size, true], ['2', size, true], ['3', size, true]], 'cells whole');
  await tab.close();
}

// Many small queries in one script: each costs about what the server takes,
// not a start of its own (args.clientMs: the command-line client's time for
// the same script, measured just before; about half of ours when measured).
async function manySelects({ port, args }) {
  const tab = await openTab(port, args);
  const sql = 'SELECT 1;\n'.repeat(args.count);
  // Only the kinds are counted while it runs: the page's own work on each
  // message is not what is measured.
  const kinds = {};
  const t0 = Date.now();
  const ch = await tab.openChannel('sqlExecute', { schema: args.schema, sessionId: 'm1', sql });
  for (;;) {
    const p = await ch.read(60000).catch((e) => {
      if (!ch.closeInfo) throw e;
      return null;
    });
    if (!p) break;
    const m = decode(p.payload);
    kinds[m.method] = (kinds[m.method] || 0) + 1;
  }
  const ms = Date.now() - t0;
  eq(ch.closeInfo, { code: 0, reason: '' }, 'close');
  eq([kinds.sqlExecuteResponse, kinds.sqlExecuteProgressiveData, kinds.sqlExecuteError],
    [args.count, args.count, undefined], 'every statement answered with its batch');
  console.log(`${args.count} statements: ${ms} ms, the client ${args.clientMs} ms`);
  // A statement used to cost a start of its own (tens of times the client's
  // time); the bound leaves room for a busy machine, where the page client's
  // own decoding of 10,000 messages weighs more than one client's loop (4.1
  // times once, with every test of the suite running beside it).
  assert(ms <= 8 * args.clientMs, `${ms} ms against the client's ${args.clientMs} ms`);
  await tab.close();
}

async function cell(tab, request) {
  const run = await execute(tab, request);
  eq(run.close.code, 0, `close of ${request.sql}`);
  const rs = responses(run);
  assert(rs.every((r) => r.status), `${request.sql}: ${JSON.stringify(rs)}`);
  return batchRows(run, rs.length - 1)[0][0];
}

// A session id keeps its connection between runs; ids never reach the
// session's own values; closing an id or the tab closes its connection.
async function pinned({ port, args }) {
  const tab = await openTab(port, args);
  await cell(tab, { schema: args.schema, sessionId: 'e1', sql: 'SET @x=1; SELECT 0' });
  eq(await cell(tab, { schema: args.schema, sessionId: 'e1', sql: 'SELECT @x' }), '1', 'variable kept');
  const e1 = await cell(tab, { sessionId: 'e1', sql: 'SELECT CONNECTION_ID()' });
  eq(await cell(tab, { schema: args.schema, sessionId: 'pool', sql: 'SELECT 3' }), '3', 'id "pool"');
  eq(await cell(tab, { schema: args.schema, sessionId: 'e2', sql: 'SELECT 4' }), '4', 'the pool after id "pool"');
  const e2 = await cell(tab, { sessionId: 'e2', sql: 'SELECT CONNECTION_ID()' });
  const other = await cell(tab, { sessionId: 'pool', sql: 'SELECT CONNECTION_ID()' });
  assert(new Set([e1, e2, other]).size === 3, `connections ${e1} ${e2} ${other}`);
  eq((await tab.request('closeExecuteSession', { sessionId: 'e1' })).text(), '', 'close e1');
  eq((await tab.request('closeExecuteSession', { sessionId: 'nobody' })).text(), '', 'close an unknown id');
  const failed = await tab.request('closeExecuteSession', 'not json').then(() => 'answered', (e) => e.text);
  assert(/parse error/.test(failed), `not json: ${failed}`);
  let left;
  for (const until = Date.now() + 5000; Date.now() < until; await sleep(50)) {
    left = await cell(tab, { sessionId: 'e2', sql: `SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ${e1}` });
    if (left === '0') break;
  }
  eq(left, '0', "e1's connection after closeExecuteSession");
  fs.writeFileSync(args.out, JSON.stringify([e2, other]));
  await tab.close();
}

// The schema selected first, quoted; runs that cannot start.
async function schemas({ port, args }) {
  const tab = await openTab(port, args);
  eq(await cell(tab, { schema: 'we`ird', sessionId: 'w', sql: 'SELECT DATABASE()' }), 'we`ird', 'quoted schema');
  eq(await cell(tab, { schema: '', sessionId: 'w', sql: 'SELECT DATABASE()' }), 'we`ird', 'no schema: no USE');
  let run = await execute(tab, { schema: 'nosuch', sessionId: 'n', sql: 'SELECT 1' });
  eq(run.close.code, 1, 'missing schema');
  assert(/Unknown database 'nosuch'/.test(run.close.reason), `missing schema: ${run.close.reason}`);
  eq(run.kinds, [], 'nothing before the close');
  run = await execute(tab, { schema: args.schema, sessionId: 'n', sql: ' ; ' });
  eq([run.close, run.kinds], [{ code: 1, reason: 'sql is empty' }, []], 'empty script');
  const ch = await tab.openChannel('sqlExecute', 'not json');
  const close = await ch.waitClosed();
  assert(close.code === 1 && /parse error/.test(close.reason), `not json: ${JSON.stringify(close)}`);
  await tab.close();
}

// Stop-on-error stops after a failed execution; a failure while streaming
// is reported apart and the next statement runs.
async function failures({ port, args }) {
  const tab = await openTab(port, args);
  const sql = 'SELECT 1; SELECT * FROM missing; SELECT 2';
  let run = await execute(tab, { schema: args.schema, sessionId: 'f', sql, stopOnError: true });
  eq(responses(run).map((r) => [r.index, r.status]), [[0, true], [1, false]], 'stop on error');
  assert(/missing' doesn't exist/.test(responses(run)[1].error), responses(run)[1].error);
  eq(run.close, { code: 0, reason: '' }, 'close after stopping');
  run = await execute(tab, { schema: args.schema, sessionId: 'f', sql });
  eq(responses(run).map((r) => [r.index, r.status]), [[0, true], [1, false], [2, true]], 'without stop on error');

  // A failure while reading rows is the statement's failure too: stop-on-error
  // ends the run there, else the next statement runs.
  for (const stopOnError of [true, false]) {
    const victim = await cell(tab, { sessionId: 'k', sql: 'SELECT CONNECTION_ID()' });
    let killed = false;
    run = await execute(tab, { schema: args.schema, sessionId: 'k', stopOnError,
      sql: "SELECT seq, REPEAT('x', 100) FROM seq_1_to_100000000; SELECT 'next'" }, {
      onMessage: async (m) => {
        if (killed || m.kind !== 'sqlExecuteProgressiveData') return;
        killed = true;
        await cell(tab, { sessionId: 'killer', sql: `KILL QUERY ${victim}; SELECT 1` });
      },
    });
    const what = `stopOnError ${stopOnError}`;
    const errors = run.messages.filter((m) => m.kind === 'sqlExecuteError').map((m) => m.json);
    eq(errors.length, 1, `one streaming error, ${what}`);
    eq(errors[0].index, 0, `its statement, ${what}`);
    assert(/interrupted/i.test(errors[0].error), `streaming error ${errors[0].error}`);
    const last = run.messages.findLastIndex((m) => m.kind === 'sqlExecuteProgressiveData' && m.batch.index === 0);
    assert(last < run.messages.findIndex((m) => m.kind === 'sqlExecuteError'), `batches before the error, ${what}`);
    eq(run.close, { code: 0, reason: '' }, `close, ${what}`);
    if (stopOnError) {
      eq(responses(run).map((r) => r.index), [0], 'the run stopped at the failed stream');
      eq(run.messages.filter((m) => m.kind === 'sqlExecuteProgress').length, 1, 'nothing started after it');
    } else {
      eq(responses(run).map((r) => r.status), [true, true], 'both statements started');
      eq(batchRows(run, 1), [['next']], 'the next statement ran');
    }
  }
  await tab.close();
}

// The page closes the channel during a statement: the server stops it and
// the id's connection serves the next run. args.gate as for explain.
async function closedDuringStatement({ port, args }) {
  const tab = await openTab(port, args);
  const ch = await tab.openChannel('sqlExecute', { schema: args.schema, sessionId: 'c', sql: 'SELECT SLEEP(30); SELECT 1' });
  for (const until = Date.now() + 30000; !fs.existsSync(args.gate);) {
    assert(Date.now() < until, 'the statement never ran');
    await sleep(20);
  }
  ch.close(0, '');
  for (;;) {
    const p = await ch.read(1500).catch(() => null);
    if (!p) break;
    const kind = decode(p.payload).method;
    assert(kind === 'sqlExecuteAnalyzed' || kind === 'sqlExecuteProgress', `${kind} after the close`);
  }
  eq(await cell(tab, { schema: args.schema, sessionId: 'c', sql: 'SELECT 5' }), '5', 'next run');
  await tab.close();
}

// Rows of one table, selected with its key, can be edited in place; the
// table is named as the query finds it, also when the query fails.
async function editable({ port, args }) {
  const tab = await openTab(port, args);
  const run = await execute(tab, { schema: args.schema, sessionId: 't',
    sql: 'SELECT * FROM t; SELECT v FROM t; SELECT t.id FROM t JOIN tm ON t.id = tm.id; SELECT * FROM t WHERE nope = 1; ' +
      'CREATE TABLE made (id INT PRIMARY KEY); SELECT * FROM made; DROP TABLE made; SELECT id FROM made' },
  { answers: ['sqlExecuteConfirm'] });
  eq(responses(run).map((r) => [r.tableName, r.status]), [['t', true], [null, true], [null, true], ['t', false],
    [null, true], ['made', true], [null, true], [null, false]], 'tableName');

  // A run waits for the one before it on the same id, and its first query
  // sees what that run made.
  const first = execute(tab, { schema: args.schema, sessionId: 't',
    sql: 'SELECT SLEEP(1); CREATE TABLE later (id INT PRIMARY KEY)' });
  await sleep(200);
  const second = await execute(tab, { schema: args.schema, sessionId: 't', sql: 'SELECT * FROM later' });
  eq(responses(await first).map((r) => r.status), [true, true], 'the first run');
  eq(responses(second).map((r) => [r.tableName, r.status]), [['later', true]], 'after the wait');
  await execute(tab, { schema: args.schema, sessionId: 't', sql: 'DROP TABLE later' }, { answers: ['sqlExecuteConfirm'] });
  await tab.close();
}

// Two runs of one id take turns: whichever the backend starts first has
// closed before the other sends anything.
async function oneRunAtATime({ port, args }) {
  const tab = await openTab(port, args);
  // Packets are recorded as the tab receives them, before any channel's
  // opening has resolved: a run's first packets can come in the same read as
  // its opening echo, and a hook set after the await would miss them.
  const seen = [];
  const orig = tab.onPacket.bind(tab);
  tab.onPacket = (p) => {
    if (p.method === 'ChannelClose') seen.push([p.id, 'close']);
    else if (p.method === 'ChannelSend') seen.push([p.id, decode(p.payload).method]);
    orig(p);
  };
  const chans = [];
  for (let i = 0; i < 2; i++) {
    chans.push(await tab.openChannel('sqlExecute', { schema: args.schema, sessionId: 'same', sql: 'SELECT SLEEP(1)' }));
  }
  for (const ch of chans) await ch.waitClosed(30000);
  const names = new Map(chans.map((ch, i) => [ch.id, 'ab'[i]]));
  const events = seen.filter(([id]) => names.has(id)).map(([id, kind]) => [names.get(id), kind]);
  const order = events.map(([name]) => name);
  const first = order[0];
  const firstClose = events.findIndex(([name, kind]) => name === first && kind === 'close');
  assert(firstClose >= 0 && order.slice(0, firstClose + 1).every((n) => n === first),
    `the runs interleaved: ${events.map((e) => e.join(':')).join(' ')}`);
  eq(events.filter(([, kind]) => kind === 'sqlExecuteProgress').length, 2, 'both ran');
  await tab.close();
}

// For the benchmark: one query streamed, the batches only inflated and their
// cells counted; prints {seconds, rows, wire, raw} as its first line.
async function benchStream({ port, args, log }) {
  const tab = await openTab(port, args);
  const t0 = process.hrtime.bigint();
  const ch = await tab.openChannel('sqlExecute', { schema: args.schema, sessionId: 'bench', sql: args.sql });
  let rows = 0;
  let wire = 0;
  let raw = 0;
  let lastBatch = t0;
  for (;;) {
    const p = await ch.read(600000).catch(() => null);
    if (!p) break;
    const m = decode(p.payload);
    if (m.method !== 'sqlExecuteProgressiveData') continue;
    wire += m.payload.length;
    const b = zlib.inflateRawSync(m.payload, INFLATE_OPTIONS);
    raw += b.length;
    rows += b.readUInt32BE(8);
    lastBatch = process.hrtime.bigint();
  }
  const end = process.hrtime.bigint();
  // The channel's close comes a fixed 100 ms after the run's last message:
  // "toLastRow" is when the page holds every row.
  const seconds = Number(end - t0) / 1e9;
  const toLastRow = Number(lastBatch - t0) / 1e9;
  log(JSON.stringify({ seconds, toLastRow, rows, wire, raw }));
  await tab.close();
}

module.exports = {
  execute, explain, responses, batchRows, cells,
  benchStream,
  mixedScript, neverRun, lockTimeout, refusals, closedMidRun,
  streamed, refused, versioned, hugeCells, manySelects, pinned, schemas, failures, closedDuringStatement, editable, oneRunAtATime,
};
