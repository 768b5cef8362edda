// Scenarios of the Docker plugin: a tab on "/docker/ws" whose first message
// carries the engine's settings, its key, the statistics the session polls
// every 3 s, and the refusals of what is not served. ctx.args.socket is the
// engine's unix socket; engine() speaks the Engine API to it directly, as
// the docker command would, to set up and check.
'use strict';

const fs = require('fs');
const { assert, eq, sleep } = require('../page.js');
const { PATH, engine, run, start, failsWith, refused } = require('./docker-common.js');

// The key is a UUID and getConnId answers the same; every transport in
// args.configs connects and lists.
async function connects({ port, args }) {
  for (const config of args.configs) {
    const { tab, key } = await start(port, config);
    assert(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(key), `key ${key}`);
    eq((await tab.request('getConnId', '')).text(), key, 'getConnId');
    eq((await tab.request('containerStatsMap', '')).json() !== null, true, 'a statistics map');
    await tab.close();
  }
}

// Each case's set-up fails with a close notice that contains its text,
// within its time bounds.
async function failures({ port, args }) {
  await Promise.all(args.cases.map(async (c) => {
    const { notice, ms } = await refused(port, c.config, 30000);
    assert(notice.includes(c.want), `${c.what}: close notice ${JSON.stringify(notice)}, want ${c.want}`);
    if (c.minMs !== undefined) assert(ms >= c.minMs, `${c.what}: closed after ${ms} ms, before ${c.minMs}`);
    if (c.maxMs !== undefined) assert(ms <= c.maxMs, `${c.what}: closed after ${ms} ms, after ${c.maxMs}`);
  }));
}

async function statsMap(tab) {
  return (await tab.request('containerStatsMap', '')).json();
}

// Waits until the poller has finished a new cycle: the marker container's
// sample time moves.
async function nextCycle(tab, marker, timeoutMs = 10000) {
  const before = (await statsMap(tab))[marker];
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const now = (await statsMap(tab))[marker];
    if (now && (!before || now.time !== before.time)) return;
    await sleep(50);
  }
  throw new Error(`no poll cycle within ${timeoutMs} ms`);
}

async function statistics({ port, args }) {
  const s = args.socket;
  const marker = await run(s, 'marker');
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  await nextCycle(tab, marker);
  const cycleBefore = (await statsMap(tab))[marker].time;
  // A real engine runs the loop (bounded, should the test die before it removes it).
  const [busy, idle] = await Promise.all([
    run(s, 'busy', { 'tolvan.test.cpu': '0.9' }, ['timeout', '300', 'sh', '-c', 'while :; do :; done']),
    run(s, 'idle')]);
  // A real engine takes a while to start them: a cycle may have listed them meanwhile.
  const m = await statsMap(tab);
  if (m[marker].time === cycleBefore) {
    for (const id of [busy, idle]) await failsWith(() => tab.request('containerStats', { id }), 'no data', 'before their cycle');
  }
  await nextCycle(tab, marker);
  for (const id of [busy, idle]) {
    const first = (await tab.request('containerStats', { ID: id })).json();
    eq(first.id, id, 'id');
    eq([first.cpuUsage, first.networkRxPerSecond, first.networkTxPerSecond, first.diskReadPerSecond, first.diskWritePerSecond],
      [0, 0, 0, 0, 0], 'first cycle');
  }
  await nextCycle(tab, marker);
  const second = (await tab.request('containerStats', { id: busy })).json();
  // A busy loop on a machine shared with other work may get less than a whole CPU.
  const [cpuMin, cpuMax] = args.cpuRange || [80, 110];
  assert(second.cpuUsage >= cpuMin && second.cpuUsage <= cpuMax, `busy cpuUsage ${second.cpuUsage}`);
  eq(second.cpuUsageLimit, 100 * second.cpus, 'cpuUsageLimit');
  const idleNow = (await tab.request('containerStats', { id: idle })).json();
  // A real container's init wakes now and then.
  assert(idleNow.cpuUsage < 1, `idle cpuUsage ${idleNow.cpuUsage}`);

  const info = (await engine(s, 'GET', '/v1.41/info')).body;
  const stats = (await tab.request('stats', '')).json();
  eq([stats.memoryLimit, stats.cpus, stats.containers, stats.images, stats.version],
    [info.MemTotal, info.NCPU, info.Containers, info.Images, info.ServerVersion], 'stats against info');
  eq(stats.cpuUsageLimit, 100 * info.NCPU, 'engine cpuUsageLimit');

  // A removed container leaves the map.
  eq((await engine(s, 'DELETE', `/v1.41/containers/${busy}?force=1`)).status, 204, 'remove busy');
  await nextCycle(tab, marker);
  assert(!(busy in (await statsMap(tab))), 'the removed container is still in the map');
  await failsWith(() => tab.request('containerStats', { id: busy }), 'no data', 'removed container');
  await failsWith(() => tab.request('containerStats', 'not json'), 'invalid', 'bad payload');
  await tab.close();
}

