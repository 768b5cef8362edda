// Scenarios of the assistant's runtime inside a container of a Docker tab,
// against a real engine: commands in the foreground and the background,
// kills that reach the command's own process, and what the tab's close
// ends. ctx.args.socket is the engine's socket.
'use strict';

const { assert, eq, sleep } = require('../page.js');
const { engine, run, start } = require('./docker-common.js');

async function call(tab, method, payload, timeoutMs = 20000) {
  return (await tab.request(method, payload, { timeoutMs })).json();
}

// The container's processes whose command line holds the text.
async function processes(socket, id, text) {
  const top = await engine(socket, 'GET', `/v1.41/containers/${id}/top`);
  eq(top.status, 200, 'top');
  const cmd = top.body.Titles.indexOf('CMD');
  return top.body.Processes.filter((p) => p[cmd].includes(text));
}

// A background command's process shows in the engine's list once its exec
// started: a loaded machine takes a moment.
async function appears(socket, id, text, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const found = (await processes(socket, id, text)).length;
    if (found > 0 || Date.now() > end) return found;
    await sleep(100);
  }
}

async function gone(socket, id, text, ms) {
  const end = Date.now() + ms;
  while ((await processes(socket, id, text)).length > 0) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}

async function foreground({ port, args }) {
  const s = args.socket;
  const id = await run(s, 'runtime-fg');
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  const head = { assetId: 'a1', targetType: 'container', containerId: id };
  const exec = (p, t) => call(tab, 'runtimeCommandExec', { ...head, ...p }, t);

  let r = await exec({ command: 'printf out; printf boom >&2; exit 3', description: ' d ' });
  eq(r, { ok: true, result: { output: 'out\nboom', running: false, exit_code: 3, shell_used: 'sh', description: 'd',
    error: 'boom' } }, 'non-zero exit');
  r = await exec({ command: 'exit 3' });
  eq(r, { ok: true, result: { running: false, exit_code: 3, shell_used: 'sh', error: 'command exited with code 3' } },
    'silent exit');
  r = await exec({ Command: "echo 'a b'; exit 0", Shell: ' BASH ' });
  eq(r, { ok: true, result: { output: 'a b', running: false, exit_code: 0, shell_used: 'sh' } }, 'bash runs under sh');
  r = await exec({ command: 'true', shell: 'zsh' });
  eq(r, { ok: false, error: 'unsupported shell "zsh"', result: { running: false, shell_used: 'zsh',
    error: 'unsupported shell "zsh"' } }, 'zsh');
  r = await exec({ command: '  ' });
  eq([r.ok, r.error], [false, 'command is required'], 'blank');

  // The marker line never shows: neither the shell's own nor one the
  // command writes without a number; a line that only begins like it, and
  // a last line without a line feed, stay.
  r = await exec({ command: "echo '__TOLVAN_RUNTIME_PID__=x' >&2; echo '__TOLVAN_RUNTIME_PID__=' >&2; " +
    "echo __TOLVAN >&2; echo '__TOLVAN_RUNTIME_PID__=7 ' >&2; printf tail >&2" });
  eq(r, { ok: true, result: { output: '__TOLVAN\ntail', running: false, exit_code: 0, shell_used: 'sh' } }, 'markers');

  // A time-out ends the command's own process in the container.
  const t0 = Date.now();
  r = await exec({ command: 'echo started; sleep 31', timeout: 1000 });
  eq([r.ok, r.error, r.result.output, r.result.running, r.result.error],
    [false, 'command timed out after 1000ms', 'started', false, 'command timed out after 1000ms'], 'time-out');
  assert(Date.now() - t0 < 5000, `time-out took ${Date.now() - t0} ms`);
  assert(await gone(s, id, 'sleep 31', 1000), 'sleep 31 left in the container');

  // Output past the reply's size, on both streams: drained, bounded.
  r = await exec({ command: "head -c 40000 /dev/zero | tr '\\0' a" });
  eq(r.result.output, 'a'.repeat(29977) + '\n... (output truncated)', '40000 characters');
  r = await exec({ command: "head -c 40000 /dev/zero | tr '\\0' e >&2; exit 1" });
  eq([r.ok, r.result.exit_code, r.result.error], [true, 1, 'e'.repeat(29977) + '\n... (output truncated)'],
    'a long error text is bounded too');
  r = await exec({ command: 'head -c 50000000 /dev/zero; head -c 50000000 /dev/zero >&2; echo done' }, 60000);
  eq([r.ok, r.result.exit_code, [...r.result.output].length], [true, 0, 30000], 'large output');

  // The head.
  r = await call(tab, 'runtimeCommandExec', { ...head, targetType: ' Container ', command: 'echo ok' });
  eq([r.ok, r.result.output], [true, 'ok'], 'targetType with blanks and capitals');
  const refusals = [
    [{ ...head, targetType: 'ssh' }, 'unsupported runtime target type: ssh'],
    [{ ...head, targetType: ' Local ' }, 'unsupported runtime target type: Local'],
    [{ ...head, containerId: ' ' }, 'runtime containerId (container name) is required'],
    [{ targetType: 'container', containerId: id }, 'runtime assetId is required'],
  ];
  for (const [h, want] of refusals) {
    r = await call(tab, 'runtimeCommandExec', { ...h, command: 'touch /refused' });
    eq(r, { ok: false, error: want, result: { running: false } }, want);
  }
  r = await exec({ command: 'test -e /refused && echo ran || echo clean' });
  eq(r.result.output, 'clean', 'nothing of a refused request ran');
  r = await call(tab, 'runtimeCommandExec', '');
  eq(r.error, 'runtime assetId is required', 'no record');
  r = await call(tab, 'runtimeCommandExec', { ...head, command: 5 });
  eq(r.error, 'json: cannot unmarshal number 5 into field runtimeCommandExecRequest.command of type string', 'type');
  r = await call(tab, 'runtimeCommandExec', { ...head, containerId: 'no-such-container', command: 'true' });
  eq([r.ok, r.result.shell_used, r.result.running], [false, 'sh', false], 'missing container');
  assert(r.error.includes('No such container: no-such-container') && r.result.error === r.error,
    `missing container: ${JSON.stringify(r)}`);
  await tab.close();
}

