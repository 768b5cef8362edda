// Docker tabs whose engine sits behind an open SSH terminal: tunnels to its
// socket and ports, and "nc -U" on the host with and without sudo. The C++
// side (main/docker_ssh_peer_test.cc) starts sshd and the stand-in engine and
// passes the account, the engine's addresses and the tab settings in args.
'use strict';

const { execFileSync } = require('child_process');
const { Tab, assert, eq, sleep } = require('../page.js');
const { PATH, run, start } = require('./docker-common.js');
const { openSsh } = require('./ssh-tunnel.js');

// A tab whose set-up fails: resolves with the close notice.
async function refused(port, config, timeoutMs = 20000) {
  const tab = await Tab.open(port, PATH);
  let failed = false;
  try {
    await tab.request('init', config, { timeoutMs });
  } catch (e) {
    failed = true;
  }
  assert(failed, `start over protocol ${config.protocol} did not fail`);
  await tab.waitClosed(timeoutMs);
  return tab.closeNotice || '';
}

// The nc processes on this host that relay the engine's socket.
function ncCount(socket) {
  try {
    return execFileSync('pgrep', ['-c', '-f', `^nc -U ${socket}$`], { encoding: 'utf8' }).trim() | 0;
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
    const notice = await refused(port, { ...c.config, sshConnToken: c.config.sshConnToken ?? token });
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

module.exports = { transports, sudoConnections };
