// The protobuf schemas that the backend serves to the page (web/dist/proto),
// loaded the way the page reads its binary payloads.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const protobuf = require('protobufjs');

const SCHEMA_DIR = path.join(__dirname, '..', '..', 'web', 'dist', 'proto');

let root;

// One root with every .proto file of the page's schema folder.
function schemas() {
  if (!root) {
    const files = fs.readdirSync(SCHEMA_DIR).filter((f) => f.endsWith('.proto')).sort();
    root = new protobuf.Root();
    for (const f of files) protobuf.parse(fs.readFileSync(path.join(SCHEMA_DIR, f), 'utf8'), root, { keepCase: true });
    root.resolveAll();
  }
  return root;
}

// Decodes bytes as the named message type into a plain object (64-bit
// integers as decimal texts, bytes as Buffers, enums as numbers, defaults filled).
function decodeMessage(typeName, bytes) {
  const type = schemas().lookupType(typeName);
  return type.toObject(type.decode(bytes), { longs: String, bytes: Buffer, defaults: true, arrays: true });
}

// The schemas as the page gets them: each file fetched from the backend's
// "/proto/<file>" in the order given (imported files first), parsed into one
// root. decode(typeName, bytes) reads a payload as decodeMessage does.
async function servedSchemas(port, files = ['table_data.proto', 'sql_gen.proto', 'executor_data.proto']) {
  const served = new protobuf.Root();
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
    protobuf.parse(text, served, { keepCase: true });
  }
  served.resolveAll();
  return {
    root: served,
    decode(typeName, bytes) {
      const type = served.lookupType(typeName);
      return type.toObject(type.decode(bytes), { longs: String, bytes: Buffer, defaults: true, arrays: true });
    },
  };
}

function encodeMessage(typeName, object) {
  const type = schemas().lookupType(typeName);
  const err = type.verify(object);
  if (err) throw new Error(`${typeName}: ${err}`);
  return Buffer.from(type.encode(type.fromObject(object)).finish());
}

module.exports = { schemas, servedSchemas, decodeMessage, encodeMessage, SCHEMA_DIR };
