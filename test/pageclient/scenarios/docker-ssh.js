// Docker tabs whose engine sits behind an open SSH terminal: tunnels to its
// socket and ports, and "nc -U" on the host with and without sudo. The C++
// side (main/docker_ssh_peer_test.cc) starts sshd and the stand-in engine and
// passes the account, the engine's addresses and the tab settings in args.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const { execFileSync } = require('child_process');
const { assert, eq, sleep, decode } = require('../page.js');
const { engine, run, start, refused, failsWith, drainPackets } = require('./docker-common.js');
const path = require('path');
const { openSsh } = require('./ssh-tunnel.js');

// The nc processes on this host that relay the engine's socket (with the
// options the pattern opts gives).
function ncCount(socket, opts = '(-N )?') {
  try {
    return execFileSync('pgrep', ['-c', '-f', `^nc ${opts}-U ${socket}$`], { encoding: 'utf8' }).trim() | 0;
  } catch (e) {
    return 0;  // pgrep exits 1 when nothing matches
  }
}

// Each of args.configs connects through the terminal, answers getConnId and
// lists; each of args.failures closes with a notice holding its want texts.
async function transports({ port, args }) {
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  for (const c of args.failures) {
    const { notice } = await refused(port, { ...c.config, sshConnToken: c.config.sshConnToken ?? token });
    for (const want of c.want) assert(notice.includes(want), `${c.what}: close notice ${JSON.stringify(notice)}, want ${want}`);
  }
  for (const config of args.configs) {
    const what = `protocol ${config.protocol}`;
    const { tab, key } = await start(port, { ...config, sshConnToken: token });
    eq((await tab.request('getConnId', '')).text(), key, `${what}: getConnId`);
    await tab.close();
  }
  await ssh.close();
}

// The poller's statistics requests run three at once: over sudo's nc at
// most three nc run on the host, and closing the tab ends them within a
// second.
async function sudoConnections({ port, args }) {
  for (let i = 0; i < 6; i++) await run(args.socket, `over-sudo-${i}`);
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const before = ncCount(args.config.path);
  const { tab } = await start(port, { ...args.config, sshConnToken: token });
  let most = 0;
  for (const until = Date.now() + 4000; Date.now() < until; await sleep(20)) most = Math.max(most, ncCount(args.config.path) - before);
  assert(most >= 1 && most <= 3, `nc processes at most while the tab polls: ${most}`);
  await tab.close();
  const until = Date.now() + 1000;
  while (ncCount(args.config.path) > before) {
    if (Date.now() > until) throw new Error(`nc processes left after the tab closed: ${ncCount(args.config.path) - before}`);
    await sleep(50);
  }
  await ssh.close();
}

// One "/docker/exec" call; resolves with the status, the envelope of a
// refusal, and the records with the time each arrived.
function exec(port, query, { input, rate = 4 << 20, pauseAt = -1, pauseMs = 0 } = {}) {
  const qs = Object.entries(query).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: `/docker/exec?${qs}`,
      headers: { Origin: `http://127.0.0.1:${port}` } }, (res) => {
      let buf = Buffer.alloc(0);
      const frames = [];
      res.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        while (buf.length >= 8 && buf.length >= 8 + buf.readUInt32BE(4)) {
          const n = buf.readUInt32BE(4);
          frames.push({ stream: buf[0], text: buf.subarray(8, 8 + n).toString('utf8'), at: Date.now() });
          buf = buf.subarray(8 + n);
        }
      });
      res.on('end', () => resolve({ status: res.statusCode, frames, end: Date.now(), sent, rest: buf.toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    let sent = 0;  // when the input was over
    if (!input) {
      sent = Date.now();
      return req.end();
    }
    // The input at rate bytes a second, resting pauseMs at byte pauseAt.
    (async () => {
      const chunk = 256 << 10;
      let paused = false;
      for (let off = 0; off < input.length; off += chunk) {
        if (!paused && pauseAt >= 0 && off >= pauseAt) {
          paused = true;
          await sleep(pauseMs);
        }
        if (!req.write(input.subarray(off, off + chunk))) await new Promise((r) => req.once('drain', r));
        await sleep((chunk * 1000) / rate);
      }
      req.end();
      sent = Date.now();
    })().catch(reject);
  });
}

