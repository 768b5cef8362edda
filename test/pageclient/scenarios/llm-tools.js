// Scenarios of the assistant's tools on the test endpoint
// "/repository/llm-tools-test": "configure" builds the session's runtime,
// "invokeTool" runs one tool through the agent's wrapper, and the tools'
// cards arrive as "msgCard" pushes.
'use strict';

const { Tab, assert, eq } = require('../page.js');

const PATH = '/repository/llm-tools-test';

async function open(ctx, config) {
  const tab = await Tab.open(ctx.port, PATH);
  await tab.request('configure', JSON.stringify(config || {}));
  return tab;
}

// Runs a tool; resolves with {result (parsed when JSON), error, raw}.
async function invoke(tab, name, args, ids = {}, timeoutMs = 20000) {
  const p = await tab.request('invokeTool', JSON.stringify({
    name,
    arguments: typeof args === 'string' ? args : JSON.stringify(args || {}),
    questionId: ids.questionId || 'q-1',
    toolCallId: ids.toolCallId || 'call-1',
  }), { timeoutMs });
  const out = JSON.parse(p.text());
  let result = out.result;
  try { result = JSON.parse(out.result); } catch (e) { /* a text result */ }
  return { result, error: out.error, raw: out.result };
}

// The "msgCard" pushes that arrived so far (parsed), optionally of one type.
function cards(tab, type) {
  return tab.allPushes.filter((p) => p.method === 'msgCard').map((p) => JSON.parse(p.text()))
    .filter((c) => type === undefined || c.type === type);
}

async function nextCard(tab, type, timeoutMs = 10000) {
  for (;;) {
    const p = await tab.nextPush('msgCard', timeoutMs);
    const c = JSON.parse(p.text());
    if (type === undefined || c.type === type) return c;
  }
}

const scenarios = {
  async echoTarget(ctx) {
    const tab = await open(ctx, { runtimeTarget: { targetType: ' SSH ', assetId: 'A' } });
    const r = await invoke(tab, 'echo_target', {}, { questionId: 'q-7', toolCallId: 'call-7' });
    eq(r.error, '', 'error');
    eq(JSON.stringify(r.result), JSON.stringify({ id: 'A', type: 'ssh' }), 'target');
    const start = await nextCard(tab, 'echo_target');
    const end = await nextCard(tab, 'echo_target');
    eq(start.status, 0, 'start status');
    eq(end.status, 2, 'end status');
    eq(start.id, end.id, 'one card id');
    for (const c of [start, end]) {
      eq(c.questionId, 'q-7', 'questionId');
      eq(c.toolCallId, 'call-7', 'toolCallId');
      eq(c.data.target_type, 'ssh', 'target_type');
      eq(c.data.asset_id, 'A', 'asset_id');
      assert(typeof c.time === 'number' && c.time > 1700000000, `time ${c.time}`);
    }
    // A call's own target overrides the session's for that call only.
    const own = await invoke(tab, 'echo_target', { asset_ref: 'B', container_id: 'web' });
    eq(JSON.stringify(own.result), JSON.stringify({ id: 'B', type: 'container', containerId: 'web' }), 'override');
    const c = await nextCard(tab, 'echo_target');
    eq(c.data.container_id, 'web', 'container_id');
    await nextCard(tab, 'echo_target');

    const before = cards(tab).length;
    const bad = await invoke(tab, 'echo_target', { container_id: 'web' });
    assert(bad.result.error.startsWith('Tool execution failed: echo_target\nReason: container_id requires asset_ref\n'),
      `failure text: ${bad.result.error}`);
    const unknown = await invoke(tab, 'nope', {});
    eq(unknown.raw.split('\n').slice(0, 3).join('|'),
      'Tool execution failed: nope|Reason: Unknown tool.|Available tools: echo_target', 'unknown tool');
    const wrongType = await invoke(tab, 'echo_target', { asset_ref: 5 });
    assert(wrongType.error.startsWith('[LocalFunc] failed to unmarshal arguments, toolName=echo_target, err=json: cannot unmarshal number'),
      `decode error: ${wrongType.error}`);
    eq(cards(tab).length, before, 'no card for failed calls');

    let refused = '';
    try {
      await tab.request('configure', JSON.stringify({ runtimeTarget: { targetType: 'container', assetId: 'B' } }));
    } catch (e) {
      refused = e.text;
    }
    eq(refused, 'container runtime target requires containerId (container name)', 'configure refusal');
    await tab.close();
  },
};

module.exports = scenarios;
