// The page client's own check, against the endpoint of pageclient_test.cc.
'use strict';

const { execFileSync } = require('child_process');
const path = require('path');
const { Tab, PageError, assert, eq } = require('../page.js');
const { decode } = require('../protocol.js');
const { loadSchemas } = require('../proto.js');

const PATH = '/pageclient-selftest/ws';

async function basics({ port }) {
  const tab = await Tab.open(port, PATH);
  eq((await tab.request('echo', { a: 1 })).json(), { a: 1 }, 'echo reply');
  const [one, two] = await Promise.all([tab.request('echo', 'one'), tab.request('echo', 'two')]);
  eq([one.text(), two.text()], ['one', 'two'], 'replies matched by id');

  let failed;
  try {
    await tab.request('fail', '');
  } catch (e) {
    failed = e;
  }
  assert(failed instanceof PageError, `error reply rejects: ${failed}`);
  eq(failed.text, 'bad thing', 'error text');

  await tab.request('push', 'hello');
  const pushed = await tab.nextPush('pushed');
  eq(pushed.text(), 'hello', 'push payload');
  assert(pushed.id >= 0x80000000, `push under a backend id: ${pushed.id}`);

  const ch = await tab.openChannel('echo', { x: 1 });
  ch.sendPacket('data', 'abc');
  eq(decode((await ch.read()).payload).text(), 'abc', 'channel echo');
  ch.sendPacket('end', '');
  eq(await ch.waitClosed(), { code: 0, reason: '' }, 'backend close of the channel');

  const refused = await tab.openChannel('nope');
  eq(await refused.waitClosed(), { code: 1, reason: 'illegal channel' }, 'refused channel');

  const page = await tab.openChannel('echo');
  eq(await page.close(0, 'page done'), { code: 0, reason: 'page done' }, 'page close echoed');

  tab.request('bye', '').catch(() => {});
  const frame = await tab.waitClosed();
  eq(frame, { code: 1000, reason: 'bye now' }, 'close frame');
  eq(tab.closeNotice, 'bye now', 'close notice');
}

async function foreignOrigin({ port }) {
  let err;
  try {
    await Tab.open(port, PATH, { origin: 'http://evil.example' });
  } catch (e) {
    err = e;
  }
  assert(err && /401/.test(err.message), `foreign origin admitted: ${err}`);
}

// The protobuf codec against protoc, on a schema with every kind of field:
// protoc's encoding decodes to the expected object, and ours of that object
// reads back in protoc as the same message.
const FIXTURE = path.join(__dirname, '..', 'testdata');
const protoc = (mode, type, input) =>
  execFileSync('protoc', [`--${mode}=tolvan.selftest.${type}`, `-I${FIXTURE}`, 'kinds.proto'], { input });
const thrown = (fn) => {
  try {
    fn();
  } catch (e) {
    return e.message;
  }
  return 'nothing thrown';
};

