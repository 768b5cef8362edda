// The assistant's "/llm/test" and "/llm/ask", called as the page calls them,
// against the fake model provider whose address comes in args.base (its
// control routes let the scenario set answers and read what it received).
'use strict';

const http = require('http');
const { assert, eq } = require('../page.js');

function request(port, path, method, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
    const req = http.request({ host: '127.0.0.1', port, path, method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function envelope(port, path, body, h, method = 'POST') {
  const r = await request(port, `/repository${path}`, method, body, {
    Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json', ...h,
  });
  const j = JSON.parse(r.text);
  eq(r.status, j.code === 0 ? 200 : 400, `status of ${path}`);
  return j;
}

async function fake(args, method, path, body) {
  const u = new URL(args.base);
  const r = await request(u.port, path, method, body, { 'Content-Type': 'application/json' });
  return JSON.parse(r.text);
}

const answer = (content) => ({
  json: { id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] },
});

async function singleTurn({ port, args }) {
  const token = await envelope(port, '/get-token', '');
  const h = { Token: token.body };
  const config = { apiType: 'openai', baseUrl: `${args.base}/v1`, apiKey: args.key, model: 'm1' };

  for (const path of ['/llm/test', '/llm/ask', '/llm/models']) {
    eq(await envelope(port, path, undefined, h, 'GET'), { code: 3, message: 'method not allowed', body: null }, `GET ${path}`);
  }

  await fake(args, 'POST', '/__fake/reset', {});
  await fake(args, 'POST', '/__fake/script', { path: '/v1/chat/completions', replies: [answer('ok')] });
  const t = await envelope(port, '/llm/test', { llmConfig: config }, h);
  eq(t.code, 0, `test: ${t.message}`);
  eq(Object.keys(t.body).sort(), ['apiType', 'content', 'latencyMs', 'model', 'toolCalls'], 'every key of the test reply');
  eq([t.body.content, t.body.toolCalls, t.body.apiType, t.body.model], ['ok', 0, 'openai', 'm1'], 'test reply');
  assert(Number.isInteger(t.body.latencyMs) && t.body.latencyMs >= 0, `latency ${t.body.latencyMs}`);
  let seen = await fake(args, 'GET', '/__fake/requests');
  eq(seen.length, 1, 'one request');
  const sent = JSON.parse(seen[0].body);
  eq(sent.messages, [{ role: 'user', content: "reply with 'ok' only" }], 'one user message, no system message');
  assert(!('tools' in sent) && !('stream' in sent), 'no tools, not streamed');

  await fake(args, 'POST', '/__fake/reset', {});
  eq((await envelope(port, '/llm/test', { llmConfig: { ...config, apiKey: '' } }, h)).message, 'apiKey is required', 'no key');
  eq((await envelope(port, '/llm/test', { llmConfig: { ...config, apiType: ' Azure ' } }, h)).message,
    'apiVersion is required for azure-gpt', 'azure without a version');
  eq((await fake(args, 'GET', '/__fake/requests')).length, 0, 'the fake saw nothing');

  eq((await envelope(port, '/llm/ask', { llmConfig: config, message: '' }, h)).message, 'message is required', 'empty ask');
  await fake(args, 'POST', '/__fake/script', { path: '/v1/chat/completions', replies: [answer('  "引用" <b>')] });
  const a = await envelope(port, '/llm/ask', { llmConfig: config, message: '  ' }, h);
  eq(Object.keys(a.body).sort(), ['apiType', 'content', 'latencyMs', 'model'], 'every key of the ask reply');
  eq(a.body.content, '  "引用" <b>', 'the answer as it came');
  seen = await fake(args, 'GET', '/__fake/requests');
  eq(JSON.parse(seen[seen.length - 1].body).messages[0].content, '  ', 'blanks are a message');

  await fake(args, 'POST', '/__fake/script', {
    path: '/v1/chat/completions',
    replies: [{ status: 401, json: { error: { message: `Incorrect API key provided: ${args.key}` } } }],
  });
  const denied = await envelope(port, '/llm/test', { llmConfig: config }, h);
  assert(denied.code === 3 && denied.message.startsWith('openai http 401: ') && denied.message.includes('***') &&
    !denied.message.includes(args.key), `401: ${denied.message}`);
  const bad = await envelope(port, '/llm/ask', '{"llmConfig":', h);
  assert(bad.code === 3 && bad.message.includes('parse error'), `decoder text: ${bad.message}`);
  eq((await envelope(port, '/llm/ask', { llmConfig: { model: 5 }, message: 'x' }, h)).code, 3, 'a wrong type');

  await fake(args, 'POST', '/__fake/script', {
    path: '/v1/models',
    replies: [{ json: { object: 'list', data: [{ id: 'm1', object: 'model', owned_by: 'lab <x>' }, { id: ' ' }] } }, { json: { data: null } }],
  });
  const listed = await envelope(port, '/llm/models', { llmConfig: config }, h);
  eq(listed.body, [{ modelId: 'm1', label: 'm1', sourceMeta: 'lab <x>' }], 'the models with their owner');
  seen = await fake(args, 'GET', '/__fake/requests');
  eq(seen[seen.length - 1].headers.authorization, `Bearer ${args.key}`, 'the list with the key');
  eq((await envelope(port, '/llm/models', { llmConfig: config }, h)).body, [], 'data null is an empty list');
  const before = (await fake(args, 'GET', '/__fake/requests')).length;
  eq((await envelope(port, '/llm/models', { llmConfig: { ...config, apiType: 'azure-gpt' } }, h)).message,
    'azure-gpt v1 does not support automatic model listing', 'azure');
  eq((await fake(args, 'GET', '/__fake/requests')).length, before, 'azure sends nothing');
  await fake(args, 'POST', '/__fake/script', { path: '/v1/models', replies: [{ status: 401, json: { error: { message: `bad key ${args.key}` } } }] });
  const no = await envelope(port, '/llm/models', { llmConfig: config }, h);
  assert(no.code === 3 && no.message.startsWith('openai http 401: ') && !no.message.includes(args.key), `401: ${no.message}`);
  await fake(args, 'POST', '/__fake/script', { path: '/v1/models', replies: [{ body: 'not json' }] });
  assert((await envelope(port, '/llm/models', { llmConfig: config }, h)).message.includes('parse error'), 'a body not JSON');

  await fake(args, 'POST', '/__fake/script', { path: '/api/tags', replies: [{ json: { models: [{ name: 'qwen' }] } }] });
  await fake(args, 'POST', '/__fake/script', { path: '/api/show', replies: [{ json: { details: { family: 'qwen2' } } }] });
  eq((await envelope(port, '/llm/models', { llmConfig: { apiType: 'ollama' } }, h)).body,
    [{ modelId: 'qwen', label: 'qwen', sourceMeta: 'qwen2' }], 'ollama at the configured local address');
  await fake(args, 'POST', '/__fake/script', {
    path: '/openrouter/api/v1/models',
    replies: [{ json: { data: [{ id: 'v/m', canonical_slug: 'v/m', pricing: { prompt: '1', completion: '2' } }] } }],
  });
  eq((await envelope(port, '/llm/models', { llmConfig: { ...config, baseUrl: `${args.base}/openrouter/api/v1` } }, h)).body,
    [{ modelId: 'v/m', label: 'v/m', sourceMeta: 'v/m · prompt 1 / completion 2' }], 'the OpenRouter marker from the settings');

  if (args.slow) {
    await fake(args, 'POST', '/__fake/script', { path: '/v1/chat/completions', replies: [{ ...answer('late'), delayMs: 31000 }] });
    const t0 = Date.now();
    const late = await envelope(port, '/llm/test', { llmConfig: config }, h);
    const took = Date.now() - t0;
    eq([late.code, late.message], [3, 'context deadline exceeded'], 'a provider over 30 s');
    assert(took >= 29500 && took < 32000, `deadline after ${took} ms`);
  }
}

// The Responses API's whole reply (an "output" list of items) as the fake
// answers "/v1/responses".
const responsesReply = (output) => ({
  json: {
    id: 'resp_e1', object: 'response', created_at: 1767000000, status: 'completed', model: 'gpt-x', output,
    usage: { input_tokens: 9, input_tokens_details: { cached_tokens: 0 }, output_tokens: 2, total_tokens: 11 },
  },
});
const outputText = (text) => ({
  id: 'msg_e1', type: 'message', status: 'completed', role: 'assistant',
  content: [{ type: 'output_text', text, annotations: [] }],
});

// "/llm/test" and "/llm/ask" on the "openai-response" protocol: one POST to
// "<base>/responses" with the key as Bearer, the question as the only input
// item, no stream, no tools, no temperature; the reply's text (and its calls
// counted) in the envelope; a provider's refusal with the key hidden.
async function responsesSingleTurn({ port, args }) {
  const token = await envelope(port, '/get-token', '');
  const h = { Token: token.body };
  const config = { apiType: 'openai-response', baseUrl: `${args.base}/v1/`, apiKey: args.key, model: ' gpt-x ', temperature: 0.3 };

  await fake(args, 'POST', '/__fake/reset', {});
  await fake(args, 'POST', '/__fake/script', {
    path: '/v1/responses',
    replies: [responsesReply([
      { id: 'rs_e1', type: 'reasoning', summary: [{ type: 'summary_text', text: 'short' }] },
      outputText('ok'),
      { id: 'fc_e1', type: 'function_call', status: 'completed', call_id: 'call_e1', name: 'ls', arguments: '{}' },
    ])],
  });
  const t = await envelope(port, '/llm/test', { llmConfig: config }, h);
  eq(t.code, 0, `test: ${t.message}`);
  eq([t.body.content, t.body.toolCalls, t.body.apiType, t.body.model], ['ok', 1, 'openai-response', ' gpt-x '], 'test reply');
  let seen = await fake(args, 'GET', '/__fake/requests');
  eq(seen.length, 1, 'one request');
  eq([seen[0].method, seen[0].url, seen[0].headers.authorization], ['POST', '/v1/responses', `Bearer ${args.key}`], 'the call');
  eq(JSON.parse(seen[0].body), {
    model: 'gpt-x',
    input: [{ role: 'user', content: [{ type: 'input_text', text: "reply with 'ok' only" }] }],
  }, 'the whole body: the question alone');

  await fake(args, 'POST', '/__fake/script', { path: '/v1/responses', replies: [responsesReply([outputText('Paris'), outputText('.')])] });
  const a = await envelope(port, '/llm/ask', { llmConfig: { ...config, maxOutputTokens: 64 }, message: ' Capital of France? ' }, h);
  eq(a.code, 0, `ask: ${a.message}`);
  eq(Object.keys(a.body).sort(), ['apiType', 'content', 'latencyMs', 'model'], 'every key of the ask reply');
  eq(a.body.content, 'Paris.', 'the texts of the message items joined');
  seen = await fake(args, 'GET', '/__fake/requests');
  const asked = JSON.parse(seen[seen.length - 1].body);
  eq([asked.input[0].content[0].text, asked.max_output_tokens], [' Capital of France? ', 64], 'the question as written, the maximum');

  eq((await envelope(port, '/llm/test', { llmConfig: { ...config, baseUrl: ' ' } }, h)).message, 'baseUrl is required', 'no base');
  await fake(args, 'POST', '/__fake/script', {
    path: '/v1/responses',
    replies: [{ status: 401, json: { error: { message: `Incorrect API key provided: ${args.key}`, type: 'invalid_request_error', code: 'invalid_api_key' } } }],
  });
  const denied = await envelope(port, '/llm/ask', { llmConfig: config, message: 'x' }, h);
  assert(denied.code === 3 && denied.message.startsWith('openai responses http 401: ') && denied.message.includes('***') &&
    !denied.message.includes(args.key), `401: ${denied.message}`);
}

const geminiAnswer = (parts, usageMetadata) => ({
  gemini: { candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }], usageMetadata },
});

