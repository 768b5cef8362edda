// The Docker tab's plain requests: containers, images, volumes, networks,
// the registry login and the summary, checked against what the engine itself
// answers (engine() speaks the Engine API to its socket, as the docker
// command would); and compose files and commands on this machine.
'use strict';

const fs = require('fs');
const path = require('path');
const { assert, eq } = require('../page.js');
const { engine, run, start, failsWith, drainPackets } = require('./docker-common.js');

const IMAGE = 'tolvan-test/busybox:1';

async function tabOn(port, socket) {
  return (await start(port, { protocol: 1, path: socket, timeout: 5 })).tab;
}

async function inspect(socket, id) {
  return engine(socket, 'GET', `/v1.41/containers/${encodeURIComponent(id)}/json`);
}

async function state(socket, id) {
  const r = await inspect(socket, id);
  return r.status === 200 ? r.body.State.Status : `status ${r.status}`;
}

async function allContainers(socket) {
  return (await engine(socket, 'GET', '/v1.41/containers/json?all=1')).body;
}

// Create, start, the actions and their failures, list, top, save, rename.
async function containers({ port, args }) {
  const s = args.socket;
  const tab = await tabOn(port, s);
  const atInit = await allContainers(s);
  eq((await tab.request('containerList', { force: false })).json(), atInit, 'the list of init time');

  // Create and start.
  const id = (await tab.request('containerCreate', {
    name: 'w1', config: { Image: IMAGE, Cmd: ['sleep', '600'] }, hostConfig: { Init: true } })).text();
  assert(/^[0-9a-f]{64}$/.test(id), `the bare id: ${JSON.stringify(id)}`);
  eq(await state(s, id), 'running', 'created and started');
  const made = (await inspect(s, id)).body;
  eq([made.Name, made.HostConfig.Init, made.Config.Cmd], ['/w1', true, ['sleep', '600']], 'the records passed on');
  const before = (await allContainers(s)).length;
  await failsWith(() => tab.request('containerCreate', { name: 'noimage', config: { Cmd: ['sh'] } }), 'image is required', 'no image');
  await failsWith(() => tab.request('containerCreate', { name: 'noconfig' }), 'image is required', 'no configuration');
  eq((await allContainers(s)).length, before, 'nothing created without an image');
  await failsWith(() => tab.request('containerCreate', { name: 'noprog', config: { Image: IMAGE, Cmd: ['no-such-program-here'] } }),
    'executable file not found', 'a missing program');
  eq(await state(s, 'noprog'), 'created', 'a failed start leaves the container created');

  // Forced lists are the engine's and replace the session's.
  const forced = (await tab.request('containerList', { Force: true })).json();
  eq(forced, await allContainers(s), 'the forced list is the engine\'s');
  eq((await tab.request('containerList', {})).json(), forced, 'the forced list replaced the session\'s');

  // stop [a, missing, c]: a stopped, the engine's text, c untouched.
  const a = await run(s, 'act-a');
  const c = await run(s, 'act-c');
  await failsWith(() => tab.request('containerAction', { ids: [a, 'missing', c], action: 'stop' }), 'No such container: missing', 'stop');
  eq([await state(s, a), await state(s, c)], ['exited', 'running'], 'stopped up to the failure');
  for (const action of ['bogus', '', 'Stop']) {
    await failsWith(() => tab.request('containerAction', { ids: [c], action }), 'invalid action', `action ${JSON.stringify(action)}`);
  }
  eq(await state(s, c), 'running', 'an invalid action touches nothing');
  eq((await tab.request('containerAction', { ids: [], action: 'stop' })).text(), '', 'no ids');
  eq((await tab.request('containerAction', { ids: [c], action: 'pause' })).text(), '', 'pause');
  eq(await state(s, c), 'paused', 'paused');
  await tab.request('containerAction', { ids: [c], action: 'unpause' });
  eq(await state(s, c), 'running', 'unpaused');
  await tab.request('containerAction', { IDS: [c], ACTION: 'restart' });
  eq(await state(s, c), 'running', 'restarted');
  await tab.request('containerAction', { ids: [a], action: 'start' });
  eq(await state(s, a), 'running', 'started again');

  // delete: refused while running; a stopped one goes, its anonymous volume stays.
  const v = (await tab.request('containerCreate', { name: 'with-volume', config: { Image: IMAGE, Cmd: ['sleep', '600'], Volumes: { '/data': {} } } })).text();
  const volume = (await inspect(s, v)).body.Mounts[0].Name;
  await failsWith(() => tab.request('containerAction', { ids: [v], action: 'delete' }), 'You cannot remove a running container', 'delete running');
  await tab.request('containerAction', { ids: [v], action: 'stop' });
  await tab.request('containerAction', { ids: [v], action: 'delete' });
  eq((await inspect(s, v)).status, 404, 'deleted');
  const vols = (await tab.request('volumeList', {})).json().map((x) => x.Name);
  assert(vols.includes(volume), `the anonymous volume ${volume} is kept: ${vols}`);

  // Inspect, top, save, rename.
  eq((await tab.request('getContainer', { id })).json().Id, id, 'getContainer');
  const top = (await tab.request('containerTop', { Id: id })).json();
  assert(top.Titles.includes('PID') && Array.isArray(top.Processes), `top ${JSON.stringify(top)}`);
  await failsWith(() => tab.request('containerTop', { id: 'noprog' }), 'is not running', 'top of a created container');
  const saved = (await tab.request('containerSave', { id, name: 'saved:1' })).json();
  assert(/^sha256:[0-9a-f]{64}$/.test(saved.ID), `saved ${JSON.stringify(saved)}`);
  eq((await engine(s, 'GET', '/v1.41/images/saved:1/json')).body.Id, saved.ID, 'the saved image');
  eq((await tab.request('containerRename', { id, name: 'w1-renamed' })).text(), '', 'rename');
  eq((await inspect(s, id)).body.Name, '/w1-renamed', 'renamed');
  await failsWith(() => tab.request('containerRename', { id: a, name: 'w1-renamed' }), 'already in use', 'rename onto a name in use');
  await failsWith(() => tab.request('getContainer', { id: 'missing' }), 'No such container: missing', 'inspect of none');

  for (const x of [id, a, c, 'noprog']) await engine(s, 'DELETE', `/v1.41/containers/${x}?force=1`);
  await tab.close();
}

