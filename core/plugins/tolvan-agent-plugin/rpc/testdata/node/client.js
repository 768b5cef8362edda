// Drives the test endpoint of the RPC tests as the page would:
//   node client.js <port> <scenario>
// Prints "ok <scenario>" and exits 0, or prints what went wrong and exits 1.
'use strict';

const WebSocket = require('ws');
const { transform, encode, decode, selfCheck } = require('../../../../../../test/pageclient/protocol.js');

const FIRST_SERVER_ID = 0xfffffffe;
const PANIC_PREFIX = 'panic\uff1a';

function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}
function eq(got, want, what) {
  assert(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One tab: a WebSocket with a queue of decoded packets.
class Tab {
  constructor(port, options = {}) {
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false, ...options });
    this.queue = [];
    this.waiters = [];
    this.textMessages = 0;
    this.closed = new Promise((resolve) => {
      this.ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString('utf8') };
        resolve(this.closeInfo);
        this.flush();
      });
    });
    this.ws.on('error', (e) => {
      this.error = e;
    });
    this.ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        this.textMessages++;
        return;
      }
      this.queue.push(decode(transform(data)));
      this.flush();
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }
  flush() {
    while (this.waiters.length && (this.queue.length || this.closeInfo)) {
      const w = this.waiters.shift();
      if (this.queue.length) w.resolve(this.queue.shift());
      else w.reject(new Error(`connection closed (${this.closeInfo.code} ${this.closeInfo.reason})`));
    }
  }
  send(method, id, payload) {
    this.ws.send(transform(encode(method, id, payload)), { binary: true });
  }
  next(timeoutMs = 10000, what = 'packet') {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      const waiter = {
        resolve: (p) => { clearTimeout(timer); resolve(p); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      };
      this.waiters.push(waiter);
      this.flush();
    });
  }
  async expect(method, id, what) {
    const p = await this.next(10000, what);
    eq(p.method, method, `${what}: method`);
    if (id !== undefined) eq(p.id, id >>> 0, `${what}: id`);
    return p;
  }
  close() {
    this.ws.terminate();
  }
}

async function basic(port) {
  const tab = new Tab(port);
  await tab.opened;
  tab.send('init', 1, { host: 'db', port: 3306 });
  const init = await tab.expect('init', 1, 'init reply');
  eq(init.text(), '{"host":"db","port":3306}', 'init payload');

  tab.send('push', 2, 'p');
  const pushed = await tab.expect('pushed', FIRST_SERVER_ID, 'first push');
  eq(pushed.text(), 'p', 'push payload');
  await tab.expect('push', 2, 'push reply');

  tab.send('panic', 7, '');
  const err = await tab.expect('error', 7, 'panic reply');
  assert(err.text().startsWith(PANIC_PREFIX), `panic text: ${err.text()}`);
  const closing = await tab.expect('close', FIRST_SERVER_ID - 1, 'close push');
  eq(closing.text(), err.text(), 'close push text');
  const info = await tab.closed;
  eq(info.code, 1000, 'close frame code');
  eq(info.reason, err.text(), 'close frame reason');
}

// Channel helpers: openings carry a nested packet in its plain byte form.
async function openChannel(tab, id, method, args = '{}') {
  const opening = encode(method, 1, args);
  tab.send('ChannelOpen', id, opening);
  const echo = await tab.expect('ChannelOpen', id, `echo of opening ${id}`);
  assert(echo.payload.equals(opening), `opening ${id} echoed with other bytes`);
}

