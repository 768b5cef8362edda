// The protobuf schemas that the backend serves to the page (web/dist/proto),
// and the binary encoding of their messages, as the page reads and writes
// its payloads. Debian ships no protobuf module for Node, so this is a small
// one of our own: proto3 schema text in, plain objects out.
//
//   decodeMessage('proto_model.ScanResult', bytes) -> plain object: field
//     names as in the schema, 64-bit integers as decimal texts, bytes as
//     Buffers, enums as numbers, every field that is not part of a oneof
//     filled with its default (messages null, lists [], maps {}), the keys in
//     the page decoder's order (so that scenarios may compare JSON texts).
//   encodeMessage(typeName, object) -> Buffer; checks the object first and
//     throws "<type>: <field>: <what> expected".
// A bare message name ("ScanResult") is found in any package when only one
// package has it.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const SCHEMA_DIR = path.join(__dirname, '..', '..', 'web', 'dist', 'proto');

// Wire types.
const VARINT = 0;
const I64 = 1;
const LEN = 2;
const SGROUP = 3;
const EGROUP = 4;
const I32 = 5;

const SCALARS = {
  double: I64, float: I32, int32: VARINT, int64: VARINT, uint32: VARINT, uint64: VARINT, sint32: VARINT,
  sint64: VARINT, fixed32: I32, fixed64: I64, sfixed32: I32, sfixed64: I64, bool: VARINT, string: LEN, bytes: LEN,
};
const LONGS = new Set(['int64', 'uint64', 'sint64', 'fixed64', 'sfixed64']);
const INTS = new Set(['int32', 'uint32', 'sint32', 'fixed32', 'sfixed32']);
const MAP_KEYS = new Set([...LONGS, ...INTS, 'bool', 'string']);

// ---- schema text ----------------------------------------------------------