// Image lists, tags, removal, history; volume and network filters; the summary.
async function images({ port, args }) {
  const s = args.socket;
  const tab = await tabOn(port, s);
  const ch = await tab.openChannel('imageBuild', { name: 'layered:1', dockerfile: `FROM ${IMAGE}\nRUN echo one\nRUN echo two\n` });
  eq((await drainPackets(ch)).close, { code: 0, reason: '' }, 'build');
  const top = (await engine(s, 'GET', '/v1.41/images/layered:1/json')).body;
  const ids = (list) => list.map((i) => i.Id);
  const plain = ids((await tab.request('imageList', {})).json());
  const all = ids((await tab.request('imageList', { ALL: true })).json());
  assert(!plain.includes(top.Parent), 'the build step is not in the plain list');
  assert(all.includes(top.Parent) && all.includes(top.Id), 'ALL lists the build step');
  eq(all, ids((await engine(s, 'GET', '/v1.41/images/json?all=1')).body), 'the engine\'s list');
  const dangling = (await tab.request('imageList', { Filters: { dangling: { true: true } } })).json();
  assert(dangling.every((i) => i.RepoTags.length === 0), 'the dangling filter goes to the engine');
  await failsWith(() => tab.request('imageList', { Filters: { dangling: ['true'] } }), 'json: cannot unmarshal array', 'filters of the wrong form');

  eq((await tab.request('getImage', { id: 'layered:1' })).json().Id, top.Id, 'getImage');
  const history = (await tab.request('imageHistory', { id: 'layered:1' })).json();
  eq(history.Items.map((h) => h.Id).slice(0, 2), [top.Id, top.Parent], 'history');
  await failsWith(() => tab.request('getImage', { id: 'nosuch:9' }), 'No such image: nosuch:9', 'getImage of none');

  eq((await tab.request('imageNewTag', { id: IMAGE, name: 'rm-a:1' })).text(), '', 'tag');
  await tab.request('imageNewTag', { id: IMAGE, name: 'rm-c:1' });
  await failsWith(() => tab.request('imageNewTag', { id: 'nosuch:9', name: 'x:1' }), 'No such image', 'tag of none');
  await failsWith(() => tab.request('imageRemove', { ids: ['rm-a:1', 'missing:1', 'rm-c:1'] }), 'No such image: missing:1', 'remove');
  eq((await engine(s, 'GET', '/v1.41/images/rm-a:1/json')).status, 404, 'the first removed');
  eq((await engine(s, 'GET', '/v1.41/images/rm-c:1/json')).status, 200, 'the last kept');
  await tab.request('imageRemove', { ids: ['rm-c:1'], force: false, pruneChildren: true });
  eq((await engine(s, 'GET', '/v1.41/images/rm-c:1/json')).status, 404, 'removed');

  for (const name of ['v1', 'v2']) {
    eq((await engine(s, 'POST', '/v1.41/volumes/create', { Name: name })).status, 201, `volume ${name}`);
    eq((await engine(s, 'POST', '/v1.41/networks/create', { Name: name })).status, 201, `network ${name}`);
  }
  const filter = { Filters: { name: { v1: true } } };
  eq((await tab.request('volumeList', filter)).json().map((v) => v.Name), ['v1'], 'volume filter');
  eq((await tab.request('networkList', filter)).json().map((n) => n.Name), ['v1'], 'network filter');
  eq((await tab.request('networkList', { filters: { name: { v2: true } } })).json().map((n) => n.Name), ['v2'], 'keys in any case');

  const info = (await engine(s, 'GET', '/v1.41/info')).body;
  const volumes = (await engine(s, 'GET', '/v1.41/volumes')).body.Volumes;
  const networks = (await engine(s, 'GET', '/v1.41/networks')).body;
  eq((await tab.request('dockerSummary', 'ignored')).json(), { name: info.Name, version: info.ServerVersion, images: info.Images,
    containers: info.Containers, volumes: volumes.length, networks: networks.length }, 'dockerSummary');
  await tab.close();
}