async function protobuf() {
  const root = loadSchemas(FIXTURE);
  const text = `
    d: -2.5 f: 1.5 i32: -7 i64: -9007199254740993 u32: 4294967295 u64: 18446744073709551615
    s32: -2147483648 s64: -9223372036854775808 fx32: 4000000000 fx64: 18446744073709551614
    sfx32: -5 sfx64: -9223372036854775807 b: true s: "日本 \\"q\\"" raw: "\\000\\377a"
    colour: MINUS size: LARGE inner { name: "in" ids: [1, -1] }
    inners { name: "a" } inners { ids: 3 }
    packed_ints: [0, -1, 300] loose: [-1, 1] names: ["", "z"]
    by_name { key: "k" value { name: "v" } } by_name { key: "empty" }
    by_id { key: -3 value: "minus three" }
    pick_inner { name: "picked" } maybe: 0 qualified: RED colours: [RED, COLOUR_NONE]`;
  // In the page decoder's order: lists, maps, the other fields, then the
  // oneof members that are set.
  const want = {
    inners: [{ ids: [], name: 'a' }, { ids: ['3'], name: '' }], packed_ints: [0, -1, 300], loose: ['-1', '1'],
    names: ['', 'z'], colours: [1, 0],
    by_name: { k: { ids: [], name: 'v' }, empty: { ids: [], name: '' } }, by_id: { '-3': 'minus three' },
    d: -2.5, f: 1.5, i32: -7, i64: '-9007199254740993', u32: 4294967295, u64: '18446744073709551615',
    s32: -2147483648, s64: '-9223372036854775808', fx32: 4000000000, fx64: '18446744073709551614',
    sfx32: -5, sfx64: '-9223372036854775807', b: true, s: '日本 "q"', raw: Buffer.from([0, 255, 97]),
    colour: -2, size: 5, inner: { ids: ['1', '-1'], name: 'in' }, qualified: 1,
    pick_inner: { ids: [], name: 'picked' }, maybe: 0,
  };
  const ref = protoc('encode', 'Kinds', text);
  eq(root.decode('Kinds', ref), want, 'protoc encoding decoded');
  const ours = root.encode('Kinds', want);
  eq(protoc('decode', 'Kinds', ours).toString(), protoc('decode', 'Kinds', ref).toString(), 'our encoding in protoc');
  // 64-bit integers as numbers, bytes as base64 text.
  const alt = { i64: -7, by_id: { 5: 'five' }, raw: Buffer.from('hi').toString('base64') };
  eq(protoc('decode', 'Kinds', root.encode('Kinds', alt)).toString(), 'i64: -7\nraw: "hi"\nby_id {\n  key: 5\n  value: "five"\n}\n',
    'numbers and base64 accepted');

  // Nothing on the wire: every field not in a oneof has its default.
  eq(root.decode('Kinds', Buffer.alloc(0)), {
    inners: [], packed_ints: [], loose: [], names: [], colours: [], by_name: {}, by_id: {},
    d: 0, f: 0, i32: 0, i64: '0', u32: 0, u64: '0', s32: 0, s64: '0', fx32: 0, fx64: '0', sfx32: 0, sfx64: '0',
    b: false, s: '', raw: Buffer.alloc(0), colour: 0, size: 0, inner: null, qualified: 0,
  }, 'defaults');
  // A later schema's fields are skipped; repeated oneof members: the last holds;
  // a packed field sent unpacked (and the other way round) reads the same.
  const later = protoc('encode', 'KindsLater', 's: "x" extra: 7 later_inner { name: "q" }');
  eq(root.decode('Kinds', later).s, 'x', 'unknown fields skipped');
  const both = Buffer.concat([protoc('encode', 'Kinds', 'pick_inner { name: "a" }'), protoc('encode', 'Kinds', 'pick_text: "b"')]);
  const picked = root.decode('Kinds', both);
  eq([picked.pick_text, 'pick_inner' in picked], ['b', false], 'last oneof member holds');
  eq(root.decode('Kinds', Buffer.from([0xa8, 0x01, 0x05, 0xa8, 0x01, 0x06])).loose, ['-3', '3'], 'unpacked read');
  eq(root.decode('Kinds', Buffer.from([0xa2, 0x01, 0x02, 0x07, 0x08])).packed_ints, [7, 8], 'packed read');
  eq(root.encode('Kinds', { packed_ints: [7, 8], loose: [-3], names: [] }).toString('hex'), 'a2010207' + '08a80105', 'packed write');

  for (const [cut, what] of [[ref.subarray(0, ref.length - 1), 'cut message'], [Buffer.from([0x0a, 0xff]), 'cut length'],
    [Buffer.from([0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01]), 'varint past 10 bytes'],
    [Buffer.from([0x1a, 0x00]), 'wrong wire type'], [Buffer.from([0x07]), 'wire type 7']]) {
    assert(thrown(() => root.decode('Kinds', cut)) !== 'nothing thrown', `${what} decoded`);
  }
  for (const [obj, err] of [
    [{ i32: 1.5 }, 'Kinds: i32: integer expected'], [{ i64: '1e3' }, 'Kinds: i64: integer|Long expected'],
    [{ s: 5 }, 'Kinds: s: string expected'], [{ colour: 3 }, 'Kinds: colour: enum value expected'],
    [{ inner: { ids: [true] } }, 'Kinds: inner.ids: integer|Long expected'], [{ names: 'x' }, 'Kinds: names: array expected'],
    [{ by_id: { x: 'y' } }, 'Kinds: by_id: int64 key expected'], [{ pick_text: 'a', pick_inner: {} }, 'Kinds: pick: multiple values'],
    [{ raw: 5 }, 'Kinds: raw: buffer expected'], [{ inner: [] }, 'Kinds: inner: object expected'],
  ]) {
    eq(thrown(() => root.encode('Kinds', obj)), err, `encode ${JSON.stringify(obj)}`);
  }
  eq(root.lookupType('Inner').fullName, '.tolvan.selftest.Kinds.Inner', 'bare name in any package');
  eq(thrown(() => root.lookupType('Nope')), 'no message type Nope', 'unknown type');
}

module.exports = { basics, foreignOrigin, protobuf };
