// Chat turns on the assistant socket "/repository/llm" as the page drives
// them, against the fake model provider (args.base) speaking the
// OpenAI-compatible streaming protocol; args.root is a folder opened as the
// session's root. Each scenario uses a path prefix of its own at the fake.
'use strict';

const fs = require('fs');
const http = require('http');
const { Tab, assert, eq, sleep } = require('../page.js');
const { answerRuntime } = require('./llm-common.js');

const PATH = '/repository/llm';
const GUIDANCE_START = 'The previous turn ended unexpectedly after partial work.';

function fake(args, method, path, body) {
  const u = new URL(args.base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: u.port, path, method,
      headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString())));
    });
    req.on('error', reject);
    req.end(body === undefined ? '' : JSON.stringify(body));
  });
}

const script = (args, prefix, replies) =>
  fake(args, 'POST', '/__fake/script', { path: `/${prefix}/v1/chat/completions`, replies });
const requests = async (args, prefix) =>
  (await fake(args, 'GET', '/__fake/requests')).filter((r) => r.url.startsWith(`/${prefix}/`));

// The events of the chat-completions stream.
const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
const text = (content) => sse({ choices: [{ index: 0, delta: { role: 'assistant', content } }] });
const thinking = (r) => sse({ choices: [{ index: 0, delta: { reasoning_content: r } }] });
const calls = (list) => sse({ choices: [{ index: 0, delta: { tool_calls: list.map(([id, name, args], index) => (
  { index, id, type: 'function', function: { name, arguments: args } })) } }] });
const usage = (p, c, t) => sse({ choices: [], usage: { prompt_tokens: p, completion_tokens: c, total_tokens: t } });
const DONE = 'data: [DONE]\n\n';
const answer = (...pieces) => ({ events: [...pieces.map(text), DONE] });
const reset = { events: [], end: 'reset' };

async function open(ctx, prefix, extra = {}, page) {
  const tab = await Tab.open(ctx.port, PATH);
  tab.page = answerRuntime(tab, page);
  if (prefix) await configure(tab, ctx, prefix, extra);
  return tab;
}

function configure(tab, ctx, prefix, extra = {}) {
  return tab.request('configure', JSON.stringify({
    llmConfig: { protocol: 'openai', baseUrl: `${ctx.args.base}/${prefix}/v1`, apiKey: 'sk-chat', model: 'm1',
      contextWindowTokens: 4096, ...extra },
    remoteToolDefs: [{ name: 'list_assets', desc: 'Lists the assets.', timeout: 5000,
      parameters: { kind: { type: 'string' } } }],
    workspaceRoots: [{ targetType: 'local', path: ctx.args.root }],
  }));
}

const parsed = (p) => ({ method: p.method, at: p.at, body: p.method === 'error' ? p.text() : JSON.parse(p.text()) });

// Pushes since index from, parsed, each with its arrival time.
function since(tab, from) { return tab.allPushes.slice(from).map(parsed); }

// Polls until pred(pushes since from) holds.
async function until(tab, from, pred, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const ps = since(tab, from);
    const hit = pred(ps);
    if (hit) return hit;
    if (Date.now() > end) throw new Error(`${what}: not within ${timeoutMs} ms; got ${ps.map((p) => p.method).join(',')}`);
    await sleep(10);
  }
}

function stamp(tab) {
  if (tab.stamped) return;
  tab.stamped = true;
  const orig = tab.onPacket.bind(tab);
  tab.onPacket = (p) => { p.at = Date.now(); orig(p); };
}

// Sends "chat"; resolves when its "done" or "error" came, with every push of
// the turn so far and that end.
async function turn(tab, body, timeoutMs = 20000) {
  stamp(tab);
  const from = tab.allPushes.length;
  tab.send('chat', tab.nextId(), JSON.stringify(body));
  const end = await until(tab, from, (ps) => ps.find((p) => p.method === 'done' || p.method === 'error'),
    `end of ${body.questionId}`, timeoutMs);
  return { from, end, pushes: since(tab, from) };
}

const cardsOf = (ps, type) => ps.filter((p) => p.method === 'msgCard' && (!type || p.body.type === type)).map((p) => p.body);

