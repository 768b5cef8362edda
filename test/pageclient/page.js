// The page's side of the backend protocol, for the protocol tests: one Tab is
// one WebSocket that the page opens on a plugin endpoint
// ("/database/mysql/ws", "/redis/ws", ...), sending the page's Origin.
//
// - request(method, payload) sends a request under a new page id and resolves
//   with the reply of that id; a reply under "error" rejects with a PageError
//   carrying the text. Pushes (packets under ids the page did not choose)
//   are kept in order; nextPush(method) waits for the next one of a method.
//   The backend's "close" push is kept as closeNotice.
// - openChannel(kind, args) opens a channel as the page does (ChannelOpen with
//   a nested packet), waits for its echo and returns a Channel with read,
//   send and close; the backend's ChannelClose resolves channel.closed.
// - closed resolves with the close frame {code, reason}.
//
// Scenario files live in scenarios/ (one file per plugin); run.js runs one.
'use strict';

const WebSocket = require('ws');
const { transform, encode, decode } = require('./protocol.js');

class PageError extends Error {
  constructor(method, text) {
    super(`${method} failed: ${text}`);
    this.text = text;
  }
}

function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}
function eq(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  assert(g === w, `${what}: got ${g}, want ${w}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with the value given to put, or rejects when the time runs out
// or the tab closes first.
class Waiters {
  constructor() {
    this.items = [];
    this.waiting = [];
  }
  put(item) {
    const i = this.waiting.findIndex((w) => w.match(item));
    if (i < 0) {
      this.items.push(item);
      return;
    }
    const [w] = this.waiting.splice(i, 1);
    w.resolve(item);
  }
  take(match, timeoutMs, what, closedError) {
    const i = this.items.findIndex(match);
    if (i >= 0) return Promise.resolve(this.items.splice(i, 1)[0]);
    const err = closedError();
    if (err) return Promise.reject(err);
    return new Promise((resolve, reject) => {
      const w = { match };
      const timer = setTimeout(() => {
        this.waiting = this.waiting.filter((x) => x !== w);
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      w.resolve = (v) => { clearTimeout(timer); resolve(v); };
      w.reject = (e) => { clearTimeout(timer); reject(e); };
      this.waiting.push(w);
    });
  }
  fail(err) {
    const all = this.waiting;
    this.waiting = [];
    for (const w of all) w.reject(err);
  }
}

class Channel {
  constructor(tab, id, kind) {
    this.tab = tab;
    this.id = id;
    this.kind = kind;
    this.inbox = new Waiters();
    this.closeInfo = undefined;
    this.closed = new Promise((resolve) => { this.resolveClosed = resolve; });
  }
  // The next "ChannelSend" packet of the backend on this channel.
  read(timeoutMs = 10000) {
    return this.inbox.take(() => true, timeoutMs, `message on channel ${this.kind}`, () =>
      this.closeInfo ? new Error(`channel ${this.kind} closed (${this.closeInfo.code} ${this.closeInfo.reason})`) : null);
  }
  // Sends raw payload bytes (or text, or JSON) on the channel.
  send(payload) {
    this.tab.send('ChannelSend', this.id, payload);
  }
  // Sends a nested packet, as the page's jobs do.
  sendPacket(method, payload) {
    this.send(encode(method, 0, payload));
  }
  close(code = 0, reason = '') {
    this.tab.send('ChannelClose', this.id, { code, reason });
    return this.closed;
  }
  // The backend's close, with a time limit.
  waitClosed(timeoutMs = 10000) {
    return Promise.race([
      this.closed,
      sleep(timeoutMs).then(() => { throw new Error(`channel ${this.kind} not closed within ${timeoutMs} ms`); }),
    ]);
  }
  onPacket(p) {
    if (p.method === 'ChannelSend') this.inbox.put(p);
    else if (p.method === 'ChannelClose') {
      this.closeInfo = p.json();
      this.resolveClosed(this.closeInfo);
      this.inbox.fail(new Error(`channel ${this.kind} closed (${this.closeInfo.code} ${this.closeInfo.reason})`));
    }
  }
}

class Tab {
  // Opens a tab on the backend at port: path is the plugin route as the page
  // names it ("/database/mysql/ws"). options: origin (default the backend's
  // own address), perMessageDeflate, headers.
  static async open(port, path, options = {}) {
    const tab = new Tab(port, path, options);
    await tab.opened;
    return tab;
  }

  constructor(port, path, options = {}) {
    const origin = options.origin === undefined ? `http://127.0.0.1:${port}` : options.origin;
    const headers = { ...(options.headers || {}) };
    if (origin) headers.Origin = origin;
    this.ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, {
      perMessageDeflate: options.perMessageDeflate === undefined ? false : options.perMessageDeflate,
      headers,
    });
    this.lastId = 0;
    this.pending = new Map();
    this.channels = new Map();
    this.pushes = new Waiters();
    this.allPushes = [];
    this.closeNotice = undefined;
    this.closeInfo = undefined;
    this.closed = new Promise((resolve) => {
      this.ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString('utf8') };
        const err = new Error(`connection closed (${code} ${this.closeInfo.reason})`);
        for (const [, p] of this.pending) p.reject(err);
        this.pending.clear();
        this.pushes.fail(err);
        for (const [, ch] of this.channels) ch.inbox.fail(err);
        resolve(this.closeInfo);
      });
    });
    this.ws.on('error', (e) => { this.error = e; });
    this.ws.on('message', (data, isBinary) => {
      if (isBinary) this.onPacket(decode(transform(data)));
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('unexpected-response', (req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
      this.ws.once('error', reject);
    });
  }

  onPacket(p) {
    const ch = this.channels.get(p.id);
    if (ch && (p.method === 'ChannelSend' || p.method === 'ChannelClose' || p.method === 'ChannelOpen')) {
      if (p.method === 'ChannelOpen') ch.resolveOpened(p);
      else ch.onPacket(p);
      return;
    }
    const waiting = this.pending.get(p.id);
    if (waiting) {
      this.pending.delete(p.id);
      waiting.resolve(p);
      return;
    }
    if (p.method === 'close') this.closeNotice = p.text();
    this.allPushes.push(p);
    this.pushes.put(p);
  }

  nextId() {
    this.lastId = (this.lastId + 1) >>> 0;
    return this.lastId;
  }

  // Sends one packet as it stands.
  send(method, id, payload) {
    this.ws.send(transform(encode(method, id, payload)), { binary: true });
  }

  // Sends a request and waits for the reply of its id. Resolves with the
  // reply packet; rejects with a PageError when the backend answers "error",
  // or when the reply does not come in time or the connection ends first.
  request(method, payload, { timeoutMs = 10000, id } = {}) {
    const reqId = id === undefined ? this.nextId() : id;
    const answer = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(reqId);
        reject(new Error(`no reply to ${method} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(reqId, {
        resolve: (p) => {
          clearTimeout(timer);
          if (p.method === 'error') reject(new PageError(method, p.text()));
          else resolve(p);
        },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
    });
    if (this.closeInfo) {
      this.pending.get(reqId).reject(new Error('connection closed'));
    } else {
      this.send(method, reqId, payload);
    }
    return answer;
  }

  // Answers a request of the backend (a push that waits for the page).
  reply(push, method, payload) {
    this.send(method, push.id, payload);
  }

  // The next push of that method (any method when none is given).
  nextPush(method, timeoutMs = 10000) {
    return this.pushes.take((p) => method === undefined || p.method === method, timeoutMs,
      `push ${method || ''}`.trim(), () => (this.closeInfo ? new Error(`connection closed (${this.closeInfo.code})`) : null));
  }

  // Opens a channel of the kind with its request record and waits for the
  // backend's echo of the opening.
  async openChannel(kind, args = {}, { timeoutMs = 10000 } = {}) {
    const id = this.nextId();
    const ch = new Channel(this, id, kind);
    const opened = new Promise((resolve) => { ch.resolveOpened = resolve; });
    this.channels.set(id, ch);
    this.send('ChannelOpen', id, encode(kind, 0, args));
    await Promise.race([
      opened,
      ch.closed,
      this.closed.then((c) => { throw new Error(`connection closed before channel ${kind} opened (${c.code})`); }),
      sleep(timeoutMs).then(() => { throw new Error(`channel ${kind} not opened within ${timeoutMs} ms`); }),
    ]);
    return ch;
  }

  // Ends the tab as a closing browser tab does (close frame, then the socket).
  close() {
    this.ws.close(1000);
    return this.closed;
  }
  // Drops the socket without a close frame.
  terminate() {
    this.ws.terminate();
    return this.closed;
  }
  // The close frame, with a time limit.
  waitClosed(timeoutMs = 10000) {
    return Promise.race([
      this.closed,
      sleep(timeoutMs).then(() => { throw new Error(`connection not closed within ${timeoutMs} ms`); }),
    ]);
  }
}

module.exports = { Tab, Channel, PageError, assert, eq, sleep, encode, decode };
