// The SQL Server tab's job channels and requests as the page drives them:
// the steps of mysql-jobs.js on the SQL Server route, and every request
// method of the tab from one table. ctx.args as in mysql-jobs.js.
'use strict';

const { steps, methodsOf } = require('./mysql-jobs.js');

const PATH = '/database/sqlserver/ws';

// [method, payload, what it reads, may fail], in the tab's registration
// order. Against the scripted responder most catalogue statements have no
// answer: those methods answer "error" once, which is what is checked of
// them (one answer each, under their name or as "error").
function methodTable(schemas) {
  const on = (extra) => ({ db: 'shop', schema: 'dbo', ...extra });
  const database = { oldName: '', name: 'mt_db' };
  const view = on({ oldName: '', name: 'mt_v', sql: 'SELECT 1 AS x' });
  const routine = on({ name: 'p', type: 'PROCEDURE' });
  const struct = (r) => (typeof r.getTableStruct === 'string' ? JSON.parse(r.getTableStruct) : on({ table: 'k' }));
  return [
    ['existTable', on({ table: 'nope' }), 'json', true],
    ['getAllTable', on({}), 'json', true],
    ['getSchemaShort', { db: 'shop' }, 'json', true],
    ['getSchemaDetail', on({}), 'json', true],
    ['getSchema', on({}), 'json', true],
    ['getSchemaSummary', on({}), 'json', true],
    ['getSchemaSummaryList', { db: 'shop' }, 'json', true],
    ['getTableSummaryList', on({ cache: false }), 'json', true],
    ['getTableFields', on({ table: 'k' }), 'json', true],
    ['getNormalIdField', on({}), 'json'],
    ['realtimeInfo', '', 'none', true],
    ['getDbList', '', 'none', true],
    ['createDb', database, 'json', true],
    ['updateDb', { ...database, oldName: 'mt_db' }, 'json', true],
    ['getDb', { db: 'mt_db' }, 'json', true],
    ['getCreateDbSql', database, 'json'],
    ['getUpdateDbSql', { ...database, oldName: 'mt_db' }, 'json', true],
    ['deleteDb', { db: 'mt_db' }, 'json', true],
    ['createSchema', { db: 'shop', oldName: '', name: 'mt_s' }, 'json', true],
    ['updateSchema', { db: 'shop', oldName: 'mt_s', name: 'mt_s2' }, 'json', true],
    ['getCreateSchemaSql', { db: 'shop', oldName: '', name: 'mt_x' }, 'json'],
    ['getUpdateSchemaSql', { db: 'shop', oldName: 'mt_s2', name: 'mt_s3' }, 'json', true],
    ['deleteSchema', on({ schema: 'mt_s2' }), 'json', true],
    ['getViewSql', view, 'json'],
    ['saveView', view, 'json', true],
    ['getView', on({ name: 'mt_v' }), 'json', true],
    ['getViewList', on({}), 'json', true],
    ['deleteView', on({ name: 'mt_v' }), 'json', true],
    ['getRoutineList', on({}), 'json', true],
    ['getCallRoutineSql', routine, 'json', true],
    ['getRoutineExampleSql', { schema: 'dbo', type: 'FUNCTION' }, 'json'],
    ['createRoutine', routine, 'json', true],
    ['getRoutineSql', routine, 'json', true],
    ['getRoutine', routine, 'json', true],
    ['deleteRoutine', routine, 'json', true],
    ['getTableData', on({ table: 'k', size: 10, page: 1 }), 'json', true],
    ['getTableBlobData', on({ table: 'k', field: 'data', whereFields: ['id'], whereValues: ['1'] }), 'json', true],
    ['insertTableData', on({ table: 'k', select: [], list: [{ fields: ['id'], values: ['5'] }] }), 'json', true],
    ['updateTableData', on({ table: 'k',
      list: [{ whereFields: ['id'], whereValues: ['5'], fields: ['v'], values: ['f'] }] }), 'json', true],
    ['deleteTableData', on({ table: 'k', rowIds: [], fields: ['id'], values: [['5']] }), 'json', true],
    ['genSql', schemas.root.encode('proto_model.SqlGenReq', { db: 'shop', schema: 'dbo', table: 'k', type: 'insert',
      cols: ['id', 'v'], rows: [{ cols: ['1', 'a'], nulls: [false, false] }] }), 'proto', true],
    ['optimizeTable', on({ table: 'k' }), 'json', true],
    ['getTableStruct', on({ table: 'k' }), 'json', true],
    ['getTableDDL', struct, 'json', true],
    ['getCreateTableDDL', on({ table: 'k' }), 'json', true],
    ['saveTableStruct', struct, 'json', true],
    ['renameTable', on({ oldTable: 'mt_r', newTable: 'mt_r2' }), 'json', true],
    ['deleteTable', on({ tables: ['mt_r2'] }), 'json', true],
    ['truncateTable', on({ tables: ['mt_r2'] }), 'json', true],
    ['dropTable', on({ tables: ['mt_r2'] }), 'json', true],
    ['beginTx', on({ txId: 'T1' }), 'json', true],
    ['getTxStatus', on({ txId: 'T1' }), 'json', true],
    ['commitTx', on({ txId: 'T1' }), 'json', true],
    ['beginTx', on({ txId: 'T2' }), 'json', true],
    ['rollbackTx', on({ txId: 'T2' }), 'json', true],
    ['copyTable', on({}), 'json'],
    ['structSyncSource', on({}), 'json'],
    ['dataSyncSource', on({}), 'json'],
    ['closeExecuteSession', { sessionId: 'nobody' }, 'json'],
    ['executeSql', on({ sql: 'SELECT 1 AS x', session_id: 'mt1' }), 'json'],
  ];
}

module.exports = {
  steps: ({ port, args }) => steps({ port, args: { path: PATH, ...args } }),
  methods: ({ port, args }) => methodsOf({ port, args }, PATH, methodTable),
};
