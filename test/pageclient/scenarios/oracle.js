// Scenarios of the Oracle tab. The C++ test serves it with the built-in
// drivers (which say they are not available) and with the scripted stand-in
// server, and reads the stand-in's log itself; ctx.args carries the records.
'use strict';

const fs = require('fs');
const { Tab, Channel, PageError, assert, eq } = require('../page.js');
const { servedSchemas } = require('../proto.js');
const { execute, explain, responses, batchRows, cells } = require('./database-editor.js');
const { methodsOn } = require('./mysql-jobs.js');

const PATH = '/database/oracle/ws';

// {tab, reply} when "init" was answered, else {tab, notice, frame}.
async function start(port, rec, path = PATH) {
  const tab = await Tab.open(port, path);
  try {
    const reply = await tab.request('init', JSON.stringify(rec), { timeoutMs: 20000 });
    return { tab, reply };
  } catch (e) {
    if (e instanceof PageError) throw e;
    const frame = await tab.waitClosed();
    return { tab, notice: tab.closeNotice, frame };
  }
}

// Each record of args.refused closes at its start with its text (the "close"
// push and the close frame), no secret of args.secrets in either; then
// args.served still starts.
async function refused({ port, args }) {
  for (const { record, want } of args.refused) {
    const r = await start(port, record, args.path);
    assert(!r.reply, `${JSON.stringify(record)}: init answered`);
    eq(r.notice, want, 'close push');
    // A close frame holds 123 bytes: a longer text arrives cut, ending "..".
    const cut = r.frame.reason.length <= want.length && r.frame.reason !== want && r.frame.reason.endsWith('..') &&
      want.startsWith(r.frame.reason.slice(0, -2));
    if (!cut) eq(r.frame.reason, want, 'close frame');
    for (const s of args.secrets) assert(!r.notice.includes(s) && !r.frame.reason.includes(s), `secret ${s} shown`);
  }
  if (args.served) {
    const r = await start(port, args.served, args.path);
    assert(r.reply, `the next tab was refused: ${r.notice}`);
    await r.tab.close();
  }
}

// args.record starts; the reply holds no secret; with args.transactions,
// that many transactions are begun (each on a connection of its own) and
// rolled back.
async function starts({ port, args }) {
  const r = await start(port, args.record, args.path);
  assert(r.reply, `init refused: ${r.notice}`);
  const got = r.reply.json();
  eq(got.password, '', 'password in the reply');
  if (got.extra && got.extra.walletPassword !== undefined) eq(got.extra.walletPassword, '', 'wallet password in the reply');
  const ids = [...Array(args.transactions || 0).keys()].map((i) => `t${i}`);
  for (const txId of ids) await r.tab.request('beginTx', JSON.stringify({ txId }));
  for (const txId of ids) await r.tab.request('rollbackTx', JSON.stringify({ txId }));
  await r.tab.close();
}

// An opening that is no packet is refused with "illegal channel".
async function refusesIllegalOpening(tab) {
  const id = tab.nextId();
  const raw = new Channel(tab, id, 'raw');
  raw.resolveOpened = () => {};
  tab.channels.set(id, raw);
  tab.send('ChannelOpen', id, Buffer.from([0, 9, 1]));
  eq(await raw.waitClosed(), { code: 1, reason: 'illegal channel' }, 'an opening that is no packet');
}

// A kind without a job is refused with "channel type not implemented" (the
// tab goes on), an opening that is no packet with "illegal channel".
async function channels({ port, args }) {
  const r = await start(port, args.record, args.path);
  assert(r.reply, `init refused: ${r.notice}`);
  const { tab } = r;
  const ch = await tab.openChannel('exportJson', { schema: 'HR' });
  eq(await ch.waitClosed(), { code: 1, reason: 'channel type not implemented' }, 'exportJson');

  await refusesIllegalOpening(tab);

  const lower = await tab.openChannel('sqlexecute', { sql: 'SELECT 1 FROM DUAL' });
  eq(await lower.waitClosed(), { code: 1, reason: 'channel type not implemented' }, 'sqlexecute');
  // The tab still serves requests.
  const answer = await tab.request('getTxStatus', JSON.stringify({ txId: 'none' })).then(() => '', (e) => e.text);
  eq(answer, 'transaction not begin', 'a request after the channels');
  await tab.close();
}

