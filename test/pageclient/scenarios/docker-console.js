// The "containerConsole" channel: a shell on a terminal in a container (the
// stand-in engine runs it on the host on a real pseudo-terminal), its size,
// its end, and the page closing it.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const { assert, eq, sleep, decode } = require('../page.js');
const { engine, run, start, curl } = require('./docker-common.js');

// Reads terminal output until it holds want; returns all of it.
async function until(ch, want, timeoutMs = 10000) {
  let text = '';
  const end = Date.now() + timeoutMs;
  while (!want.test(text)) {
    if (Date.now() > end) throw new Error(`no ${want} in ${JSON.stringify(text)}`);
    let p;
    try {
      p = decode((await ch.read(end - Date.now())).payload);
    } catch (e) {
      throw new Error(`no ${want} in ${JSON.stringify(text.slice(-500))}: ${e.message}`);
    }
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
    ['x', 'parse error']]) {
    ch = await tab.openChannel('containerConsole', payload);
    const closed = await ch.waitClosed();
    eq(closed.code, 1, `${JSON.stringify(payload)}: code`);
    assert(closed.reason.includes(want), `${JSON.stringify(payload)}: ${closed.reason}`);
  }
  await tab.close();
}

// Reads the console's packets until one of method comes; returns it with
// the terminal output before it.
async function until2(ch, method, timeoutMs = 30000) {
  let text = '';
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (Date.now() > end) throw new Error(`no ${method} after ${JSON.stringify(text.slice(-300))}`);
    let p;
    try {
      p = decode((await ch.read(end - Date.now())).payload);
    } catch (e) {
      throw new Error(`no ${method} after ${JSON.stringify(text.slice(-500))}: ${e.message}`);
    }
    if (p.method === method) return { p, text };
    eq(p.method, 'containerConsoleShell', `packet before ${method}`);
    text += p.text();
  }
}

// The shell's prompt in /tmp, once a transfer has ended.
const PROMPT = /\/tmp # /;

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

// The sha256 of a file in the container, through the console.
async function sha256In(ch, name) {
  ch.sendPacket('containerConsoleShell', `sha256sum "${name}" | sed 's/^/su''m=/'\r`);
  return /sum=([0-9a-f]{64})/.exec(await until(ch, /sum=[0-9a-f]{64}/, 20000))[1];
}

