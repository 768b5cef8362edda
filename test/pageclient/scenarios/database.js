// Scenarios of the database plugin's tabs. ctx.args carries the test
// server's account: {host, port, user, password}, and per scenario more.
'use strict';

const { Tab, PageError, assert, eq, sleep } = require('../page.js');

const CONN_CONF_KEYS = ['dbType', 'name', 'user', 'host', 'port', 'timeout', 'extra', 'params', 'password',
  'defaultDb', 'defaultSchema', 'enableSsh', 'allowDbList', 'sshId', 'ssl', 'sslConfig'];

function account(args) {
  return { dbType: 0, host: args.host, port: args.port, user: args.user, password: args.password };
}

// Sends the first packet and returns what became of the tab: {reply} when
// "init" was answered, else {error} with the close notice and frame.
async function start(port, record, { path = '/database/mysql/ws', method = 'init' } = {}) {
  const tab = await Tab.open(port, path);
  const payload = typeof record === 'string' ? record : JSON.stringify(record);
  try {
    const reply = await tab.request(method, payload, { timeoutMs: 20000 });
    return { tab, reply };
  } catch (e) {
    if (e instanceof PageError) throw e;
    const frame = await tab.waitClosed();
    return { tab, notice: tab.closeNotice, frame };
  }
}

// A started tab of the account (extra keys added to the record).
async function openTab(port, args, extra = {}) {
  const { tab, reply, notice } = await start(port, { ...account(args), ...extra });
  assert(reply, `no init reply: ${notice}`);
  return tab;
}

// The "error" text a request is answered with (or what it answered instead).
async function failure(promise) {
  try {
    const r = await promise;
    return `answered ${r.method}: ${r.text()}`;
  } catch (e) {
    if (!(e instanceof PageError)) throw e;
    return e.text;
  }
}

async function expectRefused(port, record, want, opts) {
  const r = await start(port, record, opts);
  assert(!r.reply, `${JSON.stringify(record)}: answered ${r.reply && r.reply.text()}`);
  assert(want instanceof RegExp ? want.test(r.notice) : r.notice === want,
    `${JSON.stringify(record)}: close notice ${JSON.stringify(r.notice)}, want ${want}`);
  eq(r.frame.code, 1000, 'close frame code');
  const reason = r.notice.length > 120 ? r.frame.reason.replace(/\.\.$/, '') : r.frame.reason;
  assert(r.notice.startsWith(reason), `close frame reason ${JSON.stringify(r.frame.reason)} vs notice`);
  return r;
}

// A live tab: the reply echoes the record with every key, secrets emptied;
// channels of kinds the tab does not serve are refused one after another.
async function init({ port, args }) {
  const extra = { z: 1, a: [true, null, 'x'], nested: { b: 2, a: 1 } };
  const sent = { ...account(args), name: 'tab one', extra,
    sslConfig: { mode: 1, ca: 'Y2E=', clientKey: 'a2V5', clientSecret: 'pass phrase' } };
  const { tab, reply } = await start(port, sent);
  assert(reply, 'no init reply');
  eq(reply.method, 'init', 'reply method');
  const got = reply.json();
  eq(Object.keys(got), CONN_CONF_KEYS, 'reply keys');
  eq(got.extra, extra, 'extra as sent');
  eq(JSON.stringify(got.extra), JSON.stringify(extra), 'extra key order');
  eq([got.password, got.sslConfig.clientKey, got.sslConfig.clientSecret], ['', '', ''], 'secrets');
  eq(got.sslConfig, { mode: 1, ca: 'Y2E=', clientCert: '', clientKey: '', clientSecret: '' }, 'sslConfig');
  eq([got.timeout, got.defaultDb, got.params, got.allowDbList, got.enableSsh, got.ssl, got.sshId],
    [0, '', null, null, false, false, ''], 'zero values');
  eq([got.name, got.user, got.port], ['tab one', args.user, args.port], 'values sent');
  assert(!reply.text().includes(args.password), 'the password came back');

  for (const kind of ['exportJson', 'exportJson', 'no such kind']) {
    const ch = await tab.openChannel(kind, { schema: 'x' });
    eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, `channel ${kind}`);
  }
  // A second "init" is no request method: it gets no answer and the tab goes on.
  const again = tab.request('init', JSON.stringify(sent), { timeoutMs: 500 }).then(() => 'answered', () => 'silent');
  eq(await again, 'silent', 'second init');
  const ch = await tab.openChannel('exportJson');
  eq((await ch.waitClosed()).reason, 'illegal channel', 'channel after the second init');
  await tab.close();
}

