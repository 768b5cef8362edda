// Scenarios of the assistant's tools on the test endpoint
// "/repository/llm-tools-test": "configure" builds the session's runtime,
// "invokeTool" runs one tool through the agent's wrapper, and the tools'
// cards arrive as "msgCard" pushes.
'use strict';

const { Tab, assert, eq, sleep } = require('../page.js');
const { answerRuntime, fileSystem } = require('./llm-common.js');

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

// Runs a tool that waits for an approval: resolves with the approval card
// and the pending call.
async function asking(tab, name, args, ids) {
  const call = invoke(tab, name, args, ids);
  const card = await nextCard(tab, 'shellApproval');
  return { card, call };
}

async function reply(tab, approvalId, body) {
  const p = await tab.request('shellApprovalReply', JSON.stringify({ approvalId, ...body }));
  return JSON.parse(p.text());
}

async function failure(tab, method, body) {
  try {
    await tab.request(method, JSON.stringify(body), { timeoutMs: 20000 });
  } catch (e) {
    if (e.text !== undefined) return e.text;
    throw e;
  }
  throw new Error(`${method} did not fail`);
}

// A file tool that asks first: the approval card and the pending call.
async function askingFile(tab, name, args, ids) {
  const call = invoke(tab, name, args, ids);
  const card = await nextCard(tab, 'fileApproval');
  return { card, call };
}

async function fileReply(tab, approvalId, body) {
  const p = await tab.request('fileApprovalReply', JSON.stringify({ approvalId, ...body }));
  return JSON.parse(p.text());
}

// A file tool call the user allows with the decision given.
async function allowed(tab, name, args, ids, decision = 'approve') {
  const { card, call } = await askingFile(tab, name, args, ids);
  await fileReply(tab, card.id, { decision });
  return { card, r: await call };
}

async function request(tab, method, body) {
  return JSON.parse((await tab.request(method, JSON.stringify(body), { timeoutMs: 20000 })).text());
}

// The page's form of a "fileChanges" entry for a rollback by metadata.
function metadataOf(f) {
  return {
    fileKey: f.file_key, filePath: f.file_path, targetType: f.target_type, assetId: f.asset_id,
    containerId: f.container_id, snapshotPath: f.snapshot_path, beforeExisted: f.before_existed,
    fileMode: f.file_mode, currentExists: f.current_exists, currentMd5: f.current_md5,
    snapshotMd5: f.snapshot_md5, rollbackToken: f.rollback_token,
  };
}

