// Scenarios of a PostgreSQL tab's table DDL: a table's CREATE text, the
// table designer's script and its save. ctx.args: {record} (the tab's
// "init" record), {db} (its database); per scenario more.
'use strict';

const fs = require('fs');
const { Tab, assert, eq } = require('../page.js');
const { failure } = require('./database.js');

async function openTab(port, args) {
  const tab = await Tab.open(port, '/database/postgresql/ws');
  await tab.request('init', JSON.stringify(args.record), { timeoutMs: 20000 });
  return tab;
}

const text = async (tab, method, payload) => (await tab.request(method, payload)).text();
const struct = async (tab, db, schema, table) => (await tab.request('getTableStruct', { db, schema, table })).json();

// {tables, out}: the CREATE text of each table of s1, written to out.
async function createTexts({ port, args }) {
  const tab = await openTab(port, args);
  const texts = {};
  for (const t of args.tables) texts[t] = await text(tab, 'getCreateTableDDL', { db: args.db, schema: 's1', table: t });
  fs.writeFileSync(args.out, JSON.stringify(texts));
  await tab.close();
}

// What differs between a table and its copy besides the schema's name.
function comparable(s) {
  const json = JSON.stringify(s, (k, v) => (k === 'indexSizeBytes' || k === 'rowCount' ? undefined : v));
  return JSON.parse(json.replaceAll('s1', 's2'));
}

// {tables, texts}: each copy in s2 reads as its source, and its CREATE text
// is the source's with s2.
async function compareCopies({ port, args }) {
  const tab = await openTab(port, args);
  for (const t of args.tables) {
    const source = await struct(tab, args.db, 's1', t);
    const copy = await struct(tab, args.db, 's2', t);
    eq(comparable(copy), comparable(source), `the copy of ${t}`);
    eq(await text(tab, 'getCreateTableDDL', { db: args.db, schema: 's2', table: t }), args.texts[t].replaceAll('s1', 's2'),
      `the copy's CREATE text of ${t}`);
  }
  await tab.close();
}

async function createErrors({ port, args }) {
  const tab = await openTab(port, args);
  eq(await failure(tab.request('getCreateTableDDL', { db: args.db, schema: 's1', table: 'nosuch' })),
    'sql: no rows in result set', 'a missing table');
  const quoted = await text(tab, 'getCreateTableDDL', { db: args.db, schema: 's1', table: 'q"t' });
  assert(quoted.startsWith('CREATE TABLE "s1"."q""t" (\n"c""d" int4 NOT NULL,\n"Mixed" text,\nCONSTRAINT "q""t_pkey" '),
    `quoted names: ${quoted}`);
  assert(quoted.includes(`COMMENT ON COLUMN "s1"."q""t"."c""d" IS 'it''s "quoted"';`), `quoted comment: ${quoted}`);
  // A new table in the designer: its create text, unqualified; a word that
  // would stand unquoted is checked first.
  const table = { db: args.db, schema: 's1', name: 'fresh', oldName: '' };
  const field = { name: 'a', oldName: '', fieldType: 'int4', nullable: false, order: 1, priPosition: 1 };
  eq(await text(tab, 'getTableDDL', { table, fields: [field] }), 'CREATE TABLE "fresh" (\n"a" int4 NOT NULL,\nPRIMARY KEY ("a"));\n',
    'a new table');
  const bad = { table, fields: [{ ...field, fieldType: 'int; DROP TABLE t' }] };
  for (const method of ['getTableDDL', 'saveTableStruct'])
    eq(await failure(tab.request(method, bad)), 'invalid type: int; DROP TABLE t', method);
  await tab.close();
}

// The parts of a structure the designer edits, lists by name.
function shape(s) {
  const pick = (o, keys) => Object.fromEntries(keys.map((k) => [k, o[k] ?? null]));
  const byName = (list) => [...list].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return {
    table: pick(s.table, ['name', 'comment', 'tableSpace', 'owner']),
    key: s.fields.filter((f) => f.priPosition != null).sort((a, b) => a.priPosition - b.priPosition).map((f) => f.name),
    fields: byName(s.fields).map((f) => pick(f, ['name', 'fieldType', 'length', 'scala', 'nullable', 'default', 'comment',
      'generatedType', 'identityIncrement', 'generationExpression'])),
    indexes: byName(s.indexes).map((i) => ({ ...pick(i, ['name', 'isUnique', 'indexType', 'whereCondition', 'comment']),
      columns: i.columns.map((c) => c.name) })),
    foreignKeys: byName(s.foreignKeys).map((k) => pick(k, ['name', 'columns', 'foreignTableName', 'foreignColumns',
      'deleteRule', 'updateRule', 'comment'])),
    constraints: byName(s.constraints).map((c) => pick(c, ['name', 'checkClause', 'noInherit', 'comment'])),
    triggers: byName(s.triggers).map((t) => pick(t, ['name', 'actionTiming', 'enabled', 'comment'])),
  };
}