// "/docker/exec" over a tab that reaches its engine through the terminal:
// an unknown token runs nothing; output records come as the command writes
// them and the body ends with the command; an upload with a pause arrives
// whole.
async function execRoute({ port, args }) {
  const id = await run(args.socket, `exec-${args.config.protocol}${args.ncInput ? "-nc" : ""}`);
  // A file in the container: the stand-in engine keeps its files in a folder
  // beside its socket, a real one is asked with the docker command.
  const rootfs = `${args.engineDir}/rootfs-${id.slice(0, 12)}`;
  const exists = (name) => (args.engineDir ? fs.existsSync(`${rootfs}/${name}`)
    : execFileSync(args.docker, ['-H', `unix://${args.socket}`, 'exec', id, 'sh', '-c', `test -e ${name} && echo yes || echo no`],
      { encoding: 'utf8' }).trim() === 'yes');
  const sha = (name) => (args.engineDir ? crypto.createHash('sha256').update(fs.readFileSync(`${rootfs}/${name}`)).digest('hex')
    : execFileSync(args.docker, ['-H', `unix://${args.socket}`, 'exec', id, 'sha256sum', name], { encoding: 'utf8' }).split(' ')[0]);
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const { tab, key } = await start(port, { ...args.config, sshConnToken: token });
  const what = `protocol ${args.config.protocol}`;

  let a = await exec(port, { token: 'no-such-tab', containerId: id, cmd: 'touch ran' });
  eq(a.status, 400, 'unknown token: status');
  const env = JSON.parse(a.rest);
  eq([env.code, env.message], [3, 'the session does not exist'], 'unknown token: envelope');
  assert(!exists('ran'), 'unknown token: nothing ran');

  a = await exec(port, { token: key, containerId: id, cmd: 'echo a; sleep 2; echo b >&2' });
  eq(a.status, 200, `${what}: status`);
  eq(a.frames.map((f) => [f.stream, f.text]), [[1, 'a\n'], [2, 'b\n']], `${what}: records`);
  assert(a.frames[1].at - a.frames[0].at >= 1500, `${what}: the second record came with the command, not at its end`);
  assert(a.end - a.frames[1].at <= 500, `${what}: the body ended ${a.end - a.frames[1].at} ms after the command`);

  if (args.withInput) {
    const data = crypto.randomBytes(8 << 20);
    a = await exec(port, { token: key, containerId: id, cmd: 'cat > f', stdin: '1' },
      { input: data, pauseAt: 4 << 20, pauseMs: 2000 });
    eq(a.status, 200, `${what}: upload status`);
    eq(sha('f'), crypto.createHash('sha256').update(data).digest('hex'), `${what}: the upload arrived whole`);
    a = await exec(port, { token: key, containerId: id, cmd: 'wc -c', stdin: '1' }, { input: Buffer.alloc(0) });
    eq(a.frames.map((f) => f.text.trim()).join(''), '0', `${what}: wc -c of an empty body`);
  }
  if (args.ncInput) {
    // An nc without -N passes no end of input on: a command that ends by
    // itself is seen to have ended once its output rests; one that goes on
    // after its input is awaited and its status follows on standard error.
    const data = crypto.randomBytes(4 << 20);
    a = await exec(port, { token: key, containerId: id, cmd: `head -c ${data.length} > g`, stdin: '1' }, { input: data });
    eq(a.status, 200, `${what}: upload status`);
    eq(sha('g'), crypto.createHash('sha256').update(data).digest('hex'), `${what}: the upload arrived whole`);
    const t0 = Date.now();
    a = await exec(port, { token: key, containerId: id, cmd: 'head -c 3 >/dev/null; sleep 3; exit 7', stdin: '1' },
      { input: Buffer.from('abc') });
    eq(a.frames.map((f) => [f.stream, f.text]), [[2, '-==tolvan-exit==- 7\n']], `${what}: the awaited status`);
    assert(Date.now() - t0 < 8000, `${what}: the status came after ${Date.now() - t0} ms`);
  }
  await tab.close();
  await ssh.close();
}

