// What the Docker scenarios share: the Engine API over the engine's unix
// socket (as the docker command speaks it), containers made through it, and
// the tab's start.
'use strict';

const http = require('http');
const { execFile } = require('child_process');
const { Tab, PageError, assert, eq, decode } = require('../page.js');

const PATH = '/docker/ws';

// One Engine API call over the unix socket; resolves with {status, body}.
function engine(socket, method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({ socketPath: socket, method, path,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {} }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

// Creates and starts a container running cmd (a stand-in engine goes by the
// labels, a real one runs the command); returns its id.
async function run(socket, name, labels = {}, cmd = ['sleep', '3600'], image = 'tolvan-test/busybox:1') {
  const c = await engine(socket, 'POST', `/v1.41/containers/create?name=${name}`,
    { Image: image, Cmd: cmd, Labels: labels, HostConfig: { Init: true, NetworkMode: 'none' } });
  eq(c.status, 201, `create ${name}`);
  eq((await engine(socket, 'POST', `/v1.41/containers/${c.body.Id}/start`)).status, 204, `start ${name}`);
  return c.body.Id;
}

// curl as the page's browser: with the page's origin, which the backend's
// access check admits.
function curl(args, port) {
  const origin = port ? ['-H', `Origin: http://127.0.0.1:${port}`] : [];
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', ...origin, ...args], { maxBuffer: 16 << 20, encoding: 'buffer' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`curl ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

async function start(port, config) {
  const tab = await Tab.open(port, PATH);
  const reply = await tab.request('init', config, { timeoutMs: 20000 });
  eq(reply.method, 'init', 'the first reply');
  return { tab, key: reply.text() };
}

async function failsWith(fn, want, what) {
  try {
    await fn();
  } catch (e) {
    assert(e instanceof PageError, `${what}: ${e.message}`);
    assert(e.message.includes(want), `${what}: ${e.message}, want ${want}`);
    return;
  }
  throw new Error(`${what}: no error`);
}

// A tab whose set-up fails: resolves with the close notice and the time.
async function refused(port, config, timeoutMs = 20000) {
  const t0 = Date.now();
  const tab = await Tab.open(port, PATH);
  let failed = false;
  try {
    await tab.request('init', config, { timeoutMs });
  } catch (e) {
    failed = true;
  }
  assert(failed, `start with ${JSON.stringify(config.protocol)} did not fail`);
  await tab.waitClosed(timeoutMs);
  return { notice: tab.closeNotice || '', ms: Date.now() - t0 };
}

// Every packet of a channel until it closes: {packets: [{method, text}], close}.
async function drainPackets(ch, timeoutMs = 30000) {
  const packets = [];
  for (;;) {
    let p;
    try {
      p = decode((await ch.read(timeoutMs)).payload);
    } catch (e) {
      if (ch.closeInfo) return { packets, close: ch.closeInfo };
      throw e;
    }
    packets.push({ method: p.method, text: p.text() });
  }
}

module.exports = { PATH, engine, run, start, curl, failsWith, refused, drainPackets };
