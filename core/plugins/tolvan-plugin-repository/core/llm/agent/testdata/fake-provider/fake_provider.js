// A stand-in model provider for the tests, on loopback: answers each route
// from a script the test sets, in the providers' documented forms (JSON
// bodies, server-sent events flushed one by one, error statuses), and keeps
// a record of every request and of clients that left early.
//
//   node fake_provider.js <port> [cert.pem key.pem <plain port>]
//
// Over HTTPS the same routes also answer in plain HTTP on the second port,
// so the test sets scripts and reads records without the certificate.
//
// Control routes (on the same port):
//   POST /__fake/script  {"path": "/chat/completions", "replies": [reply, ...]}
//        each request to path takes the next reply; the last one repeats.
//   GET  /__fake/requests  the records, oldest first
//   POST /__fake/reset     forgets scripts and records
// A reply: {"status", "headers", "json" | "body" | "events": [text, ...],
//   "delayMs" (before the head), "dripMs" (between events),
//   "repeat": {"count", "event", "stamp"} (events generated at full speed;
//     with stamp, "__T__" in each is its write time in epoch milliseconds),
//   "bigLineBytes" (one data line that long, no end),
//   "end": "done" (default) | "cut" | "reset" | "hang"}
//
// Gemini (POST /v1beta/models/{model}:generateContent and
// :streamGenerateContent?alt=sse) checks what the API checks before a reply:
// the key in "x-goog-api-key" (a URL holding "key" is refused), a body of
// contents whose parts each hold one data key and no unknown names. Its
// replies may also be {"gemini": response} (a GenerateContentResponse; for
// a stream a list of them, one SSE event each) or {"geminiError": {"code",
// "message"}}, the API's error body {"error": {"code", "message", "status"}}.
//
// Like the Anthropic Messages API, a POST to .../v1/messages whose body has
// no numeric "max_tokens" is refused with 400 invalid_request_error before
// any script is played.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');

const port = Number(process.argv[2]);
const scripts = new Map();
let records = [];

function pathOf(url) {
  const q = url.indexOf('?');
  return q < 0 ? url : url.slice(0, q);
}

function send(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text)});
  res.end(text);
}

const geminiRoute = /^\/v1beta\/models\/[^/]+:(generateContent|streamGenerateContent)$/;
const geminiStatus = {400: 'INVALID_ARGUMENT', 403: 'PERMISSION_DENIED', 404: 'NOT_FOUND', 429: 'RESOURCE_EXHAUSTED',
  500: 'INTERNAL', 503: 'UNAVAILABLE'};
const geminiPartKeys = new Set(['text', 'thought', 'thoughtSignature', 'inlineData', 'functionCall', 'functionResponse',
  'fileData', 'executableCode', 'codeExecutionResult', 'videoMetadata', 'partMetadata']);
const geminiDataKeys = ['text', 'inlineData', 'functionCall', 'functionResponse', 'fileData', 'executableCode',
  'codeExecutionResult'];
const geminiCallKeys = new Set(['id', 'name', 'args']);

function geminiError(code, message) {
  return {status: code, json: {error: {code, message, status: geminiStatus[code] || 'UNKNOWN'}}};
}

// The request as the API would refuse it, or null.
function geminiRefusal(req, body, stream) {
  const url = new URL(req.url, 'http://fake');
  const key = req.headers['x-goog-api-key'];
  if (url.searchParams.has('key') || (key && req.url.includes(encodeURIComponent(key)))) return geminiError(400, 'the API key belongs in the x-goog-api-key header, not the URL');
  if (!key) {
    return geminiError(403, "Method doesn't allow unregistered callers (callers without established identity). " +
      'Please use API Key or other form of API consumer identity to call this API.');
  }
  if (stream && url.searchParams.get('alt') !== 'sse') return geminiError(400, 'this fake streams only with alt=sse');
  let j;
  try { j = JSON.parse(body); } catch (e) { return geminiError(400, 'Invalid JSON payload received. ' + e.message); }
  const bad = (m) => geminiError(400, m);
  if (!Array.isArray(j.contents)) return bad('* GenerateContentRequest.contents: contents is not specified');
  const checkParts = (parts, at) => {
    if (!Array.isArray(parts) || parts.length === 0) return `* GenerateContentRequest.${at}.parts: contents.parts must not be empty.`;
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      for (const k of Object.keys(p)) {
        if (!geminiPartKeys.has(k)) return `Invalid JSON payload received. Unknown name "${k}" at '${at}.parts[${i}]': Cannot find field.`;
      }
      if (p.functionCall) {
        for (const k of Object.keys(p.functionCall)) {
          if (!geminiCallKeys.has(k)) return `Invalid JSON payload received. Unknown name "${k}" at '${at}.parts[${i}].function_call': Cannot find field.`;
        }
      }
      if (geminiDataKeys.filter((k) => k in p).length !== 1) {
        return `* GenerateContentRequest.${at}.parts[${i}].data: required oneof field 'data' must have one initialized field`;
      }
    }
    return null;
  };
  for (let i = 0; i < j.contents.length; i++) {
    const c = j.contents[i];
    if (c.role !== undefined && c.role !== 'user' && c.role !== 'model') {
      return bad(`* GenerateContentRequest.contents[${i}].role: Please use a valid role: user, model.`);
    }
    const m = checkParts(c.parts, `contents[${i}]`);
    if (m) return bad(m);
  }
  const sys = j.system_instruction || j.systemInstruction;
  if (sys) {
    const m = checkParts(sys.parts, 'system_instruction');
    if (m) return bad(m);
  }
  if (j.generationConfig !== undefined && (typeof j.generationConfig !== 'object' || Array.isArray(j.generationConfig))) {
    return bad('Invalid JSON payload received. Unknown name "generationConfig": Proto field is not repeating, cannot start list.');
  }
  return null;
}