// Compose on the terminal's host: the file written and read back exactly
// (through sudo with protocol 2, so root owns it), a missing file, an
// unknown action, and up and down of a project whose folder holds a blank
// and a quote.
async function compose({ port, args }) {
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const content = 'a\\nb $HOME `id`';
  for (const c of args.configs) {
    const what = `protocol ${c.config.protocol}`;
    const { tab } = await start(port, { ...c.config, sshConnToken: token });
    const dir = path.join(args.dir, `p${c.config.protocol}`, "it's a project");
    fs.mkdirSync(dir, { recursive: true, mode: 0o777 });
    fs.chmodSync(dir, 0o777);
    fs.chmodSync(path.dirname(dir), 0o777);
    const file = path.join(dir, 'docker-compose.yml');
    eq((await tab.request('composeConfigWrite', { path: file, data: content }, { timeoutMs: 20000 })).text(), '', `${what}: write`);
    eq(fs.readFileSync(file, 'utf8'), content, `${what}: the file holds exactly the content`);
    eq(fs.statSync(file).uid, c.owner, `${what}: the file's owner`);
    eq((await tab.request('composeConfigRead', { path: file }, { timeoutMs: 20000 })).text(), content, `${what}: read back`);
    await failsWith(() => tab.request('composeConfigRead', { path: path.join(dir, 'none.yml') }, { timeoutMs: 20000 }),
      'No such file or directory', `${what}: a missing file`);
    const ch = await tab.openChannel('composeAction', { path: dir, action: 'stop' });
    eq(await ch.waitClosed(), { code: 1, reason: 'illegal' }, `${what}: an unknown action`);
    // A command that fails on the host closes the channel as failed.
    const gone = await drainPackets(await tab.openChannel('composeAction', { path: path.join(dir, 'none'), action: 'up' }), 60000);
    assert(gone.close.code === 1 && /^exit status [1-9]/.test(gone.close.reason), `${what}: a missing folder: ${JSON.stringify(gone)}`);
    assert(gone.packets.some((p) => p.method === 'error'), `${what}: the host's error text is sent`);
    if (c.upDown) {
      fs.writeFileSync(file, args.composeFile);
      const project = 'itsaproject';
      const filter = encodeURIComponent(JSON.stringify({ label: [`com.docker.compose.project=${project}`] }));
      let r = await drainPackets(await tab.openChannel('composeAction', { path: dir, action: 'up' }), 60000);
      eq(r.close, { code: 0, reason: '' }, `${what}: up closes: ${JSON.stringify(r.packets)}`);
      const said = r.packets.map((p) => p.text).join('');
      assert(said.includes(`${project}_web_1`), `${what}: up's lines: ${said}`);
      const running = (await engine(args.socket, 'GET', `/v1.41/containers/json?filters=${filter}`)).body;
      eq(running.map((x) => [x.Names[0], x.State]), [[`/${project}_web_1`, 'running']], `${what}: the project runs`);
      r = await drainPackets(await tab.openChannel('composeAction', { path: dir, action: 'down' }), 60000);
      eq(r.close, { code: 0, reason: '' }, `${what}: down closes: ${JSON.stringify(r.packets)}`);
      eq((await engine(args.socket, 'GET', `/v1.41/containers/json?all=1&filters=${filter}`)).body.length, 0, `${what}: down removed it`);
    }
    await tab.close();
  }
  await ssh.close();
}

// The file manager's form of a command: its status follows on standard
// error.
const kStatusMarker = '-==tolvan-exit==-';
const withStatus = (cmd) => `(${cmd}\n); printf '%s %d\\n' '${kStatusMarker}' "$?" >&2`;
function lastStatus(frames) {
  const err = frames.filter((f) => f.stream === 2).map((f) => f.text).join('');
  const all = [...err.matchAll(/-==tolvan-exit==- (\d+)\n/g)];
  return all.length ? Number(all[all.length - 1][1]) : null;
}

