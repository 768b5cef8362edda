// The "containerConsole" channel: a shell on a terminal in a container (the
// stand-in engine runs it on the host on a real pseudo-terminal), its size,
// its end, and the page closing it.
'use strict';

const { assert, eq, sleep, decode } = require('../page.js');
const { run, start } = require('./docker-common.js');

// Reads terminal output until it holds want; returns all of it.
async function until(ch, want, timeoutMs = 10000) {
  let text = '';
  const end = Date.now() + timeoutMs;
  while (!want.test(text)) {
    if (Date.now() > end) throw new Error(`no ${want} in ${JSON.stringify(text)}`);
    const p = decode((await ch.read(end - Date.now())).payload);
    eq(p.method, 'containerConsoleShell', 'output packet');
    text += p.text();
  }
  return text;
}

function size(width, height) {
  const b = Buffer.alloc(8);
  b.writeUInt32BE(width, 0);
  b.writeUInt32BE(height, 4);
  return b;
}

function running(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    return false;
  }
  return true;
}

async function console({ port, args }) {
  const s = args.socket;
  const id = await run(s, 'console');
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  let ch = await tab.openChannel('containerConsole', { id, cmd: 'sh', width: 80, height: 24 });
  ch.sendPacket('containerConsoleShell', 'stty size\r');
  await until(ch, /24 80/);
  ch.sendPacket('containerConsoleResize', size(120, 40));
  await sleep(200);
  ch.sendPacket('containerConsoleShell', 'stty size\r');
  await until(ch, /40 120/);
  // Width only: a height of 0, which the engine refuses; the console goes on.
  ch.sendPacket('containerConsoleResize', size(100, 0).subarray(0, 4));
  ch.sendPacket('containerConsoleShell', 'echo "on""going"\r');
  await until(ch, /ongoing/);
  ch.sendPacket('containerConsoleShell', 'exit\r');
  eq(await ch.waitClosed(), { code: 0, reason: '' }, 'exit closes 0');

  // The page closes the channel: the program ends.
  ch = await tab.openChannel('containerConsole', { ID: id, CMD: 'sh', Width: 80, Height: 24 });
  ch.sendPacket('containerConsoleShell', 'echo "pid=$$="\r');
  const pid = Number(/pid=(\d+)=/.exec(await until(ch, /pid=\d+=/))[1]);
  assert(running(pid), `the shell ${pid} runs`);
  await ch.close();
  const t0 = Date.now();
  while (running(pid) && Date.now() - t0 < 5000) await sleep(20);
  assert(!running(pid), `the shell ${pid} still runs 5 s after the close`);

  // One program name, never split: the engine's not-found text.
  ch = await tab.openChannel('containerConsole', { id, cmd: 'sh -c ls', width: 80, height: 24 });
  await until(ch, /exec: "sh -c ls": executable file not found/);
  eq((await ch.waitClosed()).code, 0, 'the engine\'s text ends the stream');

  for (const [payload, want] of [[{ id: 'no-such-container', cmd: 'sh' }, 'No such container: no-such-container'],
    [{ id, cmd: 'sh', zmodem: true }, 'zmodem is not available yet'], ['x', 'parse error']]) {
    ch = await tab.openChannel('containerConsole', payload);
    const closed = await ch.waitClosed();
    eq(closed.code, 1, `${JSON.stringify(payload)}: code`);
    assert(closed.reason.includes(want), `${JSON.stringify(payload)}: ${closed.reason}`);
  }
  await tab.close();
}

module.exports = { console };
