// The RPC protocol as the page speaks it, written from the protocol's
// description: a packet is a 10-byte big-endian header (method length u16,
// payload length u32, id u32), the method and the payload; on the socket
// every byte is XORed with the low eight bits of its position.
'use strict';

// The keys of one 256-byte block as 32-bit words in the machine's byte
// order; the keys repeat every block, so a word's key is fixed by its place.
const KEY_WORDS = new Uint32Array(Uint8Array.from({ length: 256 }, (_, i) => i).buffer);

// A copy of buf with the position transform, four bytes at a time (the page
// transforms every message, the row batches too).
function transform(buf) {
  const src = Buffer.isBuffer(buf) ? buf : Buffer.from(buf);
  const n = src.length;
  const out = Buffer.allocUnsafeSlow(n); // memory of its own, so the words are aligned
  src.copy(out);
  const words = new Uint32Array(out.buffer, out.byteOffset, n >>> 2);
  for (let w = 0; w < words.length; w++) words[w] ^= KEY_WORDS[w & 63];
  for (let i = words.length << 2; i < n; i++) out[i] ^= i & 0xff;
  return out;
}

function toBuffer(payload) {
  if (payload === undefined || payload === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(payload)) return payload;
  if (typeof payload === 'string') return Buffer.from(payload, 'utf8');
  return Buffer.from(JSON.stringify(payload), 'utf8');
}

function encode(method, id, payload) {
  const m = Buffer.from(method, 'utf8');
  const p = toBuffer(payload);
  const b = Buffer.alloc(10 + m.length + p.length);
  b.writeUInt16BE(m.length & 0xffff, 0);
  b.writeUInt32BE(p.length, 2);
  b.writeUInt32BE(id >>> 0, 6);
  m.copy(b, 10);
  p.copy(b, 10 + m.length);
  return b;
}

function decode(b) {
  if (b.length < 10) throw new Error(`short packet: ${b.length} bytes`);
  const ml = b.readUInt16BE(0);
  const pl = b.readUInt32BE(2);
  const id = b.readUInt32BE(6);
  if (b.length < 10 + ml + pl) throw new Error(`truncated packet: ${b.length} < ${10 + ml + pl}`);
  return {
    method: b.toString('utf8', 10, 10 + ml),
    id,
    payload: b.subarray(10 + ml, 10 + ml + pl),
    text() { return this.payload.toString('utf8'); },
    json() { return JSON.parse(this.text()); },
  };
}

// A known packet and its bytes on the wire, checked before anything else runs.
function selfCheck() {
  const plain = encode('init', 1, '{}').toString('hex');
  const wire = transform(encode('init', 1, '{}')).toString('hex');
  if (plain !== '00040000000200000001696e69747b7d') throw new Error(`encode example: ${plain}`);
  if (wire !== '00050203040706070808636565797572') throw new Error(`transform example: ${wire}`);
}

module.exports = { transform, encode, decode, selfCheck };