async function channels(port) {
  const tab = new Tab(port);
  await tab.opened;

  await openChannel(tab, 5, 'echo', { table: 't1' });
  for (const m of ['one', 'two', Buffer.from([0, 1, 2, 255])]) {
    tab.send('ChannelSend', 5, m);
    const p = await tab.expect('ChannelSend', 5, 'echo');
    assert(p.payload.equals(Buffer.isBuffer(m) ? m : Buffer.from(m)), 'echo payload');
  }
  let start = Date.now();
  tab.send('ChannelClose', 5, { code: 0, reason: '' });
  const answer = (await tab.expect('ChannelClose', 5, 'close answer')).json();
  const waited = Date.now() - start;
  assert(waited >= 100 && waited < 10000, `close answered after ${waited} ms`);
  eq(answer.code, 0, 'close code');
  eq(answer.reason, '', 'close reason');

  await openChannel(tab, 6, 'serverClose');
  tab.send('ChannelSend', 6, 'last');
  eq((await tab.expect('ChannelSend', 6, 'echo before close')).text(), 'last', 'echo');
  eq((await tab.expect('ChannelClose', 6, 'backend close')).json().code, 0, 'backend close code');

  start = Date.now();
  await openChannel(tab, 7, 'timeout');
  eq((await tab.expect('ChannelSend', 7, 'time-out notice')).text(), 'timeout', 'time-out text');
  assert(Date.now() - start >= 1000, 'time-out came early');
  tab.send('ChannelSend', 7, 'still usable');
  eq((await tab.expect('ChannelSend', 7, 'echo after time-out')).text(), 'still usable', 'echo');
  eq((await tab.expect('ChannelClose', 7, 'close after time-out')).json().reason, 'done', 'reason');

  // Back-pressure: the job waits 1 s before reading; four sends fill its
  // queue, the fifth holds the reader, so the request behind them waits too.
  // Timed from before the opening: the job's second of sleep starts after it.
  start = Date.now();
  await openChannel(tab, 8, 'slow');
  for (let i = 0; i < 6; i++) tab.send('ChannelSend', 8, `m${i}`);
  tab.send('init', 9, 'behind');
  const echoes = [];
  let initAfter = -1;
  while (echoes.length < 6 || initAfter < 0) {
    const p = await tab.next();
    if (p.method === 'init') initAfter = Date.now() - start;
    else echoes.push(p.text());
  }
  assert(initAfter >= 1000, `request behind a full channel answered after ${initAfter} ms`);
  eq(echoes.join(','), 'm0,m1,m2,m3,m4,m5', 'echo order');
  tab.send('ChannelClose', 8, { code: 0, reason: '' });
  await tab.expect('ChannelClose', 8, 'close of slow');

  // A channel the backend opens.
  tab.send('openChannel', 10, 'from page');
  const open = await tab.expect('ChannelOpen', undefined, 'backend opening');
  const nested = decode(open.payload);
  eq(nested.method, 'serverJob', 'nested method');
  eq(nested.text(), 'from page', 'nested args');
  tab.send('ChannelOpen', open.id, open.payload);
  eq((await tab.expect('ChannelSend', open.id, 'hello')).text(), 'hello', 'hello');
  tab.send('ChannelSend', open.id, 'back');
  eq((await tab.expect('ChannelSend', open.id, 'echo')).text(), 'back', 'echo of back');
  await tab.expect('ChannelClose', open.id, 'backend channel close');

  // 200 channels at once: each is opened, sends once after its echo, gets
  // its echo and the backend's close.
  const N = 200;
  const state = new Map();
  for (let i = 0; i < N; i++) {
    state.set(1000 + i, 'opening');
    tab.send('ChannelOpen', 1000 + i, encode('serverClose', 1, `{"n":${i}}`));
  }
  start = Date.now();
  let done = 0;
  while (done < N) {
    const p = await tab.next(20000, 'channel traffic');
    const s = state.get(p.id);
    assert(s !== undefined, `packet for unknown channel ${p.id}`);
    if (p.method === 'ChannelOpen' && s === 'opening') {
      state.set(p.id, 'open');
      tab.send('ChannelSend', p.id, `to ${p.id}`);
    } else if (p.method === 'ChannelSend' && s === 'open') {
      eq(p.text(), `to ${p.id}`, 'echo on many');
      state.set(p.id, 'echoed');
    } else if (p.method === 'ChannelClose' && s === 'echoed') {
      eq(p.json().code, 0, 'close code on many');
      state.set(p.id, 'closed');
      done++;
    } else {
      throw new Error(`channel ${p.id}: ${p.method} while ${s}`);
    }
  }
  tab.send('init', 11, 'after many');
  eq((await tab.expect('init', 11, 'init after many')).text(), 'after many', 'init');
  tab.close();
}