// The same routes with the Gemini model at the fake, which refuses what the
// API refuses (a key in the URL, a part without its one data key).
async function gemini({ port, args }) {
  const token = await envelope(port, '/get-token', '');
  const h = { Token: token.body };
  const config = { apiType: 'gemini', baseUrl: args.base, apiKey: args.key, model: 'gm-1' };
  const path = '/v1beta/models/gm-1:generateContent';

  await fake(args, 'POST', '/__fake/reset', {});
  await fake(args, 'POST', '/__fake/script', {
    path,
    replies: [geminiAnswer([{ text: 'o' }, { text: 'k' }, { functionCall: { name: 'lookup' } }],
      { promptTokenCount: 5, candidatesTokenCount: 1, totalTokenCount: 6 })],
  });
  const t = await envelope(port, '/llm/test', { llmConfig: config }, h);
  eq(t.code, 0, `test: ${t.message}`);
  eq([t.body.content, t.body.toolCalls, t.body.apiType, t.body.model], ['ok', 1, 'gemini', 'gm-1'], 'test reply');
  let seen = await fake(args, 'GET', '/__fake/requests');
  eq(seen.length, 1, 'one request');
  eq([seen[0].method, seen[0].url], ['POST', path], 'generateContent, nothing in the query');
  eq(seen[0].headers['x-goog-api-key'], args.key, 'the key in its header');
  eq(JSON.parse(seen[0].body), { contents: [{ role: 'user', parts: [{ text: "reply with 'ok' only" }] }], generationConfig: {} },
    'one user content and an empty generationConfig');

  await fake(args, 'POST', '/__fake/script', {
    path, replies: [geminiAnswer([{ text: 'weighing it', thought: true }, { text: '  "引用" <b>\n' }])],
  });
  const a = await envelope(port, '/llm/ask', { llmConfig: { ...config, protocol: 'Gemini', apiType: 'openai' }, message: 'q' }, h);
  eq([a.code, a.body.content, a.body.apiType], [0, '  "引用" <b>\n', 'gemini'], 'the answer as it came, without the thought');

  for (const code of [400, 403, 429, 503]) {
    await fake(args, 'POST', '/__fake/script', { path, replies: [{ geminiError: { code, message: `refused ${args.key}` } }] });
    const no = await envelope(port, '/llm/test', { llmConfig: config }, h);
    assert(no.code === 3 && no.message.startsWith(`gemini http ${code}: {"error":{"code":${code}`) &&
      no.message.includes('refused ***') && !no.message.includes(args.key), `${code}: ${no.message}`);
  }
  await fake(args, 'POST', '/__fake/reset', {});
  eq((await envelope(port, '/llm/ask', { llmConfig: { ...config, apiKey: ' ' }, message: 'q' }, h)).message,
    'apiKey is required', 'no key');
  eq((await envelope(port, '/llm/test', { llmConfig: { ...config, model: '' } }, h)).message, 'model is required', 'no model');
  eq((await fake(args, 'GET', '/__fake/requests')).length, 0, 'the fake saw nothing');
}

