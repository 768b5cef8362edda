// The assistant's conversation socket "/repository/llm" as the page drives
// it: "configure", "restore", "clear", the approval, shell and rollback
// requests, and the socket's limits. args.base is the fake provider's address.
'use strict';

const { Tab, assert, eq, sleep } = require('../page.js');
const { answerRuntime } = require('./llm-common.js');

const PATH = '/repository/llm';

async function failure(tab, method, body) {
  try {
    await tab.request(method, typeof body === 'string' ? body : JSON.stringify(body), { timeoutMs: 20000 });
  } catch (e) {
    if (e.text !== undefined) return e.text;
    throw e;
  }
  throw new Error(`${method} did not fail`);
}

const llmConfig = (args) => ({ protocol: 'openai', baseUrl: `${args.base}/v1`, apiKey: 'sk-test', model: 'm1',
  contextWindowTokens: 4096 });

function deltas(tab) {
  return tab.allPushes.filter((p) => p.method === 'historyMessage').map((p) => JSON.parse(p.text()));
}

const scenarios = {
  async configure(ctx) {
    const tab = await Tab.open(ctx.port, PATH);
    answerRuntime(tab);
    const ok = await tab.request('configure', JSON.stringify({ llmConfig: llmConfig(ctx.args),
      remoteToolDefs: [{ name: 'list_assets', desc: 'Lists the assets.', timeout: 1000,
        parameters: { kind: { type: 'string', required: true } } }], runtimeTarget: null }));
    eq(ok.text(), 'ok', 'configure answers ok');
    const target = (t) => failure(tab, 'configure', { llmConfig: llmConfig(ctx.args), runtimeTarget: t });
    eq(await target({ targetType: ' SSH ' }), 'ssh runtime target requires assetId', 'ssh without asset');
    eq(await target({ targetType: 'docker', assetId: 'A' }), 'unsupported runtime target type: docker', 'docker');
    eq(await target({ targetType: 'container', assetId: 'A' }),
      'container runtime target requires containerId (container name)', 'container without name');
    assert((await failure(tab, 'configure', { llmConfig: { protocol: 'openai' } })).startsWith('failed to create chat model: '),
      'a model that cannot be made');
    eq((await tab.request('configure', JSON.stringify({ llmConfig: llmConfig(ctx.args),
      runtimeTarget: { targetType: 'ssh', assetId: 'A', targetName: 'web-1' } }))).text(), 'ok', 'ssh target');
    await tab.close();
  },

  async restoreAndClear(ctx) {
    const tab = await Tab.open(ctx.port, PATH);
    const records = [
      { role: ' User ', content: 'hi', questionId: 'q1' },
      { role: 'ASSISTANT', content: ' ', extra: { keep: 1 } },
      { role: 'assistant', content: '  ' },
      { role: 'user', content: ' ', images: [{ id: 'i1', mimeType: 'image/png', base64: 'iVBORw0=', sizeBytes: 5,
        width: 1, height: 1, name: 'a.png' }] },
      { role: 'assistant', content: '', toolCalls: [{ id: ' c1 ', function: { name: ' read ', arguments: ' {"a":1}' } }] },
      { role: 'tool', content: 'r', toolCallId: ' c1 ', toolName: 'read', questionId: 'q1', extra: { question_id: 'qx' } },
    ];
    const reply = await tab.request('restore', JSON.stringify({ messages: records,
      usage: { windowUsedTokens: 10, sessionTotalTokens: -1 } }));
    eq(reply.text(), 'ok', 'restore answers ok');
    const ds = deltas(tab);
    eq(ds.length, 1, 'one delta, before the reply');
    await tab.nextPush('historyMessage');  // taken off the queue: the next one is clear's
    eq(JSON.stringify(ds[0]), JSON.stringify({ fromIndex: 0, reset: true, messages: [
      { role: 'user', content: 'hi', questionId: 'q1', extra: { question_id: 'q1' } },
      { role: 'assistant', content: ' ', extra: { keep: 1 } },
      { role: 'user', content: '', images: [{ id: '', mimeType: 'image/png', base64: 'iVBORw0=', sizeBytes: 0, width: 0, height: 0 }] },
      { role: 'assistant', content: '', toolCalls: [{ id: 'c1', function: { name: 'read', arguments: ' {"a":1}' } }] },
      { role: 'tool', content: 'r', questionId: 'qx', toolCallId: 'c1', toolName: 'read', extra: { question_id: 'qx' } },
    ] }), 'canonical conversation');
    eq(await failure(tab, 'restore', { messages: [{ role: 'system', content: 'x' }] }), 'unsupported restore role: system',
      'system refused');
    eq(deltas(tab).length, 1, 'no delta for a refused restore');

    tab.send('clear', tab.nextId(), '');
    const cleared = await tab.nextPush('historyMessage');
    eq(cleared.text(), '{"fromIndex":0,"reset":true,"messages":[]}', 'clear delta');
    // Neither "clear" nor "abort" answers.
    tab.send('abort', tab.nextId(), '');
    await sleep(300);
    eq(tab.allPushes.filter((p) => p.method === 'clear' || p.method === 'abort' || p.method === 'error').length, 0,
      'no answer to clear or abort');
    await tab.close();
  },

  async texts(ctx) {
    const tab = await Tab.open(ctx.port, PATH);
    const cases = [
      ['shellApprovalReply', { approvalId: '  ', approved: true }, 'approvalId is required'],
      ['fileApprovalReply', { approvalId: '' }, 'approvalId is required'],
      ['shellApprovalReply', { approvalId: ' x ', decision: 'APPROVE ' }, 'shell approval not found: x'],
      ['fileApprovalReply', { approvalId: 'x', decision: 'approve_session' }, 'file approval not found: x'],
      ['forceKillShell', { cardId: 'c', shellId: ' ' }, 'shellId is required'],
      ['waitShell', {}, 'shellId is required'],
      ['forceKillShell', { shellId: 'nope' }, 'shell session not found: nope'],
      ['rollback', { filePath: '/x' }, 'questionId is required'],
      ['rollback', { questionId: ' nope ' }, 'question_id not found in timeline: nope'],
      ['rollback', { questionId: 'q', files: [{ filePath: '/etc/passwd', snapshotPath: '/etc/passwd' }] },
        'rollback metadata is not valid for /etc/passwd'],
      ['restore', { messages: 'x' }, 'json: cannot unmarshal string into field RestoreRequest.messages of type []agent.RestoreMessage'],
    ];
    const fs = require('fs');
    const passwd = fs.readFileSync('/etc/passwd');
    for (const [method, body, want] of cases) eq(await failure(tab, method, body), want, `${method} ${JSON.stringify(body)}`);
    assert(Buffer.compare(fs.readFileSync('/etc/passwd'), passwd) === 0, '/etc/passwd unchanged');
    for (const method of ['configure', 'rollback', 'shellApprovalReply']) {
      const text = await failure(tab, method, '{');
      assert(text.startsWith('[json.exception.parse_error'), `${method} decoder text: ${text}`);
    }
    // The connection serves on after every refusal.
    eq((await tab.request('restore', JSON.stringify({ messages: [] }))).text(), 'ok', 'still serving');
    await tab.close();
  },

  async limits(ctx) {
    const tab = await Tab.open(ctx.port, PATH);
    const ch = await tab.openChannel('anything');
    eq(await ch.waitClosed(), { code: 1, reason: 'channel not accepted' }, 'channel refused');
    // A message over 50 MiB closes this connection only.
    const other = await Tab.open(ctx.port, PATH);
    tab.send('restore', tab.nextId(), Buffer.alloc(51 * 1024 * 1024, 0x20));
    await tab.waitClosed(20000);
    eq((await other.request('restore', JSON.stringify({ messages: [] }))).text(), 'ok', 'the other socket serves on');
    const fresh = await Tab.open(ctx.port, PATH);
    eq((await fresh.request('restore', JSON.stringify({ messages: [] }))).text(), 'ok', 'a new socket is served');
    await other.close();
    await fresh.close();
  },

  // Opens the watched route and closes it: the C++ side checks the session.
  async openAndClose(ctx) {
    const tab = await Tab.open(ctx.port, ctx.args.path);
    eq((await tab.request('restore', JSON.stringify({ messages: [] }))).text(), 'ok', 'served');
    await tab.close();
  },
};

module.exports = scenarios;