// One designer edit of ds.ed: the script shown (want: its text, or a test
// of it), the same script run by the save, and the table read back as
// edited.
async function edit(tab, args, what, change, want) {
  const s = await struct(tab, args.db, 'ds', 'ed');
  change(s);
  const ddl = await text(tab, 'getTableDDL', s);
  if (typeof want === 'function') assert(want(ddl), `${what}: ${ddl}`);
  else eq(ddl, want, what);
  eq(await text(tab, 'saveTableStruct', s), ddl, `${what}: the save runs the script`);
  eq(shape(await struct(tab, args.db, 'ds', 'ed')), shape(s), `${what}: read back`);
}

const field = (s, name) => s.fields.find((f) => f.name === name);
const named = (list, name) => list.find((x) => x.name === name);

// Edits up to an identity's new increment (the test then inserts).
async function designer({ port, args }) {
  const tab = await openTab(port, args);
  await edit(tab, args, 'rename and widen', (s) => {
    Object.assign(field(s, 'name'), { name: 'title', length: 50 });
  }, 'ALTER TABLE "ed" RENAME COLUMN "name" TO "title";\nALTER TABLE "ed"\nALTER COLUMN "title" TYPE varchar(50)');
  await edit(tab, args, 'a column added', (s) => {
    s.fields.push({ name: 'added', oldName: '', fieldType: 'int4', nullable: true, comment: 'new one', order: 20,
      generatedType: '' });
  }, 'ALTER TABLE "ed"\nADD COLUMN "added" int4;\nCOMMENT ON COLUMN "ed"."added" IS \'new one\'');
  await edit(tab, args, 'a column dropped', (s) => {
    s.fields = s.fields.filter((f) => f.name !== 'gone');
  }, 'ALTER TABLE "ed"\nDROP COLUMN "gone"');
  await edit(tab, args, 'numeric widened', (s) => {
    field(s, 'amount').length = 12;
  }, 'ALTER TABLE "ed"\nALTER COLUMN "amount" TYPE numeric(12,2) USING "amount"::numeric(12,2)');
  await edit(tab, args, 'not null dropped and set', (s) => {
    field(s, 'code').nullable = true;
    field(s, 'note').nullable = false;
  }, 'ALTER TABLE "ed"\nALTER COLUMN "code" DROP NOT NULL,\nALTER COLUMN "note" SET NOT NULL');
  await edit(tab, args, 'a default set', (s) => {
    field(s, 'title').default = "'t'::character varying";
  }, 'ALTER TABLE "ed"\nALTER COLUMN "title" SET DEFAULT \'t\'::character varying');
  await edit(tab, args, 'the default cleared', (s) => {
    field(s, 'title').default = null;
  }, 'ALTER TABLE "ed"\nALTER COLUMN "title" DROP DEFAULT');
  await edit(tab, args, "an identity's increment", (s) => {
    field(s, 'ident').identityIncrement = '5';
  }, 'ALTER TABLE "ed"\nALTER COLUMN "ident" SET INCREMENT BY 5');
  await tab.close();
}