async function waits(port) {
  const tab = new Tab(port);
  await tab.opened;
  const start = Date.now();
  tab.send('wait', 1, { timeout: 5 });
  const unanswered = await tab.expect('question', undefined, 'first question');
  tab.send('wait', 2, { timeout: 5 });
  const answered = await tab.expect('question', undefined, 'second question');
  tab.send('answer', answered.id, 'yes');
  // Lower bounds exact, upper bounds generous: a busy machine may be late,
  // never early. Listening goes on for a second after both answers, so a
  // second call for one wait would be seen.
  const results = [];
  let deadline = start + 60000;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) break;
    let p;
    try {
      p = await tab.next(left, 'answer');
    } catch (e) {
      if (String(e.message).startsWith('no answer')) break;
      throw e;
    }
    eq(p.method, 'answered', 'push after a wait');
    results.push({ ...p.json(), at: Date.now() - start });
    if (results.length === 1) tab.send('answer', answered.id, 'again');  // no second call
    if (results.length === 2) deadline = Math.min(deadline, Date.now() + 1000);
  }
  eq(results.length, 2, `answers (${JSON.stringify(results)})`);
  const replied = results.find((r) => !r.timedOut);
  const timedOut = results.find((r) => r.timedOut);
  assert(replied && timedOut, `one reply and one time-out: ${JSON.stringify(results)}`);
  eq(replied.payload, 'yes', 'reply payload');
  eq(replied.method, 'answer', 'reply method');
  eq(replied.calls, 1, 'reply calls');
  eq(timedOut.calls, 1, 'time-out calls');
  eq(timedOut.method, '', 'time-out packet method');
  assert(timedOut.elapsedMs >= 5000 && timedOut.elapsedMs <= 30000, `time-out after ${timedOut.elapsedMs} ms`);
  assert(timedOut.at >= 5000 && timedOut.at <= 30000, `time-out seen after ${timedOut.at} ms`);
  assert(unanswered.id !== answered.id, 'distinct server ids');
  tab.close();
}

async function limits(port) {
  // A text frame ends that connection.
  const text = new Tab(port);
  await text.opened;
  text.send('init', 1, 'x');
  await text.expect('init', 1, 'init before text');
  text.ws.send('hello', { binary: false });
  const t = await text.closed;
  assert(t.code !== 1000, `text frame: closed normally (${t.code})`);

  // A 51 MiB message on a 50 MiB endpoint ends that connection while another
  // tab is served.
  const other = new Tab(port);
  const big = new Tab(port);
  await Promise.all([other.opened, big.opened]);
  const payload = Buffer.alloc(51 * 1024 * 1024, 0x61);
  big.ws.send(transform(encode('init', 1, payload)), { binary: true });
  let rounds = 0;
  let bigEnded = false;
  big.closed.then(() => { bigEnded = true; });
  const until = Date.now() + 20000;
  while ((!bigEnded || rounds < 3) && Date.now() < until) {
    other.send('init', 100 + rounds, `r${rounds}`);
    eq((await other.expect('init', 100 + rounds, 'round trip beside the big one')).text(), `r${rounds}`, 'r');
    rounds++;
    await sleep(20);
  }
  assert(bigEnded, 'the oversized message did not end its connection');
  assert(big.queue.length === 0 || big.queue.every((p) => p.method !== 'init'), 'the oversized message was answered');
  other.send('init', 999, 'after');
  eq((await other.expect('init', 999, 'round trip after')).text(), 'after', 'after');
  other.close();
}

async function deflate(port) {
  const on = new Tab(port, { perMessageDeflate: { threshold: 0 } });
  await on.opened;
  assert(on.ws.extensions.includes('permessage-deflate'), `offered, not agreed: "${on.ws.extensions}"`);
  const big = 'abc'.repeat(100000);
  on.send('init', 1, big);
  eq((await on.expect('init', 1, 'compressed round trip')).text(), big, 'compressed echo');
  on.close();

  const off = new Tab(port, { perMessageDeflate: false });
  await off.opened;
  eq(off.ws.extensions, '', 'extensions without an offer');
  off.send('init', 2, big);
  eq((await off.expect('init', 2, 'plain round trip')).text(), big, 'plain echo');
  off.close();
}

const scenarios = { basic, channels, waits, limits, deflate };

async function main() {
  const [port, name] = process.argv.slice(2);
  selfCheck();
  const run = scenarios[name];
  if (!run) throw new Error(`no scenario ${name}`);
  await run(Number(port));
  console.log(`ok ${name}`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`FAIL: ${e.stack || e}`);
    process.exit(1);
  },
);
