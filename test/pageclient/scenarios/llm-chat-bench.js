// Figures of the chat turn for bench/llm_chat, on "/repository/llm" against
// the fake provider (args.base). args.what picks one:
//   latency  a turn of args.count deltas whose text is the fake's write time:
//            p50 and p99 from that write to the page's "message"
//   thinking a reply of 2,000 reasoning pieces (50 KB, 2 ms apart): bytes of "msgCard"
//            pushed for it
//   restore  args.count messages of args.bytes each restored: milliseconds
// Prints "result=<json>".
'use strict';

const http = require('http');
const { Tab, assert } = require('../page.js');

function fake(args, path, body) {
  const u = new URL(args.base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: u.port, path, method: 'POST',
      headers: { 'Content-Type': 'application/json' } }, (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

const now = () => performance.timeOrigin + performance.now();
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function configured(ctx, prefix) {
  const tab = await Tab.open(ctx.port, '/repository/llm');
  await tab.request('configure', JSON.stringify({ llmConfig: { protocol: 'openai',
    baseUrl: `${ctx.args.base}/${prefix}/v1`, apiKey: 'sk-bench', model: 'm' } }));
  return tab;
}

// Resolves when the turn's "done" or "error" came; each push goes to onPush.
function turn(tab, body, onPush) {
  return new Promise((resolve, reject) => {
    const orig = tab.onPacket.bind(tab);
    tab.onPacket = (p) => {
      onPush(p, now());
      if (p.method === 'done' || p.method === 'error') {
        tab.onPacket = orig;
        if (p.method === 'error') reject(new Error(p.text()));
        else resolve();
        return;
      }
      orig(p);
    };
    tab.send('chat', tab.nextId(), JSON.stringify(body));
  });
}

async function bench(ctx) {
  const { args } = ctx;
  let result;
  if (args.what === 'latency') {
    const event = JSON.stringify({ choices: [{ index: 0, delta: { content: '__T__;' } }] });
    await fake(args, '/__fake/script', { path: '/lat/v1/chat/completions',
      replies: [{ repeat: { count: args.count, event, stamp: true }, events: ['data: [DONE]\n\n'] }] });
    const tab = await configured(ctx, 'lat');
    const lat = [];
    await turn(tab, { message: 'go' }, (p, at) => {
      if (p.method === 'message') lat.push(at - parseFloat(JSON.parse(p.text()).content));
    });
    lat.sort((a, b) => a - b);
    assert(lat.length === args.count, `messages: ${lat.length}`);
    result = { messages: lat.length, p50: pct(lat, 0.5), p99: pct(lat, 0.99) };
    await tab.close();
  } else if (args.what === 'thinking') {
    const events = [];
    for (let i = 0; i < 2000; i++) {
      const piece = `<${String(i).padStart(4, '0')}>`.padEnd(25, 'r');
      events.push(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { reasoning_content: piece } }] })}\n\n`);
    }
    events.push(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'ok' } }] })}\n\n`, 'data: [DONE]\n\n');
    await fake(args, '/__fake/script', { path: '/think/v1/chat/completions', replies: [{ events, dripMs: 2 }] });
    const tab = await configured(ctx, 'think');
    let bytes = 0;
    let cards = 0;
    let folded = false;
    const counting = tab.onPacket.bind(tab);
    tab.onPacket = (p) => {
      if (p.method === 'msgCard') {
        bytes += Buffer.byteLength(p.text());
        cards++;
        if (JSON.parse(p.text()).data.collapsed === true) folded = true;
      }
      counting(p);
    };
    await turn(tab, { message: 'think' }, () => {});
    // The final card follows "done".
    for (let i = 0; i < 500 && !folded; i++) await new Promise((r) => setTimeout(r, 10));
    assert(folded, 'the final thinking card');
    result = { reasoningBytes: 50000, cards, cardBytes: bytes };
    await tab.close();
  } else {
    const content = 'x'.repeat(args.bytes);
    const messages = [];
    for (let i = 0; i < args.count; i++) messages.push({ role: i % 2 ? 'assistant' : 'user', content, questionId: `q${i >> 1}` });
    const payload = JSON.stringify({ messages, usage: {} });
    const tab = await Tab.open(ctx.port, '/repository/llm');
    const t0 = now();
    await tab.request('restore', payload, { timeoutMs: 120000 });
    result = { messages: args.count, payloadBytes: payload.length, ms: now() - t0 };
    await tab.close();
  }
  console.log(`result=${JSON.stringify(result)}`);
}

module.exports = { bench };