// A whole Messages API reply with these content blocks.
const message = (content) => ({
  json: {
    id: 'msg_1', type: 'message', role: 'assistant', model: 'c1', content,
    stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 3, output_tokens: 1 },
  },
});
const apiError = (status, type, text, headers = {}) => ({ status, headers, json: { type: 'error', error: { type, message: text } } });

// "/llm/test" and "/llm/ask" with an Anthropic configuration.
async function anthropic({ port, args }) {
  const token = await envelope(port, '/get-token', '');
  const h = { Token: token.body };
  const config = { apiType: 'Anthropic', baseUrl: args.base, apiKey: args.key, model: 'c1', temperature: 0.7 };
  const requests = () => fake(args, 'GET', '/__fake/requests');
  const script = (path, replies) => fake(args, 'POST', '/__fake/script', { path, replies });

  await fake(args, 'POST', '/__fake/reset', {});
  await script('/v1/messages', [message([{ type: 'text', text: 'ok' }])]);
  const t = await envelope(port, '/llm/test', { llmConfig: config }, h);
  eq(t.code, 0, `test: ${t.message}`);
  eq([t.body.content, t.body.toolCalls, t.body.apiType, t.body.model], ['ok', 0, 'claude', 'c1'], 'test reply');
  let seen = await requests();
  eq(seen.length, 1, 'one request');
  eq([seen[0].method, seen[0].url], ['POST', '/v1/messages'], 'the messages route');
  eq([seen[0].headers['x-api-key'], seen[0].headers['anthropic-version']], [args.key, '2023-06-01'], 'key and version');
  assert(!('authorization' in seen[0].headers), 'no bearer header');
  const sent = JSON.parse(seen[0].body);
  eq(sent, { model: 'c1', max_tokens: 4096, temperature: 0.7, messages: [{ role: 'user', content: [{ type: 'text', text: "reply with 'ok' only" }] }] },
    'the whole body: no system text, no tools, not streamed');

  await script('/v1/messages', [message([{ type: 'text', text: 'reading' }, { type: 'tool_use', id: 'tu', name: 'read', input: {} }])]);
  const called = await envelope(port, '/llm/test', { llmConfig: { ...config, apiVersion: ' 2024-01-01 ' } }, h);
  eq([called.body.content, called.body.toolCalls], ['reading', 1], 'a tool call counts');
  seen = await requests();
  eq(seen[seen.length - 1].headers['anthropic-version'], '2024-01-01', 'the configured version, trimmed');

  await script('/minimax/v1/messages', [message([{ type: 'text', text: 'ok' }])]);
  const mm = await envelope(port, '/llm/test', { llmConfig: { ...config, protocol: 'claude', apiType: 'openai', baseUrl: `${args.base}/minimax/` } }, h);
  eq([mm.code, mm.body.apiType], [0, 'claude'], `minimax: ${mm.message}`);
  seen = await requests();
  eq(seen[seen.length - 1].url, '/minimax/v1/messages', 'the version segment added');
  assert(!('anthropic-version' in seen[seen.length - 1].headers), 'no version header for minimax');

  await script('/v1/messages', [message([{ type: 'thinking', thinking: 'hm', signature: 's' }, { type: 'text', text: '  "引用" <b> ' }])]);
  const a = await envelope(port, '/llm/ask', { llmConfig: config, message: 'why?' }, h);
  eq(Object.keys(a.body).sort(), ['apiType', 'content', 'latencyMs', 'model'], 'every key of the ask reply');
  eq([a.body.content, a.body.apiType], ['  "引用" <b> ', 'claude'], 'the text blocks as they came');
  seen = await requests();
  eq(JSON.parse(seen[seen.length - 1].body).messages, [{ role: 'user', content: [{ type: 'text', text: 'why?' }] }], 'the question');

  await script('/v1/messages', [apiError(401, 'authentication_error', `invalid x-api-key ${args.key}`)]);
  const denied = await envelope(port, '/llm/ask', { llmConfig: config, message: 'x' }, h);
  assert(denied.code === 3 && denied.message.startsWith('anthropic http 401: ') && denied.message.includes('authentication_error') &&
    !denied.message.includes(args.key), `401: ${denied.message}`);
  await script('/v1/messages', [apiError(529, 'overloaded_error', 'Overloaded')]);
  const busy = await envelope(port, '/llm/test', { llmConfig: config }, h);
  assert(busy.message.startsWith('anthropic http 529: ') && busy.message.includes('overloaded_error'), `529: ${busy.message}`);
  const noMax = await envelope(port, '/llm/test', { llmConfig: { ...config, extraJson: '{"max_tokens":null}' } }, h);
  assert(noMax.message.startsWith('anthropic http 400: ') && noMax.message.includes('invalid_request_error'), `no max_tokens: ${noMax.message}`);

  await fake(args, 'POST', '/__fake/reset', {});
  eq((await envelope(port, '/llm/test', { llmConfig: { ...config, apiKey: ' ' } }, h)).message, 'apiKey is required', 'no key');
  eq((await envelope(port, '/llm/ask', { llmConfig: { ...config, extraJson: '[1]' }, message: 'x' }, h)).message.startsWith('invalid extraJson: '),
    true, 'extraJson not an object');
  eq((await requests()).length, 0, 'the fake saw nothing');

  await script('/v1/models', [{ json: { data: [{ id: 'c1', display_name: 'Claude One', type: 'model' }], has_more: false } }]);
  eq((await envelope(port, '/llm/models', { llmConfig: config }, h)).body, [{ modelId: 'c1', label: 'Claude One' }], 'the model list');
}

module.exports = { singleTurn, gemini, responsesSingleTurn, anthropic };
