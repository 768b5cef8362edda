// What the assistant's scenarios share: the page's side of the backend's
// requests on the assistant socket ("runtime..." for SSH hosts and
// containers, "toolCall" for the page's own tools).
'use strict';

// Answers every "runtime..." and "toolCall" push of the tab with
// page.answer(method, request): an object is sent back as JSON under the same
// method, {raw: text} as that text, undefined or null as silence. page.seen lists
// {method, body} in arrival order. "runtimeValidateTarget" is answered ok
// unless page.answer says otherwise.
function answerRuntime(tab, answer) {
  const page = { seen: [], answer };
  const orig = tab.onPacket.bind(tab);
  tab.onPacket = (p) => {
    if (!p.method.startsWith('runtime') && p.method !== 'toolCall') {
      orig(p);
      return;
    }
    const body = JSON.parse(p.text());
    page.seen.push({ method: p.method, body });
    let out = page.answer ? page.answer(p.method, body) : undefined;
    if (out == null && p.method === 'runtimeValidateTarget') out = { ok: true };
    if (out == null) return;
    const text = out && typeof out === 'object' && 'raw' in out ? out.raw : JSON.stringify(out);
    setImmediate(() => tab.reply(p, p.method, text));
  };
  page.methods = () => page.seen.map((s) => s.method);
  page.last = (method) => page.seen.filter((s) => s.method === method).pop();
  page.clear = () => { page.seen.length = 0; };
  return page;
}

// A small file system for the page's side: runtimeFileAbsPath, Stat, Read,
// Write, Remove and MkdirAll answered from files (path -> text).
function fileSystem(files) {
  return (method, body) => {
    const p = body.path;
    switch (method) {
      case 'runtimeFileAbsPath': return { ok: true, path: p.startsWith('/') ? p : `/srv/app/${p}` };
      case 'runtimeFileStat':
        if (!(p in files)) return { ok: true, info: { path: p, exists: false } };
        return { ok: true, info: { path: p, exists: true, isDir: false, mode: 420, size: Buffer.byteLength(files[p]),
          modTime: '2026-01-02T03:04:05.123456789+01:00' } };
      case 'runtimeFileRead':
        if (!(p in files)) return { ok: false, error: `open ${p}: no such file or directory` };
        return { ok: true, contentBase64: Buffer.from(files[p]).toString('base64') };
      case 'runtimeFileWrite': files[p] = Buffer.from(body.contentBase64, 'base64').toString(); return { ok: true };
      case 'runtimeFileRemove': delete files[p]; return { ok: true };
      case 'runtimeFileMkdirAll': return { ok: true };
      default: return undefined;
    }
  };
}

module.exports = { answerRuntime, fileSystem };