async function background({ port, args }) {
  const s = args.socket;
  const id = await run(s, 'runtime-bg');
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  const head = { assetId: 'a1', targetType: 'container', containerId: id };
  const req = (m, p, t) => call(tab, m, { ...head, ...p }, t);

  // Lines 3 s apart: each read below sees one of them, however slow the machine.
  let r = await req('runtimeCommandExec', { command: 'for i in 1 2 3; do echo l$i; sleep 3; done',
    runInBackground: true, description: ' d ' });
  const sid = r.result.shell_id;
  eq(r, { ok: true, result: { shell_id: sid, running: true, shell_used: 'sh', description: 'd' } }, 'started');
  assert(/^[0-9a-f-]{36}$/.test(sid), `shell id ${sid}`);
  for (const until = Date.now() + 10000; ;) {
    r = await req('runtimeCommandOutput', { shellId: ` ${sid} ` });
    if (r.result && r.result.output !== undefined) break;
    assert(Date.now() < until, 'no first output within 10 s');
    await sleep(100);
  }
  eq(r, { ok: true, result: { shell_id: sid, output: 'l1', running: true, shell_used: 'sh', description: 'd' } },
    'first output, no marker');
  r = await req('runtimeCommandOutput', { ShellId: sid });
  eq(r.result.output, undefined, 'nothing new');
  for (const until = Date.now() + 20000; ;) {
    r = await req('runtimeCommandOutput', { shellId: sid, filter: 'l3' });
    if (r.result && r.result.output !== undefined) break;
    assert(Date.now() < until, 'no l3 within 20 s');
    await sleep(200);
  }
  eq(r.result.output, 'l3', 'filtered new lines');
  // Wait is answered whatever its head says.
  r = await call(tab, 'runtimeCommandWait', { shellId: sid });
  eq(r, { ok: true, result: { shell_id: sid, running: false, exit_code: 0, shell_used: 'sh', description: 'd' } },
    'wait');
  r = await call(tab, 'runtimeCommandWait', { targetType: 'ssh', shellId: 'nope' });
  eq(r, { ok: false, error: 'shell session not found: nope', result: { running: false } }, 'wait without a head');
  r = await req('runtimeCommandKill', { shellId: sid });
  eq(r, { ok: true, result: { shell_id: sid, running: false, exit_code: 0, shell_used: 'sh', description: 'd' } },
    'kill of an ended command');

  // A kill reaches the command's own process.
  r = await req('runtimeCommandExec', { command: 'sleep 61', runInBackground: true });
  const sleeper = r.result.shell_id;
  assert((await appears(s, id, 'sleep 61', 10000)) === 1, 'sleep 61 not running');
  r = await req('runtimeCommandKill', { shellId: sleeper });
  eq([r.ok, r.result.killed], [true, true], `kill: ${JSON.stringify(r)}`);
  assert(await gone(s, id, 'sleep 61', 1000), 'killed sleep left in the container');
  r = await req('runtimeCommandWait', { shellId: sleeper });
  eq([r.result.running, r.result.exit_code], [false, 143], 'the engine reports the TERM');
  r = await req('runtimeCommandKill', { shellId: sleeper });
  eq([r.result.killed, r.result.running, r.result.exit_code], [undefined, false, 143], 'kill again');

  // The time-out of a background command kills it by itself.
  r = await req('runtimeCommandExec', { command: 'sleep 62', runInBackground: true, timeout: 1000 });
  const limited = r.result.shell_id;
  r = await req('runtimeCommandWait', { shellId: limited }, 10000);
  eq([r.result.running, r.result.exit_code], [false, 143], 'killed at its time-out');
  assert(await gone(s, id, 'sleep 62', 1000), 'sleep 62 left in the container');

  r = await req('runtimeCommandOutput', { shellId: ' ' });
  eq(r.error, 'shell_id is required', 'blank id');
  r = await req('runtimeCommandKill', { shellId: sleeper, targetType: 'local' });
  eq(r.error, 'unsupported runtime target type: local', 'kill with a wrong head');

  // What still runs ends with the tab.
  r = await req('runtimeCommandExec', { command: 'sleep 600', runInBackground: true });
  eq(r.ok, true, 'sleep 600');
  assert((await appears(s, id, 'sleep 600', 10000)) === 1, 'sleep 600 not running');
  await tab.close();
  // A close detection, the kill's exec and the engine's process list: a
  // loaded machine takes a few seconds.
  assert(await gone(s, id, 'sleep 600', 8000), 'sleep 600 outlived its tab');
}