const scenarios = {
  // ctx.args.root: a small file system holding big.txt, too small to hold a
  // second copy of it.
  async outOfSpace(ctx) {
    const fs = require('fs');
    const p = `${ctx.args.root}/big.txt`;
    const before = fs.readFileSync(p);
    const tab = await open(ctx, { workspaceRoots: [{ targetType: 'local', path: ctx.args.root }] });
    await invoke(tab, 'read', { file_path: p });
    const { card, call } = await askingFile(tab, 'write', { file_path: p, content: 'z'.repeat(1200 * 1024) });
    await fileReply(tab, card.id, { approved: true });
    const r = await call;
    assert(r.result.error.startsWith('Tool execution failed: write\n') && r.result.error.includes('no space left on device'),
      r.result.error);
    assert(Buffer.compare(fs.readFileSync(p), before) === 0, 'the original content is gone');
    eq(cards(tab, 'write').pop().status, 1, 'failed card');
    await tab.close();
  },

  // ctx.args.root: the folder opened for the session, empty.
  async fileChanges(ctx) {
    const fs = require('fs');
    const root = ctx.args.root;
    const at = (n) => `${root}/${n}`;
    const put = (n, data) => fs.writeFileSync(at(n), data);
    const content = (n) => (fs.existsSync(at(n)) ? fs.readFileSync(at(n), 'latin1') : null);
    const tab = await open(ctx, { workspaceRoots: [{ targetType: 'local', path: root }] });
    const approvals = () => cards(tab, 'fileApproval').length;
    const read = (n) => invoke(tab, 'read', { file_path: at(n) });

    // A new nested file: every line added on the approval card; folders 0755, file 0644.
    const w = await askingFile(tab, 'write', { file_path: at('n/e/w.txt'), content: 'a\nb\n' });
    eq(w.card.data.additions, 2, 'approval additions');
    eq(w.card.data.deletions, 0, 'approval deletions');
    assert(w.card.data.diff.includes('+a\n+b'), `approval diff: ${w.card.data.diff}`);
    eq(w.card.data.command_label, '即将写入的文件', 'command_label');
    eq(w.card.data.approval_mode, 'session_file', 'approval_mode');
    eq(w.card.data.card_id, cards(tab, 'write')[0].id, 'card_id is the write card');
    const ok = await fileReply(tab, w.card.id, { approved: true });
    eq(ok.decision, 'approve', 'reply decision');
    const wr = (await w.call).result;
    eq(wr.overwritten, false, 'overwritten');
    eq(wr.bytes_written, 4, 'bytes_written');
    eq(fs.statSync(at('n/e')).mode & 0o777, 0o755, 'folder mode');
    eq(fs.statSync(at('n/e/w.txt')).mode & 0o777, 0o644, 'file mode');
    const done = cards(tab, 'write').pop();
    eq(done.status, 2, 'write done');
    eq(done.data.additions, 2, 'done additions');

    // Over a file never read: refused before any question.
    put('old.txt', 'old\n');
    let n = approvals();
    const unread = await invoke(tab, 'write', { file_path: at('old.txt'), content: 'x' });
    assert(unread.result.error.includes('Reason: write requires using read on this file before overwriting it'),
      unread.result.error);
    eq(approvals(), n, 'unread write asked');
    await read('old.txt');
    const session = await allowed(tab, 'write', { file_path: at('old.txt'), content: 'one\ntwo\n' }, {}, 'approve_session');
    eq(session.r.result.overwritten, true, 'overwritten');
    n = approvals();
    eq((await invoke(tab, 'edit', { file_path: at('old.txt'), old_string: 'one', new_string: 'ONE' })).result.replacements,
      1, 'edit after approve_session');
    eq((await invoke(tab, 'append', { file_path: at('old.txt'), content: 'three\n' })).result.appended, true, 'append');
    eq((await invoke(tab, 'write', { file_path: at('old.txt'), content: 'w\n' })).result.bytes_written, 2, 'write');
    eq(approvals(), n, 'asked after approve_session');
    // After a plain approve the next change asks again.
    await read('n/e/w.txt');
    const again = await allowed(tab, 'write', { file_path: at('n/e/w.txt'), content: 'c\n' });
    eq(again.r.result.overwritten, true, 'second write asked');

    // A delete always asks, dangerous, with the size; a rejection keeps the file.
    const del = await askingFile(tab, 'delete', { file_path: at('old.txt') });
    eq(del.card.data.dangerous, true, 'dangerous');
    assert(del.card.data.danger_text.length > 0, 'danger_text');
    eq(del.card.data.detail, `文件 ${at('old.txt')}，大小 2 bytes 将被永久删除。`, 'delete detail');
    await fileReply(tab, del.card.id, { decision: 'reject', rejectReason: 'keep it' });
    const kept = await del.call;
    assert(kept.result.error.startsWith('Tool execution stopped: delete\nReason: file approval rejected by user: keep it\n'),
      kept.result.error);
    eq(content('old.txt'), 'w\n', 'kept after rejection');
    eq(await failure(tab, 'fileApprovalReply', { approvalId: del.card.id, approved: true }),
      `file approval not found: ${del.card.id}`, 'late reply');

    // A change made while the question was open wins; nothing is written.
    put('c.txt', 'c\n');
    await read('c.txt');
    const ch = await askingFile(tab, 'edit', { file_path: at('c.txt'), old_string: 'c', new_string: 'd' });
    put('c.txt', 'other\n');
    await fileReply(tab, ch.card.id, { approved: true });
    const changed = await ch.call;
    assert(changed.result.error.includes(`Reason: file changed while waiting for approval: ${at('c.txt')}`),
      changed.result.error);
    eq(content('c.txt'), 'other\n', 'the other change stays');

    // Replacements, counted without overlap; failures ask nothing.
    put('aaa.txt', 'aaa');
    await read('aaa.txt');
    const x = await allowed(tab, 'edit', { file_path: at('aaa.txt'), old_string: 'aa', new_string: 'X', replace_all: true },
      {}, 'approve_session');
    eq(x.r.result.replacements, 1, 'replace_all count');
    eq(content('aaa.txt'), 'Xa', 'replace_all text');
    put('dup.txt', 'x x');
    await read('dup.txt');
    n = approvals();
    const dup = await invoke(tab, 'edit', { file_path: at('dup.txt'), old_string: 'x', new_string: 'y' });
    assert(dup.result.error.includes('edits[0].old_string is not unique (2 matches)'), dup.result.error);
    const multi = await invoke(tab, 'multi_edit', { file_path: at('dup.txt'), edits: [
      { old_string: 'x x', new_string: 'z' }, { old_string: 'z', new_string: 'zz' }, { old_string: 'q', new_string: 'r' }] });
    assert(multi.result.error.includes('Reason: edits[2].old_string not found in file'), multi.result.error);
    eq(content('dup.txt'), 'x x', 'multi_edit left the file');
    eq(approvals(), n, 'failed edits asked');

    // 524,288 bytes are appendable; one more, or a NUL byte, is not.
    put('big.txt', `${'a'.repeat(524287)}\n`);
    await read('big.txt');
    const big = await allowed(tab, 'append', { file_path: at('big.txt'), content: 'b' }, {}, 'approve_session');
    eq(big.r.result.bytes_appended, 1, 'append at the limit');
    const over = await invoke(tab, 'append', { file_path: at('big.txt'), content: 'c' });
    assert(over.result.error.includes('append does not support binary or oversized files (>512 KB)'), over.result.error);
    put('nul.txt', 'a\u0000b');
    await read('nul.txt');
    const nul = await invoke(tab, 'append', { file_path: at('nul.txt'), content: 'c' });
    assert(nul.result.error.includes('append does not support binary or oversized files'), nul.result.error);
    const missing = await invoke(tab, 'append', { file_path: at('none.txt'), content: 'c', create_if_missing: null });
    assert(missing.result.error.includes('file_path does not exist and create_if_missing is false'), missing.result.error);
    put('skip.txt', 'end\n');
    await read('skip.txt');
    n = approvals();
    const skipped = await invoke(tab, 'append', { file_path: at('skip.txt'), content: 'end\n', skip_if_already_has_suffix: true });
    eq(skipped.result.skip_reason, 'content already exists as file suffix', 'skip_reason');
    eq(approvals(), n, 'skipped append asked');

    // A question that edits a file twice: one entry diffed from the first state; its rollback.
    put('q.txt', 'q0\n');
    await read('q.txt');
    await allowed(tab, 'edit', { file_path: at('q.txt'), old_string: 'q0', new_string: 'q1' }, { questionId: 'Q' }, 'approve_session');
    await invoke(tab, 'edit', { file_path: at('q.txt'), old_string: 'q1', new_string: 'q2' }, { questionId: 'Q' });
    await request(tab, 'endQuestion', { questionId: 'Q' });
    const fc = await nextCard(tab, 'fileChanges');
    eq(fc.id, 'Q-file-changes', 'fileChanges id');
    eq(fc.data.total_changes, 2, 'total_changes');
    eq(fc.data.files.length, 1, 'one file');
    eq(fc.data.files[0].change_count, 2, 'change_count');
    assert(fc.data.files[0].diff.includes('-q0\n+q2'), fc.data.files[0].diff);
    const rq = await request(tab, 'rollback', { questionId: 'Q' });
    eq(rq.rolledBackCount, 1, 'rolledBackCount');
    eq(content('q.txt'), 'q0\n', 'rolled back');

    // A then B on one file: rolling A back drops both records; the other file of A stays.
    put('ab.txt', 'ab0\n');
    put('ab2.txt', 'two0\n');
    await read('ab.txt');
    await read('ab2.txt');
    await allowed(tab, 'write', { file_path: at('ab.txt'), content: 'abA\n' }, { questionId: 'A' }, 'approve_session');
    await allowed(tab, 'write', { file_path: at('ab2.txt'), content: 'twoA\n' }, { questionId: 'A' }, 'approve_session');
    await invoke(tab, 'write', { file_path: at('ab.txt'), content: 'abB\n' }, { questionId: 'B' });
    const ra = await request(tab, 'rollback', { questionId: 'A', filePath: at('ab.txt') });
    eq(ra.removedRecordCount, 2, 'removedRecordCount');
    eq(JSON.stringify(ra.remainingFiles), JSON.stringify([at('ab2.txt')]), 'remainingFiles');
    eq(content('ab.txt'), 'ab0\n', 'state before A');
    eq(content('ab2.txt'), 'twoA\n', 'other file of A');
    await allowed(tab, 'write', { file_path: at('created.txt'), content: 'new\n' }, { questionId: 'C' });
    await request(tab, 'rollback', { questionId: 'C' });
    eq(content('created.txt'), null, 'created file gone');

    // After a restart the card's entries roll back by their metadata, and only untouched.
    put('r.txt', 'r0\n');
    await read('r.txt');
    await allowed(tab, 'write', { file_path: at('r.txt'), content: 'r1\n' }, { questionId: 'R' });
    await request(tab, 'endQuestion', { questionId: 'R' });
    const rc = await nextCard(tab, 'fileChanges');
    const meta = rc.data.files.map(metadataOf);
    await request(tab, 'restartTimeline', {});
    await tab.request('configure', JSON.stringify({ workspaceRoots: [{ targetType: 'local', path: root }] }));
    const refusal = `rollback metadata is not valid for ${at('r.txt')}`;
    for (const bad of [meta.map((m) => ({ ...m, snapshotPath: '/etc/passwd' })), meta.map((m) => ({ ...m, rollbackToken: undefined }))]) {
      eq(await failure(tab, 'rollback', { questionId: 'R', files: bad }), refusal, 'refused metadata');
      eq(content('r.txt'), 'r1\n', 'unchanged after a refusal');
    }
    eq(await failure(tab, 'rollback', { questionId: 'R' }), 'question_id not found in timeline: R', 'records gone');
    const rr = await request(tab, 'rollback', { questionId: 'R', files: meta });
    eq(rr.rolledBackCount, 1, 'metadata rollback');
    eq(content('r.txt'), 'r0\n', 'restored by metadata');

    // A rejection with a reason: the stop text, nothing written, no snapshot recorded.
    const rej = await askingFile(tab, 'write', { file_path: at('rej.txt'), content: 'x' }, { questionId: 'J' });
    await fileReply(tab, rej.card.id, { decision: 'reject', rejectReason: 'no thanks' });
    const rj = await rej.call;
    assert(rj.result.error.startsWith('Tool execution stopped: write\nReason: file approval rejected by user: no thanks\n'),
      rj.result.error);
    eq(content('rej.txt'), null, 'nothing written');
    const changeCards = cards(tab, 'fileChanges').length;
    await request(tab, 'endQuestion', { questionId: 'J' });
    await sleep(200);
    eq(cards(tab, 'fileChanges').length, changeCards, 'a rejected write recorded a change');
    await tab.close();
  },

  // ctx.args.dir: a folder for the command's marker files.
  async shellApproval(ctx) {
    const tab = await open(ctx, {});
    const { card, call } = await asking(tab, 'shell', { command: 'printf a; printf b >&2; exit 3' }, { questionId: 'q-s' });
    eq(card.status, 0, 'card status');
    eq(card.data.command, 'printf a; printf b >&2; exit 3', 'card command');
    eq(card.data.read_only, false, 'read_only');
    eq(card.questionId, 'q-s', 'card questionId');
    eq(cards(tab, 'shell').length, 0, 'no shell card before the decision');
    const ok = await reply(tab, card.id, { approved: true });
    eq(ok.approved, true, 'reply approved');
    eq(ok.decision, 'approve', 'reply decision');
    const r = await call;
    eq(r.result.output, 'a\nb', 'output');
    eq(r.result.exit_code, 3, 'exit_code');
    eq(r.result.error, 'b', 'error');
    const shells = cards(tab, 'shell');
    eq(shells.length, 2, 'shell cards');
    eq(shells[0].id, shells[1].id, 'one shell card id');
    eq(shells[0].status, 0, 'start');
    eq(shells[1].status, 2, 'end');

    // A rejection: the command never runs.
    const marker = `${ctx.args.dir}/made`;
    const second = await asking(tab, 'shell', { command: `touch ${marker}` });
    await reply(tab, second.card.id, { approved: false, decision: 'reject', rejectReason: ' no ' });
    const rejected = await second.call;
    assert(rejected.result.error.startsWith('Tool execution stopped: shell\nReason: shell approval rejected by user: no\n'),
      `rejection: ${rejected.result.error}`);
    assert(!require('fs').existsSync(marker), 'the marker was made');
    eq(await failure(tab, 'shellApprovalReply', { approvalId: second.card.id, approved: true }),
      `shell approval not found: ${second.card.id}`, 'second reply');
    eq(await failure(tab, 'shellApprovalReply', { approvalId: ' ', approved: true }), 'approvalId is required', 'blank id');

    // approve_session is no decision for commands; a second command waits for the first.
    const third = await asking(tab, 'shell', { command: `touch ${marker}` });
    const fourthCall = invoke(tab, 'shell', { command: 'echo four; true' });
    await sleep(300);
    eq(cards(tab, 'shellApproval').length, 3, 'second approval held back');
    await reply(tab, third.card.id, { decision: 'approve_session' });
    const unsupported = await third.call;
    assert(unsupported.result.error.includes('shell approval resolved with unsupported decision: approve_session'),
      `approve_session: ${unsupported.result.error}`);
    const fourth = await nextCard(tab, 'shellApproval');
    eq(fourth.data.command, 'echo four; true', 'next card after the decision');
    await reply(tab, fourth.id, { approved: true });
    eq((await fourthCall).result.output, 'four', 'fourth output');

    // Read-only commands run unasked.
    const before = cards(tab, 'shellApproval').length;
    const ls = await invoke(tab, 'shell', { command: `ls -la ${ctx.args.dir}` });
    eq(ls.result.exit_code, 0, 'ls exit');
    eq(cards(tab, 'shellApproval').length, before, 'ls asked');
    const lsCards = cards(tab, 'shell').filter((c) => c.data.command === `ls -la ${ctx.args.dir}`);
    assert(lsCards.length >= 1 && lsCards.every((c) => c.data.read_only === true), 'ls cards say read_only');
    assert(cards(tab, 'shell').filter((c) => c.data.command.startsWith('printf a'))
      .every((c) => c.data.read_only === false), 'the asked command is not read_only');
    await tab.close();
  },

  // ctx.args.root: the folder opened for the session, holding five.txt
  // (five lines), crlf.txt, old/mid/new.txt with distinct times, a/b/c.go,
  // top.go, src/x/y.go, d/one.log, d/two.log, d/keep.txt, empty/ and
  // etc-link (a link to /etc).
  async fileTools(ctx) {
    const root = ctx.args.root;
    const tab = await open(ctx, { workspaceRoots: [{ targetType: 'local', path: root }] });
    const glob = async (args) => (await invoke(tab, 'glob', { path: root, ...args })).result;
    const rel = (list) => list.map((p) => p.slice(root.length + 1));
    eq(rel((await glob({ pattern: '**/*.go' })).matches).sort().join(','), 'a/b/c.go,src/x/y.go,top.go', '**/*.go');
    eq(rel((await glob({ pattern: '*.go' })).matches).join(','), 'top.go', '*.go');
    const src = rel((await glob({ pattern: 'src/**' })).matches).sort();
    eq(src.join(','), 'src/,src/x,src/x/y.go', 'src/**');
    eq(rel((await glob({ pattern: '*.txt', path: `${root}/times` })).matches).join(','),
      'times/new.txt,times/mid.txt,times/old.txt', 'newest first');
    const blank = await invoke(tab, 'glob', { pattern: '  ', path: root });
    assert(blank.result.error.includes('Reason: pattern is required'), blank.result.error);
    const failed = cards(tab, 'glob').pop();
    eq(failed.status, 1, 'glob failure card');
    eq(failed.data.pattern, '  ', 'failure card keeps the blanks');
    const through = await glob({ pattern: 'etc-link/*' });
    eq(through.count, 0, 'glob through the link');

    const grep = async (args) => (await invoke(tab, 'grep', { path: root, ...args })).result;
    eq(rel((await grep({ pattern: 'three' })).output.trim().split('\n')).join(','), 'five.txt', 'default mode');
    eq((await grep({ pattern: 'line', path: `${root}/five.txt`, head_limit: 2, output_mode: 'content' })).output,
      'line1\nline2\n... (output truncated)', 'head_limit');
    eq((await grep({ pattern: '-foo', path: `${root}/dash.txt`, output_mode: 'content' })).output, 'a -foo b', 'dash pattern');
    const ctxLines = await grep({ pattern: 'line3', path: `${root}/five.txt`, output_mode: 'content', '-C': 1, '-B': 5 });
    eq(ctxLines.output, 'line2\nline3 three\nline4', '-C wins over -B');
    const none = await grep({ pattern: 'nothing-matches-this' });
    eq(none.output, '', 'no match');
    eq(none.error, undefined, 'no match error');
    assert((await grep({ pattern: '(' })).error.includes('Reason: rg failed: '), 'bad regex');
    assert((await grep({ pattern: 'x', output_mode: 'Content' })).error.includes('Reason: unsupported output_mode: Content'),
      'output mode');

    const read = async (args) => (await invoke(tab, 'read', args)).result;
    let r = await read({ file_path: `${root}/five.txt`, offset: 2, limit: 2 });
    eq(r.content, 'line3 three\nline4', 'offset 2 limit 2');
    eq(r.end_line, 4, 'end_line');
    eq(r.truncated, true, 'truncated');
    r = await read({ file_path: `${root}/five.txt`, offset: 3, limit: 2 });
    eq(r.content, 'line4\nline5', 'offset 3');
    eq(r.truncated, false, 'not truncated');
    eq((await read({ file_path: `${root}/five.txt`, limit: 5000 })).limit, 2000, 'limit cap');
    eq((await read({ file_path: `${root}/crlf.txt` })).content, 'a\nb', 'crlf');
    assert((await read({ file_path: `${root}/missing.txt` })).error.includes('Tool execution failed: read'), 'missing');
    for (const outside of ['/etc/passwd', `${root}/etc-link/passwd`]) {
      const o = await read({ file_path: outside });
      assert(o.error.includes(`Reason: path is outside the folders opened for this session: ${outside}`), o.error);
    }

    const ls = async (args) => (await invoke(tab, 'ls', args)).result;
    let l = await ls({ path: `${root}/d/` });
    eq(l.path, `${root}/d`, 'ls path cleaned');
    eq(rel(l.entries).join(','), 'd/keep.txt,d/one.log,d/two.log', 'ls entries');
    l = await ls({ path: `${root}/d`, ignore: ['*.log'] });
    eq(rel(l.entries).join(','), 'd/keep.txt', 'ignore');
    assert((await ls({ path: 'd' })).error.includes('Reason: path must be absolute: d'), 'relative ls');
    l = await ls({ path: `${root}/empty` });
    eq(JSON.stringify(l.entries), '[]', 'empty entries');
    eq(l.count, 0, 'empty count');

    // Without a folder opened, nothing is read.
    const bare = await open(ctx, {});
    const none2 = await invoke(bare, 'read', { file_path: `${root}/five.txt` });
    assert(none2.result.error.includes('Reason: no folder is opened for this session'), none2.result.error);
    await bare.close();
    await tab.close();
  },

  async shellBackground(ctx) {
    const tab = await open(ctx, {});
    const started = await asking(tab, 'shell', {
      command: 'for i in 1 2 3; do echo line$i; sleep 1; done', run_in_background: true,
    });
    await reply(tab, started.card.id, { approved: true });
    const bg = await started.call;
    eq(bg.result.running, true, 'running');
    const id = bg.result.shell_id;
    eq(id.length, 36, 'shell_id');
    const shellCard = cards(tab, 'shell')[1];
    eq(shellCard.data.shell_id, id, 'card shell_id');
    eq(shellCard.data.background, true, 'card background');
    await sleep(1500);
    const filtered = await invoke(tab, 'bashOutput', { shell_id: id, filter: 'line2' });
    eq(filtered.result.output, 'line2', 'filtered');
    const bad = await invoke(tab, 'bashOutput', { shell_id: id, filter: '(' });
    assert(bad.result.error.includes('Reason: invalid filter regex: '), `bad filter: ${bad.result.error}`);
    const waited = await tab.request('waitShell', JSON.stringify({ shellId: ` ${id} ` }), { timeoutMs: 20000 });
    const w = JSON.parse(waited.text());
    eq(w.running, false, 'waited running');
    eq(w.exitCode, 0, 'waited exitCode');
    const rest = await invoke(tab, 'bashOutput', { shell_id: id });
    assert(!rest.result.output.includes('line1') && !rest.result.output.includes('line2'), `rest: ${rest.result.output}`);
    const closing = cards(tab, 'shell').filter((c) => c.id === shellCard.id).pop();
    eq(closing.data.summary, 'Shell completed', 'closing summary');
    eq(closing.data.exit_code, 0, 'closing exit_code');
    const blank = await invoke(tab, 'bashOutput', { shell_id: ' ' });
    assert(blank.result.error.includes('shell_id is required'), `blank: ${blank.result.error}`);
    eq(blank.result.shell_id, ' ', 'blank shell_id kept');

    // killShell and forceKillShell.
    const sl = await asking(tab, 'shell', { command: 'sleep 100; true', run_in_background: true, timeout: 0 });
    await reply(tab, sl.card.id, { approved: true });
    const sid = (await sl.call).result.shell_id;
    const killed = await invoke(tab, 'killShell', { shell_id: sid });
    eq(killed.result.killed, true, 'killed');
    eq(killed.result.running, false, 'running after kill');
    eq(killed.result.exit_code, -1, 'exit_code after kill');
    const n = cards(tab, 'shell').length;
    const again = await invoke(tab, 'killShell', { shell_id: sid });
    eq(again.result.killed, false, 'killed again');
    await sleep(200);
    const terminated = cards(tab, 'shell').filter((c) => c.data.summary === 'Shell terminated');
    eq(terminated.length, 1, 'one terminated card');
    eq(cards(tab, 'shell').length, n, 'no card for the second kill');
    eq(await failure(tab, 'forceKillShell', { shellId: '  ' }), 'shellId is required', 'forceKillShell blank');
    const fk = JSON.parse((await tab.request('forceKillShell', JSON.stringify({ cardId: ' c ', shellId: sid }))).text());
    eq(fk.killed, false, 'forceKill of a finished session');
    eq(fk.cardId, 'c', 'cardId trimmed');

    // Closing the connection kills what still runs.
    const last = await asking(tab, 'shell', { command: `sleep 3077 && echo ${ctx.args.dir}`, run_in_background: true, timeout: 0 });
    await reply(tab, last.card.id, { approved: true });
    await last.call;
    await tab.close();
  },

  // Commands and files on an SSH host and a container go to the page as
  // "runtime..." requests; approvals and snapshots stay in the backend.
  async frontendRuntime(ctx) {
    const files = { '/srv/app/a.txt': 'one\ntwo\n', '/srv/app/w.txt': 'old\n' };
    const tab = await open(ctx, { workspaceRoots: [
      { targetType: 'ssh', assetId: 'A', path: '/srv/app' },
      { targetType: 'container', assetId: 'A', containerId: 'web', path: '/srv/app' }] });
    const fsAnswer = fileSystem(files);
    let script = () => undefined;
    const page = answerRuntime(tab, (m, b) => { const out = script(m, b); return out === undefined ? fsAnswer(m, b) : out; });

    // A command that asks: the approval card is the backend's and names the
    // target; the page validates, then runs it.
    const asked = await asking(tab, 'shell', { asset_ref: 'A', command: 'touch /srv/app/x', timeout: 0 });
    eq(asked.card.data.target_type, 'ssh', 'approval target_type');
    eq(asked.card.data.asset_id, 'A', 'approval asset_id');
    eq(page.methods().join(','), 'runtimeValidateTarget', 'validated before the approval');
    script = (m) => (m === 'runtimeCommandExec' ? { ok: true, result: { output: 'done', exit_code: 0, shell_used: 'bash' } } : undefined);
    await reply(tab, asked.card.id, { approved: true });
    const ran = await asked.call;
    eq(page.methods().join(','), 'runtimeValidateTarget,runtimeCommandExec', 'requests');
    const exec = page.last('runtimeCommandExec').body;
    eq(Object.keys(exec).slice(0, 4).join(','), 'assetId,targetType,requestId,command', 'head keys in order');
    eq(exec.assetId, 'A', 'assetId');
    eq(exec.targetType, 'ssh', 'targetType');
    assert(/^runtime-\d+$/.test(exec.requestId), `requestId ${exec.requestId}`);
    eq(exec.command, 'touch /srv/app/x', 'command');
    eq(exec.timeout, 0, 'a time-out of 0 is sent');
    eq(exec.questionId, 'q-1', 'questionId');
    eq(exec.toolCallId, 'call-1', 'toolCallId');
    assert(exec.cardId, 'cardId');
    eq(ran.result.output, 'done', 'result from the page');
    eq(ran.result.exit_code, 0, 'exit_code from the page');
    // A read-only command asks nothing and sends no time-out it was not given.
    page.clear();
    script = (m) => (m === 'runtimeCommandExec' ? { ok: true, result: { output: 'Linux A', exit_code: 0 } } : undefined);
    const un = await invoke(tab, 'shell', { asset_ref: 'A', command: 'uname -a' });
    eq(un.result.output, 'Linux A', 'uname output');
    eq('timeout' in page.last('runtimeCommandExec').body, false, 'no timeout key');
    eq(cards(tab, 'shellApproval').length, 1, 'no second approval');

    // A background shell on A: later calls for its id reach A whatever they name.
    script = (m, b) => {
      if (m === 'runtimeCommandExec') return { ok: true, result: { shell_id: 'S1', running: true, shell_used: 'bash' } };
      if (m === 'runtimeCommandOutput') return { ok: true, result: { shell_id: b.shellId, running: false, output: 'bye', exit_code: 0 } };
      return undefined;
    };
    const bg = await invoke(tab, 'shell', { asset_ref: 'A', command: 'tail -n 5 /srv/app/log', run_in_background: true });
    eq(bg.result.shell_id, 'S1', 'background shell id');
    eq(bg.result.running, true, 'background running');
    const out = await invoke(tab, 'bashOutput', { shell_id: ' S1 ' });
    eq(out.result.output, 'bye', 'output from A');
    const outReq = page.last('runtimeCommandOutput').body;
    eq(outReq.assetId, 'A', 'output goes to A');
    eq(outReq.shellId, 'S1', 'shellId trimmed');
    eq('filter' in outReq, false, 'no filter key');
    const n = page.seen.length;
    const gone = await invoke(tab, 'bashOutput', { shell_id: 'S1' });
    assert(gone.result.error.includes('shell session not found: S1'), `local after the end: ${gone.result.error}`);
    eq(page.seen.length, n, 'nothing sent once the shell ended');

    // Reading in a container: both requests carry the container.
    page.clear();
    script = () => undefined;
    const rd = await invoke(tab, 'read', { asset_ref: 'A', container_id: 'web', file_path: 'a.txt' });
    eq(rd.result.content, 'one\ntwo', 'content from contentBase64');
    eq(page.methods().join(','), 'runtimeValidateTarget,runtimeFileAbsPath,runtimeFileRead', 'read requests');
    for (const s of page.seen) eq(s.body.containerId, 'web', `${s.method} containerId`);
    eq(page.last('runtimeFileAbsPath').body.targetType, 'container', 'container type');
    const readFails = async (answer) => {
      script = (m) => (m === 'runtimeFileRead' ? answer : undefined);
      const t0 = Date.now();
      const r = await invoke(tab, 'read', { asset_ref: 'A', file_path: '/srv/app/a.txt' });
      return { text: r.result.error, ms: Date.now() - t0 };
    };
    const reason = (t) => (t === undefined ? undefined : t.split('\n')[1]);
    eq(reason((await readFails({ ok: false })).text), 'Reason: frontend runtime returned an empty error', 'empty error');
    eq(reason((await readFails({ ok: false, error: '  denied \n' })).text), 'Reason: denied', 'trimmed error');
    eq(reason((await readFails({ ok: true, error: 'ignored', contentBase64: '' })).text), undefined, 'ok true wins');
    const plain = await readFails({ raw: 'not json' });
    assert(reason(plain.text).startsWith('Reason: failed to parse runtimeFileRead response: '), plain.text);
    const bad64 = await readFails({ ok: true, contentBase64: '@@@' });
    assert(bad64.text.startsWith('Tool execution failed: read\n'), `bad base64: ${bad64.text}`);
    const silent = await readFails(null);
    eq(reason(silent.text), 'Reason: runtimeFileRead timed out waiting for frontend response', 'silence');
    assert(silent.ms >= 2000 && silent.ms < 3000, `silence took ${silent.ms} ms`);
    // A path the target answers outside its roots is refused before it is read.
    script = (m) => (m === 'runtimeFileAbsPath' ? { ok: true, path: '/etc/passwd' } : undefined);
    page.clear();
    const outside = await invoke(tab, 'read', { asset_ref: 'A', file_path: '../../etc/passwd' });
    eq(reason(outside.result.error), 'Reason: path is outside the folders opened for this session: /etc/passwd', 'outside');
    eq(page.last('runtimeFileRead'), undefined, 'nothing read outside the roots');
    const noRoots = await invoke(tab, 'read', { asset_ref: 'B', file_path: '/srv/app/a.txt' });
    eq(reason(noRoots.result.error), 'Reason: no folder is opened for this session', 'a target without roots');

    // Writing on A: the approval and the snapshot stay here, the bytes go to A.
    script = () => undefined;
    page.clear();
    const ids = { questionId: 'q-w', toolCallId: 'call-w' };
    eq((await invoke(tab, 'read', { asset_ref: 'A', file_path: '/srv/app/w.txt' }, ids)).result.content, 'old', 'read first');
    const w = await allowed(tab, 'write', { asset_ref: 'A', file_path: '/srv/app/w.txt', content: 'new\n' }, ids);
    eq(w.card.data.target_type, 'ssh', 'file approval target');
    eq(w.r.result.overwritten, true, `write: ${JSON.stringify(w.r.result)}`);
    const m = page.methods();
    for (const want of ['runtimeFileStat', 'runtimeFileRead', 'runtimeFileWrite']) assert(m.includes(want), `${want} in ${m}`);
    assert(m.indexOf('runtimeFileRead') < m.indexOf('runtimeFileWrite'), `read before write: ${m}`);
    eq(files['/srv/app/w.txt'], 'new\n', 'written on A');
    const wr = page.last('runtimeFileWrite').body;
    eq(wr.contentBase64, Buffer.from('new\n').toString('base64'), 'contentBase64');
    eq(wr.mode, 420, 'mode of the file kept');
    // A new file: a stat without "info" reads as missing.
    script = (m2, b2) => (m2 === 'runtimeFileStat' && !(b2.path in files) ? { ok: true } : undefined);
    const nw = await allowed(tab, 'write', { asset_ref: 'A', file_path: '/srv/app/new.txt', content: 'n\n' }, ids);
    eq(nw.r.result.overwritten, false, `new file: ${JSON.stringify(nw.r.result)}`);
    eq(files['/srv/app/new.txt'], 'n\n', 'new file on A');
    script = () => undefined;
    await request(tab, 'endQuestion', { questionId: 'q-w' });
    const changes = await nextCard(tab, 'fileChanges');
    eq(changes.data.files.map((f) => f.target_type).join(','), 'ssh,ssh', 'changes on A');
    page.clear();
    const rb = await request(tab, 'rollback', { questionId: 'q-w' });
    eq(rb.rolledBackCount, 2, `rollback: ${JSON.stringify(rb)}`);
    eq(files['/srv/app/w.txt'], 'old\n', 'old bytes back on A');
    eq('/srv/app/new.txt' in files, false, 'new file removed on A');
    assert(page.methods().includes('runtimeFileWrite') && page.methods().includes('runtimeFileRemove'), page.methods().join(','));

    // This machine validates without asking the page.
    page.clear();
    const here = await invoke(tab, 'echo_target', {});
    eq(here.result.type, 'local', 'local target');
    eq(page.seen.length, 0, 'nothing sent for the local target');
    await tab.close();
  },

  // Tools the page defines: offered with their schema, called as "toolCall".
  async remoteTools(ctx) {
    const tab = await open(ctx, { remoteToolDefs: [
      { name: 'list_assets', desc: 'Lists the assets.', timeout: 1000, parameters: {
        kind: { type: 'string', desc: 'Asset kind', enum: ['ssh', 'db'], required: true },
        tags: { type: 'array', elemInfo: { type: 'string' } },
        filter: { Type: 'object', subParams: { name: { type: 'string', Required: true } } } } },
      { name: 'slow_tool', desc: 'Never answers in time.', timeout: 0 }] });
    const infos = await request(tab, 'toolInfos', {});
    const list = infos.find((t) => t.name === 'list_assets');
    eq(infos[infos.length - 2].name, 'list_assets', 'page tools after the backend\'s');
    eq(list.desc, 'Lists the assets.', 'desc');
    eq(JSON.stringify(list.parameters), JSON.stringify({ type: 'object', properties: {
      filter: { type: 'object', properties: { name: { type: 'string' } }, required: ['name'] },
      kind: { type: 'string', description: 'Asset kind', enum: ['ssh', 'db'] },
      tags: { type: 'array', items: { type: 'string' } } }, required: ['kind'] }), 'schema');
    eq(JSON.stringify(infos.find((t) => t.name === 'slow_tool').parameters), '{"type":"object","properties":{}}', 'no parameters');

    let answer = () => ({ result: 'x', error: '' });
    const page = answerRuntime(tab, (m, b) => answer(m, b));
    const ok = await invoke(tab, 'list_assets', '{"kind":"ssh"}');
    eq(ok.raw, 'x', 'result unchanged');
    const call = page.last('toolCall').body;
    eq(JSON.stringify(call), JSON.stringify({ toolName: 'list_assets', arguments: '{"kind":"ssh"}', options: null }), 'toolCall');
    answer = () => ({ result: '', error: '' });
    eq((await invoke(tab, 'list_assets', '{}')).raw, '', 'an empty result');
    answer = () => ({ error: 'bad' });
    eq((await invoke(tab, 'list_assets', '{}')).raw.split('\n').slice(0, 2).join('|'),
      'Tool execution failed: list_assets|Reason: bad', 'page error');
    answer = () => ({ result: 'y', error: '  ' });
    assert((await invoke(tab, 'list_assets', '{}')).raw.startsWith('Tool execution failed: list_assets\n'), 'a blank error fails');
    answer = () => ({ raw: 'plain' });
    assert((await invoke(tab, 'list_assets', '{}')).raw.includes('Reason: failed to parse tool response: '), 'unreadable');
    answer = () => undefined;
    const t0 = Date.now();
    const silent = await invoke(tab, 'list_assets', '{}');
    const ms = Date.now() - t0;
    eq(silent.raw.split('\n')[1], 'Reason: tool execution timed out waiting for frontend response', 'silence');
    // The socket's time-outs are checked on whole-second ticks: 1 to 2 s, and the round trip.
    assert(ms >= 1000 && ms < 3500, `silence took ${ms} ms`);
    // Without a time-out the call waits for the page; closing the socket ends it.
    const pending = invoke(tab, 'slow_tool', '{}').then(() => 'answered', (e) => `ended: ${e.message}`);
    await sleep(300);
    eq(page.last('toolCall').body.toolName, 'slow_tool', 'slow tool sent');
    await tab.close();
    assert((await pending).startsWith('ended: '), 'the call ends with the socket');
  },

  async echoTarget(ctx) {
    const tab = await open(ctx, { runtimeTarget: { targetType: ' SSH ', assetId: 'A' } });
    const page = answerRuntime(tab);
    const r = await invoke(tab, 'echo_target', {}, { questionId: 'q-7', toolCallId: 'call-7' });
    eq(r.error, '', 'error');
    eq(JSON.stringify(r.result), JSON.stringify({ id: 'A', type: 'ssh' }), 'target');
    eq(page.last('runtimeValidateTarget').body.assetId, 'A', 'validated by the page');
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
    const lines = unknown.raw.split('\n');
    eq(lines.slice(0, 2).join('|'), 'Tool execution failed: nope|Reason: Unknown tool.', 'unknown tool');
    assert(lines[2].startsWith('Available tools: ') && lines[2].split(', ').includes('echo_target'), lines[2]);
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
    eq(await failure(tab, 'configure', { runtimeTarget: { targetType: 'docker', assetId: 'B' } }),
      'unsupported runtime target type: docker', 'docker refused');
    await tab.close();
  },
};

module.exports = scenarios;
