// Scenarios of the assistant's statements ("executeSql") on a database tab.
// ctx.args: {path, init} (the tab's route and its "init" record), "schema", "db" (when the tab needs it),
// and per scenario more.
'use strict';

const fs = require('fs');
const { Tab, assert, eq, sleep, PageError } = require('../page.js');

async function openTab(args) {
  const tab = await Tab.open(args.port, args.path);
  await tab.request('init', JSON.stringify(args.init), { timeoutMs: 20000 });
  return tab;
}

async function executeSql(tab, req, timeoutMs = 20000) {
  const p = await tab.request('executeSql', JSON.stringify(req), { timeoutMs });
  return JSON.parse(p.text());
}

// The request's failure text ("error" reply).
async function failure(tab, req) {
  try {
    await executeSql(tab, req);
  } catch (e) {
    if (e instanceof PageError) return e.text;
    throw e;
  }
  throw new Error(`${req.sql} did not fail`);
}

function editorRun(tab, request) {
  return new Promise((resolve, reject) => {
    tab.openChannel('sqlExecute', request).then(async (ch) => {
      for (;;) {
        const p = await ch.read(30000).catch(() => null);
        if (!p) break;
      }
      resolve();
    }, reject);
  });
}

// Writes the gate file and waits until the test, having looked at the
// server, removes it.
async function letTheTestLook(gate) {
  fs.writeFileSync(gate, 'checked');
  for (const until = Date.now() + 30000; fs.existsSync(gate);) {
    assert(Date.now() < until, 'the test never looked');
    await sleep(20);
  }
}

// Approval goes by the id handed out for the exact statement, once.
async function approvals({ port, args }) {
  const tab = await openTab({ port, ...args });
  const base = { ...(args.db ? { db: args.db } : {}), schema: args.schema, session_id: 'a1' };
  const del = 'DELETE FROM t WHERE id=1';
  let r = await executeSql(tab, { ...base, sql: del });
  eq([r.needs_confirmation, r.statement_count, r.output, r.duration_ms], [true, 1, '', 0], 'asked');
  eq(r.dangerous_statements, [{ index: 0, sql: del, dangerous: true }], 'listed');
  assert(/^[0-9a-f]{32}$/.test(r.confirmation_id), `id ${r.confirmation_id}`);
  const id = r.confirmation_id;
  const other = await executeSql(tab, { ...base, sql: del });
  r = await executeSql(tab, { ...base, sql: 'DELETE FROM t WHERE 1=1', confirmation_id: other.confirmation_id });
  assert(r.needs_confirmation && r.confirmation_id !== other.confirmation_id, 'another text, fresh id');
  r = await executeSql(tab, { ...base, sql: del, approved_dangerous_indexes: [0] });
  assert(r.needs_confirmation, 'indexes alone approve nothing');
  r = await executeSql(tab, { ...base, sql: del, session_id: 'other', confirmation_id: id });
  assert(r.needs_confirmation, 'another session id');
  const fresh = await executeSql(tab, { ...base, sql: del });
  r = await executeSql(tab, { ...base, sql: del, confirmation_id: fresh.confirmation_id });
  eq([r.needs_confirmation, r.error, r.output], [false, undefined, `-- statement 1\n${del}\n${args.affected}`], 'ran');
  r = await executeSql(tab, { ...base, sql: del, confirmation_id: fresh.confirmation_id });
  assert(r.needs_confirmation, 'used once');

  r = await executeSql(tab, { ...base, sql: 'INSERT INTO t VALUES (9, 90)' });
  eq(r.dangerous_statements, [{ index: 0, sql: 'INSERT INTO t VALUES (9, 90)', dangerous: false }], 'insert');
  r = await executeSql(tab, { ...base, sql: "SELECT id, v, NULL AS n, '' AS e FROM t WHERE id >= 2 ORDER BY id" });
  eq([r.needs_confirmation, r.truncated, r.timed_out], [false, false, false], 'select ran');
  eq(r.output, "-- statement 1\nSELECT id, v, NULL AS n, '' AS e FROM t WHERE id >= 2 ORDER BY id\n" +
    'id\tv\tn\te\n2\t20\tNULL\t\n3\t30\tNULL\t\nrows: 2', 'select output');
  // The read-only form was left: an approved write runs on the same connection.
  const ins = await executeSql(tab, { ...base, sql: 'INSERT INTO t VALUES (9, 90)' });
  r = await executeSql(tab, { ...base, sql: 'INSERT INTO t VALUES (9, 90)', confirmation_id: ins.confirmation_id });
  eq([r.needs_confirmation, r.error], [false, undefined], 'approved insert after a read');
  r = await executeSql(tab, { ...base, sql: 'SELECT * FROM missing' });
  assert(/^statement 1 failed: /.test(r.error), `error ${r.error}`);
  eq(r.output, '-- statement 1\nSELECT * FROM missing', 'a failure shows the divider');

  eq(await failure(tab, { ...base, sql: 'SELECT 1; SELECT 2' }), 'exactly one sql statement is allowed per call', 'two');
  eq(await failure(tab, { ...base, sql: '  ' }), 'sql is required', 'no sql');
  eq(await failure(tab, { schema: args.schema, sql: 'SELECT 1', session_id: ' ' }), 'session_id is required', 'no id');
  r = await executeSql(tab, { ...base, sql: 'SELECT 1', max_output_chars: 10 });
  eq([r.output, r.truncated], ['-- stateme', true], 'limit 10');
  await tab.close();
}

