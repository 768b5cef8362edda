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
//   "repeat": {"count", "event"} (events generated at full speed),
//   "bigLineBytes" (one data line that long, no end),
//   "end": "done" (default) | "cut" | "reset" | "hang"}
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
    if (req.method === 'POST' && path.endsWith('/v1/messages')) {
      let j = null;
      try { j = JSON.parse(body); } catch (e) { j = null; }
      if (!j || typeof j.max_tokens !== 'number') {
        return send(res, 400, {type: 'error', error: {type: 'invalid_request_error', message: 'max_tokens: Field required'}});
      }
    }
    const s = scripts.get(path);
    if (!s) return send(res, 404, {error: {message: 'no script for ' + path}});
    const reply = s.replies[Math.min(s.next, s.replies.length - 1)];
    s.next++;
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