// rz and sz in a container (args.image holds lrzsz) with the browser's side
// played by the page's answers and curl.
async function zmodem({ port, args }) {
  const s = args.socket;
  const id = await run(s, `console-zmodem-${process.pid}`, {}, ['sleep', '3600'], args.image);
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  let ch = await tab.openChannel('containerConsole', { id, cmd: 'sh', width: 80, height: 24, zmodem: true });
  ch.sendPacket('containerConsoleShell', 'cd /tmp\r');

  // Declined: rz ends without a file and the shell goes on.
  ch.sendPacket('containerConsoleShell', 'rz\r');
  let { p } = await until2(ch, 'containerConsoleZmodemSend');
  eq(p.text(), '', 'containerConsoleZmodemSend payload');
  ch.sendPacket('containerConsoleZmodemSkip', '');
  await until(ch, PROMPT, 20000);
  ch.sendPacket('containerConsoleShell', 'ls -A /tmp | wc -l | sed "s/^/cou""nt=/"\r');
  await until(ch, /count=0/, 20000);

  // Chosen: the file goes through the upload route into rz.
  const data = crypto.randomBytes(5242880);
  const src = `${args.dir}/up.bin`;
  fs.writeFileSync(src, data);
  ch.sendPacket('containerConsoleShell', 'rz\r');
  ({ p } = await until2(ch, 'containerConsoleZmodemSend'));
  ch.sendPacket('containerConsoleZmodemUploadFile', { filename: 'a b.bin', fileSize: data.length });
  // A second answer to the same upload changes nothing.
  ch.sendPacket('containerConsoleZmodemSkip', '');
  ({ p } = await until2(ch, 'containerConsoleZmodemUploadFile'));
  const url = p.text();
  assert(url.startsWith(`http://127.0.0.1:${port}/docker/zmodem-file-upload?token=`), `upload URL ${url}`);
  const posted = JSON.parse((await curl(['-F', `file=@${src}`, url], port)).toString());
  eq([posted.code, posted.message], [0, ''], 'upload answer');
  await until(ch, PROMPT, 20000);
  eq(await sha256In(ch, '/tmp/a b.bin'), sha256(data), 'the uploaded file in the container');

  // rz keeps the file it has: the dropped upload is a plain push.
  ch.sendPacket('containerConsoleShell', 'rz\r');
  await until2(ch, 'containerConsoleZmodemSend');
  ch.sendPacket('containerConsoleZmodemUploadFile', { filename: 'a b.bin', fileSize: 3 });
  ({ p } = await until2(ch, 'containerConsoleZmodemUploadFile'));
  fs.writeFileSync(`${args.dir}/three`, 'abc');
  const again = curl(['-F', `file=@${args.dir}/three`, p.text()], port);
  const skip = await tab.nextPush('containerConsoleZmodemSkip', 20000);
  const f = JSON.parse(skip.text());
  eq([f.filename, f.length], ['a b.bin', 3], 'the dropped file');
  eq(JSON.parse((await again).toString()).code, 3, 'the post of a dropped file fails');
  await until(ch, PROMPT, 20000);
  eq(await sha256In(ch, '/tmp/a b.bin'), sha256(data), 'the file rz kept');

  // sz: the page is told where to fetch the file, curl fetches it.
  ch.sendPacket('containerConsoleShell', 'sz "a b.bin"\r');
  ({ p } = await until2(ch, 'containerConsoleZmodemReceive'));
  const offer = JSON.parse(p.text());
  eq([offer.filename, offer.fileSize], ['a b.bin', data.length], 'download offer');
  assert(offer.url.startsWith(`http://127.0.0.1:${port}/docker/zmodem-file-download?token=`), `download URL ${offer.url}`);
  const head = `${args.dir}/head`;
  const got = `${args.dir}/got.bin`;
  await curl(['-D', head, '-o', got, offer.url], port);
  const headers = fs.readFileSync(head, 'latin1');
  assert(/^Content-Disposition: attachment;filename=a%20b\.bin\r$/mi.test(headers), `headers: ${headers}`);
  assert(new RegExp(`^Content-Length: ${data.length}\r$`, 'mi').test(headers), `headers: ${headers}`);
  eq(sha256(fs.readFileSync(got)), sha256(data), 'the downloaded file');
  await until(ch, PROMPT, 20000);
  ch.sendPacket('containerConsoleShell', 'echo "after""sz"\r');
  await until(ch, /aftersz/, 20000);

  // An upload offered, then the console closed: the URL is dead.
  ch.sendPacket('containerConsoleShell', 'rz\r');
  await until2(ch, 'containerConsoleZmodemSend');
  ch.sendPacket('containerConsoleZmodemUploadFile', { filename: 'late.bin', fileSize: 3 });
  ({ p } = await until2(ch, 'containerConsoleZmodemUploadFile'));
  const late = p.text();
  await ch.close();
  fs.writeFileSync(src, 'abc');
  const closed = JSON.parse((await curl(['-F', `file=@${src}`, late], port)).toString());
  eq([closed.code, closed.message], [2, 'zmodem closed'], 'upload after the console closed');
  const base = `http://127.0.0.1:${port}/docker`;
  const unknown = JSON.parse((await curl([`${base}/zmodem-file-download?token=nope`], port)).toString());
  eq([unknown.code, unknown.message], [3, 'no data'], 'unknown download token');
  const badToken = JSON.parse((await curl(['-F', `file=@${src}`, `${base}/zmodem-file-upload?token=nope`], port)).toString());
  eq(badToken.code, 3, `unsealable upload token: ${JSON.stringify(badToken)}`);

  // A download offered and never fetched: closing the console ends the
  // transfer, and sz with it.
  ch = await tab.openChannel('containerConsole', { id, cmd: 'sh', width: 80, height: 24, zmodem: true });
  ch.sendPacket('containerConsoleShell', 'cd /tmp; sz "a b.bin"\r');
  await until2(ch, 'containerConsoleZmodemReceive');
  await ch.close();
  const szRunning = async () => {
    const top = await engine(s, 'GET', `/v1.41/containers/${id}/top`);
    eq(top.status, 200, 'top');
    const cmd = top.body.Titles.indexOf('CMD');
    return top.body.Processes.some((row) => /(^|\/)sz /.test(row[cmd]));
  };
  const szGone = Date.now() + 10000;
  while (await szRunning()) {
    assert(Date.now() < szGone, 'sz still runs 10 s after the console with its unfetched download closed');
    await sleep(200);
  }

  // ZMODEM off: rz's start reaches the page as terminal output and the
  // answers are ignored.
  ch = await tab.openChannel('containerConsole', { id, cmd: 'sh', width: 80, height: 24 });
  ch.sendPacket('containerConsoleShell', 'cd /tmp; rz\r');
  await until(ch, /\*\*\x18B01/, 20000);
  ch.sendPacket('containerConsoleZmodemSkip', '');
  ch.sendPacket('containerConsoleZmodemUploadFile', { filename: 'x', fileSize: 1 });
  ch.sendPacket('containerConsoleShell', '\x18'.repeat(10));
  await until(ch, PROMPT, 20000);
  ch.sendPacket('containerConsoleShell', 'echo "off""done"\r');
  await until(ch, /offdone/, 20000);
  ch.sendPacket('containerConsoleShell', 'exit\r');
  eq(await ch.waitClosed(), { code: 0, reason: '' }, 'exit closes 0');
  await tab.close();
  eq((await engine(s, 'DELETE', `/v1.41/containers/${id}?force=1`)).status, 204, 'remove the container');
}

module.exports = { console, zmodem };
