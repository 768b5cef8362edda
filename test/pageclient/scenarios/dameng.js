// Scenarios of the DM tab. The C++ test serves it with the built-in drivers
// (which say they are not available) and with the scripted stand-in server;
// the start and refusal scenarios are the Oracle tab's, on "/dameng/ws".
'use strict';

const fs = require('fs');
const path = require('path');
const { assert, eq } = require('../page.js');
const { start, refused, starts, refusesIllegalOpening } = require('./oracle.js');

const PATH = '/database/dameng/ws';

const mode = (p) => fs.statSync(p).mode & 0o777;
const folders = (root) => (fs.existsSync(root) ? fs.readdirSync(root) : []);

// args.record (with TLS) starts; while the tab lives, args.root holds one
// session folder (0700) with args.files files (0600), which hold no text of
// args.secrets; it is gone within a second of the tab's close.
async function keyFolder({ port, args }) {
  eq(folders(args.root), [], 'folders before the tab');
  const r = await start(port, args.record, args.path || PATH);
  assert(r.reply, `init refused: ${r.notice}`);
  const shown = r.reply.json();
  eq([shown.password, shown.sslConfig.clientKey, shown.sslConfig.clientSecret], ['', '', ''], 'secrets in the reply');
  const got = folders(args.root);
  eq(got.length, 1, 'session folders');
  const dir = path.join(args.root, got[0]);
  eq(mode(dir), 0o700, 'folder mode');
  const files = fs.readdirSync(dir).sort();
  eq(files.length, args.files, `files ${files}`);
  for (const f of files) {
    eq(mode(path.join(dir, f)), 0o600, `${f} mode`);
    const text = fs.readFileSync(path.join(dir, f), 'latin1');
    for (const s of args.secrets) assert(!text.includes(s), `${f} holds ${s}`);
  }
  const key = files.find((f) => f.endsWith('-client-key.pem'));
  assert(key, 'no key file');
  assert(fs.readFileSync(path.join(dir, key), 'latin1').includes('-----BEGIN PRIVATE KEY-----'), 'key not decrypted');
  await r.tab.close();
  const closed = Date.now();
  while (fs.existsSync(dir)) {
    assert(Date.now() - closed < 5000, 'the folder outlived the tab by 5 s');
    await new Promise((res) => setTimeout(res, 20));
  }
}

// Every channel kind is refused with "channel type not implemented", an
// opening that is no packet with "illegal channel"; the tab goes on.
async function channels({ port, args }) {
  const r = await start(port, args.record, args.path || PATH);
  assert(r.reply, `init refused: ${r.notice}`);
  const { tab } = r;
  for (const kind of ['sqlExecute', 'exportSql']) {
    const ch = await tab.openChannel(kind, { schema: 'HR', sql: 'SELECT 1 FROM DUAL' });
    eq(await ch.waitClosed(), { code: 1, reason: 'channel type not implemented' }, kind);
  }
  await refusesIllegalOpening(tab);
  const again = await tab.openChannel('sqlExplainExecute', { sql: 'SELECT 1 FROM DUAL' });
  eq(await again.waitClosed(), { code: 1, reason: 'channel type not implemented' }, 'after the refusals');
  await tab.close();
}

module.exports = { refused, starts, keyFolder, channels };
