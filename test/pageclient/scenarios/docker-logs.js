// The "containerLog" channel: a container's log in batches of lines. The
// stand-in engine runs a container's "tolvan.test.log" command on the host
// while the container runs and keeps what it writes as the container's log.
'use strict';

const { assert, eq, sleep, decode } = require('../page.js');
const { engine, start, drainPackets } = require('./docker-common.js');

const IMAGE = 'tolvan-test/busybox:1';

async function logged(socket, name, command, { tty = false } = {}) {
  const c = await engine(socket, 'POST', `/v1.41/containers/create?name=${name}`,
    { Image: IMAGE, Cmd: ['sh'], Tty: tty, Labels: { 'tolvan.test.log': command } });
  eq(c.status, 201, `create ${name}`);
  eq((await engine(socket, 'POST', `/v1.41/containers/${c.body.Id}/start`)).status, 204, `start ${name}`);
  return c.body.Id;
}

async function exited(socket, id) {
  for (const until = Date.now() + 10000; Date.now() < until; await sleep(50)) {
    if ((await engine(socket, 'GET', `/v1.41/containers/${id}/json`)).body.State.Status === 'exited') return;
  }
  throw new Error(`${id} did not exit`);
}

// Every packet until the close: [{method, lines}], close, ms.
async function read(ch, timeoutMs = 30000) {
  const t0 = Date.now();
  const { packets, close } = await drainPackets(ch, timeoutMs);
  return { packets: packets.map((p) => ({ method: p.method, lines: JSON.parse(p.text) })), close, ms: Date.now() - t0 };
}

function linesOf(packets, method) {
  return packets.filter((p) => p.method === method).flatMap((p) => p.lines);
}

const numbered = (what, n) => Array.from({ length: n }, (_, i) => `${what} ${i + 1}`);
const PRINT_BOTH = 'i=1; while [ $i -le 600 ]; do echo "out $i"; echo "err $i" >&2; i=$((i+1)); done';

async function finite({ port, args }) {
  const s = args.socket;
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  const id = await logged(s, 'log-both', PRINT_BOTH);
  await exited(s, id);
  let r = await read(await tab.openChannel('containerLog', { id, showStdout: true, showStderr: true, limit: 1200 }));
  eq(r.close, { code: 0, reason: '' }, 'the end of the log');
  eq(linesOf(r.packets, 'containerLogStdOut'), numbered('out', 600), 'standard output, once and in order');
  eq(linesOf(r.packets, 'containerLogStdErr'), numbered('err', 600), 'standard error, once and in order');
  assert(r.packets.every((p) => p.lines.length >= 1 && p.lines.length <= 500), `batch sizes ${r.packets.map((p) => p.lines.length)}`);

  r = await read(await tab.openChannel('containerLog', { ID: id, SHOWSTDOUT: true, limit: 10, showTime: true }));
  eq(r.close.code, 0, 'a tail');
  const tail = linesOf(r.packets, 'containerLogStdOut');
  eq(tail.map((l) => l.replace(/^\S+ /, '')), numbered('out', 600).slice(-10), 'the last ten, time stamped');
  assert(tail.every((l) => /^\d{4}-\d\d-\d\dT\S+Z out \d+$/.test(l)), `time stamps ${tail[0]}`);

  r = await read(await tab.openChannel('containerLog', { id, showStdout: true, showStderr: true, limit: 0 }));
  eq([r.packets.length, r.close.code], [0, 0], 'limit 0: no line');
  assert(r.ms >= 950, `limit 0 closed after ${r.ms} ms, before the flush wait`);

  const tty = await logged(s, 'log-tty', PRINT_BOTH, { tty: true });
  await exited(s, tty);
  r = await read(await tab.openChannel('containerLog', { id: tty, showStdout: true, showStderr: true, limit: 2000 }));
  eq(r.close.code, 0, 'terminal log');
  eq(r.packets.filter((p) => p.method !== 'containerLogStdOut').length, 0, 'a terminal\'s log is all output');
  eq(linesOf(r.packets, 'containerLogStdOut').length, 1200, 'every line');

  const long = await logged(s, 'log-long', 'head -c 204800 /dev/zero | tr "\\0" a; echo; echo after');
  await exited(s, long);
  r = await read(await tab.openChannel('containerLog', { id: long, showStdout: true, limit: 100 }));
  eq(r.close, { code: 0, reason: '' }, 'a long line closes 0');
  eq(linesOf(r.packets, 'containerLogStdOut').map((l) => l.length), [65536, 65536, 65536, 8192, 5], 'in pieces of 64 KiB');

  // A last line without a line feed is part of the log too.
  const partial = await logged(s, 'log-partial', 'echo one; printf two');
  await exited(s, partial);
  r = await read(await tab.openChannel('containerLog', { id: partial, showStdout: true, limit: 10 }));
  eq([r.close.code, linesOf(r.packets, 'containerLogStdOut')], [0, ['one', 'two']], 'the unterminated last line');

  const none = await tab.openChannel('containerLog', { id: 'no-such-container', showStdout: true });
  eq(await none.waitClosed(), { code: 1, reason: 'No such container: no-such-container' }, 'no container');
  const bad = await tab.openChannel('containerLog', 'x');
  eq((await bad.waitClosed()).code, 1, 'payload "x"');
  for (const x of [id, tty, long, partial]) await engine(s, 'DELETE', `/v1.41/containers/${x}?force=1`);
  await tab.close();
}

