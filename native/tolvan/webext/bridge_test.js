// Tests of the page bridge script with stubbed natives: node bridge_test.js <bridge.js>
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");

// A page: a fresh global with the bridge installed; sent records the native calls.
function page(answers = {}, globals = {}) {
  const sent = [];
  const natives = new Proxy({}, {
    get: (_, name) => (...args) => {
      sent.push([name, ...args]);
      return answers[name] === undefined ? undefined : answers[name](...args);
    },
  });
  const ctx = vm.createContext({ setTimeout, Promise, Set, JSON, Number, Array, Error, ...globals });
  ctx.window = ctx;
  ctx.tolvan = vm.runInContext(source, ctx)(natives);
  return { ctx, sent, run: (code) => vm.runInContext(code, ctx) };
}

async function settled(p, ms) {
  let state = "pending";
  p.then((v) => { state = ["resolved", v]; }, (e) => { state = ["rejected", e.message]; });
  await new Promise((r) => setTimeout(r, ms));
  return state;
}

const tests = {
  async "a question without an answer rejects with timeout after one second"() {
    const p = page();
    const t0 = Date.now();
    const zoom = p.ctx.tolvan.getZoom();
    assert.deepStrictEqual(p.sent, [["getZoom"]]);
    assert.strictEqual(await settled(zoom, 900), "pending");
    await assert.rejects(zoom, (e) => e instanceof p.ctx.Error && e.message === "timeout");
    assert.ok(Date.now() - t0 >= 1000);
    assert.strictEqual(p.ctx.tolvan.zoomResolve, null);
    // An answer after the time-out finds the slot empty.
    p.run("if(tolvan.zoomResolve){tolvan.zoomResolve(1.5);tolvan.zoomResolve=null}");
  },

  async "of two questions in a row only the second settles"() {
    const p = page();
    const first = p.ctx.tolvan.isMaximized();
    const second = p.ctx.tolvan.isMaximized();
    p.run("if(tolvan.isMaximizedResolve){tolvan.isMaximizedResolve(true);tolvan.isMaximizedResolve=null}");
    p.run("if(tolvan.isMaximizedResolve){tolvan.isMaximizedResolve(false);tolvan.isMaximizedResolve=null}");
    assert.deepStrictEqual(await settled(second, 10), ["resolved", true]);
    assert.strictEqual(await settled(first, 1200), "pending");
  },

  async "restart arguments are normalised and the reply settles the promise"() {
    const p = page();
    const r = p.ctx.tolvan.restartBackend(undefined, NaN, null);
    assert.deepStrictEqual(p.sent, [["restartBackend", "", 0, ""]]);
    p.run('if(tolvan.restartBackendResolve||tolvan.restartBackendReject){if(tolvan.restartBackendReject)' +
          '{tolvan.restartBackendReject(new Error("a \\"quoted\\" \\\\ text"));}' +
          "tolvan.restartBackendResolve=null;tolvan.restartBackendReject=null;}");
    assert.deepStrictEqual(await settled(r, 10), ["rejected", 'a "quoted" \\ text']);
    p.ctx.tolvan.restartBackend("http://127.0.0.1:1/", 507, "5.0.7");
    assert.deepStrictEqual(p.sent[1], ["restartBackend", "http://127.0.0.1:1/", 507, "5.0.7"]);
    p.ctx.tolvan.restartBackend("", Infinity, "");
    assert.deepStrictEqual(p.sent[2], ["restartBackend", "", 0, ""]);
  },

  async "a native file drag needs paths and cancels the event it runs in"() {
    const calls = [];
    const ev = {
      preventDefault: () => calls.push("preventDefault"),
      stopPropagation: () => { calls.push("stopPropagation"); throw new Error("ignored"); },
      dataTransfer: { clearData: () => calls.push("clearData") },
    };
    const p = page({ startNativeFileDrag: () => true });
    assert.strictEqual(p.ctx.tolvan.startNativeFileDrag([]), false);
    assert.strictEqual(p.ctx.tolvan.startNativeFileDrag("/a"), false);
    assert.deepStrictEqual(p.sent, []);
    p.ctx.event = ev;
    assert.strictEqual(p.ctx.tolvan.startNativeFileDrag(["/tmp/a b.txt"]), true);
    assert.deepStrictEqual(calls, ["preventDefault", "stopPropagation", "clearData"]);
    assert.deepStrictEqual(p.sent, [["startNativeFileDrag", '["/tmp/a b.txt"]']]);
  },

  async "a drag whose text carries the file marker offers it as a link too"() {
    const listeners = [];
    const p = page({}, { addEventListener: (type, fn, capture) => listeners.push([type, fn, capture]) });
    assert.deepStrictEqual(listeners.map(([t, , c]) => [t, c]), [["dragstart", true]]);
    const cases = [
      ["text/plain", "tolvan://drag?paths=%5B%22/tmp/a.txt%22%5D", true],
      ["Text", 'x tolvan://drag?paths=["/tmp/a.txt"]', true],
      ["text/plain", "just text", false],
      ["text/html", "tolvan://drag?paths=[]", false],
    ];
    for (const [type, value, mirrored] of cases) {
      const set = [];
      const dt = { setData(t, v) { set.push([t, v]); } };
      listeners[0][1]({ dataTransfer: dt });
      dt.setData(type, value);
      const want = [[type, value]];
      if (mirrored) want.push(["text/uri-list", value]);
      assert.deepStrictEqual(set, want, type + " " + value);
    }
    listeners[0][1]({});  // an event without data is left alone
  },

  async "a new load gets a fresh object and Sets"() {
    const first = page();
    first.ctx.tolvan.onBeforeUnloadCallbacks.add(() => {});
    const second = page();
    assert.strictEqual(second.ctx.tolvan.onBeforeUnloadCallbacks.size, 0);
    assert.strictEqual(second.ctx.tolvan.onDownloadUpdatedCallbacks.size, 0);
  },

  async "values the page process answers"() {
    const p = page({ version: () => 506, launchArgs: () => "", arch: () => "amd64" });
    assert.strictEqual(p.ctx.tolvan.version(), 506);
    assert.strictEqual(p.ctx.tolvan.arch(), "amd64");
    assert.deepStrictEqual({ ...p.ctx.tolvan.launchArgs() }, {});
    const bad = page({ launchArgs: () => "{" });
    const args = bad.ctx.tolvan.launchArgs();
    assert.strictEqual(args.commandLine, "");
    assert.strictEqual(args.argv.length, 0);
    p.ctx.tolvan.loadApp();
    p.ctx.tolvan.setBounds(1, 2, 3, 4);
    assert.deepStrictEqual(p.sent.slice(-2), [["loadApp", ""], ["setBounds", 1, 2, 3, 4]]);
  },

  async "before unload asks the page, and closes when it has no objection"() {
    const p = page();
    p.ctx.tolvan.onBeforeUnload(false);  // no window.onbeforeunload: no objection
    assert.deepStrictEqual(p.sent, [["close"]]);
    const seen = [];
    p.ctx.onbeforeunload = () => "stay";
    p.ctx.tolvan.onBeforeUnloadCallbacks.add((msg, reload) => seen.push([msg, reload]));
    assert.strictEqual(p.ctx.tolvan.onBeforeUnload(true), 0);
    assert.deepStrictEqual(seen, [["stay", true]]);
    assert.strictEqual(p.sent.length, 1);
  },

  async "only the closure holds the natives"() {
    const p = page();
    const names = Object.getOwnPropertyNames(p.ctx).filter((n) => /native/i.test(n));
    assert.deepStrictEqual(names, []);
    assert.strictEqual(p.run("typeof natives"), "undefined");
  },
};

(async () => {
  let failed = 0;
  for (const [name, fn] of Object.entries(tests)) {
    try {
      await fn();
      console.log("ok   " + name);
    } catch (e) {
      failed++;
      console.log("FAIL " + name + "\n" + (e.stack || e));
    }
  }
  process.exit(failed ? 1 : 0);
})();
