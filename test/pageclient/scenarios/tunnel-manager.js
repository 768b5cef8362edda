// Scenarios of the tunnel manager page ("/tunnel"): an asset's saved
// forwardings over a borrowed or an own SSH client, shared by its pages. The
// C++ side (core/plugins/tolvan-plugin-remote-control/core/tunnel/
// tunnel_peer_test.cc) starts sshd and nginx and passes ports and the account.
'use strict';

const net = require('net');
const http = require('http');
const { execFileSync } = require('child_process');
const { Tab, assert, eq, sleep } = require('../page.js');

const PREFIX = '/remote-control';

async function backgroundTab(port, args) {
  const tab = await Tab.open(port, `${PREFIX}/ssh-background?tolvanPageId=tm-page`);
  await tab.request('init', {
    host: '127.0.0.1', port: args.port, user: args.user, width: 80, height: 24,
    auths: [{ type: 0, password: args.password }],
  }, { timeoutMs: 15000 });
  for (;;) {
    const p = await tab.nextPush(undefined, 30000);
    if (p.method === 'hostKeyConfirm' && p.json().wantConfirm) {
      tab.send('hostKeyConfirm', tab.nextId(), { allow: true, persist: true });
    } else if (p.method === 'initialized') {
      const token = (await tab.request('getConnToken', '')).text();
      return { tab, token };
    } else if (p.method === 'close') {
      throw new Error(`background set-up failed: ${p.text()}`);
    }
  }
}

// Opens "/tunnel" and sends "init"; resolves with {tab, key} once
// "initialized" came, or {tab, close} with the close notice. onKey answers
// host-key questions.
async function openPage(port, init, { onKey } = {}) {
  const tab = await Tab.open(port, `${PREFIX}/tunnel?tolvanPageId=tm-page`);
  tab.send('init', tab.nextId(), init);
  const keys = [];
  for (;;) {
    let p;
    try {
      p = await tab.nextPush(undefined, 30000);
    } catch (e) {
      if (tab.closeNotice !== undefined) return { tab, close: tab.closeNotice, keys };
      throw e;
    }
    if (p.method === 'hostKeyConfirm') {
      keys.push(p.json());
      if (p.json().wantConfirm) tab.send('hostKeyConfirm', tab.nextId(), onKey ? onKey(p.json()) : { allow: true });
    } else if (p.method === 'initialized') {
      return { tab, key: p.text(), keys };
    } else if (p.method === 'close') {
      return { tab, close: p.text(), keys };
    }
  }
}

const event = (tab, ms = 10000) => tab.nextPush('tunnelStatusChange', ms).then((p) => p.json());

async function noEvent(tab, ms) {
  try {
    const e = await tab.nextPush('tunnelStatusChange', ms);
    throw new Error(`unexpected event ${e.text()}`);
  } catch (e) {
    if (e.message.startsWith('unexpected event')) throw e;
  }
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function refusesWithin(port, ms, what) {
  const end = Date.now() + ms;
  while (await accepts(port)) {
    if (Date.now() > end) throw new Error(`${what}: port ${port} still accepts after ${ms} ms`);
    await sleep(20);
  }
}

function page(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/index.html', agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    }).on('error', reject);
  });
}

const status = async (tab) => {
  const list = (await tab.request('getTunnelStatus', '')).json().tunnels;
  return Object.fromEntries(list.map((t) => [t.id, t]));
};

function item(id, args, extra = {}) {
  return { id, name: `n-${id}`, type: 0, bindIp: '', bindPort: 0, srcIp: '127.0.0.1', srcPort: args.nginxPort, ...extra };
}

async function borrowedClient({ port, args }) {
  const { tab: bg, token } = await backgroundTab(port, args);
  const init = { confId: 'asset-1', sshId: '', sshConnToken: token, tunnels: [item('a', args), item('b', args, { disabled: true })] };
  const { tab, key } = await openPage(port, init);
  eq(key && key.length, 36, 'initialized key');
  const e1 = await event(tab);
  eq([e1.assetId, e1.tunnelId, e1.tunnelName, e1.connected, e1.bindPort], ['asset-1', 'a', 'n-a', true, 0], 'first event');
  const e2 = await event(tab);
  eq([e2.tunnelId, e2.connected], ['a', true], 'second event');
  assert(e2.bindPort > 0, 'bound port in the event');
  eq(await page(e2.bindPort), '<html>tunnel test page</html>\n', 'page through the forwarding');
  const st = await status(tab);
  eq([st.a.connected, st.a.bindPort, st.b.connected], [true, e2.bindPort, false], 'status');
  eq(Object.keys(st.a), ['id', 'name', 'type', 'bindIp', 'bindPort', 'srcIp', 'srcPort', 'connected', 'error', 'startTime'],
    'status keys');

  // A port held by another program: the start fails, the reply says why.
  const held = { confId: 'asset-3', sshConnToken: token,
    tunnels: [item('h', args, { bindIp: '127.0.0.1', bindPort: args.heldPort, disabled: true }), item('r', args)] };
  const p3 = await openPage(port, held);
  await event(p3.tab);
  await event(p3.tab);
  let failed = '';
  try {
    await p3.tab.request('startTunnel', { tunnelId: 'h' });
  } catch (e) {
    failed = e.text;
  }
  assert(/address already in use/.test(failed), `held port: ${failed}`);
  const f1 = await event(p3.tab);
  const f2 = await event(p3.tab);
  eq([f1.tunnelId, f1.connected, f2.tunnelId, f2.connected, f2.error], ['h', true, 'h', false, failed], 'failure events');
  eq((await status(p3.tab)).h.error, failed, 'error kept in the status');
  eq((await p3.tab.request('startTunnel', { tunnelId: 'r' })).text(), '', 'start of a running one');
  await noEvent(p3.tab, 300);
  let unknown = '';
  try {
    await p3.tab.request('stopTunnel', { tunnelId: 'zz' });
  } catch (e) {
    unknown = e.text;
  }
  eq(unknown, 'tunnel not found: zz', 'unknown id');
  eq((await p3.tab.request('stopAllTunnels', '')).text(), '', 'stop all');
  const after = await status(p3.tab);
  eq([after.h.connected, after.r.connected], [false, false], 'all stopped');
  await p3.tab.close();

  // The terminal's client is borrowed: closing the page leaves it open.
  await tab.close();
  await refusesWithin(e2.bindPort, 1000, 'the last page closed');
  await sleep(2500);
  eq((await bg.request('getConnToken', '')).text(), token, 'terminal answers');
  const t = (await bg.request('startTunnel', { tunnelId: 'x', protocol: 'tcp', addr: `127.0.0.1:${args.nginxPort}` })).json();
  eq(await page(t.port), '<html>tunnel test page</html>\n', 'the terminal client still carries');
  await bg.close();
}