async function designerRest({ port, args }) {
  const tab = await openTab(port, args);
  await edit(tab, args, 'identity and generation removed', (s) => {
    Object.assign(field(s, 'ident'), { generatedType: '', isIdentity: false, identityGeneration: null,
      identityIncrement: null, identityStart: null, identityMinimum: null, identityMaximum: null, identityCache: null,
      identityCycle: null });
    Object.assign(field(s, 'g'), { generatedType: '', generationExpression: null, isGenerated: 'NEVER' });
  }, 'ALTER TABLE "ed"\nALTER COLUMN "ident" DROP IDENTITY,\nALTER COLUMN "g" DROP EXPRESSION');
  await edit(tab, args, 'the key widened', (s) => {
    Object.assign(field(s, 'code'), { priPosition: 2, nullable: false });
  }, 'ALTER TABLE "ed"\nALTER COLUMN "code" SET NOT NULL,\nDROP CONSTRAINT "ed_pkey",\n' +
    'ADD CONSTRAINT "ed_pkey" PRIMARY KEY ("id",\n"code")');
  await edit(tab, args, 'a check changed', (s) => {
    named(s.constraints, 'ed_c').checkClause = '(c >= 0)';
  }, 'ALTER TABLE "ed"\nDROP CONSTRAINT "ed_c",\nADD CONSTRAINT "ed_c" CHECK((c >= 0)) ');
  await edit(tab, args, 'an index renamed, one with new columns', (s) => {
    named(s.indexes, 'ed_code').name = 'ed_code2';
    named(s.indexes, 'ed_note').columns.push({ name: 'id' });
  }, (ddl) => ddl.startsWith('ALTER INDEX "ed_code" RENAME TO "ed_code2";\nDROP INDEX "ed_note";\n' +
    'CREATE INDEX "ed_note" ON "ed" USING btree ("note" COLLATE "pg_catalog"."default" "pg_catalog"."text_ops" ASC ' +
    'NULLS LAST,"id")'));
  await edit(tab, args, 'a foreign key renamed, one changed', (s) => {
    named(s.foreignKeys, 'ed_fk').name = 'ed_flag_fk';
    named(s.foreignKeys, 'ed_fk2').deleteRule = 'CASCADE';
  }, (ddl) => ddl.startsWith('ALTER TABLE "ed"\nDROP CONSTRAINT "ed_fk2";\n') &&
    ddl.includes('ALTER TABLE "ed" RENAME CONSTRAINT "ed_fk" TO "ed_flag_fk"') &&
    ddl.includes('ALTER TABLE "ed" ADD CONSTRAINT "ed_fk2" FOREIGN KEY ("c") REFERENCES "ds"."ref2" ("id")ON DELETE ' +
      'CASCADE ON UPDATE NO ACTION '));
  await edit(tab, args, 'a trigger made AFTER', (s) => {
    s.triggers[0].actionTiming = 'AFTER';
  }, 'DROP TRIGGER IF EXISTS "ed_tr" ON "ed";\nCREATE TRIGGER "ed_tr"\n    AFTER INSERT\n    ON "ed"\n    FOR EACH ROW\n' +
    'EXECUTE FUNCTION shop.audit_fn()');
  await edit(tab, args, 'the table comment cleared', (s) => {
    s.table.comment = '';
  }, 'COMMENT ON TABLE "ed" IS \'\'');
  // Removed and added again under the same names: altered in place.
  await edit(tab, args, 'a column, check and index of one name again', (s) => {
    const keep = field(s, 'keep');
    s.fields = s.fields.filter((f) => f !== keep);
    s.fields.push({ ...keep, oldName: '', fieldType: 'int8', order: 30 });
    s.constraints = s.constraints.filter((c) => c.name !== 'ed_k');
    s.constraints.push({ name: 'ed_k', oldName: '', checkClause: '(keep > 1)', noInherit: false, comment: '' });
    const index = named(s.indexes, 'ed_keep');
    s.indexes = s.indexes.filter((i) => i !== index);
    s.indexes.push({ ...index, oldName: '', isUnique: true, columns: [{ name: 'keep' }] });
  }, (ddl) => ddl.startsWith('ALTER TABLE "ed"\nALTER COLUMN "keep" TYPE int8;\nALTER TABLE "ed"\n' +
    'DROP CONSTRAINT "ed_k",\nADD CONSTRAINT "ed_k" CHECK((keep > 1)) ;\nDROP INDEX "ed_keep";\nCREATE UNIQUE INDEX ' +
    '"ed_keep"') && !ddl.includes('DROP COLUMN') && !ddl.includes('IF EXISTS'));
  await edit(tab, args, 'a tablespace and an owner', (s) => {
    s.table.tableSpace = 'fast';
    s.table.owner = 'other';
  }, 'ALTER TABLE "ed"\nSET TABLESPACE "fast",\nOWNER TO "other"');
  await edit(tab, args, 'no change', () => {}, '');
  await tab.close();
}

async function failingSaves({ port, args }) {
  const tab = await openTab(port, args);
  const s = await struct(tab, args.db, 'ds', 'gen');
  // The third statement fails: the first two are rolled back with it.
  const customSql = 'ALTER TABLE gen ADD COLUMN z1 int;\nALTER TABLE gen ADD COLUMN z2 int;\nALTER TABLE nosuch ADD z3 int;';
  eq(await failure(tab.request('saveTableStruct', { ...s, customSql })), 'pq: relation "nosuch" does not exist',
    'a failing script');
  field(s, 'g').generationExpression = '(id * 3)';
  const error = 'the expression of generated column g cannot be changed in place; drop the column and add it again';
  for (const method of ['getTableDDL', 'saveTableStruct']) eq(await failure(tab.request(method, s)), error, method);
  await tab.close();
}

module.exports = { createTexts, compareCopies, createErrors, designer, designerRest, failingSaves };
