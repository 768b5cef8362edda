// Scenarios of the SQL Server tab. ctx.args: {path, records: [...], want:
// [...]} for opens; {record, steps: [...]} for requests.
'use strict';

const { PageError, assert, eq } = require('../page.js');
const { start } = require('./database.js');

const PATH = '/database/sqlserver/ws';

// Opens a tab per record; args.want[i] is {init: true} (answered, the reply
// without the password; an unknown channel kind refused and the next one
// still served) or {closed: text, withinMs} (closed with a notice holding
// text, within the time given).
async function opens({ port, args, log }) {
  for (let i = 0; i < args.records.length; i++) {
    const rec = args.records[i];
    const want = args.want[i];
    const t0 = Date.now();
    const r = await start(port, rec, { path: args.path || PATH });
    const took = Date.now() - t0;
    if (want.init) {
      assert(r.reply, `record ${i}: init refused: ${r.notice}`);
      const got = r.reply.json();
      eq([got.host, got.port, got.password], [rec.host, rec.port, ''], `record ${i}: reply`);
      const ch = await r.tab.openChannel('exportJson', { schema: 'x' });
      eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `record ${i}: channel`);
      const next = await r.tab.openChannel('SqlExecute', { sql: 'SELECT 1' });
      eq(await next.waitClosed(), { code: 1, reason: 'illegal channel' }, `record ${i}: the next channel`);
      await r.tab.close();
    } else {
      assert(!r.reply, `record ${i}: init answered`);
      assert((r.notice || '').includes(want.closed), `record ${i}: closed with ${r.notice}`);
      if (rec.password) assert(!(r.notice || '').includes(rec.password), `record ${i}: password in the notice`);
      if (want.withinMs) assert(took < want.withinMs, `record ${i}: closed after ${took} ms`);
    }
    log(JSON.stringify({ record: i, ms: took }));
  }
}

// One tab of args.record; each step {method, payload} answers as it says:
// {text} the raw reply, {json} the decoded reply (deep equal), {pick:
// [path...], json} a part of it, or {error} a substring of the "error" text;
// {lastSqls: [...]} the "showLastSql" statements pushed before the answer.
async function requests({ port, args }) {
  const { tab, reply, notice } = await start(port, args.record, { path: args.path || PATH });
  assert(reply, `no init reply: ${notice}`);
  for (const [i, s] of args.steps.entries()) {
    const what = `step ${i} ${s.method}`;
    const pushed = tab.allPushes.length;
    const lastSqls = () => {
      if (s.lastSqls === undefined) return;
      const got = tab.allPushes.slice(pushed).filter((p) => p.method === 'showLastSql').map((p) => p.json().sql);
      eq(got, s.lastSqls, `${what}: showLastSql`);
    };
    let r;
    try {
      r = await tab.request(s.method, typeof s.payload === 'string' ? s.payload : JSON.stringify(s.payload || {}));
    } catch (e) {
      if (!(e instanceof PageError)) throw e;
      assert(s.error !== undefined, `${what}: error ${e.text}`);
      assert(e.text.includes(s.error), `${what}: error ${JSON.stringify(e.text)}, want ${s.error}`);
      lastSqls();
      continue;
    }
    lastSqls();
    assert(s.error === undefined, `${what}: answered ${r.text()}, want error ${s.error}`);
    eq(r.method, s.method, `${what}: reply method`);
    if (s.text !== undefined) eq(r.text(), s.text, `${what}: text`);
    if (s.json !== undefined) {
      let got = r.json();
      for (const k of s.pick || []) got = got == null ? got : got[k];
      eq(got, s.json, `${what}: reply`);
    }
  }
  await tab.close();
}

module.exports = { opens, requests };