async function pagesShareAState({ port, args }) {
  const { tab: bg, token } = await backgroundTab(port, args);
  const init = { confId: 'asset-4', sshConnToken: token, tunnels: [item('x', args)] };
  const a = await openPage(port, init);
  await event(a.tab);
  const up = await event(a.tab);
  const b = await openPage(port, init);
  await noEvent(b.tab, 300);  // running already
  await b.tab.request('stopTunnel', { tunnelId: 'x' });
  for (const t of [a.tab, b.tab]) eq((await event(t)).connected, false, 'stop event on both pages');
  await b.tab.request('startTunnel', { tunnelId: 'x' });
  let bound = 0;
  for (const t of [a.tab, b.tab]) {
    await event(t);
    bound = (await event(t)).bindPort;
  }
  assert(bound > 0 && (await accepts(bound)), 'restarted');
  // The first page goes: the forwarding runs on for the other.
  await a.tab.close();
  await sleep(2500);
  assert(await accepts(bound), 'still running after the first page closed');
  eq((await status(b.tab)).x.connected, true, 'the second page is answered');
  await b.tab.close();
  await refusesWithin(bound, 1000, 'the last page closed');
  // Later, a fresh state: the page's own start events.
  await sleep(3000);
  const c = await openPage(port, init);
  eq((await event(c.tab)).connected, true, 'fresh state starts again');
  await c.tab.close();
  await bg.close();
  void up;
}

function sshdSessions(sshPort) {
  const out = execFileSync('ss', ['-tnH', 'state', 'established', `( dport = :${sshPort} )`], { encoding: 'utf8' });
  return out.split('\n').filter((l) => l.trim()).length;
}

async function ownClient({ port, args }) {
  // Nothing to reuse and nothing to make a client from.
  let r = await openPage(port, { confId: 'asset-none', sshConnToken: 'nope', sshId: 'nobody', tunnels: [] });
  eq(r.close, 'SSH connection not found and no SSH configuration provided', 'no client');
  r = await openPage(port, { confId: 'asset-none', sshConf: { host: '', user: 'u' } });
  eq(r.close, 'Failed to create SSH connection: ssh host is empty', 'empty host');
  const sshConf = { host: '127.0.0.1', port: args.port, user: args.user, auths: [{ type: 0, password: args.password }], timeout: 10 };
  r = await openPage(port, { confId: 'asset-own', sshConf }, { onKey: () => ({ allow: false }) });
  eq(r.close, 'Failed to create SSH connection: ssh: non-certificate host key', 'refused key');
  eq([r.keys.length, r.keys[0].wantConfirm], [1, true], 'asked once');

  const before = sshdSessions(args.port);
  r = await openPage(port, { confId: 'asset-own', sshId: 'host-1', sshConf, tunnels: [item('o', args)] },
    { onKey: () => ({ allow: true, persist: true }) });
  eq(r.key && r.key.length, 36, 'own client');
  await event(r.tab);
  const bound = (await event(r.tab)).bindPort;
  eq(await page(bound), '<html>tunnel test page</html>\n', 'through the own client');
  eq(sshdSessions(args.port), before + 1, 'one SSH connection');
  // A second page of the host by sshId reuses that client; the key is known now.
  const again = await openPage(port, { confId: 'asset-own-2', sshId: 'host-1', tunnels: [] });
  eq([again.key && again.key.length, again.keys.length], [36, 0], 'reused by sshId, no question');
  await again.tab.close();
  await r.tab.close();
  const end = Date.now() + 5000;
  while (sshdSessions(args.port) > before) {
    if (Date.now() > end) throw new Error('the own SSH connection is still open');
    await sleep(50);
  }
  // The remembered key passes without a question.
  const known = await openPage(port, { confId: 'asset-own-3', sshConf, tunnels: [] });
  eq([known.key && known.key.length, known.keys.length], [36, 0], 'known key, no question');
  await known.tab.close();
}

module.exports = { borrowedClient, pagesShareAState, ownClient };