function tokenize(text, file) {
  const tokens = [];
  const re = /\s+|\/\/[^\n]*|\/\*[\s\S]*?\*\/|("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')|([A-Za-z_.][\w.]*)|(-?(?:0[xX][0-9a-fA-F]+|\d+(?:\.\d*)?(?:[eE][+-]?\d+)?))|([{}[\]()<>=;,:-])/y;
  let m;
  while (re.lastIndex < text.length) {
    const at = re.lastIndex;
    if (!(m = re.exec(text))) throw new Error(`${file}: cannot read the schema at offset ${at}`);
    if (m[1] !== undefined) tokens.push({ str: m[1].slice(1, -1) });
    else if (m[2] !== undefined || m[3] !== undefined || m[4] !== undefined) tokens.push(m[2] || m[3] || m[4]);
  }
  return tokens;
}

class Parser {
  constructor(text, file, root) {
    this.t = tokenize(text, file);
    this.i = 0;
    this.file = file;
    this.root = root;
  }
  fail(msg) {
    throw new Error(`${this.file}: ${msg} (near "${this.t.slice(this.i, this.i + 4).map((x) => (x.str !== undefined ? `"${x.str}"` : x)).join(' ')}")`);
  }
  peek() { return this.t[this.i]; }
  next() {
    if (this.i >= this.t.length) this.fail('unexpected end');
    return this.t[this.i++];
  }
  take(tok) {
    if (this.peek() === tok) { this.i++; return true; }
    return false;
  }
  expect(tok) { if (!this.take(tok)) this.fail(`"${tok}" expected`); }
  name() {
    const n = this.next();
    if (typeof n !== 'string' || !/^[A-Za-z_.]/.test(n)) this.fail('name expected');
    return n;
  }
  int() {
    const n = this.next();
    if (typeof n !== 'string' || !/^-?(0[xX][0-9a-fA-F]+|\d+)$/.test(n)) this.fail('integer expected');
    return n.startsWith('-') ? -Number(n.slice(1)) : Number(n);
  }
  // Skips to the end of a statement or over a block.
  skip() {
    let depth = 0;
    for (;;) {
      const n = this.next();
      if (n === '{') depth++;
      else if (n === '}') { if (--depth <= 0) return; }
      else if (n === ';' && depth === 0) return;
    }
  }
  // [a = b, packed = false, ...] after a field; returns the options read.
  fieldOptions() {
    const opts = {};
    if (!this.take('[')) return opts;
    for (;;) {
      let key = '';
      if (this.take('(')) { key = `(${this.name()})`; this.expect(')'); if (this.peek()?.startsWith?.('.')) key += this.name(); }
      else key = this.name();
      this.expect('=');
      const v = this.next();
      opts[key] = v.str !== undefined ? v.str : v;
      if (this.take(']')) return opts;
      this.expect(',');
    }
  }
  parseFile() {
    let pkg = '';
    while (this.i < this.t.length) {
      const kw = this.name();
      if (kw === 'syntax') {
        this.expect('=');
        const s = this.next().str;
        if (s !== 'proto3') this.fail(`syntax "${s}" is not read here: the page's schemas are proto3`);
        this.expect(';');
      } else if (kw === 'package') {
        pkg = this.name();
        this.expect(';');
      } else if (kw === 'message') this.message(pkg ? `.${pkg}` : '');
      else if (kw === 'enum') this.enumType(pkg ? `.${pkg}` : '');
      else if (kw === 'import' || kw === 'option' || kw === 'service' || kw === 'extend') this.skip();
      else if (kw === ';') continue;
      else this.fail(`unexpected "${kw}"`);
    }
  }
  enumType(scope) {
    const full = `${scope}.${this.name()}`;
    const e = { kind: 'enum', fullName: full, values: [] };
    this.expect('{');
    while (!this.take('}')) {
      const n = this.name();
      if (n === 'option' || n === 'reserved') { this.skip(); continue; }
      this.expect('=');
      const v = this.int();
      this.fieldOptions();
      this.expect(';');
      e.values.push({ name: n, number: v });
    }
    if (!e.values.length) this.fail(`enum ${full} has no values`);
    this.root.add(e);
  }
  message(scope) {
    const full = `${scope}.${this.name()}`;
    const m = { kind: 'message', fullName: full, scope: full, fields: [], oneofs: [] };
    this.expect('{');
    this.messageBody(m, full, null);
    this.root.add(m);
  }
  messageBody(m, full, oneof) {
    while (!this.take('}')) {
      const kw = this.name();
      if (kw === 'message' && !oneof) this.message(full);
      else if (kw === 'enum' && !oneof) this.enumType(full);
      else if (kw === 'option' || kw === 'reserved' || kw === 'extensions' || kw === 'extend') this.skip();
      else if (kw === 'oneof' && !oneof) {
        const o = { name: this.name(), fields: [] };
        m.oneofs.push(o);
        this.expect('{');
        this.messageBody(m, full, o);
      } else if (kw === 'map' && !oneof) {
        this.expect('<');
        const keyType = this.name();
        this.expect(',');
        const valueType = this.name();
        this.expect('>');
        if (!MAP_KEYS.has(keyType)) this.fail(`map key type ${keyType}`);
        this.addField(m, { keyType, typeName: valueType, map: true }, null);
      } else {
        const f = {};
        if (kw === 'repeated' && !oneof) { f.repeated = true; f.typeName = this.name(); }
        else if (kw === 'optional' && !oneof) { f.optional = true; f.typeName = this.name(); }
        else if (kw === 'required' || kw === 'group') this.fail(`${kw} is not proto3`);
        else f.typeName = kw;
        this.addField(m, f, oneof);
      }
    }
  }
  addField(m, f, oneof) {
    f.name = this.name();
    this.expect('=');
    f.number = this.int();
    const opts = this.fieldOptions();
    this.expect(';');
    f.packed = opts.packed !== 'false';
    if (oneof) { f.oneof = oneof; oneof.fields.push(f); }
    // A proto3 "optional" field is alone in a hidden oneof: it has presence.
    if (f.optional) { f.oneof = { name: `_${f.name}`, fields: [f] }; m.oneofs.push(f.oneof); }
    if (m.fields.some((x) => x.number === f.number || x.name === f.name)) this.fail(`field ${f.name} = ${f.number} given twice in ${m.fullName}`);
    m.fields.push(f);
  }
}

class Root {
  constructor() { this.types = new Map(); }
  add(t) {
    if (this.types.has(t.fullName)) throw new Error(`${t.fullName.slice(1)} defined twice`);
    this.types.set(t.fullName, t);
  }
  // Resolves every field's type name, from the innermost scope outwards.
  resolveAll() {
    for (const t of this.types.values()) {
      if (t.kind !== 'message') continue;
      t.byNumber = new Map();
      for (const f of t.fields) {
        f.type = SCALARS[f.typeName] !== undefined ? f.typeName : this.resolve(f.typeName, t.scope);
        f.wire = f.type.kind === 'message' ? LEN : f.type.kind === 'enum' ? VARINT : SCALARS[f.type];
        f.packable = f.repeated && f.wire !== LEN;
        if (f.map) f.keyWire = SCALARS[f.keyType];
        t.byNumber.set(f.number, f);
      }
      // Objects list their fields as the page's decoder does: lists, then
      // maps, then the rest in the schema's order, then the oneof members
      // that are set; the wire takes them in number order.
      t.declared = [...t.fields.filter((f) => f.repeated && !f.oneof), ...t.fields.filter((f) => f.map && !f.oneof),
        ...t.fields.filter((f) => !f.repeated && !f.map && !f.oneof), ...t.fields.filter((f) => f.oneof)];
      t.fields.sort((a, b) => a.number - b.number);
    }
    return this;
  }
  resolve(name, scope) {
    if (name.startsWith('.')) {
      if (this.types.has(name)) return this.types.get(name);
    } else {
      for (let s = scope; ; s = s.slice(0, s.lastIndexOf('.'))) {
        const t = this.types.get(`${s}.${name}`);
        if (t) return t;
        if (!s) break;
      }
    }
    throw new Error(`type ${name} used in ${scope.slice(1)} is not defined`);
  }
  lookupType(name) {
    const t = this.types.get(name.startsWith('.') ? name : `.${name}`);
    if (t && t.kind === 'message') return t;
    const found = [...this.types.values()].filter((x) => x.kind === 'message' && x.fullName.endsWith(`.${name}`));
    if (found.length === 1) return found[0];
    if (found.length > 1) throw new Error(`message type ${name} is ambiguous: ${found.map((x) => x.fullName.slice(1)).join(', ')}`);
    throw new Error(`no message type ${name}`);
  }
  decode(typeName, bytes) { return decodeType(this.lookupType(typeName), new Reader(Buffer.from(bytes))); }
  encode(typeName, object) {
    const type = this.lookupType(typeName);
    const err = verifyType(type, object);
    if (err) throw new Error(`${typeName}: ${err}`);
    const w = new Writer();
    encodeType(type, object, w);
    return w.finish();
  }
}

// Schema texts [{name, text}] in one root.
function parseSchemas(files) {
  const root = new Root();
  for (const f of files) new Parser(f.text, f.name, root).parseFile();
  return root.resolveAll();
}

// Every .proto file of a folder, in one root.
function loadSchemas(dir) {
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.proto')).sort();
  return parseSchemas(files.map((name) => ({ name, text: fs.readFileSync(path.join(dir, name), 'utf8') })));
}

// ---- reading --------------------------------------------------------------

class Reader {
  constructor(buf) {
    this.buf = buf;
    this.pos = 0;
  }
  need(n) {
    if (this.pos + n > this.buf.length) throw new Error(`index out of range: ${this.pos} + ${n} > ${this.buf.length}`);
  }
  // A varint as a BigInt (64 bits).
  varint() {
    let v = 0n;
    for (let shift = 0n; shift < 70n; shift += 7n) {
      this.need(1);
      const b = this.buf[this.pos++];
      v |= BigInt(b & 0x7f) << shift;
      if (b < 0x80) return BigInt.asUintN(64, v);
    }
    throw new Error('invalid varint encoding');
  }
  // A varint's low 32 bits, without BigInt for the short ones (tags, lengths).
  uint32() {
    let v = 0;
    for (let i = 0; i < 4; i++) {
      this.need(1);
      const b = this.buf[this.pos++];
      v += (b & 0x7f) * 2 ** (7 * i);
      if (b < 0x80) return v;
    }
    this.pos -= 4;
    return Number(BigInt.asUintN(32, this.varint()));
  }
  bytes() {
    const n = this.uint32();
    this.need(n);
    const b = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }
  fixed(n) {
    this.need(n);
    const at = this.pos;
    this.pos += n;
    return at;
  }
  skip(wire, fieldNo) {
    if (wire === VARINT) this.varint();
    else if (wire === I64) this.fixed(8);
    else if (wire === I32) this.fixed(4);
    else if (wire === LEN) this.bytes();
    else if (wire === SGROUP) {
      for (;;) {
        const tag = this.uint32();
        if ((tag & 7) === EGROUP) { if (tag >>> 3 !== fieldNo) throw new Error('group ends with another field'); return; }
        this.skip(tag & 7, tag >>> 3);
      }
    } else throw new Error(`invalid wire type ${wire}`);
  }
}

function scalarDefault(type) {
  if (typeof type === 'object') return type.kind === 'enum' ? type.values[0].number : null;
  if (LONGS.has(type)) return '0';
  if (type === 'bool') return false;
  if (type === 'string') return '';
  if (type === 'bytes') return Buffer.alloc(0);
  return 0;
}

function readValue(r, type) {
  if (typeof type === 'object') {
    if (type.kind === 'message') return decodeType(type, new Reader(r.bytes()));
    return Number(BigInt.asIntN(32, r.varint()));
  }
  switch (type) {
    case 'int32': return Number(BigInt.asIntN(32, r.varint()));
    case 'uint32': return Number(BigInt.asUintN(32, r.varint()));
    case 'sint32':
    case 'sint64': {
      const v = r.varint();
      const z = (v >> 1n) ^ -(v & 1n);
      return type === 'sint32' ? Number(BigInt.asIntN(32, z)) : String(BigInt.asIntN(64, z));
    }
    case 'int64': return String(BigInt.asIntN(64, r.varint()));
    case 'uint64': return String(r.varint());
    case 'bool': return r.varint() !== 0n;
    case 'fixed32': return r.buf.readUInt32LE(r.fixed(4));
    case 'sfixed32': return r.buf.readInt32LE(r.fixed(4));
    case 'float': return r.buf.readFloatLE(r.fixed(4));
    case 'fixed64': return String(r.buf.readBigUInt64LE(r.fixed(8)));
    case 'sfixed64': return String(r.buf.readBigInt64LE(r.fixed(8)));
    case 'double': return r.buf.readDoubleLE(r.fixed(8));
    case 'string': return r.bytes().toString('utf8');
    case 'bytes': return Buffer.from(r.bytes());
    default: throw new Error(`type ${type}`);
  }
}

function decodeType(type, r) {
  const o = {};
  for (const f of type.declared) {
    if (f.map) o[f.name] = {};
    else if (f.repeated) o[f.name] = [];
    else if (!f.oneof) o[f.name] = scalarDefault(f.type);
  }
  const members = new Map();  // oneof members read, put in place at the end
  while (r.pos < r.buf.length) {
    const tag = r.uint32();
    const no = tag >>> 3;
    const wire = tag & 7;
    if (no === 0) throw new Error('invalid field number 0');
    const f = type.byNumber.get(no);
    if (!f) { r.skip(wire, no); continue; }
    if (f.map) {
      if (wire !== LEN) throw new Error(`${f.name}: wire type ${wire} for a map entry`);
      const e = new Reader(r.bytes());
      let key = scalarDefault(f.keyType);
      let value = scalarDefault(f.type);
      while (e.pos < e.buf.length) {
        const t = e.uint32();
        if (t >>> 3 === 1 && (t & 7) === f.keyWire) key = readValue(e, f.keyType);
        else if (t >>> 3 === 2 && (t & 7) === f.wire) value = readValue(e, f.type);
        else e.skip(t & 7, t >>> 3);
      }
      if (value === null) value = decodeType(f.type, new Reader(Buffer.alloc(0)));
      o[f.name][String(key)] = value;
    } else if (f.packable && wire === LEN) {
      const p = new Reader(r.bytes());
      while (p.pos < p.buf.length) o[f.name].push(readValue(p, f.type));
    } else if (wire !== f.wire) {
      throw new Error(`${f.name}: wire type ${wire}, want ${f.wire}`);
    } else if (f.repeated) {
      o[f.name].push(readValue(r, f.type));
    } else {
      // One member of a oneof at a time: the last one read holds.
      if (f.oneof) {
        for (const x of f.oneof.fields) members.delete(x);
        members.set(f, readValue(r, f.type));
      } else {
        o[f.name] = readValue(r, f.type);
      }
    }
  }
  for (const f of type.declared) if (members.has(f)) o[f.name] = members.get(f);
  return o;
}

// ---- checking and writing -------------------------------------------------

function isLong(v) {
  return Number.isInteger(v) || typeof v === 'bigint' || (typeof v === 'string' && /^-?\d+$/.test(v));
}

// What is wrong with v as a value of the type, or null.
function verifyValue(type, v) {
  if (typeof type === 'object') {
    if (type.kind === 'enum') return type.values.some((x) => x.number === v) ? null : 'enum value expected';
    if (typeof v !== 'object' || Array.isArray(v) || Buffer.isBuffer(v)) return 'object expected';
    const err = verifyType(type, v);
    return err ? `.${err}` : null;
  }
  if (LONGS.has(type)) return isLong(v) ? null : 'integer|Long expected';
  if (INTS.has(type)) return Number.isInteger(v) ? null : 'integer expected';
  if (type === 'float' || type === 'double') return typeof v === 'number' ? null : 'number expected';
  if (type === 'bool') return typeof v === 'boolean' ? null : 'boolean expected';
  if (type === 'string') return typeof v === 'string' ? null : 'string expected';
  return (v && typeof v.length === 'number') || typeof v === 'string' ? null : 'buffer expected';
}

function verifyType(type, o) {
  if (typeof o !== 'object' || o === null) return 'object expected';
  const set = new Set();
  for (const f of type.fields) {
    const v = o[f.name];
    if (v === undefined || v === null) continue;
    const at = (err) => (err.startsWith('.') ? `${f.name}${err}` : `${f.name}: ${err}`);
    if (f.oneof) {
      if (set.has(f.oneof)) return `${f.oneof.name}: multiple values`;
      set.add(f.oneof);
    }
    if (f.map) {
      if (typeof v !== 'object' || Array.isArray(v)) return `${f.name}: object expected`;
      for (const [k, x] of Object.entries(v)) {
        if (f.keyType !== 'string' && !(f.keyType === 'bool' ? /^(true|false)$/ : /^-?\d+$/).test(k)) return `${f.name}: ${f.keyType} key expected`;
        const err = verifyValue(f.type, x);
        if (err) return at(err);
      }
    } else if (f.repeated) {
      if (!Array.isArray(v)) return `${f.name}: array expected`;
      for (const x of v) {
        const err = verifyValue(f.type, x);
        if (err) return at(err);
      }
    } else {
      const err = verifyValue(f.type, v);
      if (err) return at(err);
    }
  }
  return null;
}

class Writer {
  constructor() { this.parts = []; }
  byte(b) { this.parts.push(Buffer.from([b])); }
  varint(v) {
    let x = BigInt.asUintN(64, BigInt(v));
    const out = [];
    while (x >= 0x80n) { out.push(Number(x & 0x7fn) | 0x80); x >>= 7n; }
    out.push(Number(x));
    this.parts.push(Buffer.from(out));
  }
  tag(no, wire) { this.varint((BigInt(no) << 3n) | BigInt(wire)); }
  raw(b) { this.parts.push(b); }
  len(b) { this.varint(b.length); this.raw(b); }
  finish() { return Buffer.concat(this.parts); }
}

function writeValue(w, type, v) {
  if (typeof type === 'object') {
    if (type.kind === 'enum') return w.varint(v);
    const inner = new Writer();
    encodeType(type, v, inner);
    return w.len(inner.finish());
  }
  const fixed = (n, fn) => { const b = Buffer.alloc(n); fn(b); w.raw(b); };
  switch (type) {
    case 'int32': case 'int64': case 'uint32': case 'uint64': return w.varint(BigInt(v));
    case 'sint32': case 'sint64': {
      const x = BigInt(v);
      return w.varint(x < 0n ? (-x << 1n) - 1n : x << 1n);
    }
    case 'bool': return w.varint(v ? 1 : 0);
    case 'fixed32': return fixed(4, (b) => b.writeUInt32LE(v >>> 0));
    case 'sfixed32': return fixed(4, (b) => b.writeInt32LE(v | 0));
    case 'float': return fixed(4, (b) => b.writeFloatLE(v));
    case 'fixed64': return fixed(8, (b) => b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v))));
    case 'sfixed64': return fixed(8, (b) => b.writeBigInt64LE(BigInt.asIntN(64, BigInt(v))));
    case 'double': return fixed(8, (b) => b.writeDoubleLE(v));
    case 'string': return w.len(Buffer.from(v, 'utf8'));
    case 'bytes': return w.len(typeof v === 'string' ? Buffer.from(v, 'base64') : Buffer.from(v));
    default: throw new Error(`type ${type}`);
  }
}