// The closing cards of a question came (its file-changes card, or a pause).
async function closed(tab, t, q, wantCard) {
  if (wantCard) return until(tab, t.from, (ps) => cardsOf(ps).find((c) => c.id === `${q}-${wantCard}`), `${q} ${wantCard}`);
  await sleep(200);
  return null;
}

const scenarios = {
  // The plain turn, its pushes in order, the request the model gets, usage.
  async plain(ctx) {
    const { args } = ctx;
    const bare = await open(ctx);
    const t0 = await turn(bare, { questionId: 'q0', message: 'hi' });
    eq(t0.end.body, 'agent not configured, please send a configure request first', 'unconfigured: an error push');
    eq(t0.pushes.filter((p) => p.method === 'historyMessage' || p.method === 'msgCard').length, 0, 'nothing else');
    try {
      await bare.request('chat', JSON.stringify({ message: '  ', images: [] }));
      throw new Error('blank chat accepted');
    } catch (e) { eq(e.text, 'message or images is required', 'blank message refused'); }
    await bare.close();

    await script(args, 'plain', [
      { events: [text('Hel'), text('lo'), usage(1200, 300, 1500), usage(1200, 300, 1500), DONE] },
      answer('again'),
    ]);
    const tab = await open(ctx, 'plain');
    const t = await turn(tab, { questionId: ' q1 ', message: 'hi', displayMessage: 'Hi there' });
    const seq = t.pushes.filter((p) => p.method !== 'msgCard' || p.body.type === 'text')
      .map((p) => (p.method === 'msgCard' ? `card:${p.body.id}` : p.method));
    eq(seq, ['historyMessage', 'card:q1-user', 'message', 'message', 'usage', 'usage', 'historyMessage', 'done'], 'order');
    const [userDelta, , m1, m2, u1, u2, asstDelta, done] = t.pushes.filter((p) => p.method !== 'msgCard' || p.body.type === 'text');
    eq(userDelta.body, { fromIndex: 0, messages: [{ role: 'user', content: 'hi', questionId: 'q1', extra: { question_id: 'q1' } }] },
      'the user message delta');
    const userCard = cardsOf(t.pushes, 'text')[0];
    eq([userCard.status, userCard.questionId, userCard.data], [2, 'q1',
      { role: 'user', content: 'Hi there', question_id: 'q1', images: [] }], 'user card shows the display text');
    eq([m1.body, m2.body], [{ content: 'Hel' }, { content: 'lo' }], 'pieces');
    eq(u1.body, { usedTokens: 1200, maxTokens: 4096, sessionTotalTokens: 1500, promptTokens: 1200, completionTokens: 300 }, 'usage 1');
    eq(u2.body.sessionTotalTokens, 3000, 'the second report adds to the session');
    eq(asstDelta.body, { fromIndex: 1, messages: [{ role: 'assistant', content: 'Hello', questionId: 'q1',
      extra: { question_id: 'q1' } }] }, 'the assistant delta');
    eq(done.body, { fullContent: 'Hello', usedTokens: 1200, maxTokens: 4096, sessionTotalTokens: 3000, promptTokens: 1200,
      completionTokens: 300 }, 'done');
    let seen = await requests(args, 'plain');
    eq(seen.length, 1, 'one request');
    const sent = JSON.parse(seen[0].body);
    eq(sent.stream, true, 'streamed');
    eq(sent.messages[0].role, 'system', 'system message first');
    assert(sent.messages[0].content.includes('local runtime on the current machine'), 'local target named');
    assert(sent.messages[0].content.includes('Never expose any ref fields'), 'the ref rule');
    eq(sent.messages.slice(1), [{ role: 'user', content: 'hi' }], 'then the user message');
    assert(sent.tools.some((x) => x.function.name === 'list_assets') && sent.tools.some((x) => x.function.name === 'shell'),
      'tools offered');

    // No usage report: the figures from before the turn, no prompt figures.
    const t2 = await turn(tab, { questionId: 'q2', message: 'more' });
    eq(t2.end.body, { fullContent: 'again', usedTokens: 1200, maxTokens: 4096, sessionTotalTokens: 3000 }, 'done without usage');
    eq(t2.pushes.filter((p) => p.method === 'usage').length, 0, 'no usage push');
    eq(cardsOf(t2.pushes, 'text').length, 0, 'no display text, no user card');
    seen = await requests(args, 'plain');
    eq(JSON.parse(seen[1].body).messages.map((m) => m.role), ['system', 'user', 'assistant', 'user'], 'the conversation sent');

    // A blank question id gets a new one; an image without text is a question.
    await script(args, 'plain', [{ events: [text('an image'), sse({ choices: [], usage: { prompt_tokens: 1000,
      completion_tokens: 10, total_tokens: 1010, prompt_tokens_details: { cached_tokens: 100 } } }), DONE] }]);
    const img = { id: ' i1 ', name: 'a.png', mimeType: 'image/png', base64: 'iVBORw0KGgo=', sizeBytes: 8, width: 1, height: 2 };
    const ti = await turn(tab, { message: '  ', images: [img, { id: 'i2', mimeType: '', base64: 'x' }] });
    const card = cardsOf(ti.pushes, 'text')[0];
    const q = card.questionId;
    assert(/^[0-9a-f-]{36}$/.test(q), `a generated id: ${q}`);
    eq(card.id, `${q}-user`, 'the user card under it');
    eq(card.data.images, [{ id: 'i1', name: 'a.png', mimeType: 'image/png', base64: 'iVBORw0KGgo=', width: 1, height: 2 }],
      'only the usable image');
    eq(card.data.content, '', 'no text');
    eq(ti.pushes.find((p) => p.method === 'usage').body, { usedTokens: 1200, maxTokens: 4096, sessionTotalTokens: 4010,
      promptTokens: 1000, cacheTokens: 100, completionTokens: 10 }, 'cached tokens; the window figure does not shrink');
    eq(ti.pushes.filter((p) => p.method === 'historyMessage').map((p) => p.body.messages[0].questionId), [q, q],
      'the id in the history');
    seen = await requests(args, 'plain');
    eq(JSON.parse(seen[2].body).messages.pop().content, [{ type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } }],
      'the image to the model');

    await script(args, 'plain', [answer('fresh')]);
    tab.send('clear', tab.nextId(), '');
    await tab.nextPush('historyMessage');
    const t3 = await turn(tab, { questionId: 'q3', message: 'new' });
    eq(t3.end.body, { fullContent: 'fresh', maxTokens: 4096 }, 'after clear the figures are 0');
    seen = await requests(args, 'plain');
    const third = JSON.parse(seen[3].body).messages;
    eq(third.map((m) => m.role), ['system', 'user'], 'after clear: system and the new question');
    assert(third[0].content.includes('local runtime on the current machine'), 'system prompt kept');
    await tab.close();
  },

  // The page's tool, a file read in the root and an unknown name in one reply.
  async tools(ctx) {
    const { args } = ctx;
    const file = `${args.root}/notes.txt`;
    fs.writeFileSync(file, 'alpha\nbeta\n');
    await script(args, 'tools', [
      { events: [calls([['call_1', 'list_assets', '{"kind":"db"}'], ['call_2', 'read', JSON.stringify({ file_path: file })],
        ['call_3', 'bash', '{"command":"ls"}']]), DONE] },
      answer('all read'),
    ]);
    const tab = await open(ctx, 'tools', {}, (method) => (method === 'toolCall' ? { result: '[]' } : undefined));
    const t = await turn(tab, { questionId: 'qt', message: 'look' });
    eq(t.end.method, 'done', `turn ends: ${JSON.stringify(t.end.body)}`);
    eq(t.end.body.fullContent, 'all read', 'the final answer');
    eq(tab.page.last('toolCall').body, { toolName: 'list_assets', arguments: '{"kind":"db"}', options: null }, 'page tool called');
    const seen = await requests(args, 'tools');
    eq(seen.length, 2, 'two model calls');
    const ms = JSON.parse(seen[1].body).messages;
    const toolMsgs = ms.filter((m) => m.role === 'tool');
    eq(toolMsgs.map((m) => m.tool_call_id), ['call_1', 'call_2', 'call_3'], 'results in call order with their ids');
    eq(toolMsgs[0].content, '[]', 'the page tool result');
    assert(toolMsgs[1].content.includes('beta'), `the file read: ${toolMsgs[1].content}`);
    assert(toolMsgs[2].content.startsWith('Tool execution failed: bash\nReason: Unknown tool.\nAvailable tools: ') &&
      toolMsgs[2].content.includes('list_assets, ls, multi_edit'), `unknown tool text: ${toolMsgs[2].content}`);
    eq(ms[ms.length - 4].tool_calls.map((c) => c.id), ['call_1', 'call_2', 'call_3'], 'the assistant message before them');
    const deltas = t.pushes.filter((p) => p.method === 'historyMessage');
    eq(deltas.map((d) => d.body.messages.map((m) => m.role).join('+')), ['user', 'assistant', 'tool+tool+tool', 'assistant'],
      'history step by step');
    assert(cardsOf(t.pushes, 'read').length >= 1, 'read card shown');
    await tab.close();
  },

  // Commands run only after the page approved that call.
  async approvals(ctx) {
    const { args } = ctx;
    const x = `${args.root}/x`;
    const y = `${args.root}/y`;
    fs.writeFileSync(x, 'x');
    fs.writeFileSync(y, 'y');
    await script(args, 'approve', [
      { events: [calls([['call_a', 'shell', JSON.stringify({ command: `rm -f ${x}` })]]), DONE] },
      answer('removed'),
      { events: [calls([['call_b', 'shell', JSON.stringify({ command: `rm -f ${y}` })]]), DONE] },
      answer('kept'),
      { events: [calls([['call_w', 'write', JSON.stringify({ file_path: `${args.root}/z.txt`, content: 'zed\n' })]]), DONE] },
      answer('written'),
    ]);
    const tab = await open(ctx, 'approve');
    stamp(tab);
    const from = tab.allPushes.length;
    const first = turn(tab, { questionId: 'qa', message: 'remove x' });
    const card = await until(tab, from, (ps) => cardsOf(ps, 'shellApproval')[0], 'approval card');
    assert(fs.existsSync(x), 'nothing runs before the approval');
    const ok = JSON.parse((await tab.request('shellApprovalReply', JSON.stringify({ approvalId: card.id, decision: 'approve' }))).text());
    eq(ok, { approvalId: card.id, approved: true, decision: 'approve' }, 'approved');
    eq((await first).end.method, 'done', 'first turn done');
    assert(!fs.existsSync(x), 'x removed');

    const from2 = tab.allPushes.length;
    const second = turn(tab, { questionId: 'qb', message: 'remove y' });
    const card2 = await until(tab, from2, (ps) => cardsOf(ps, 'shellApproval')[0], 'second approval card');
    await tab.request('shellApprovalReply', JSON.stringify({ approvalId: card2.id, decision: 'reject', rejectReason: 'no' }));
    eq((await second).end.body.fullContent, 'kept', 'second turn done');
    assert(fs.existsSync(y), 'y kept');
    const seen = await requests(args, 'approve');
    const lastTool = JSON.parse(seen[3].body).messages.filter((m) => m.role === 'tool').pop();
    eq(lastTool.tool_call_id, 'call_b', 'the refusal went back to the model');
    try {
      await tab.request('shellApprovalReply', JSON.stringify({ approvalId: card.id, decision: 'approve' }));
      throw new Error('a used approval answered');
    } catch (e) { eq(e.text, `shell approval not found: ${card.id}`, 'the first id is spent'); }

    // A file change waits for its approval; the question ends with its files.
    const from3 = tab.allPushes.length;
    const third = turn(tab, { questionId: 'qw', message: 'write z' });
    const fileCard = await until(tab, from3, (ps) => cardsOf(ps, 'fileApproval')[0], 'file approval card');
    assert(!fs.existsSync(`${args.root}/z.txt`), 'not written before the approval');
    await tab.request('fileApprovalReply', JSON.stringify({ approvalId: fileCard.id, decision: 'approve' }));
    const t3 = await third;
    eq(t3.end.body.fullContent, 'written', 'third turn done');
    eq(fs.readFileSync(`${args.root}/z.txt`, 'utf8'), 'zed\n', 'written after the approval');
    const changes = await closed(tab, t3, 'qw', 'file-changes');
    eq([changes.type, changes.status, changes.data.total_files], ['fileChanges', 2, 1], 'the file-changes card');
    const f = changes.data.files[0];
    eq([f.file_path, f.before_existed, f.current_exists], [`${args.root}/z.txt`, false, true], 'the changed file');
    assert(typeof f.rollback_token === 'string' && f.rollback_token.length > 0, 'each file with its rollback token');
    const endAt = t3.pushes.findIndex((p) => p.method === 'done');
    const cardAt = since(tab, t3.from).findIndex((p) => p.method === 'msgCard' && p.body.id === 'qw-file-changes');
    assert(cardAt > endAt, 'the file-changes card after "done"');
    await tab.close();
  },

  // Transient failures retried with reconnect cards; permanent ones not.
  async retries(ctx) {
    const { args } = ctx;
    await script(args, 'retry', [reset, reset, reset, reset, reset, answer('back')]);
    const tab = await open(ctx, 'retry');
    const t = await turn(tab, { questionId: 'qr', message: 'try' }, 40000);
    eq(t.end.body.fullContent, 'back', `answer after five resets: ${JSON.stringify(t.end.body)}`);
    const rc = t.pushes.filter((p) => p.method === 'msgCard' && p.body.type === 'reconnectStatus');
    eq(rc.map((p) => p.body.id), [1, 2, 3, 4, 5].map((n) => `qr-reconnect-${n}`), 'five reconnect cards');
    eq(rc.map((p) => [p.body.status, p.body.data.attempt, p.body.data.total]), [1, 2, 3, 4, 5].map((n) => [2, n, 5]), 'attempt of 5');
    eq(rc[0].body.data.message, '正在重新连接 1/5', 'notice text');
    const waits = [800, 1600, 3000, 3000, 3000];
    const answerAt = t.pushes.find((p) => p.method === 'message').at;
    const times = [...rc.map((p) => p.at), answerAt];
    for (let i = 0; i < 5; i++) {
      const gap = times[i + 1] - times[i];
      assert(gap >= waits[i] - 20 && gap < waits[i] + 2500, `wait ${i + 1}: ${gap} ms`);
    }
    eq((await requests(args, 'retry')).length, 6, 'six requests');

    await fake(args, 'POST', '/__fake/reset', {});
    await script(args, 'retry', [reset, reset, reset, reset, reset, reset, answer('resumed')]);
    const failed = await turn(tab, { questionId: 'qs', message: 'try again' }, 40000);
    eq(failed.end.method, 'error', 'six resets fail the turn');
    eq(failed.pushes.filter((p) => p.method === 'msgCard' && p.body.type === 'reconnectStatus').length, 5, 'five retries');
    const next = await turn(tab, { questionId: 'qn', message: 'continue' });
    eq(next.end.body.fullContent, 'resumed', 'the next question answers');
    let seen = await requests(args, 'retry');
    eq(seen.length, 7, 'six failed, one answered');
    const ms = JSON.parse(seen[6].body).messages;
    assert(ms[0].role === 'system' && ms[0].content.startsWith(GUIDANCE_START), 'resume guidance first');
    eq(ms[0].content.length, 339, 'the whole guidance');
    eq(ms[1].role, 'system', 'then the system prompt');
    eq(ms.slice(2).map((m) => m.role + ':' + m.content), ['user:try', 'assistant:back', 'user:try again', 'user:continue'], 'then the conversation');

    // A completed turn clears the guidance.
    await script(args, 'retry', [answer('plain')]);
    await turn(tab, { questionId: 'qp', message: 'again' });
    seen = await requests(args, 'retry');
    assert(!JSON.parse(seen[7].body).messages[0].content.startsWith(GUIDANCE_START), 'no guidance after a completed turn');

    await script(args, 'retry', [{ status: 401, json: { error: { message: 'bad key sk-chat' } } }]);
    const denied = await turn(tab, { questionId: 'qd', message: 'x' });
    eq(denied.end.method, 'error', 'a 401 fails');
    assert(denied.end.body.startsWith('agent stream error: openai http 401: ') && !denied.end.body.includes('sk-chat'),
      `401 text: ${denied.end.body}`);
    eq((await requests(args, 'retry')).length, 9, 'one request for the 401');
    eq(cardsOf(denied.pushes, 'reconnectStatus').length, 0, 'no reconnect card');

    await script(args, 'retry', [{ status: 429, headers: { 'Retry-After': '2' }, json: { error: { message: 'slow down' } } },
      answer('later')]);
    const limited = await turn(tab, { questionId: 'ql', message: 'y' });
    eq(limited.end.body.fullContent, 'later', 'answered after the 429');
    const card = limited.pushes.find((p) => p.method === 'msgCard' && p.body.type === 'reconnectStatus');
    const gap = limited.pushes.find((p) => p.method === 'message').at - card.at;
    assert(gap >= 1950 && gap < 4000, `Retry-After honoured: ${gap} ms`);
    await tab.close();
  },

  // "abort" ends the turn at once; turns of one session run one by one.
  async abort(ctx) {
    const { args } = ctx;
    await script(args, 'abort', [
      { events: [thinking('Let me '), thinking('think '), thinking('more')], dripMs: 50, end: 'hang' },
      answer('after abort'),
      { events: [text('slow '), text('one')], dripMs: 400 },
      answer('second'),
    ]);
    const tab = await open(ctx, 'abort');
    stamp(tab);
    const from = tab.allPushes.length;
    tab.send('chat', tab.nextId(), JSON.stringify({ questionId: 'qx', message: 'think' }));
    await until(tab, from, (ps) => cardsOf(ps, 'thinking')[0], 'reasoning');
    await sleep(300);
    const abortAt = Date.now();
    tab.send('abort', tab.nextId(), '');
    const last = await until(tab, from, (ps) => cardsOf(ps, 'thinking').find((c) => c.data.collapsed === true), 'final thinking');
    eq([last.status, last.data.content, last.data.collapsed], [2, 'Let me think more', true], 'final thinking card done');
    const first = cardsOf(since(tab, from), 'thinking')[0];
    eq(first.data.collapsed, false, 'the first thinking card open');
    for (;;) {
      const rec = (await requests(args, 'abort'))[0];
      if (rec.clientClosed) break;
      assert(Date.now() - abortAt < 1000, 'the provider connection closed within 1 s');
      await sleep(20);
    }
    await sleep(300);
    eq(since(tab, from).filter((p) => p.method === 'done' || p.method === 'error').length, 0, 'no done or error');

    const after = await turn(tab, { questionId: 'qy', message: 'again' });
    eq(after.end.body.fullContent, 'after abort', 'the next chat runs');

    // Two chats at once: the second starts after the first's "done".
    const from2 = tab.allPushes.length;
    tab.send('chat', tab.nextId(), JSON.stringify({ questionId: 'qA', message: 'one', displayMessage: 'one' }));
    await sleep(100);
    tab.send('chat', tab.nextId(), JSON.stringify({ questionId: 'qB', message: 'two', displayMessage: 'two' }));
    const ps = await until(tab, from2, (p) => (p.filter((x) => x.method === 'done').length === 2 ? p : null), 'both turns');
    const doneA = ps.findIndex((p) => p.method === 'done');
    const userB = ps.findIndex((p) => p.method === 'msgCard' && p.body.id === 'qB-user');
    assert(userB > doneA, 'the second turn starts after the first one ended');
    eq(ps.filter((p) => p.method === 'done').map((p) => p.body.fullContent), ['slow one', 'second'], 'each its own answer');
    const deltasB = ps.filter((p) => p.method === 'historyMessage' && p.body.messages[0].questionId === 'qB');
    eq(deltasB[0].body.fromIndex, 5, 'the second question after the whole first one');

    // "abort" ends an approval wait and a retry delay at once.
    await script(args, 'abort', [
      { events: [calls([['call_s', 'shell', JSON.stringify({ command: `touch ${args.root}/never` })]]), DONE] },
      reset,
      answer('third'),
    ]);
    for (const [q, what] of [['qS', 'shellApproval'], ['qR', 'reconnectStatus']]) {
      const f = tab.allPushes.length;
      tab.send('chat', tab.nextId(), JSON.stringify({ questionId: q, message: q }));
      const c = await until(tab, f, (p) => cardsOf(p, what)[0], what);
      const t0 = Date.now();
      tab.send('abort', tab.nextId(), '');
      const next = await turn(tab, { questionId: `${q}2`, message: 'next' });
      // The next turn's whole answer is inside this bound too.
      assert(Date.now() - t0 < 2000, `${what}: the aborted turn ended at once (${Date.now() - t0} ms)`);
      eq(since(tab, f).slice(0, next.from - f).filter((p) => p.method === 'done' || p.method === 'error').length, 0,
        `${what}: the aborted turn sends no end`);
      if (what === 'shellApproval') {
        assert(!fs.existsSync(`${args.root}/never`), 'the command never ran');
        await script(args, 'abort', [reset, answer('third')]);
        try {
          await tab.request('shellApprovalReply', JSON.stringify({ approvalId: c.id, decision: 'approve' }));
          throw new Error('an ended approval answered');
        } catch (e) { eq(e.text, `shell approval not found: ${c.id}`, 'the approval ended with the turn'); }
      }
    }

    // "abort" while a command runs: the call still gets its answer in the
    // history, so the next request is one the provider accepts.
    await script(args, 'abort', [
      { events: [calls([['call_l', 'shell', JSON.stringify({ command: `sleep 30; touch ${args.root}/late` })]]), DONE] },
      answer('fine'),
    ]);
    const f4 = tab.allPushes.length;
    tab.send('chat', tab.nextId(), JSON.stringify({ questionId: 'qL', message: 'long' }));
    const ask = await until(tab, f4, (p) => cardsOf(p, 'shellApproval')[0], 'long approval');
    await tab.request('shellApprovalReply', JSON.stringify({ approvalId: ask.id, decision: 'approve' }));
    await sleep(300);
    tab.send('abort', tab.nextId(), '');
    const t0 = Date.now();
    const later = await turn(tab, { questionId: 'qL2', message: 'next' });
    assert(Date.now() - t0 < 3000, `the running command ended with the turn (${Date.now() - t0} ms)`);
    eq(later.end.body.fullContent, 'fine', 'the next question answers');
    const sent = JSON.parse((await requests(args, 'abort')).pop().body).messages;
    const at = sent.findIndex((m) => m.role === 'assistant' && m.tool_calls && m.tool_calls[0].id === 'call_l');
    eq([sent[at + 1].role, sent[at + 1].tool_call_id], ['tool', 'call_l'], 'the aborted call answered');
    assert(sent[at + 1].content.startsWith('Tool execution failed: shell\n'), `its text: ${sent[at + 1].content}`);
    await tab.close();
  },

  // A nameless tool call, and a turn that runs out of time.
  async invalidAndTimeout(ctx) {
    const { args } = ctx;
    await script(args, 'invalid', [
      { events: [text('I will look'), calls([['call_1', '', '{}']]), DONE] },
    ]);
    const tab = await open(ctx, 'invalid');
    const t = await turn(tab, { questionId: 'qi', message: 'go' });
    eq(t.end.body, 'invalid_tool_calls: call_1 function name is empty', 'the error');
    const delta = t.pushes.filter((p) => p.method === 'historyMessage').pop().body;
    eq(delta.messages, [{ role: 'assistant', content: 'I will look', questionId: 'qi', extra: {
      invalid_tool_calls: [{ id: 'call_1', name: '', type: 'function', arguments: '{}', reason: 'function name is empty' }],
      question_id: 'qi' } }],
    'the text kept with the rejected call');
    eq((await requests(args, 'invalid')).length, 1, 'not retried, nothing run');
    await tab.close();

    await script(args, 'slow', [{ events: [thinking('pondering')], end: 'hang' }]);
    const slow = await open(ctx, 'slow', { timeout: 2 });
    const t0 = Date.now();
    const s = await turn(slow, { questionId: 'qz', message: 'wait' });
    const ms = Date.now() - t0;
    eq(s.end.body, 'context deadline exceeded', 'the deadline text');
    assert(ms >= 1900 && ms < 5000, `after about 2 s: ${ms}`);
    const fin = await until(slow, s.from, (ps) => cardsOf(ps, 'thinking').find((c) => c.data.collapsed === true), 'final thinking');
    eq(fin.status, 1, 'a deadline fails the thinking card');
    const rec = (await requests(args, 'slow'))[0];
    for (let i = 0; i < 50 && !rec.clientClosed; i++) {
      await sleep(20);
      Object.assign(rec, (await requests(args, 'slow'))[0]);
    }
    assert(rec.clientClosed, 'the provider connection closed');
    await slow.close();
  },
};

module.exports = scenarios;
