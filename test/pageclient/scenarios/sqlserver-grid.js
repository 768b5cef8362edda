// Scenarios of the SQL Server tab's grid. ctx.args: {path, record, calls,
// out}: the calls ({method, payload, table: decode a TableDataResponse,
// text: the raw reply}) run in order on one tab, and what each gave (its
// reply or error, with the "showLastSql" pushes it caused) is written to
// out, for the test to hold beside what the TDS responder received. The Oracle tab's runner names no
// dialect of its own but its default path, so both tabs use it.
'use strict';

const { calls } = require('./oracle.js');

module.exports = { calls };