// Uploads through "/docker/exec" against a real engine: over a unix tunnel
// 20 MiB with a pause arrive whole and an empty body is an empty input;
// over nc the same upload is whole and its status follows soon after the
// input, and a command that fails tells its status (the file manager's
// form); over sudo's nc three
// commands run at once and their nc end with the tab.
async function execUploads({ port, args }) {
  const docker = (...a) => execFileSync(args.docker, ['-H', `unix://${args.socket}`, ...a], { encoding: 'utf8' });
  const id = await run(args.socket, 'exec-uploads');
  const sha = (name) => docker('exec', id, 'sha256sum', name).split(' ')[0];
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const data = crypto.randomBytes(20 << 20);
  const want = crypto.createHash('sha256').update(data).digest('hex');
  const upload = { input: data, pauseAt: 8 << 20, pauseMs: 2000 };

  let { tab, key } = await start(port, { protocol: 1, path: args.socket, sshConnToken: token });
  let a = await exec(port, { token: key, containerId: id, cmd: 'cat > /tmp/f', stdin: '1' }, upload);
  eq(a.status, 200, 'protocol 1: upload status');
  eq(sha('/tmp/f'), want, 'protocol 1: the upload arrived whole');
  a = await exec(port, { token: key, containerId: id, cmd: 'wc -c', stdin: '1' }, { input: Buffer.alloc(0) });
  eq(a.frames.map((f) => f.text.trim()).join(''), '0', 'protocol 1: wc -c of an empty body');
  await tab.close();

  ({ tab, key } = await start(port, { protocol: 3, path: args.socket, sshConnToken: token }));
  // The host's nc has -N: the end of the input reaches the command.
  a = await exec(port, { token: key, containerId: id, cmd: withStatus('cat > /tmp/g'), stdin: '1' }, upload);
  eq(a.status, 200, 'protocol 3: upload status');
  eq(sha('/tmp/g'), want, 'protocol 3: the upload arrived whole');
  eq(lastStatus(a.frames), 0, `protocol 3: the upload's status: ${JSON.stringify(a.frames)}`);
  assert(a.end - a.sent <= 2000, `protocol 3: the body ended ${a.end - a.sent} ms after the input`);
  a = await exec(port, { token: key, containerId: id, cmd: withStatus('cat > /dev/full'), stdin: '1' },
    { input: crypto.randomBytes(64 << 10) });
  const failed = lastStatus(a.frames);
  assert(failed !== null && failed !== 0, `protocol 3: cat > /dev/full ended with ${failed}: ${JSON.stringify(a.frames)}`);
  // Output written after the input ended comes too, and the body ends with
  // the command. The engine copies each stream on its own, so the status
  // written right after the output may come before it.
  a = await exec(port, { token: key, containerId: id, cmd: withStatus('cat >/dev/null; sleep 2; echo after; exit 3'),
    stdin: '1' }, { input: Buffer.from('abc') });
  const onStream = (n) => a.frames.filter((f) => f.stream === n).map((f) => f.text);
  eq([onStream(1), onStream(2), a.frames.length], [['after\n'], [`${kStatusMarker} 3\n`], 2],
    'protocol 3: output after the input');
  assert(a.end - a.sent <= 4000, `protocol 3: the body ended ${a.end - a.sent} ms after the input`);
  await tab.close();

  await sleep(1000);  // the nc of the tab before have ended
  const before = ncCount(args.socket, '-N ');
  ({ tab, key } = await start(port, { protocol: 2, path: args.socket, sshPassword: args.password, sshConnToken: token }));
  let most = 0;
  let done = false;
  const watch = (async () => {
    while (!done) {
      // sudo runs the host's nc with -N too.
      most = Math.max(most, ncCount(args.socket, '-N ') - before);
      await sleep(20);
    }
  })();
  const t0 = Date.now();
  const runs = await Promise.all([0, 1, 2].map((i) => exec(port, { token: key, containerId: id, cmd: `sleep 3; echo run${i}` })));
  done = true;
  await watch;
  eq(runs.map((r) => r.frames.map((f) => [f.stream, f.text])), [0, 1, 2].map((i) => [[1, `run${i}\n`]]),
    'protocol 2: three at once');
  // One after another they would take 9 s; the rest is room for a loaded machine.
  assert(Date.now() - t0 < 8000, `protocol 2: the three took ${Date.now() - t0} ms`);
  // A command's stream keeps its place among the tab's three connections.
  assert(most >= 1 && most <= 3, `protocol 2: nc processes at most while three run: ${most}`);
  await tab.close();
  // sshd ends each nc when its channel goes; a loaded machine takes a while.
  const until = Date.now() + 5000;
  while (ncCount(args.socket) > before) {
    if (Date.now() > until) throw new Error(`protocol 2: nc processes left after the tab closed: ${ncCount(args.socket) - before}`);
    await sleep(50);
  }
  await ssh.close();
}

