// Scenarios of the ClickHouse tab. ctx.args: {path, records: [record, ...]}
// and, per record, what the tab must end in.
'use strict';

const { assert, eq } = require('../page.js');
const { start } = require('./database.js');

// Opens a tab per record; args.want[i] is {init: true} (answered, the reply
// without the password) or {closed: text} (closed with a notice holding text).
async function opens({ port, args, log }) {
  for (let i = 0; i < args.records.length; i++) {
    const rec = args.records[i];
    const want = args.want[i];
    const t0 = Date.now();
    const r = await start(port, rec, { path: args.path || '/database/clickhouse/ws' });
    if (want.init) {
      assert(r.reply, `record ${i}: init refused: ${r.notice}`);
      const got = r.reply.json();
      eq([got.host, got.port, got.password], [rec.host, rec.port, ''], `record ${i}: reply`);
      const ch = await r.tab.openChannel('exportJson', { schema: 'x' });
      eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `record ${i}: channel`);
      await r.tab.close();
    } else {
      assert(!r.reply, `record ${i}: init answered`);
      assert((r.notice || '').includes(want.closed), `record ${i}: closed with ${r.notice}`);
      if (rec.password) assert(!(r.notice || '').includes(rec.password), `record ${i}: password in the notice`);
    }
    log(JSON.stringify({ record: i, ms: Date.now() - t0 }));
  }
}

module.exports = { opens };
