// Scenarios of the PostgreSQL tab. ctx.args carries the records to start
// with; a case's path defaults to the tab's own route.
'use strict';

const { assert, eq, sleep } = require('../page.js');
const { start } = require('./database.js');

const PATH = '/database/postgresql/ws';

// A live tab answers "init" with the record, no secret in it, and refuses
// channels of kinds it does not serve, one after another.
async function init({ port, args }) {
  const { tab, reply, notice } = await start(port, args.record, { path: args.path || PATH });
  assert(reply, `no init reply: ${notice}`);
  eq(reply.method, 'init', 'reply method');
  eq([reply.json().user, reply.json().password], [args.record.user, ''], 'user and password echoed');
  assert(!reply.text().includes(args.record.password), 'the password came back');
  for (const kind of ['exportJson', 'exportJson', 'getDbList']) {
    const ch = await tab.openChannel(kind, { schema: 'x' });
    eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `channel ${kind}`);
  }
  await tab.close();
}

// Each case {record, want, path, holdMs, secrets, withinMs}: want '' opens
// the tab (closed again after holdMs), else the close notice contains want.
// No notice carries one of the secrets.
async function starts({ port, args }) {
  for (const c of args.cases) {
    const t0 = Date.now();
    const r = await start(port, c.record, { path: c.path || PATH });
    const ssl = c.record.sslConfig ? { mode: c.record.sslConfig.mode } : null;
    const what = `${c.record.user} params ${JSON.stringify(c.record.params || null)} ssl ${JSON.stringify(ssl)}`;
    if (!c.want) {
      assert(r.reply, `${what}: refused: ${r.notice}`);
      await sleep(c.holdMs || 0);
      await r.tab.close();
      continue;
    }
    assert(!r.reply, `${what}: opened, want ${c.want}`);
    assert(r.notice.includes(c.want), `${what}: close notice ${JSON.stringify(r.notice)}, want ${c.want}`);
    for (const s of c.secrets || []) assert(!r.notice.includes(s), `${what}: the notice carries a secret`);
    const took = Date.now() - t0;
    if (c.withinMs) assert(took < c.withinMs, `${what}: refused after ${took} ms`);
  }
}

module.exports = { init, starts };
