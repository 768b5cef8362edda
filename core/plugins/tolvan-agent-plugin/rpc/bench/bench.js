// RPC benchmark: request/reply round trips per second and channel
// throughput, for 1 KiB and 1 MiB packets, with and without
// permessage-deflate, against the backend's echo endpoint and against the
// same endpoint written with Node's ws, in one run. The load comes from the
// native generator (rpc_bench_client, built beside the server: one thread
// per connection, every reply checked byte for byte), so that the servers
// and not the clients set the rates; --node-clients puts the earlier Node
// client processes in its place.
//   NODE_PATH=/usr/share/nodejs node bench.js <path of rpc_bench_server> [seconds per case] [--node-clients]
'use strict';

const { spawn, fork } = require('child_process');
const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');
const { transform, encode, decode } = require('../../../../../test/pageclient/protocol.js');

const CLIENTS = 4;
const IN_FLIGHT = 8;

// A compressible payload: JSON-like rows.
function payload(size) {
  const row = '{"id":12345,"name":"row name","value":3.14159,"flag":true},';
  let s = '';
  let i = 0;
  while (s.length < size) s += row.replace('12345', String(i++));
  return Buffer.from(s.slice(0, size));
}

// One client process: one connection keeping IN_FLIGHT messages outstanding
// (requests with new ids, or packets on one echo channel) until the time is up.
async function client({ port, deflate, size, channel, seconds }) {
  const ws = await new Promise((resolve, reject) => {
    const w = new WebSocket(`ws://127.0.0.1:${port}/ws`, {
      perMessageDeflate: deflate ? { threshold: 0 } : false,
      maxPayload: 64 * 1024 * 1024,
    });
    w.once('open', () => resolve(w));
    w.once('error', reject);
  });
  const method = channel ? 'ChannelSend' : 'echo';
  const body = payload(size);
  if (channel) {
    await new Promise((resolve) => {
      ws.once('message', resolve);
      ws.send(transform(encode('ChannelOpen', 7, encode('echo', 1, ''))));
    });
  }
  const t0 = process.hrtime.bigint();
  let stop = false;
  setTimeout(() => { stop = true; }, seconds * 1000);
  let done = 0;
  await new Promise((resolve, reject) => {
    let outstanding = 0;
    let id = 1;
    const sendOne = () => {
      outstanding++;
      ws.send(transform(encode(method, channel ? 7 : id++, body)));
    };
    ws.on('message', (data) => {
      const p = decode(transform(data));
      if (p.payload.length !== size) reject(new Error(`bad echo: ${p.payload.length}`));
      outstanding--;
      done++;
      if (!stop) sendOne();
      else if (outstanding === 0) resolve();
    });
    for (let i = 0; i < IN_FLIGHT; i++) sendOne();
  });
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  ws.terminate();
  const used = process.cpuUsage();
  return { done, elapsed, cpu: (used.user + used.system) / 1e6 };
}

if (process.argv[2] === '--client') {
  process.on('message', async (args) => {
    process.send(await client(args));
    process.exit(0);
  });
  return;
}

function startServer(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdout.once('data', (d) => resolve({ child, port: Number(String(d).trim()) }));
    child.once('error', reject);
  });
}