// Reads "/docker/exec" of cmd at rate bytes a second after a 3 s stall,
// counting the payload of its records without holding any; resolves with
// the payload's size.
function readSlowly(port, query, rate, onProgress) {
  const qs = Object.entries(query).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: `/docker/exec?${qs}`,
      headers: { Origin: `http://127.0.0.1:${port}` } }, (res) => {
      if (res.statusCode !== 200) reject(new Error(`status ${res.statusCode}`));
      let got = 0, head = Buffer.alloc(0), left = 0, start = 0;
      res.pause();
      setTimeout(() => { start = Date.now(); res.resume(); }, 3000);
      res.on('data', (d) => {
        for (let off = 0; off < d.length;) {
          if (left > 0) {
            const k = Math.min(left, d.length - off);
            got += k;
            left -= k;
            off += k;
            continue;
          }
          const k = Math.min(8 - head.length, d.length - off);
          head = Buffer.concat([head, d.subarray(off, off + k)]);
          off += k;
          if (head.length === 8) {
            left = head.readUInt32BE(4);
            head = Buffer.alloc(0);
          }
        }
        onProgress(got);
        const ahead = got - ((Date.now() - start) * rate) / 1000;
        if (ahead > 0) {
          res.pause();
          setTimeout(() => res.resume(), (ahead * 1000) / rate);
        }
      });
      res.on('end', () => resolve(got));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

// 1 GiB of output over nc (protocol 3) to a reader that takes 48 MiB a
// second after a 3 s stall: the backend's resident memory (args.pid's)
// grows by less than 16 MiB while it streams, and every byte arrives. A
// first stream of 128 MiB the same way sets up what any stream needs once
// (threads, allocator arenas), so the figure is what the length costs.
async function execLargeStream({ port, args }) {
  const id = await run(args.socket, 'exec-large');
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const { tab, key } = await start(port, { protocol: 3, path: args.socket, sshConnToken: token });
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${args.pid}/status`, 'utf8'))[1]) * 1024;
  const mib = (n) => (n / 1048576).toFixed(1);
  const rate = 48 << 20;
  const lines = [];
  for (const total of [128 << 20, 1 << 30]) {
    const before = rss();
    let most = before;
    const marks = [];
    const sampler = setInterval(() => { most = Math.max(most, rss()); }, 20);
    const t0 = Date.now();
    const got = await readSlowly(port, { token: key, containerId: id, cmd: `head -c ${total} /dev/zero` }, rate, (n) => {
      if (n >= (marks.length + 1) * (total / 4)) marks.push(mib(rss() - before));
    });
    clearInterval(sampler);
    eq(got, total, `large stream of ${mib(total)} MiB: every byte`);
    lines.push(`${mib(total)} MiB in ${Date.now() - t0} ms, resident memory grew by ${mib(most - before)} MiB ` +
      `(at each quarter: ${marks.join(', ')})`);
    if (total === 1 << 30) assert(most - before < 16 << 20, `large stream: ${lines.join('; ')}`);
  }
  console.log(`large stream: ${lines.join('; ')}`);
  await tab.close();
  await ssh.close();
}

// A console over "nc -U" (protocol 3): the program's end never comes
// through nc, so the console notices its quiet output and asks the engine.
async function consoleOverNc({ port, args }) {
  const id = await run(args.socket, 'console-nc');
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const { tab } = await start(port, { protocol: 3, path: args.socket, sshConnToken: token });
  const ch = await tab.openChannel('containerConsole', { id, cmd: 'sh', width: 80, height: 24 });
  ch.sendPacket('containerConsoleShell', 'stty size\r');
  let text = '';
  while (!/24 80/.test(text)) text += decode((await ch.read(10000)).payload).text();
  const t0 = Date.now();
  ch.sendPacket('containerConsoleShell', 'exit\r');
  eq(await ch.waitClosed(5000), { code: 0, reason: '' }, 'exit closes 0');
  assert(Date.now() - t0 <= 2000, `closed ${Date.now() - t0} ms after exit`);
  await tab.close();
  await ssh.close();
}

// The assistant's runtime in a container over "nc -U" (protocol 3): the
// engine's end of a stream and the end of a write's input pass nc only
// through the runtime's own rules.
async function runtimeOverNc({ port, args }) {
  const id = await run(args.socket, `runtime-nc-${args.user}`);
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const { tab } = await start(port, { protocol: 3, path: args.socket, sshConnToken: token });
  const call = async (m, p, timeoutMs = 40000) =>
    (await tab.request(m, { assetId: 'a', targetType: 'container', containerId: id, ...p }, { timeoutMs })).json();
  let r = await call('runtimeCommandExec', { command: 'echo out; echo err >&2; exit 4' });
  eq(r, { ok: true, result: { output: 'out\nerr', running: false, exit_code: 4, shell_used: 'sh', error: 'err' } },
    'a command ends with its exec');
  // The tab's socket takes messages up to 128 KiB.
  const data = crypto.randomBytes(64 << 10);
  const t0 = Date.now();
  r = await call('runtimeFileWrite', { path: '/tmp/w', contentBase64: data.toString('base64'), mode: 384 });
  eq(r, { ok: true }, 'write');
  assert(Date.now() - t0 < 15000, `the write took ${Date.now() - t0} ms`);
  r = await call('runtimeFileRead', { path: '/tmp/w' });
  assert(r.ok && Buffer.from(r.contentBase64, 'base64').equals(data), 'the file reads back whole');
  r = await call('runtimeFileStat', { path: '/tmp/w' });
  eq([r.info.size, r.info.mode], [data.length, 384], 'size and mode');
  r = await call('runtimeFileWrite', { path: '/nowhere/w', contentBase64: 'aGk=' });
  assert(r.ok === false && /nonexistent directory|No such file/.test(r.error), `a failed write: ${JSON.stringify(r)}`);
  r = await call('runtimeCommandExec', { command: 'sleep 63', runInBackground: true });
  const sid = r.result.shell_id;
  await sleep(300);
  r = await call('runtimeCommandKill', { shellId: sid });
  eq([r.ok, r.result.killed], [true, true], `kill: ${JSON.stringify(r)}`);
  r = await call('runtimeCommandWait', { shellId: sid }, 10000);
  eq([r.result.running, r.result.exit_code], [false, 143], 'killed');
  await tab.close();
  await ssh.close();
}

// True when a TCP connect to 127.0.0.1:port succeeds.
function accepts(port) {
  return new Promise((resolve) => {
    const s = require('net').connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A Docker Hub image pulled by the engine behind the terminal through this
// machine's registry proxy: a forwarding on the host's loopback while the
// pull runs, the image under its asked name, the temporary reference gone.
async function localNetworkPull({ port, args }) {
  const { tab: ssh } = await openSsh(port, args);
  const token = (await ssh.request('getConnToken', '')).text();
  const { tab } = await start(port, { protocol: 1, path: args.socket, timeout: 5, sshConnToken: token });
  const ch = await tab.openChannel('imagePull', { image: args.image, originalName: args.originalName, useLocalNetwork: true });
  const r = await drainPackets(ch, 120000);
  eq(r.close, { code: 0, reason: '' }, 'the pull closes');
  const lines = r.packets.map((p) => p.text);
  assert(r.packets.every((p) => p.method === 'imagePullLog'), `packets ${JSON.stringify(r.packets)}`);
  // The engine names where it pulled from: the forwarded port on its host.
  const status = lines.map((l) => JSON.parse(l).status || '').find((s) => s.startsWith('Status: '));
  const m = /for localhost:(\d+)\/(.+)$/.exec(status || '');
  assert(m, `status line in ${lines}`);
  eq(m[2], args.pulledPath, 'the path pulled on the forwarded registry');
  const forwarded = Number(m[1]);
  assert(forwarded !== args.proxyPort, 'the engine pulled through the forwarding, not from the proxy itself');
  eq((await engine(args.socket, 'GET', `/v1.41/images/${args.originalName}/json`)).status, 200, `tagged ${args.originalName}`);
  eq((await engine(args.socket, 'GET', `/v1.41/images/localhost:${forwarded}/${args.pulledPath}/json`)).status, 404,
    'the temporary reference is removed');
  for (const until = Date.now() + 5000; await accepts(forwarded); await sleep(50)) {
    assert(Date.now() < until, `the host still listens on ${forwarded} after the pull`);
  }
  // Refusals after the forwarding was made, and a tag the upstream lacks.
  const failures = [
    [{ image: 'ghcr.io/x/y' }, 'local network pull currently only supports Docker Hub images, got "ghcr.io/x/y"'],
    [{ image: 'nginx', registry: 'quay.io' }, 'local network pull currently only supports Docker Hub, got registry "quay.io"'],
    [{ image: 'library/bb:nope' }, 'manifest unknown'],
  ];
  for (const [payload, want] of failures) {
    const f = await drainPackets(await tab.openChannel('imagePull', { ...payload, originalName: 'x:1', useLocalNetwork: true }), 120000);
    eq(f.close.code, 1, `${payload.image}: close code`);
    assert(f.close.reason.includes(want), `${payload.image}: reason ${f.close.reason}, want ${want}`);
  }
  await tab.close();
  await ssh.close();
}

module.exports = { transports, sudoConnections, execRoute, execUploads, execLargeStream, exec, compose, consoleOverNc, runtimeOverNc, localNetworkPull };