// Starts that fail: the close notice and frame carry the server's or the
// decoder's text, and no "init" reply comes.
async function refusals({ port, args }) {
  const r = await expectRefused(port, { ...account(args), password: args.badPassword }, /Access denied for user/);
  assert(!r.notice.includes(args.badPassword) && !r.frame.reason.includes(args.badPassword), 'password in the error');
  await expectRefused(port, { ...account(args), dbType: 13 }, 'undefined db type');
  // The test server's certificate (if it has one) is signed by no root of the system's: a start that checks
  // the chain is refused by the client library.
  await expectRefused(port, { ...account(args), ssl: true, sslConfig: { mode: 2 } }, /SSL/);
  await expectRefused(port, account(args), 'init config error', { method: 'Init' });
  await expectRefused(port, account(args), 'init config error', { method: 'init ' });
  await expectRefused(port, '{"port":70000}', 'json: cannot unmarshal number 70000 into field ConnConf.port of type uint16');
  await expectRefused(port, '{"port":3306.0}', 'json: cannot unmarshal number 3306.0 into field ConnConf.port of type uint16');
  await expectRefused(port, '{"host":', /^\[json\.exception\.parse_error/);
  await expectRefused(port, { ...account(args), defaultDb: 'no_such_db' }, /Unknown database 'no_such_db'/);

  // Keys in other cases and unknown keys open normally.
  const loose = { DBTYPE: 0, Host: args.host, PORT: args.port, User: args.user, PASSWORD: args.password,
    unknownKey: { deep: [1, 2] }, another: null };
  const ok = await start(port, loose);
  assert(ok.reply, `loose keys: ${ok.notice}`);
  eq([ok.reply.json().host, ok.reply.json().port], [args.host, args.port], 'loose keys decoded');
  await ok.tab.close();
}

// Starts whose ping fails (a default database that does not exist), args.count times.
async function failingPings({ port, args }) {
  for (let i = 0; i < args.count; i++)
    await expectRefused(port, { ...account(args), defaultDb: 'missing_db' }, /Unknown database 'missing_db'/);
  const ok = await start(port, account(args));
  assert(ok.reply, `a start after the failures: ${ok.notice}`);
  await ok.tab.close();
}

// One live tab for args.holdMs, then the page closes it.
async function holdTab({ port, args }) {
  const { tab, reply } = await start(port, account(args), { path: args.path || '/database/mysql/ws' });
  assert(reply, 'no init reply');
  await sleep(args.holdMs || 0);
  await tab.close();
}

// A start on args.path refused with exactly args.want.
async function refusedWith({ port, args }) {
  await expectRefused(port, account(args), args.want, { path: args.path });
}

// The catalogue methods of a live tab: args.fields is the expected
// "getTableFields" answer for shop.t.
async function catalogue({ port, args }) {
  const { tab, reply } = await start(port, account(args));
  assert(reply, 'no init reply');
  const fields = (await tab.request('getTableFields', { schema: 'shop', table: 't' })).json();
  eq(fields, args.fields, 'getTableFields of shop.t');
  const id = (await tab.request('getNormalIdField', { schema: 'shop' })).json();
  eq([id.name, id.priPosition, id.oldName], ['id', 1, 'id'], 'getNormalIdField');
  eq((await tab.request('getNormalIdField', { Schema: 'noid' })).json(), null, 'no id field');
  eq((await tab.request('getTableFields', { schema: 'shop', table: 'missing' })).json(), [], 'missing table');
  let err;
  try {
    await tab.request('getTableFields', '{"table": 5}');
  } catch (e) {
    err = e;
  }
  assert(err instanceof PageError && /cannot unmarshal number 5 into field TableReq.table/.test(err.text), `bad request: ${err}`);
  try {
    await tab.request('getTableFields', { schema: 'no_such_db', table: 't' });
    err = null;
  } catch (e) {
    err = e;
  }
  assert(err instanceof PageError && /Unknown database/.test(err.text), `missing database: ${err}`);
  await tab.close();
}

// Starts of TLS records: each case's record opens (want empty) or is refused
// with a close notice that holds want.
async function tlsStarts({ port, args }) {
  for (const c of args.cases) {
    const r = await start(port, c.record);
    const what = `${c.record.user} ${JSON.stringify(c.record.sslConfig && { ...c.record.sslConfig, ca: undefined, clientCert: undefined, clientKey: undefined })}`;
    if (!c.want) {
      assert(r.reply, `${what}: refused: ${r.notice}`);
      await r.tab.close();
      continue;
    }
    assert(!r.reply, `${what}: opened, want ${c.want}`);
    assert(r.notice.includes(c.want), `${what}: close notice ${JSON.stringify(r.notice)}, want ${c.want}`);
  }
}

// Openings of kinds the tab does not serve are each refused at once: many in
// a row take far less than the normal close's wait each.
async function refusedChannels({ port, args }) {
  const { tab, reply } = await start(port, account(args));
  assert(reply, 'no init reply');
  const t0 = Date.now();
  const chans = await Promise.all(Array.from({ length: args.count }, () => tab.openChannel('no such kind')));
  for (const ch of chans) eq(await ch.waitClosed(), { code: 1, reason: 'illegal channel' }, 'refused');
  const took = Date.now() - t0;
  assert(took < args.withinMs, `${args.count} refusals took ${took} ms`);
  await tab.close();
}

module.exports = { init, refusals, failingPings, holdTab, refusedWith, catalogue, account, start, openTab, failure,
  tlsStarts, refusedChannels };