// CPU seconds a process has used (user + system).
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// One case from the native generator: CLIENTS connections in one process.
function runNative(server, args) {
  return new Promise((resolve, reject) => {
    const argv = [server.port, args.deflate ? 1 : 0, args.size, args.channel ? 1 : 0, args.seconds, CLIENTS, IN_FLIGHT];
    const c = spawn(nativeClient, argv.map(String), { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.once('error', reject);
    c.once('close', (code) => {
      if (code !== 0) reject(new Error(`rpc_bench_client failed (${code}) on ${JSON.stringify(args)}`));
      else resolve(JSON.parse(out));
    });
  });
}

async function runCase(server, args) {
  const before = cpuSeconds(server.child.pid);
  if (nativeClient) {
    const r = await runNative(server, args);
    return {
      trips: r.done,
      perSecond: r.done / r.elapsed,
      mbPerSecond: (2 * r.done * args.size) / r.elapsed / 1e6,
      cpu: cpuSeconds(server.child.pid) - before,
      clientCpu: r.cpu,
      // The busiest connection thread's CPU share of its time: near 1, that
      // connection and not the server set its rate.
      busiest: r.busiest,
    };
  }
  const results = await Promise.all(Array.from({ length: CLIENTS }, () => new Promise((resolve, reject) => {
    const c = fork(__filename, ['--client']);
    c.once('message', resolve);
    c.once('error', reject);
    c.send({ port: server.port, ...args });
  })));
  const done = results.reduce((n, r) => n + r.done, 0);
  const elapsed = Math.max(...results.map((r) => r.elapsed));
  return {
    trips: done,
    perSecond: done / elapsed,
    mbPerSecond: (2 * done * args.size) / elapsed / 1e6,
    cpu: cpuSeconds(server.child.pid) - before,
    // The clients' own CPU (set-up included): when it nears CLIENTS x the
    // case's seconds, the clients and not the server set the rate.
    clientCpu: results.reduce((n, r) => n + r.cpu, 0),
  };
}

let nativeClient = null;

async function main() {
  const args = process.argv.slice(2).filter((a) => a !== '--node-clients');
  const seconds = Number(args[1] || 3);
  if (!process.argv.includes('--node-clients')) {
    nativeClient = path.join(path.dirname(args[0]), 'rpc_bench_client');
    if (!fs.existsSync(nativeClient)) throw new Error(`${nativeClient} not built (cmake --build <build> --target rpc_bench_client)`);
  }
  const ours = await startServer(args[0], []);
  const node = await startServer(process.execPath, [path.join(__dirname, 'node_server.js')]);
  const rows = [];
  for (const deflate of [false, true]) {
    for (const size of [1024, 1024 * 1024]) {
      for (const channel of [false, true]) {
        const args = { deflate, size, channel, seconds };
        const a = await runCase(ours, args);
        const b = await runCase(node, args);
        const unit = channel ? 'MB/s' : 'round trips/s';
        const va = channel ? a.mbPerSecond : a.perSecond;
        const vb = channel ? b.mbPerSecond : b.perSecond;
        const digits = channel ? 1 : 0;
        const clients = (r) => `clients ${r.clientCpu.toFixed(1)} s` +
          (r.busiest === undefined ? '' : `, busiest ${(100 * r.busiest).toFixed(0)}%`);
        // Server CPU per round trip (a channel packet and its echo count as one).
        const perTrip = (r) => (1000 * r.cpu) / r.trips;
        rows.push(`| ${channel ? 'channel echo' : 'request/reply'}, ${size === 1024 ? '1 KiB' : '1 MiB'}, ` +
          `deflate ${deflate ? 'on' : 'off'} | ${va.toFixed(digits)} ${unit} (${a.cpu.toFixed(1)} s CPU, ` +
          `${perTrip(a).toFixed(3)} ms/trip; ${clients(a)}) | ${vb.toFixed(digits)} ${unit} ` +
          `(${b.cpu.toFixed(1)} s CPU, ${perTrip(b).toFixed(3)} ms/trip; ${clients(b)}) | ${(va / vb).toFixed(2)} |`);
        console.error(rows[rows.length - 1]);
      }
    }
  }
  ours.child.stdin.end();
  node.child.stdin.end();
  const gen = nativeClient ? 'native generator, one thread' : 'Node client processes, one';
  console.log(`${CLIENTS} connections (${gen} each), ${IN_FLIGHT} messages in flight, ` +
    `${seconds} s per case; MB/s counts both directions; CPU is the server's (and per round trip), ` +
    `then the clients' together (busiest: the busiest client thread's CPU share)`);
  console.log('| case | backend | Node ws | ratio |');
  console.log('|---|---|---|---|');
  for (const r of rows) console.log(r);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
