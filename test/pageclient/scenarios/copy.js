// Scenarios of the two-tab jobs on the test dialect's tab
// ("/database/testdb/ws"): a source tab registers itself ("copyTable",
// "dataSyncSource", "structSyncSource") and a target tab runs the job's
// channel with the token.
'use strict';

const fs = require('fs');
const path = require('path');
const { assert, eq, decode, sleep } = require('../page.js');
// The test tab, opened and initialised with a connection record.
const { open, waitFor } = require('./export.js');

// Every message until the channel closes. onMessage(m, seen) may act on one.
async function collect(ch, progressMethod, onMessage) {
  const seen = { progress: [], errors: [], other: [] };
  for (;;) {
    let p;
    try {
      p = await ch.read(300000);
    } catch (e) {
      if (!ch.closeInfo) throw e;
      seen.close = ch.closeInfo;
      return seen;
    }
    const m = decode(p.payload);
    if (m.method === progressMethod) seen.progress.push({ ...m.json(), at: Date.now() });
    else if (m.method === 'error') seen.errors.push(m.text());
    else seen.other.push({ method: m.method, text: m.text() });
    if (onMessage) await onMessage(m, seen);
  }
}

// args: source and target (connection records; sourcePath and targetPath
// their tabs' routes, the test tab's by default), register: [{method,
// request, as}] made on the source tab (tokens kept under "as"), steps:
// [{name, kind, progress, request, token, closeSourceAt, closeChannelAt,
// exec, closeOnWait, badExec}]; a step's request gets the token named by
// "token" (a literal token when none was registered under it).
// closeSourceAt: the source tab is closed once a progress record of that
// name reports current > 0; closeChannelAt: the channel is, once a record
// of that table does. exec: the answer to "dataSyncWaitExec" (closeOnWait:
// the channel closed instead; badExec: an answer that is no JSON). Each step's messages go to dir/<name>.json;
// dir/tokens.json has the tokens, dir/after.json a request made on the
// target tab after the last step.
async function twoTabs({ port, args }) {
  let source = await open(port, args.source, args.sourcePath);
  const target = await open(port, args.target, args.targetPath);
  const tokens = {};
  for (const r of args.register || []) {
    const reply = await source.request(r.method, JSON.stringify(r.request), { timeoutMs: 20000 });
    tokens[r.as] = reply.text();
  }
  fs.writeFileSync(path.join(args.dir, 'tokens.json'), JSON.stringify(tokens));
  for (const step of args.steps) {
    const request = { ...step.request };
    if (step.token !== undefined) request.token = tokens[step.token] !== undefined ? tokens[step.token] : step.token;
    if (step.closeSourceBefore && source) {
      await source.close();
      source = null;
    }
    if (step.untilInvalid) {
      // The source's entry leaves with its session, a moment after the tab
      // closed: ask until the channel says so (a job of no tables ends at once).
      const until = Date.now() + 20000;
      let seen;
      for (;;) {
        seen = await collect(await target.openChannel(step.kind, request), step.progress);
        if (seen.close.reason === 'invalid data source' || Date.now() > until) break;
        await sleep(50);
      }
      fs.writeFileSync(path.join(args.dir, `${step.name}.json`), JSON.stringify(seen));
      continue;
    }
    const pushesBefore = target.allPushes.length;
    const ch = await target.openChannel(step.kind || 'pasteTable', request);
    const progressMethod = step.progress || 'copyTableProcess';
    let closing = false;
    // The confirmations of a structure sync: the first once afterProcess
    // records (or errors) came, each next one once afterResults results of
    // the one before came; waitFile: the test's go-ahead, asked for with
    // <name>.ready<n>.
    let execIndex = 0;
    let processSeen = 0;
    let resultsSince = 0;
    const nextExec = async () => {
      const e = (step.execs || [])[execIndex];
      if (!e) return;
      const ready = execIndex === 0 ? processSeen >= e.afterProcess : resultsSince >= e.afterResults;
      if (!ready) return;
      execIndex += 1;
      resultsSince = 0;
      if (e.waitFile) {
        fs.writeFileSync(path.join(args.dir, `${step.name}.ready${execIndex}`), '');
        await waitFor(path.join(args.dir, e.waitFile));
      }
      ch.sendPacket(e.method || 'structSyncExec', JSON.stringify({ excludedTables: e.excludedTables || [] }));
    };
    const seen = await collect(ch, progressMethod, async (m) => {
      if (m.method === 'structSyncProcess' || m.method === 'structSyncError') processSeen += 1;
      if (m.method === 'structSyncExecResult') resultsSince += 1;
      if (step.execs) await nextExec();
      if (m.method === 'dataSyncWaitExec') {
        if (step.exec) ch.sendPacket('dataSyncExec', JSON.stringify(step.exec));
        else if (step.closeOnWait) await ch.close(0, '');
        else if (step.badExec) ch.sendPacket('dataSyncExec', 'not json');
        return;
      }
      if (m.method !== progressMethod) return;
      const p = m.json();
      if (source && step.closeSourceAt && p.name === step.closeSourceAt && p.current > 0) {
        await source.close();
        source = null;
      }
      if (!closing && step.closeChannelAt && p.table === step.closeChannelAt && p.current > 0) {
        // The test watches the servers from here on.
        closing = true;
        fs.writeFileSync(path.join(args.dir, `${step.name}.closing`), '');
        await ch.close(0, '');
      }
    });
    seen.pushes = target.allPushes.slice(pushesBefore).map((p) => ({ method: p.method, text: p.text() }));
    fs.writeFileSync(path.join(args.dir, `${step.name}.json`), JSON.stringify(seen));
  }
  // The backend still serves the target tab.
  const after = await target.request('copyTable', JSON.stringify({ schema: args.afterSchema || '' }), {
    timeoutMs: 20000,
  });
  fs.writeFileSync(path.join(args.dir, 'after.json'), JSON.stringify({ token: after.text() }));
  assert(after.text().length === 36, 'a token after the jobs');
  await target.close();
  if (source) await source.close();
}

// A registration whose request does not decode answers "error".
async function badRegistration({ port, args }) {
  const tab = await open(port, args.source);
  for (const method of ['copyTable', 'dataSyncSource', 'structSyncSource']) {
    let failed = null;
    try {
      await tab.request(method, '{"schema": 5}');
    } catch (e) {
      failed = e.message;
    }
    assert(failed !== null, `${method}: no error`);
    eq(failed.includes('schema'), true, `${method}: ${failed}`);
  }
  await tab.close();
}

module.exports = { twoTabs, badRegistration };

// For the benchmarks: one two-tab job (args.register on the source tab,
// then args.kind with args.request and the token on the target tab); prints
// {seconds, close, errors, progress} as JSON.
async function benchJob({ port, args }) {
  const source = await open(port, args.source, args.sourcePath);
  const target = await open(port, args.target, args.targetPath);
  const reply = await source.request(args.register.method, JSON.stringify(args.register.request), { timeoutMs: 20000 });
  const start = Date.now();
  const ch = await target.openChannel(args.kind, { ...args.request, token: reply.text() });
  const seen = await collect(ch, args.progress);
  console.log(JSON.stringify({ seconds: (Date.now() - start) / 1000, close: seen.close, errors: seen.errors,
    last: seen.progress[seen.progress.length - 1] }));
  await target.close();
  await source.close();
}

module.exports.benchJob = benchJob;