// On an engine of its own: unused images go, used ones (by stopped
// containers too) stay, and a prune with nothing left removes nothing.
async function prune({ port, args }) {
  const s = args.socket;
  const tab = await tabOn(port, s);
  const used = await run(s, 'user');
  await engine(s, 'POST', `/v1.41/containers/${used}/stop`);
  const r = (await tab.request('imageRemoveUnused', 'ignored')).json();
  eq(r.Report.SpaceReclaimed, args.unusedSize, 'reclaimed');
  eq(r.Report.ImagesDeleted, [{ Untagged: 'unused:1' }, { Deleted: `sha256:${args.unusedId}` }], 'deleted');
  const again = (await tab.request('imageRemoveUnused', '')).json();
  assert(!again.Report.ImagesDeleted || again.Report.ImagesDeleted.length === 0, `nothing more: ${JSON.stringify(again)}`);
  eq(again.Report.SpaceReclaimed, 0, 'no bytes');
  eq((await engine(s, 'GET', `/v1.41/images/${IMAGE}/json`)).status, 200, 'the used image stays');
  await tab.close();
}

// A registry with a login: right and wrong credentials; a payload that is
// no JSON to every request, and the tab serves on.
async function login({ port, args }) {
  const tab = await tabOn(port, args.socket);
  const ok = (await tab.request('registryLogin', { username: args.user, password: args.password, email: 'a@b.c',
    serveraddress: args.registry })).json();
  eq(ok, { Auth: { Status: 'Login Succeeded' } }, 'login');
  await failsWith(() => tab.request('registryLogin', { username: args.user, password: args.wrongPassword, Serveraddress: args.registry }),
    'failed with status: 401 Unauthorized', 'wrong password');
  for (const m of ['registryLogin', 'containerList', 'containerSave', 'containerCreate', 'containerAction', 'containerRename',
    'getContainer', 'containerTop', 'imageList', 'getImage', 'imageHistory', 'imageNewTag', 'imageRemove', 'volumeList',
    'networkList', 'composeConfigRead', 'composeConfigWrite']) {
    await failsWith(() => tab.request(m, 'x'), 'parse error', `${m} of "x"`);
  }
  await failsWith(() => tab.request('containerAction', { ids: 'a', action: 'stop' }), 'json: cannot unmarshal string into field ContainerActionReq.ids', 'ids of the wrong type');
  const ch = await tab.openChannel('composeAction', 'x');
  eq((await ch.waitClosed()).code, 1, 'composeAction of "x"');
  assert(ch.closeInfo.reason.includes('parse error'), `reason ${ch.closeInfo.reason}`);
  eq((await tab.request('dockerSummary', 'x')).json().name, 'tolvan-test-engine', 'the tab serves on');
  await tab.close();
}

