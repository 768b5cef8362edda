// Scenarios of a PostgreSQL tab's database and schema dialogs and the
// monitor panel. ctx.args: {record} (the tab's "init" record; its role may
// create databases), {db} (the record's database), {psql} ({bin, host,
// port, user, password}: the server's client, run as the record's role).
'use strict';

const { execFileSync } = require('child_process');
const { Tab, assert, eq, sleep } = require('../page.js');
const { failure } = require('./database.js');

// Each line of the text is a statement of its own, as psql reads a script.
function psql(args, text) {
  const { bin, host, port, user, password } = args.psql;
  return execFileSync(bin, ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-h', host, '-p', String(port), '-U', user,
    '-d', args.db], { input: text, env: { ...process.env, PGPASSWORD: password }, timeout: 30000 }).toString();
}

async function openTab(port, args) {
  const tab = await Tab.open(port, '/database/postgresql/ws');
  await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
  return tab;
}

const DB = { oldName: '', name: 'd"x', owner: 'tolvan', encoding: 'UTF8', collate: 'C', ctype: 'C',
  template: 'template0', connLimit: 5, allowConn: false, isTemplate: true, comment: "it's" };

async function databases({ port, args }) {
  const tab = await openTab(port, args);
  const text = async (method, payload) => (await tab.request(method, payload)).text();
  eq(await text('getCreateDbSql', DB), args.createSql, 'getCreateDbSql');
  eq(await text('createDb', { ...DB, name: 'd1', allowConn: true, isTemplate: false }),
    args.createSql.replaceAll('"d""x"', '"d1"').replace(' ALLOW_CONNECTIONS=FALSE IS_TEMPLATE=TRUE', ''), 'createDb');
  const d1 = JSON.parse(await text('getDb', { db: 'd1' }));
  eq([d1.name, d1.oldName, d1.comment, d1.connLimit], ['d1', 'd1', "it's", 5], 'getDb');
  eq(await text('getUpdateDbSql', d1), '', 'unchanged');
  eq(await text('updateDb', { ...d1, name: 'd2', connLimit: 3, comment: 'new' }),
    'ALTER DATABASE "d1" RENAME TO "d2";\nALTER DATABASE "d2" WITH CONNECTION LIMIT = 3;\n' +
    'COMMENT ON DATABASE "d2" IS \'new\';\n', 'updateDb');
  const list = JSON.parse(await text('getDbList', {})).map((d) => d.name);
  assert(list.includes('d2') && !list.includes('d1'), `getDbList ${list}`);
  // Browsed, then dropped.
  await text('getSchemaShort', { db: 'd2' });
  eq(await text('deleteDb', { db: 'd2' }), '', 'deleteDb');
  assert(/cannot drop the currently open database/.test(await failure(tab.request('deleteDb', { db: args.db }))),
    'the default database');
  const info = JSON.parse(await text('realtimeInfo', {}));
  eq(Object.keys(info), ['hitBlock', 'readBlock', 'blockReadTime', 'blockWriteTime', 'sessionCount', 'connections',
    'commits', 'rollbacks'], 'realtimeInfo keys');
  for (const [k, v] of Object.entries(info)) assert(typeof v === 'number', `${k} is ${v}`);
  assert(info.sessionCount >= 2, `sessionCount ${info.sessionCount}`);
  // A backend hands its counts over when it ends, a moment after psql has
  // gone: asked again for up to 10 s.
  psql(args, 'SELECT 1;\n'.repeat(100));
  let commits = 0;
  for (let i = 0; i < 50 && commits < info.commits + 100; i++) {
    if (i > 0) await sleep(200);
    commits = JSON.parse(await text('realtimeInfo', {})).commits;
  }
  assert(commits >= info.commits + 100, `commits ${info.commits} then ${commits}`);
  await tab.close();
}

async function schemas({ port, args }) {
  const tab = await openTab(port, args);
  const text = async (method, payload) => (await tab.request(method, payload)).text();
  const base = { db: args.db, oldName: '', name: 'sc1', comment: 'first', owner: 'tolvan' };
  eq(await text('createSchema', base),
    'CREATE SCHEMA "sc1";\nCOMMENT ON SCHEMA "sc1" IS \'first\';\nALTER SCHEMA "sc1" OWNER TO "tolvan"', 'createSchema');
  eq(await text('updateSchema', { ...base, oldName: 'sc1', name: 'sc2', owner: 'other' }),
    'ALTER SCHEMA "sc1" RENAME TO "sc2";\nALTER SCHEMA "sc2" OWNER TO "other"', 'updateSchema');
  eq(await text('getUpdateSchemaSql', { db: args.db, oldName: 'sc2', name: 'sc2', owner: 'other' }),
    'COMMENT ON SCHEMA "sc2" IS NULL', 'an absent comment');
  await text('updateSchema', { db: args.db, oldName: 'sc2', name: 'sc2', owner: 'other' });
  const s = JSON.parse(await text('getSchema', { db: args.db, schema: 'sc2' }));
  eq([s.comment, s.owner], ['', 'other'], 'comment removed, owner changed');
  // The comment and the owner would both change shop if they ran.
  eq(await failure(tab.request('createSchema', { ...base, name: 'shop', owner: 'other' })),
    'pq: schema "shop" already exists', 'CREATE SCHEMA that fails');
  psql(args, 'CREATE TABLE sc2.sc_a (id int PRIMARY KEY);\nCREATE TABLE sc2.sc_b (id int REFERENCES sc2.sc_a);\n' +
    'CREATE VIEW sc2.sc_v AS SELECT * FROM sc2.sc_b;\n');
  eq(await text('deleteSchema', { db: args.db, schema: 'sc2' }), '', 'deleteSchema of a schema with tables');
  await tab.close();
}

module.exports = { databases, schemas };
