// The PostgreSQL tab's job channels and requests as the page drives them:
// the steps of mysql-jobs.js on the PostgreSQL route, and every request
// method of the tab from one table. ctx.args as in mysql-jobs.js; the
// methods table also takes db (the database of schema shop).
'use strict';

const { steps, methodsOf } = require('./mysql-jobs.js');

const PATH = '/database/postgresql/ws';

// [method, payload, what it reads], in the tab's registration order (the
// structure read before the requests that send it back), as in mysql-jobs.js; "insertTableData" is the dialect's (it answers the stored
// row).
function methodTable(db) {
  return (schemas) => {
    const on = (extra) => ({ db, schema: 'shop', ...extra });
    const struct = (r) => JSON.parse(r.getTableStruct);
    const database = { oldName: '', name: 'mt_db', owner: 'postgres', encoding: 'UTF8', template: 'template0',
      allowConn: true, isTemplate: false };
    const view = on({ name: 'mt_v', sql: 'SELECT 1 AS x' });
    const matView = on({ name: 'mt_mv', sql: 'SELECT 1 AS x' });
    const routine = on({ name: 'ov', type: 'FUNCTION' });
    return [
      ['existTable', on({ table: 'nope' }), 'json'],
      ['getAllTable', on({}), 'json'],
      ['getSchemaShort', { db }, 'json'],
      ['getSchemaDetail', on({}), 'json'],
      ['getSchema', on({}), 'json'],
      ['getSchemaSummary', on({}), 'json'],
      ['getSchemaSummaryList', { db }, 'json'],
      ['getTableSummaryList', on({ cache: false }), 'json'],
      ['getTableFields', on({ table: 'k' }), 'json'],
      ['getNormalIdField', on({}), 'json'],
      ['realtimeInfo', '', 'none'],
      ['getDbList', '', 'none'],
      ['createDb', database, 'json'],
      ['updateDb', { ...database, oldName: 'mt_db', connLimit: 3 }, 'json'],
      ['getDb', { db: 'mt_db' }, 'json'],
      ['getCreateDbSql', database, 'json'],
      ['getUpdateDbSql', { ...database, oldName: 'mt_db', connLimit: 4 }, 'json'],
      ['deleteDb', { db: 'mt_db' }, 'json'],
      ['createSchema', { db, oldName: '', name: 'mt_s', owner: 'postgres' }, 'json'],
      ['updateSchema', { db, oldName: 'mt_s', name: 'mt_s2', owner: 'postgres' }, 'json'],
      ['getCreateSchemaSql', { db, oldName: '', name: 'mt_x', owner: 'postgres' }, 'json'],
      ['getUpdateSchemaSql', { db, oldName: 'mt_s2', name: 'mt_s3', owner: 'postgres' }, 'json'],
      ['deleteSchema', { db, schema: 'mt_s2' }, 'json'],
      ['getViewSql', view, 'json'],
      ['saveView', view, 'json'],
      ['getView', on({ name: 'mt_v' }), 'json'],
      ['getViewList', on({}), 'json'],
      ['deleteView', on({ name: 'mt_v' }), 'json'],
      ['getMatViewSql', matView, 'json'],
      ['saveMatView', matView, 'json'],
      ['getMatView', on({ name: 'mt_mv' }), 'json'],
      ['getMatViewList', on({}), 'json'],
      ['deleteMatView', on({ name: 'mt_mv' }), 'json'],
      ['getRoutineList', on({}), 'json'],
      ['getCallRoutineSql', on({ name: 'pr', type: 'PROCEDURE' }), 'json'],
      ['getRoutineExampleSql', { type: 'FUNCTION' }, 'json'],
      ['createRoutine', routine, 'json'],
      ['getRoutineSql', routine, 'json'],
      ['getRoutine', on({ name: 'pr', type: 'PROCEDURE' }), 'json'],
      ['deleteRoutine', on({ name: 'pr', type: 'PROCEDURE' }), 'json'],
      ['getTableData', on({ table: 'mt_k', size: 10, page: 1 }), 'json'],
      ['getTableBlobData', on({ table: 'typed', field: 'data', whereFields: ['id'], whereValues: ['1'] }), 'json'],
      ['insertTableData', on({ table: 'mt_k', select: [], list: [{ fields: ['id', 'v'], values: ['5', 'e'] }] }), 'json'],
      ['updateTableData', on({ table: 'mt_k',
        list: [{ whereFields: ['id'], whereValues: ['5'], fields: ['v'], values: ['f'] }] }), 'json'],
      ['deleteTableData', on({ table: 'mt_k', rowIds: [], fields: ['id'], values: [['5']] }), 'json'],
      ['genSql', schemas.root.encode('proto_model.SqlGenReq', { db, schema: 'shop', table: 'mt_k', type: 'insert',
        cols: ['id', 'v'], rows: [{ cols: ['1', 'a'], nulls: [false, false] }] }), 'proto'],
      ['optimizeTable', on({ table: 'mt_k' }), 'json'],
      ['getTableStruct', on({ table: 'mt_k' }), 'json'],
      ['getTableDDL', struct, 'json'],
      ['getCreateTableDDL', on({ table: 'mt_k' }), 'json'],
      ['saveTableStruct', struct, 'json'],
      ['renameTable', on({ oldTable: 'mt_r', newTable: 'mt_r2' }), 'json'],
      ['deleteTable', on({ tables: ['mt_r2'] }), 'json'],
      ['truncateTable', on({ tables: ['mt_r2'] }), 'json'],
      ['dropTable', on({ tables: ['mt_r2'] }), 'json'],
      ['beginTx', on({ txId: 'T1' }), 'json'],
      ['getTxStatus', on({ txId: 'T1' }), 'json'],
      ['commitTx', on({ txId: 'T1' }), 'json'],
      ['beginTx', on({ txId: 'T2' }), 'json'],
      ['rollbackTx', on({ txId: 'T2' }), 'json'],
      ['copyTable', on({}), 'json'],
      ['structSyncSource', on({}), 'json'],
      ['dataSyncSource', on({}), 'json'],
      ['closeExecuteSession', { sessionId: 'nobody' }, 'json'],
      ['executeSql', on({ sql: 'SELECT current_schema() AS s', session_id: 'mt1' }), 'json'],
    ];
  };
}

module.exports = {
  steps: ({ port, args }) => steps({ port, args: { path: PATH, ...args } }),
  methods: ({ port, args }) => methodsOf({ port, args }, PATH, methodTable(args.db)),
};
