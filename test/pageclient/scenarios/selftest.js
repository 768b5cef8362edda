// The page client's own check, against the endpoint of pageclient_test.cc.
'use strict';

const { Tab, PageError, assert, eq } = require('../page.js');
const { decode } = require('../protocol.js');

const PATH = '/pageclient-selftest/ws';

async function basics({ port }) {
  const tab = await Tab.open(port, PATH);
  eq((await tab.request('echo', { a: 1 })).json(), { a: 1 }, 'echo reply');
  const [one, two] = await Promise.all([tab.request('echo', 'one'), tab.request('echo', 'two')]);
  eq([one.text(), two.text()], ['one', 'two'], 'replies matched by id');

  let failed;
  try {
    await tab.request('fail', '');
  } catch (e) {
    failed = e;
  }
  assert(failed instanceof PageError, `error reply rejects: ${failed}`);
  eq(failed.text, 'bad thing', 'error text');

  await tab.request('push', 'hello');
  const pushed = await tab.nextPush('pushed');
  eq(pushed.text(), 'hello', 'push payload');
  assert(pushed.id >= 0x80000000, `push under a backend id: ${pushed.id}`);

  const ch = await tab.openChannel('echo', { x: 1 });
  ch.sendPacket('data', 'abc');
  eq(decode((await ch.read()).payload).text(), 'abc', 'channel echo');
  ch.sendPacket('end', '');
  eq(await ch.waitClosed(), { code: 0, reason: '' }, 'backend close of the channel');

  const refused = await tab.openChannel('nope');
  eq(await refused.waitClosed(), { code: 1, reason: 'illegal channel' }, 'refused channel');

  const page = await tab.openChannel('echo');
  eq(await page.close(0, 'page done'), { code: 0, reason: 'page done' }, 'page close echoed');

  tab.request('bye', '').catch(() => {});
  const frame = await tab.waitClosed();
  eq(frame, { code: 1000, reason: 'bye now' }, 'close frame');
  eq(tab.closeNotice, 'bye now', 'close notice');
}

async function foreignOrigin({ port }) {
  let err;
  try {
    await Tab.open(port, PATH, { origin: 'http://evil.example' });
  } catch (e) {
    err = e;
  }
  assert(err && /401/.test(err.message), `foreign origin admitted: ${err}`);
}

module.exports = { basics, foreignOrigin };
