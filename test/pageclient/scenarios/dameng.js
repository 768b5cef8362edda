// Scenarios of the DM tab. The C++ test serves it with the built-in drivers
// (which say they are not available) and with the scripted stand-in server;
// the start and refusal scenarios are the Oracle tab's, on "/dameng/ws".
'use strict';

const fs = require('fs');
const path = require('path');
const { assert, eq } = require('../page.js');
const oracle = require('./oracle.js');

const { start, refused, starts } = oracle;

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

// The Oracle tab's scenarios on a DM tab ("/dameng/ws" unless args.path
// says otherwise): a kind without a job and an undecodable opening are
// refused, the tab goes on; request lists, editor steps, the method table.
const onDm = (scenario) => ({ port, args }) => scenario({ port, args: { path: PATH, ...args } });
const channels = onDm(oracle.channels);
const calls = onDm(oracle.calls);
const steps = onDm(oracle.steps);
const methods = onDm(oracle.methods);

module.exports = { refused, starts, keyFolder, channels, calls, steps, methods };