// A line every 100 ms, followed: batches about every 350 ms; the page
// closes the channel and the engine's request ends (the test checks that,
// then removes the container).
async function follow({ port, args }) {
  const s = args.socket;
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  const id = await logged(s, 'log-follow', 'i=0; while [ $i -lt 600 ]; do i=$((i+1)); echo "tick $i"; sleep 0.1; done');
  const ch = await tab.openChannel('containerLog', { id, showStdout: true, showStderr: true, autoRefresh: true, limit: 0 });
  const packets = [];
  for (const until = Date.now() + 2500; Date.now() < until;) {
    const p = decode((await ch.read(2000)).payload);
    packets.push({ lines: JSON.parse(p.text()), at: Date.now() });
  }
  const gaps = packets.slice(1).map((p, i) => p.at - packets[i].at);
  assert(packets.length >= 4 && packets.length <= 10, `${packets.length} batches in 2.5 s`);
  assert(gaps.every((g) => g >= 200), `gaps ${gaps}`);
  assert(packets.some((p) => p.lines.length >= 2), `lines per batch ${packets.map((p) => p.lines.length)}`);
  const ticks = packets.flatMap((p) => p.lines).map((l) => Number(l.split(' ')[1]));
  eq(ticks, ticks.slice().sort((a, b) => a - b), 'in order');
  await ch.close();
  await tab.close();
}

// MB/s of one whole log of a real engine's container (args.id, args.lines
// lines of args.lineBytes bytes with their line ends) read without follow
// until the close; every line is counted.
async function throughput({ port, args }) {
  const { tab } = await start(port, { protocol: 1, path: args.socket, timeout: 5 });
  const t0 = Date.now();
  const ch = await tab.openChannel('containerLog', { id: args.id, showStdout: true, showStderr: true, limit: args.lines });
  let lines = 0;
  let bytes = 0;
  let last = t0;
  for (;;) {
    let p;
    try {
      p = decode((await ch.read(120000)).payload);
    } catch (e) {
      if (ch.closeInfo) break;
      throw e;
    }
    eq(p.method, 'containerLogStdOut', 'the stream');
    const batch = JSON.parse(p.text());
    assert(batch.length <= 500, `a batch of ${batch.length}`);
    lines += batch.length;
    for (const l of batch) bytes += l.length + 1;
    last = Date.now();
  }
  // Up to the last line: the close comes a second after the log's end.
  const ms = last - t0;
  eq([ch.closeInfo.code, lines, bytes], [0, args.lines, args.lines * args.lineBytes], 'the whole log');
  console.log(`log MB/s=${(bytes / 1e6 / (ms / 1000)).toFixed(1)} ms=${ms}`);
  await tab.close();
}

module.exports = { finite, follow, throughput };
