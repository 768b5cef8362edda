// Scenarios of the Docker tab that need a real engine: "/docker/exec" on a
// tab that reaches the engine's unix socket directly, with commands that
// really run in a container. ctx.args.socket is the engine's socket.
'use strict';

const crypto = require('crypto');
const { assert, eq, sleep } = require('../page.js');
const { engine, run, start } = require('./docker-common.js');
const { exec } = require('./docker-ssh.js');

function stdout(a) {
  return a.frames.filter((f) => f.stream === 1).map((f) => f.text).join('');
}

async function execLocal({ port, args }) {
  const s = args.socket;
  const id = await run(s, 'exec-local');
  const { tab, key } = await start(port, { protocol: 1, path: s, timeout: 5 });

  let a = await exec(port, { token: 'no-such-tab', containerId: id, cmd: 'touch /ran' });
  eq(a.status, 400, 'unknown token: status');
  const env = JSON.parse(a.rest);
  eq([env.code, env.message], [3, 'the session does not exist'], 'unknown token: envelope');
  a = await exec(port, { token: key, containerId: id, cmd: 'test -e /ran && echo ran || echo clean' });
  eq(stdout(a), 'clean\n', 'unknown token: nothing ran');

  // Records come as the command writes them, and the body ends with it.
  a = await exec(port, { token: key, containerId: id, cmd: 'echo a; sleep 2; echo b >&2' });
  eq(a.status, 200, 'status');
  eq(a.frames.map((f) => [f.stream, f.text]), [[1, 'a\n'], [2, 'b\n']], 'records');
  assert(a.frames[1].at - a.frames[0].at >= 1500, 'the second record came with the command, not at its end');
  assert(a.end - a.frames[1].at <= 500, `the body ended ${a.end - a.frames[1].at} ms after the command`);

  // Output larger than any one read, record boundaries anywhere. The engine
  // copies each stream on its own: records of the two may come in any order.
  a = await exec(port, { token: key, containerId: id, cmd: 'head -c 3000000 /dev/zero; echo done >&2' });
  eq([stdout(a).length, a.frames.filter((f) => f.stream === 2).map((f) => f.text), a.rest], [3000000, ['done\n'], ''], 'long output');

  // An upload with a pause arrives whole; an empty one is an empty input.
  const data = crypto.randomBytes(8 << 20);
  a = await exec(port, { token: key, containerId: id, cmd: 'cat > /tmp/f', stdin: '1' }, { input: data, pauseAt: 4 << 20, pauseMs: 2000 });
  eq(a.status, 200, 'upload status');
  a = await exec(port, { token: key, containerId: id, cmd: 'sha256sum /tmp/f' });
  eq(stdout(a).split(' ')[0], crypto.createHash('sha256').update(data).digest('hex'), 'the upload arrived whole');
  a = await exec(port, { token: key, containerId: id, cmd: 'wc -c', stdin: '1' }, { input: Buffer.alloc(0) });
  eq(stdout(a).trim(), '0', 'wc -c of an empty body');
  // A command that stops reading before the input ends: the body ends with it.
  const t0 = Date.now();
  a = await exec(port, { token: key, containerId: id, cmd: 'head -c 3; echo', stdin: '1' }, { input: Buffer.from('abcdef') });
  eq(stdout(a), 'abc\n', 'head of the input');
  assert(Date.now() - t0 < 5000, `the short reader's body ended after ${Date.now() - t0} ms`);

  // The user it runs as; a container that is not there.
  a = await exec(port, { token: key, containerId: id, cmd: 'id -u', user: 'nobody' });
  eq(stdout(a), '65534\n', 'user');
  a = await exec(port, { token: key, containerId: 'no-such-container', cmd: 'true' });
  eq(a.status, 400, 'missing container: status');
  assert(JSON.parse(a.rest).message.includes('No such container: no-such-container'), `missing container: ${a.rest}`);
  // A container that has ended: the engine's refusal, nothing streamed.
  const ended = await run(s, 'exec-ended', {}, ['true']);
  for (let i = 0; i < 100 && (await engine(s, 'GET', `/v1.41/containers/${ended}/json`)).body.State.Running; i++) await sleep(50);
  a = await exec(port, { token: key, containerId: ended, cmd: 'echo no', stdin: '1' }, { input: Buffer.from('x') });
  eq(a.status, 400, 'ended container: status');
  assert(/is not running/.test(JSON.parse(a.rest).message), `ended container: ${a.rest}`);
  await tab.close();
}

module.exports = { execLocal };