module.exports = { foreground, background };

// A container of the busybox image with its settings (WorkingDir, User).
async function container(socket, name, extra = {}) {
  const c = await engine(socket, 'POST', `/v1.41/containers/create?name=${name}`,
    { Image: 'tolvan-test/busybox:1', Cmd: ['sleep', '3600'], HostConfig: { Init: true, NetworkMode: 'none' }, ...extra });
  eq(c.status, 201, `create ${name}`);
  eq((await engine(socket, 'POST', `/v1.41/containers/${c.body.Id}/start`)).status, 204, `start ${name}`);
  return c.body.Id;
}

async function files({ port, args }) {
  const s = args.socket;
  const app = await container(s, 'runtime-files-app', { WorkingDir: '/app' });
  const plain = await container(s, 'runtime-files-plain');
  const user = await container(s, 'runtime-files-user', { User: '1000' });
  const { tab } = await start(port, { protocol: 1, path: s, timeout: 5 });
  const head = (id) => ({ assetId: 'a1', targetType: 'container', containerId: id });
  const req = (m, p, id = app, t) => call(tab, m, { ...head(id), ...p }, t);
  const sh = async (command, id = app) => {
    const r = await req('runtimeCommandExec', { command, timeout: 60000 }, id, 70000);
    assert(r.ok && r.result.exit_code === 0, `${command}: ${JSON.stringify(r)}`);
    return r.result.output || '';
  };

  // The working folder and paths below it.
  eq(await req('runtimeFileWorkingDir', {}), { ok: true, workingDir: '/app' }, 'working dir');
  eq(await req('runtimeFileWorkingDir', {}, plain), { ok: true, workingDir: '/' }, 'working dir /');
  eq(await req('runtimeFileAbsPath', { path: 'a/../b' }), { ok: true, path: '/app/b' }, 'relative');
  eq(await req('runtimeFileAbsPath', { path: '//x/./y/' }), { ok: true, path: '/x/y' }, 'absolute');
  eq(await req('runtimeFileAbsPath', { path: ' ' }), { ok: false, error: 'path is required' }, 'blank path');
  let r = await call(tab, 'runtimeFileWorkingDir', '');
  assert(r.ok === false && /parse error/.test(r.error), `empty payload: ${JSON.stringify(r)}`);
  eq(await call(tab, 'runtimeFileWorkingDir', { targetType: 'container', containerId: app }),
    { ok: false, error: 'runtime assetId is required' }, 'no assetId');
  eq(await req('runtimeFileStat', { path: '/' }, ' '), { ok: false, error: 'runtime containerId (container name) is required' },
    'blank container');

  // Stat.
  await sh("mkdir -p /app/d && chmod 755 /app/d && printf 'hello world\\n' > /app/f12");
  eq(await req('runtimeFileStat', { path: 'missing' }),
    { ok: true, info: { path: '/app/missing', exists: false, modTime: '0001-01-01T00:00:00Z' } }, 'missing');
  r = await req('runtimeFileStat', { path: '/app/d' });
  eq([r.ok, r.info.exists, r.info.isDir, r.info.mode], [true, true, true, 493], 'folder');
  r = await req('runtimeFileStat', { path: 'f12' });
  eq([r.info.path, r.info.exists, r.info.isDir, r.info.mode, r.info.size], ['/app/f12', true, undefined, 420, 12], 'file');
  // The listing's time: to the minute.
  const listed = Date.parse(r.info.modTime);
  assert(Math.abs(listed - Date.now()) < 120000 && listed % 60000 === 0, `modTime ${r.info.modTime}`);

  // Write and read.
  eq(await req('runtimeFileWrite', { path: '/app/w', contentBase64: 'aGk=', mode: 420 }), { ok: true }, 'write');
  eq(await sh('cat /app/w; echo; stat -c %a /app/w'), 'hi\n644', 'written with its mode');
  await sh('printf old > /app/w0 && chmod 600 /app/w0');
  eq(await req('runtimeFileWrite', { path: 'w0', contentBase64: 'bmV3' }), { ok: true }, 'mode 0');
  eq(await sh('cat /app/w0; echo; stat -c %a /app/w0'), 'new\n600', 'mode 0 runs no chmod');
  r = await req('runtimeFileWrite', { path: '/app/bad', contentBase64: '!!', mode: 420 });
  eq(r.ok, false, `bad base64: ${JSON.stringify(r)}`);
  eq(await sh('test -e /app/bad && echo there || echo none'), 'none', 'bad base64 leaves no file');
  r = await req('runtimeFileWrite', { path: '/app/nope/x', contentBase64: 'aGk=' });
  assert(r.ok === false && /nonexistent directory|No such file/.test(r.error), `missing folder: ${JSON.stringify(r)}`);
  eq(await req('runtimeFileRead', { path: '/app/w' }), { ok: true, contentBase64: 'aGk=' }, 'read');
  eq(await req('runtimeFileRead', { path: '/app/f12' }), { ok: true, contentBase64: Buffer.from('hello world\n').toString('base64') },
    'read f12');
  await sh('printf x > /tmp/secret && chmod 000 /tmp/secret', user);
  r = await req('runtimeFileRead', { path: '/tmp/secret' }, user);
  assert(r.ok === false && /Permission denied/.test(r.error), `unreadable: ${JSON.stringify(r)}`);
  r = await req('runtimeFileRead', { path: '/app/missing' });
  assert(r.ok === false && /No such file/.test(r.error), `missing: ${JSON.stringify(r)}`);
  await sh('head -c 41943040 /dev/zero > /app/big');
  eq(await req('runtimeFileRead', { path: '/app/big' }), { ok: false, error: 'file too large: 41943040 bytes (limit 33554432)' },
    'too large');

  // Folders.
  await sh("mkdir -p /app/rd/sub && touch '/app/rd/a b' /app/rd/z");
  eq(await req('runtimeFileReadDir', { path: 'rd' }), { ok: true, entries: [
    { name: 'a b', path: '/app/rd/a b' }, { name: 'sub', path: '/app/rd/sub', isDir: true }, { name: 'z', path: '/app/rd/z' },
  ] }, 'read dir');
  eq(await req('runtimeFileMkdirAll', { path: '/app/a/b', perm: 448 }), { ok: true }, 'mkdir -p');
  eq(await sh('stat -c %a /app/a/b'), '700', 'perm of the last folder');
  eq(await req('runtimeFileRemove', { path: '/app/rd/z' }), { ok: true }, 'remove a file');
  eq(await req('runtimeFileRemove', { path: '/app/a/b' }), { ok: true }, 'remove an empty folder');
  await sh('touch /app/a/f');
  r = await req('runtimeFileRemove', { path: '/app/a' });
  assert(r.ok === false && /rmdir/.test(r.error) && /not empty/i.test(r.error), `non-empty: ${JSON.stringify(r)}`);
  eq(await sh('ls /app/rd; test -d /app/a/b || echo gone'), 'a b\nsub\ngone', 'what is left');

  // Glob and grep.
  await sh("mkdir -p /data/sub && printf 'x\\ny\\nneedle\\n' > /data/a.txt && touch /data/sub/b.txt /data/c.md");
  eq(await req('runtimeFileGlob', { base: '/data', pattern: '*.txt' }), { ok: true, matches: ['/data/a.txt', '/data/sub/b.txt'] },
    'glob');
  eq(await req('runtimeFileGlob', { base: '/nowhere', pattern: '*.txt' }), { ok: true }, 'glob of a missing base');
  eq(await req('runtimeFileGlob', { base: '/data', pattern: ' ' }), { ok: false, error: 'pattern is required' }, 'no pattern');
  r = await req('runtimeFileGrep', { query: { pattern: 'needle', path: '/data', outputMode: 'content', lineNumber: true } });
  assert(r.ok && r.output.endsWith(':3:needle'), `grep: ${JSON.stringify(r)}`);
  eq(await req('runtimeFileGrep', { query: { pattern: 'nothing-like-it', path: '/data' } }), { ok: true }, 'nothing found');
  r = await req('runtimeFileGrep', { query: { pattern: 'x', path: '/tmp/secret' } }, user);
  assert(r.ok === false && r.error.startsWith('grep failed: ') && /Permission denied/.test(r.error), `status 2: ${JSON.stringify(r)}`);
  eq(await req('runtimeFileGrep', { query: { pattern: 'x', multiline: true } }),
    { ok: false, error: 'multiline grep is not supported on container runtime' }, 'multiline');
  eq(await req('runtimeFileGrep', {}), { ok: false, error: 'grep query is required' }, 'no query');
  await tab.close();
}

module.exports.files = files;