// A Gemini-form reply in the generic form.
function geminiReply(reply, stream) {
  if (reply.geminiError) return Object.assign({}, reply, geminiError(reply.geminiError.code, reply.geminiError.message));
  if (reply.gemini === undefined) return reply;
  if (!stream) return Object.assign({}, reply, {json: reply.gemini});
  const list = Array.isArray(reply.gemini) ? reply.gemini : [reply.gemini];
  return Object.assign({}, reply, {events: list.map((r) => 'data: ' + JSON.stringify(r) + '\r\n\r\n')});
}

function play(req, res, reply, rec) {
  const headers = Object.assign({}, reply.headers || {});
  const finish = () => {
    const end = reply.end || 'done';
    if (end === 'reset') { req.socket.resetAndDestroy ? req.socket.resetAndDestroy() : req.socket.destroy(); return; }
    if (end === 'cut') { req.socket.destroy(); return; }
    if (end === 'hang') return;
    res.end();
  };
  if (reply.json !== undefined || reply.body !== undefined) {
    const text = reply.json !== undefined ? JSON.stringify(reply.json) : reply.body;
    if (!headers['Content-Type']) headers['Content-Type'] = reply.json !== undefined ? 'application/json' : 'text/plain';
    res.writeHead(reply.status || 200, headers);
    res.write(text);
    finish();
    return;
  }
  headers['Content-Type'] = 'text/event-stream';
  headers['Cache-Control'] = 'no-cache';
  res.writeHead(reply.status || 200, headers);
  res.flushHeaders();
  if (reply.bigLineBytes) {
    const chunk = 'a'.repeat(1 << 20);
    let left = reply.bigLineBytes;
    res.write('data: ');
    const more = () => {
      while (left > 0 && !rec.clientClosed) {
        const n = Math.min(left, chunk.length);
        left -= n;
        if (!res.write(n === chunk.length ? chunk : chunk.slice(0, n))) { res.once('drain', more); return; }
      }
      if (!rec.clientClosed) finish();
    };
    more();
    return;
  }
  if (reply.repeat && reply.repeat.stamp) {
    let left = reply.repeat.count;
    const more = () => {
      while (left > 0 && !rec.clientClosed) {
        left--;
        const now = (performance.timeOrigin + performance.now()).toFixed(3);
        if (!res.write('data: ' + reply.repeat.event.replace('__T__', now) + '\n\n')) { res.once('drain', more); return; }
      }
      if (rec.clientClosed) return;
      for (const e of reply.events || []) res.write(e);
      finish();
    };
    more();
    return;
  }
  if (reply.repeat) {
    let left = reply.repeat.count;
    const ev = 'data: ' + reply.repeat.event + '\n\n';
    const batch = ev.repeat(64);
    const more = () => {
      while (left > 0 && !rec.clientClosed) {
        const n = Math.min(left, 64);
        left -= n;
        if (!res.write(n === 64 ? batch : ev.repeat(n))) { res.once('drain', more); return; }
      }
      if (rec.clientClosed) return;
      for (const e of reply.events || []) res.write(e);
      finish();
    };
    more();
    return;
  }
  const events = reply.events || [];
  let i = 0;
  const next = () => {
    if (rec.clientClosed) return;
    if (i >= events.length) { finish(); return; }
    res.write(events[i++]);
    if (reply.dripMs) setTimeout(next, reply.dripMs); else next();
  };
  next();
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = pathOf(req.url);
    if (path === '/__fake/script' && req.method === 'POST') {
      const s = JSON.parse(body);
      scripts.set(s.path, {replies: s.replies, next: 0});
      return send(res, 200, {ok: true});
    }
    if (path === '/__fake/requests') return send(res, 200, records);
    if (path === '/__fake/reset') { scripts.clear(); records = []; return send(res, 200, {ok: true}); }
    const rec = {method: req.method, url: req.url, headers: req.headers, body, clientClosed: false, completed: false};
    records.push(rec);
    res.on('finish', () => { rec.completed = true; });
    res.on('close', () => { if (!rec.completed) rec.clientClosed = true; });
    const gemini = req.method === 'POST' && geminiRoute.exec(path);
    if (gemini) {
      const refused = geminiRefusal(req, body, gemini[1] === 'streamGenerateContent');
      if (refused) return play(req, res, refused, rec);
    }
    if (req.method === 'POST' && path.endsWith('/v1/messages')) {
      let j = null;
      try { j = JSON.parse(body); } catch (e) { j = null; }
      if (!j || typeof j.max_tokens !== 'number') {
        return send(res, 400, {type: 'error', error: {type: 'invalid_request_error', message: 'max_tokens: Field required'}});
      }
    }
    const s = scripts.get(path);
    if (!s) return send(res, 404, {error: {message: 'no script for ' + path}});
    let reply = s.replies[Math.min(s.next, s.replies.length - 1)];
    s.next++;
    if (gemini) reply = geminiReply(reply, gemini[1] === 'streamGenerateContent');
    if (reply.delayMs) setTimeout(() => play(req, res, reply, rec), reply.delayMs);
    else play(req, res, reply, rec);
  });
}

const server = process.argv[3]
  ? https.createServer({cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4])}, handle)
  : http.createServer(handle);
server.keepAliveTimeout = 1000;
server.listen(port, '127.0.0.1', () => process.stdout.write('listening ' + port + '\n'));
if (process.argv[5]) http.createServer(handle).listen(Number(process.argv[5]), '127.0.0.1');