// A container whose statistics stop half way: its request fails at the
// poll request limit and the cycles go on for the others.
async function silentStats({ port, args }) {
  const s = args.socket;
  const marker = await run(s, 'silent-marker');
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  await nextCycle(tab, marker);
  const silent = await run(s, 'silent', { 'tolvan.test.silent-stats': '1' });
  for (let i = 0; i < 3; i++) await nextCycle(tab, marker, 15000);
  await failsWith(() => tab.request('containerStats', { id: silent }), 'no data', 'silent container');
  for (const id of [silent, marker]) eq((await engine(s, 'DELETE', `/v1.41/containers/${id}?force=1`)).status, 204, 'remove');
  await tab.close();
}

// A container receiving about 1 MB a second, restarted: its counters start
// again from zero, and no rate shows the wrapped difference.
async function restart({ port, args }) {
  const s = args.socket;
  const rx = await run(s, 'receiver', { 'tolvan.test.rx': '1000000' });
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  await nextCycle(tab, rx);
  await nextCycle(tab, rx);
  const moving = (await tab.request('containerStats', { id: rx })).json();
  assert(moving.networkRxPerSecond > 500000 && moving.networkRxPerSecond < 2000000, `rate ${moving.networkRxPerSecond}`);
  eq((await engine(s, 'POST', `/v1.41/containers/${rx}/restart`)).status, 204, 'restart');
  for (let i = 0; i < 2; i++) {
    await nextCycle(tab, rx);
    const m = await statsMap(tab);
    for (const [id, c] of Object.entries(m)) {
      assert(c.networkRxPerSecond <= 100e6, `${id}: networkRxPerSecond ${c.networkRxPerSecond}`);
      assert(c.networkTxPerSecond <= 100e6, `${id}: networkTxPerSecond ${c.networkTxPerSecond}`);
    }
  }
  await tab.close();
}

// Channels and requests of the table that are not served yet, and a name
// outside it; the tab serves on after each.
async function refusals({ port, args }) {
  const { tab } = await start(port, { protocol: 1, path: args.socket, timeout: 5 });
  const cases = [['nope', 'illegal channel']];
  for (const [kind, reason] of cases) {
    const ch = await tab.openChannel(kind, { image: 'x' });
    eq(await ch.waitClosed(), { code: 1, reason }, `channel ${kind}`);
  }
  // The runtime's requests answer under their own method, refusals too.
  for (const m of ['runtimeCommandExec', 'runtimeFileStat']) {
    const r = (await tab.request(m, {})).json();
    eq([r.ok, r.error], [false, 'runtime assetId is required'], m);
  }
  await tab.request('containerStatsMap', '');
  await tab.close();
}

// The tab dials the engine through a relay; once args.readyFile exists the
// test kills the relay, and the tab closes with the dial's error in time.
async function engineGone({ port, args }) {
  const { tab } = await start(port, { protocol: 1, path: args.relay, timeout: 5 });
  eq((await tab.request('getConnId', '')).text().length, 36, 'key');
  fs.writeFileSync(args.readyFile, 'ready');
  const t0 = Date.now();
  await tab.waitClosed(args.withinMs);
  const ms = Date.now() - t0;
  assert(ms <= args.withinMs, `closed after ${ms} ms`);
  assert((tab.closeNotice || '').includes(args.want), `close notice ${JSON.stringify(tab.closeNotice)}, want ${args.want}`);
}

module.exports = { connects, failures, statistics, silentStats, restart, refusals, engineGone };