// Unapproved reads run read-only: a function that writes fails and writes
// nothing. args.writer is a read whose function writes to t.
async function readOnly({ port, args }) {
  const tab = await openTab({ port, ...args });
  const base = { ...(args.db ? { db: args.db } : {}), schema: args.schema, session_id: 'r1' };
  const r = await executeSql(tab, { ...base, sql: args.writer });
  eq(r.needs_confirmation, false, 'a plain read to the keyword test');
  assert(/^statement 1 failed: .*read[- ]only/i.test(r.error || ''), `error ${r.error}`);
  const after = await executeSql(tab, { ...base, sql: 'SELECT COUNT(*) AS n FROM t' });
  eq(after.output.split('\n').slice(2), ['n', '3', 'rows: 1'], 'nothing written, next request works');
  for (const sql of args.asked || []) {
    const a = await executeSql(tab, { ...base, sql });
    assert(a.needs_confirmation, `${sql} needs confirmation`);
  }
  await tab.close();
}

// After the editor began a transaction on the same session id, reads need
// approval (the read-only form would end the transaction).
async function inTransaction({ port, args }) {
  const tab = await openTab({ port, ...args });
  await editorRun(tab, { schema: args.schema, sessionId: 'tx', sql: 'BEGIN; INSERT INTO t VALUES (7, 70)' });
  const r = await executeSql(tab, { schema: args.schema, session_id: 'tx', sql: 'SELECT COUNT(*) FROM t' });
  eq(r.needs_confirmation, true, 'asked inside the transaction');
  eq(r.dangerous_statements[0].dangerous, false, 'not destructive');
  await letTheTestLook(args.gate);
  await tab.close();
}

// As inTransaction, the transaction begun by approved statements of the
// assistant itself (for a tab without the editor's channel).
async function inTransactionByTool({ port, args }) {
  const tab = await openTab({ port, ...args });
  const base = { schema: args.schema, session_id: 'tx' };
  for (const sql of ['BEGIN', 'INSERT INTO t VALUES (7, 70)']) {
    const ask = await executeSql(tab, { ...base, sql });
    assert(ask.needs_confirmation, `${sql} needs approval`);
    const r = await executeSql(tab, { ...base, sql, confirmation_id: ask.confirmation_id });
    eq(r.error, undefined, `${sql} ran`);
  }
  const r = await executeSql(tab, { ...base, sql: 'SELECT COUNT(*) FROM t' });
  eq(r.needs_confirmation, true, 'asked inside the transaction');
  await letTheTestLook(args.gate);
  await tab.close();
}

// A statement past its time limit is stopped on the server; the session id
// serves the next request.
async function timeLimit({ port, args }) {
  const tab = await openTab({ port, ...args });
  const base = { schema: args.schema, session_id: 's1' };
  const ask = await executeSql(tab, { ...base, sql: args.sleep });
  assert(ask.needs_confirmation, 'a wait needs approval');
  const t0 = Date.now();
  const r = await executeSql(tab, { ...base, sql: args.sleep, timeout_ms: 1000, confirmation_id: ask.confirmation_id });
  const took = Date.now() - t0;
  eq([r.timed_out, r.error], [true, undefined], 'timed out');
  assert(took >= 1000 && took < 10000, `answered after ${took} ms`);
  const next = await executeSql(tab, { ...base, sql: 'SELECT 5 AS five' });
  eq(next.output.split('\n').slice(2), ['five', '5', 'rows: 1'], 'next request');
  await tab.close();
}

// A big result costs only what the output limit keeps.
async function bigResult({ port, args }) {
  const tab = await openTab({ port, ...args });
  const t0 = Date.now();
  const r = await executeSql(tab, { schema: args.schema, session_id: 'b1', sql: args.big });
  const took = Date.now() - t0;
  eq(r.truncated, true, 'truncated');
  const n = [...r.output].length;
  assert(n > 29900 && n <= 30000, `${n} characters`);
  assert(took < 10000, `answered after ${took} ms`);
  const wide = await executeSql(tab, { schema: args.schema, session_id: 'b1', sql: args.big, max_output_chars: 50000 });
  const w = [...wide.output].length;
  assert(wide.truncated && w > 29900 && w <= 30000, `50,000 is cut to 30,000: ${w}`);
  await tab.close();
}

// On a session whose server takes a backslash as an ordinary character, a
// text that reads as one statement by default but as several there is
// refused, never run unapproved; a plain read still runs. args.hostile: the
// texts; args.plain: a read with a backslash, args.plainOut its value.
async function sessionMode({ port, args }) {
  const tab = await openTab({ port, ...args });
  const base = { schema: args.schema, session_id: 'm1' };
  for (const sql of args.hostile) {
    eq(await failure(tab, { ...base, sql }), 'exactly one sql statement is allowed per call', sql);
  }
  const r = await executeSql(tab, { ...base, sql: args.plain });
  eq([r.needs_confirmation, r.error, r.output.split('\n')[3]], [false, undefined, args.plainOut], 'plain read');
  await tab.close();
}

module.exports = { sessionMode, approvals, readOnly, inTransaction, inTransactionByTool, timeLimit, bigResult };
