// The MySQL tab's job channels and requests as the page drives them, step
// by step. ctx.args: record (the connection record), dir (where each step
// leaves what it saw, and the hand-shake files), steps (in order):
//   {open: i}                       opens tab i (args.path, else "/database/mysql/ws") with
//                                   the record (or step.path with step.record)
//   {close: i}                      closes tab i
//   {tab, request, payload, name}   one request; <name>.json gets {method, text} or {error};
//                                   with noReplyMs, {noReply: true} when none came within it
//   {tab, job, request, name}       one channel job; <name>.json gets its messages and close,
//                                   an "exportInfo" URL is downloaded to <name>; with execAfter,
//                                   "structSyncExec" (nothing excluded) after that many tables;
//                                   with rawMessages, each message's bytes as they came
//   {tab, raw, name}                a channel opening whose payload is raw text, not a packet
//   {parallel: [job steps]}         the jobs opened back to back, run at once
//   {signal: file} / {wait: file}   hand-shakes with the test
// A request or job may take "tokenFrom": the text of an earlier step's reply
// becomes its "token".
'use strict';

const fs = require('fs');
const path = require('path');
const { Tab, PageError, assert, eq, decode } = require('../page.js');
const { servedSchemas } = require('../proto.js');
const { download, waitFor } = require('./export.js');

const PATH = '/database/mysql/ws';

function save(dir, name, value) {
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify(value));
}

function withToken(dir, request, tokenFrom) {
  if (!tokenFrom) return request;
  const earlier = JSON.parse(fs.readFileSync(path.join(dir, `${tokenFrom}.json`), 'utf8'));
  return { ...request, token: earlier.text };
}

// Every message until the channel closes; an "exportInfo" URL is fetched.
async function runJob(port, tab, step, dir) {
  const request = withToken(dir, step.request || {}, step.tokenFrom);
  const ch = await tab.openChannel(step.job, request);
  const seen = { messages: [], close: null, download: null };
  let fetched = null;
  let compared = 0;
  let confirmed = false;
  for (;;) {
    let p;
    try {
      p = await ch.read(step.timeoutMs || 120000);
    } catch (e) {
      if (!ch.closeInfo) throw e;
      seen.close = ch.closeInfo;
      break;
    }
    // A job that answers with a bare message (an explain's reply) in place
    // of a nested packet: its bytes as text (rawMessages).
    if (step.rawMessages) {
      seen.messages.push({ method: '', text: p.payload.toString('latin1') });
      continue;
    }
    const m = decode(p.payload);
    const text = m.text();
    seen.messages.push({ method: m.method, text });
    if (m.method === 'exportInfo') fetched = download(port, text, path.join(dir, step.name));
    // A structure sync runs its DDL once the page confirms: after execAfter
    // compared tables, every one of them.
    if (m.method === 'structSyncProcess' || m.method === 'structSyncError') compared += 1;
    if (step.execAfter !== undefined && compared === step.execAfter && !confirmed) {
      confirmed = true;
      ch.sendPacket('structSyncExec', JSON.stringify({ excludedTables: [] }));
    }
  }
  if (fetched) seen.download = await fetched;
  save(dir, step.name, seen);
}

async function steps({ port, args }) {
  const tabs = [];
  const dir = args.dir;
  for (const step of args.steps) {
    if (step.open !== undefined) {
      const tab = await Tab.open(port, step.path || args.path || PATH);
      await tab.request('init', JSON.stringify(step.record || args.record), { timeoutMs: 20000 });
      tabs[step.open] = tab;
    } else if (step.close !== undefined) {
      await tabs[step.close].close();
    } else if (step.signal) {
      fs.writeFileSync(path.join(dir, step.signal), '');
    } else if (step.wait) {
      await waitFor(path.join(dir, step.wait), 300000);
    } else if (step.parallel) {
      await Promise.all(step.parallel.map((s) => runJob(port, tabs[s.tab], s, dir)));
    } else if (step.job) {
      await runJob(port, tabs[step.tab], step, dir);
    } else if (step.request) {
      const payload = step.payload === undefined ? {} : withToken(dir, step.payload, step.tokenFrom);
      try {
        const r = await tabs[step.tab].request(step.request, typeof payload === 'string' ? payload : JSON.stringify(payload),
          { timeoutMs: step.noReplyMs || 60000 });
        save(dir, step.name, { method: r.method, text: r.text() });
      } catch (e) {
        if (step.noReplyMs && !(e instanceof PageError)) save(dir, step.name, { noReply: true });
        else if (!(e instanceof PageError)) throw e;
        else save(dir, step.name, { error: e.text });
      }
    } else if (step.raw !== undefined) {
      // The page's opening with a payload that is not a nested packet.
      const tab = tabs[step.tab];
      const id = tab.nextId();
      tab.send('ChannelOpen', id, Buffer.from(step.raw));
      save(dir, step.name, { sent: true });
    } else {
      throw new Error(`unknown step ${JSON.stringify(step)}`);
    }
  }
  for (const tab of tabs) if (tab) await tab.close();
}