// Runs args.calls ({method, payload, table: decode a TableDataResponse, text:
// the reply's raw text}) in
// order on one tab of args.record and writes what each gave ({reply} or
// {error}, with the "showLastSql" pushes it caused) to args.out as JSON.
// With args.holdMs the tab stays open that long after the last reply, for
// work a request left running in the background (a tab's end cancels it).
async function calls({ port, args }) {
  const r = await start(port, args.record, args.path);
  assert(r.reply, `init refused: ${r.notice}`);
  const { tab } = r;
  const schemas = await servedSchemas(port);
  const seen = [];
  let pushed = 0;
  for (const c of args.calls) {
    const out = {};
    try {
      const reply = await tab.request(c.method, JSON.stringify(c.payload));
      if (c.table) {
        const m = schemas.decode('proto_model.TableDataResponse', reply.payload);
        out.reply = { rows: (m.data.rows || []).map((row) => ({ cols: row.cols, nulls: row.nulls, rowId: row.rowId })),
          cols: (m.data.cols || []).map((col) => col.name), offset: String(m.offset || '0'),
          totalCount: String(m.totalCount || '0'), totalPage: String(m.totalPage || '0') };
      } else if (c.text) {
        out.reply = reply.text();
      } else {
        out.reply = reply.json();
      }
    } catch (e) {
      if (!(e instanceof PageError)) throw e;
      out.error = e.text;
    }
    const pushes = tab.allPushes.filter((p) => p.method === 'showLastSql');
    out.shown = pushes.slice(pushed).map((p) => p.json().sql);
    pushed = pushes.length;
    seen.push(out);
  }
  fs.writeFileSync(args.out, JSON.stringify(seen, null, 1));
  if (args.holdMs) await new Promise((resolve) => setTimeout(resolve, args.holdMs));
  await tab.close();
}

// Runs args.steps in order on one tab of args.record and writes what each
// gave to args.out as JSON:
// - {execute: request, answers}: an editor run: {close, kinds, responses
//   (index, sql, status, tableName, error, rowsAffected), rows (per index)};
// - {explain: request}: an explained run, decoded with the served schemas:
//   {close, data: [{sql, status, isQuery, error, plan, result, rowsAffected}]};
// - {tool: payload}: "executeSql" asked, and with approve the same payload
//   sent again with the confirmation id it got: {asked, ran} (or {error});
// - {method, payload}: a request: {reply} (its text) or {error}.
async function steps({ port, args }) {
  const r = await start(port, args.record, args.path);
  assert(r.reply, `init refused: ${r.notice}`);
  const { tab } = r;
  const schemas = await servedSchemas(port);
  const tool = async (payload) => JSON.parse((await tab.request('executeSql', JSON.stringify(payload),
    { timeoutMs: 20000 })).text());
  const out = [];
  for (const step of args.steps) {
    const got = {};
    try {
      if (step.execute) {
        const run = await execute(tab, step.execute, { answers: [...(step.answers || [])] });
        got.close = run.close;
        got.kinds = run.kinds;
        got.responses = responses(run).map((x) => ({ index: x.index, sql: x.sql, status: x.status,
          tableName: x.tableName, error: x.error, rowsAffected: x.rowsAffected }));
        got.rows = got.responses.map((x) => batchRows(run, x.index));
      } else if (step.explain) {
        const { data, close } = await explain(tab, schemas, step.explain);
        got.close = close;
        got.data = data.map((d) => ({ sql: d.sql, status: d.status, isQuery: d.isQuery, error: d.error,
          plan: d.explainResult ? cells(d.explainResult) : null, result: d.result ? cells(d.result) : null,
          rowsAffected: String(d.rowsAffected || '0') }));
      } else if (step.tool) {
        got.asked = await tool(step.tool);
        if (step.approve) got.ran = await tool({ ...step.tool, confirmation_id: got.asked.confirmation_id });
      } else {
        got.reply = (await tab.request(step.method, JSON.stringify(step.payload))).text();
      }
    } catch (e) {
      if (!(e instanceof PageError)) throw e;
      got.error = e.text;
    }
    out.push(got);
  }
  fs.writeFileSync(args.out, JSON.stringify(out, null, 1));
  await tab.close();
}

// Each method of args.table ([method, body, reads, mayFail]) once on a tab
// of args.record, then with a payload that is not JSON where it reads one;
// one reply per request, under its own name ("error" only where mayFail);
// <args.dir>/methods.json gets the replies.
async function methods({ port, args }) {
  await methodsOn(port, { record: args.record, dir: args.dir }, args.path || PATH, args.table);
}

module.exports = { start, refused, starts, refusesIllegalOpening, channels, calls, steps, methods };
