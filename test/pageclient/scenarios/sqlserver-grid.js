// Scenarios of the SQL Server tab's grid and editor. calls: ctx.args {path,
// record, calls, out}: the calls ({method, payload, table: decode a
// TableDataResponse, text: the raw reply}) run in order on one tab, and what
// each gave (its reply or error, with the "showLastSql" pushes it caused)
// is written to out, for the test to hold beside what the TDS responder
// received. steps: the editor's runs, the assistant's statements and
// requests in order, written to out the same way. The Oracle tab's runners
// name no dialect of their own but their default path, so both tabs use
// them.
'use strict';

const { calls, steps } = require('./oracle.js');

module.exports = { calls, steps };