// Every request method of the tab, in a table: [method, payload, what it
// reads]. A payload function gets the replies so far by method. reads:
// 'json' (a payload that is not JSON is answered "error"), 'none' (no
// payload is read), 'proto' (a protobuf message).
function methodTable(schemas) {
  const struct = (r) => ({ ...JSON.parse(r.getTableStruct) });
  return [
    ['existTable', { schema: 'shop', table: 'nope' }, 'json'],
    ['getAllTable', { schema: 'shop' }, 'json'],
    ['getSchemaShort', { schema: 'shop' }, 'json'],
    ['getSchemaDetail', { schema: 'shop', cache: false }, 'json'],
    ['getSchemaSummary', { schema: 'shop' }, 'json'],
    ['getSchemaSummaryList', '', 'none'],
    ['getTableSummaryList', { db: 'shop', schema: 'shop', cache: false }, 'json'],
    ['getTableFields', { schema: 'shop', table: 't' }, 'json'],
    ['getNormalIdField', { schema: 'shop' }, 'json'],
    ['realtimeInfo', '', 'none'],
    ['getCharset', { schema: 'shop' }, 'json'],
    ['createDb', { name: 'mt_db', charset: 'utf8mb4', collation: 'utf8mb4_general_ci' }, 'json'],
    ['updateDb', { name: 'mt_db', charset: 'utf8mb4', collation: 'utf8mb4_bin' }, 'json'],
    ['getCreateDbSql', { name: 'mt_db', charset: 'utf8mb4', collation: 'utf8mb4_bin' }, 'json'],
    ['getUpdateDbSql', { name: 'mt_db', charset: 'utf8mb4', collation: 'utf8mb4_bin' }, 'json'],
    ['deleteDb', { schema: 'mt_db' }, 'json'],
    ['getRoutineExampleSql', { type: 'FUNCTION' }, 'json'],
    ['getCallRoutineSql', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' }, 'json'],
    ['getRoutineList', { schema: 'shop' }, 'json'],
    ['createRoutine', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' }, 'json'],
    ['getRoutineSql', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' }, 'json'],
    ['getRoutine', { schema: 'shop', name: 'orders_total', type: 'FUNCTION' }, 'json'],
    ['deleteRoutine', { schema: 'shop', name: 'f', type: 'FUNCTION' }, 'json'],
    ['getViewSql', { schema: 'shop', name: 'mt_v', sql: 'select 1 AS `x`' }, 'json'],
    ['saveView', { schema: 'shop', name: 'mt_v', sql: 'select 1 AS `x`' }, 'json'],
    ['getView', { schema: 'shop', name: 'mt_v' }, 'json'],
    ['getViewList', { schema: 'shop', cache: false }, 'json'],
    ['deleteView', { schema: 'shop', name: 'mt_v' }, 'json'],
    ['getTableData', { schema: 'shop', table: 'mt_k', size: 10, page: 1 }, 'json'],
    ['getTableBlobData', { schema: 'shop', table: 't', field: 'data', whereFields: ['id'], whereValues: ['1'] }, 'json'],
    ['insertTableData', { schema: 'shop', table: 'mt_k', list: [{ fields: ['id', 'v'], values: ['5', 'e'] }] }, 'json'],
    ['updateTableData', { schema: 'shop', table: 'mt_k',
      list: [{ whereFields: ['id'], whereValues: ['5'], fields: ['v'], values: ['f'] }] }, 'json'],
    ['deleteTableData', { schema: 'shop', table: 'mt_k', fields: ['id'], values: [['5']] }, 'json'],
    ['genSql', schemas.root.encode('proto_model.SqlGenReq', { db: 'shop', schema: 'shop', table: 'mt_k', type: 'insert',
      cols: ['id', 'v'], rows: [{ cols: ['1', 'a'], nulls: [false, false] }] }), 'proto'],
    ['optimizeTable', { schema: 'shop', table: 'mt_k' }, 'json'],
    ['getTableStruct', { schema: 'shop', table: 'mt_k' }, 'json'],
    ['getTableDDL', struct, 'json'],
    ['getCreateTableDDL', { schema: 'shop', table: 'mt_k' }, 'json'],
    ['saveTableStruct', struct, 'json'],
    ['renameTable', { schema: 'shop', oldTable: 'mt_r', newTable: 'mt_r2' }, 'json'],
    ['deleteTable', { schema: 'shop', tables: ['mt_r2'] }, 'json'],
    ['truncateTable', { schema: 'shop', tables: ['mt_r2'] }, 'json'],
    ['dropTable', { schema: 'shop', tables: ['mt_r2'] }, 'json'],
    ['beginTx', { schema: 'shop', txId: 'T1' }, 'json'],
    ['getTxStatus', { schema: 'shop', txId: 'T1' }, 'json'],
    ['commitTx', { schema: 'shop', txId: 'T1' }, 'json'],
    ['beginTx', { schema: 'shop', txId: 'T2' }, 'json'],
    ['rollbackTx', { schema: 'shop', txId: 'T2' }, 'json'],
    ['copyTable', { schema: 'shop' }, 'json'],
    ['structSyncSource', { schema: 'shop' }, 'json'],
    ['dataSyncSource', { schema: 'shop' }, 'json'],
    ['closeExecuteSession', { sessionId: 'nobody' }, 'json'],
    ['executeSql', { schema: 'sh`op', sql: 'SELECT DATABASE() AS d', session_id: 'mt1' }, 'json'],
  ];
}

// Each method once over another tab's route, the table made from the
// served schemas.
async function methodsOf({ port, args }, route, table) {
  const schemas = await servedSchemas(port);
  await methodsOn(port, args, route, table(schemas));
}

// Each method of table once with a valid request (one reply, under its own
// name; "error" only for an entry marked mayFail), then, where it reads JSON, with a payload that is not JSON
// ("error"). <dir>/methods.json gets each method's reply; no request id may
// be answered twice.
async function methodsOn(port, args, tabPath, table) {
  const tab = await Tab.open(port, tabPath);
  await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
  const replies = {};
  const ids = new Set();
  const asked = (method, payload) => {
    const id = tab.nextId();
    ids.add(id);
    return tab.request(method, payload, { timeoutMs: 60000, id });
  };
  for (const [method, body, reads, mayFail] of table) {
    const value = typeof body === 'function' ? body(replies) : body;
    const payload = reads === 'json' ? JSON.stringify(value) : value;
    let reply;
    try {
      reply = await asked(method, payload);
    } catch (e) {
      if (!(e instanceof PageError)) throw e;
      // A method the server cannot serve (mayFail) answers once, "error".
      if (!mayFail) throw new Error(`${method}: answered error: ${e.text}`);
      replies[method] = { error: e.text };
    }
    if (reply) {
      eq(reply.method, method, `${method}: reply method`);
      replies[method] = reply.text();
    }
    if (reads !== 'json') continue;
    let failed = null;
    try {
      const r = await asked(method, '{not json');
      failed = `answered ${r.method}`;
    } catch (e) {
      if (!(e instanceof PageError)) throw e;
    }
    assert(failed === null, `${method} with a payload that is not JSON: ${failed}`);
  }
  // A reply for an id already answered lands among the pushes, which the
  // first method's request once more lets in.
  const [firstMethod, firstBody, firstReads] = table[0];
  await asked(firstMethod, firstReads === 'json' ? JSON.stringify(firstBody) : firstBody);
  const twice = tab.allPushes.filter((p) => ids.has(p.id)).map((p) => p.method);
  eq(twice, [], 'replies beyond the first');
  fs.writeFileSync(path.join(args.dir, 'methods.json'), JSON.stringify(replies));
  await tab.close();
}

async function methods({ port, args }) {
  const schemas = await servedSchemas(port);
  await methodsOn(port, args, PATH, methodTable(schemas));
}

module.exports = { steps, methods, methodsOn, methodsOf };