// Fields in number order; a field given in the object is written even when
// it holds its default; empty lists and maps are not written.
function encodeType(type, o, w) {
  for (const f of type.fields) {
    const v = o[f.name];
    if (v === undefined || v === null) continue;
    if (f.map) {
      for (const [k, x] of Object.entries(v)) {
        const e = new Writer();
        e.tag(1, f.keyWire);
        writeValue(e, f.keyType, f.keyType === 'bool' ? k === 'true' : f.keyType === 'string' ? k : BigInt(k));
        e.tag(2, f.wire);
        writeValue(e, f.type, x);
        w.tag(f.number, LEN);
        w.len(e.finish());
      }
    } else if (f.repeated) {
      if (!v.length) continue;
      if (f.packable && f.packed) {
        const p = new Writer();
        for (const x of v) writeValue(p, f.type, x);
        w.tag(f.number, LEN);
        w.len(p.finish());
      } else {
        for (const x of v) { w.tag(f.number, f.wire); writeValue(w, f.type, x); }
      }
    } else {
      w.tag(f.number, f.wire);
      writeValue(w, f.type, v);
    }
  }
}

// ---- the page's schemas ---------------------------------------------------

let root;

// One root with every .proto file of the page's schema folder.
function schemas() {
  if (!root) root = loadSchemas(SCHEMA_DIR);
  return root;
}

function decodeMessage(typeName, bytes) {
  return schemas().decode(typeName, bytes);
}

function encodeMessage(typeName, object) {
  return schemas().encode(typeName, object);
}

// The schemas as the page gets them: each file fetched from the backend's
// "/proto/<file>" in the order given (imported files first), parsed into one
// root. decode(typeName, bytes) reads a payload as decodeMessage does.
async function servedSchemas(port, files = ['table_data.proto', 'sql_gen.proto', 'executor_data.proto']) {
  const texts = [];
  for (const f of files) {
    const text = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port, path: `/proto/${f}` }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => (res.statusCode === 200 ? resolve(Buffer.concat(chunks).toString('utf8'))
          : reject(new Error(`GET /proto/${f}: status ${res.statusCode}`))));
        res.on('error', reject);
      }).on('error', reject);
    });
    texts.push({ name: f, text });
  }
  const served = parseSchemas(texts);
  return { root: served, decode: (typeName, bytes) => served.decode(typeName, bytes) };
}

module.exports = { schemas, servedSchemas, loadSchemas, decodeMessage, encodeMessage, SCHEMA_DIR };
