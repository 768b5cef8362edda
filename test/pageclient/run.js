// Runs one scenario of the page client against a backend:
//   node run.js <port> <file> <scenario> [args as JSON]
// <file> names scenarios/<file>.js, which exports its scenarios by name; each
// is an async function (ctx) with ctx = {port, args, log}. Prints
// "ok <file>/<scenario>" and exits 0, or prints the failure and exits 1.
'use strict';

const path = require('path');
const { selfCheck } = require('./protocol.js');

async function main() {
  const [port, file, name, argsJson] = process.argv.slice(2);
  if (!port || !file || !name) throw new Error('usage: node run.js <port> <file> <scenario> [args]');
  if (!/^[a-z0-9_-]+$/i.test(file)) throw new Error(`bad scenario file name ${file}`);
  selfCheck();
  const scenarios = require(path.join(__dirname, 'scenarios', `${file}.js`));
  const run = scenarios[name];
  if (typeof run !== 'function') throw new Error(`no scenario ${name} in ${file}`);
  const args = argsJson ? JSON.parse(argsJson) : {};
  await run({ port: Number(port), args, log: (...a) => console.log(...a) });
  console.log(`ok ${file}/${name}`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(`FAIL: ${e.stack || e}`);
    process.exit(1);
  },
);