// Compose on this machine (a TCP tab, no terminal): the file written and
// read back exactly, a missing one, an unknown action, and up and down in
// the project's folder with the machine's own compose program.
async function composeLocal({ port, args }) {
  const s = args.socket;
  const { tab } = await start(port, { protocol: 0, host: '127.0.0.1', port: args.tcpPort });
  const dir = path.join(args.dir, 'local proj');
  fs.mkdirSync(dir, { mode: 0o755 });
  const file = path.join(dir, 'docker-compose.yml');
  const content = 'a\\nb $HOME `id`';
  eq((await tab.request('composeConfigWrite', { path: file, data: content })).text(), '', 'write');
  eq(fs.readFileSync(file, 'utf8'), content, 'the file holds the content');
  eq((fs.statSync(file).mode & 0o777), 0o666 & ~args.umask, 'the mode under the umask');
  eq((await tab.request('composeConfigRead', { path: file })).text(), content, 'read back');
  await failsWith(() => tab.request('composeConfigRead', { path: path.join(dir, 'none.yml') }), 'no such file or directory', 'missing file');
  let ch = await tab.openChannel('composeAction', { path: dir, action: 'stop' });
  eq(await ch.waitClosed(), { code: 1, reason: 'illegal' }, 'an unknown action');

  await tab.request('composeConfigWrite', { path: file, data: args.composeFile });
  ch = await tab.openChannel('composeAction', { path: dir, action: 'up' });
  let r = await drainPackets(ch, 60000);
  eq(r.close, { code: 0, reason: '' }, `up closes: ${JSON.stringify(r.packets)}`);
  const said = r.packets.map((p) => p.text).join('');
  assert(said.includes('localproj_web_1'), `up's lines: ${said}`);
  const project = (await engine(s, 'GET', `/v1.41/containers/json?filters=${encodeURIComponent(JSON.stringify({ label: ['com.docker.compose.project=localproj'] }))}`)).body;
  eq(project.map((c) => [c.Names[0], c.State]), [['/localproj_web_1', 'running']], 'the project runs');
  ch = await tab.openChannel('composeAction', { path: dir, action: 'down' });
  r = await drainPackets(ch, 60000);
  eq(r.close, { code: 0, reason: '' }, `down closes: ${JSON.stringify(r.packets)}`);
  eq((await allContainers(s)).filter((c) => c.Names[0] === '/localproj_web_1').length, 0, 'down removed it');
  // A folder without a compose file: the program's failure.
  ch = await tab.openChannel('composeAction', { path: args.dir, action: 'pull' });
  r = await drainPackets(ch, 60000);
  eq(r.close.code, 1, 'pull without a file');
  assert(r.packets.some((p) => p.method === 'error'), 'its complaint came as "error"');
  await tab.close();
}

module.exports = { containers, images, prune, login, composeLocal };
