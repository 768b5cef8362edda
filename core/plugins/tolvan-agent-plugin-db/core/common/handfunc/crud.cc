/*
 * Serves the data grid: reads a page of rows, describes one cell, deletes, updates and inserts
 * rows, and writes SQL text for the user without running it. A grid request is decoded and
 * checked, takes a lease for its transaction id, and has its statement built from names escaped by
 * the dialect and values passed as parameters. EchoSql then splits that statement into a form
 * shown on the page and a form the server runs. Deletes and updates first count the rows their
 * condition reaches and refuse one that reaches too many. The handlers share one CrudImpl, whose
 * statement formats and hooks are set at registration and not changed afterwards.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"
#include "sql_gen.pb.h"
#include "table_data.pb.h"

namespace tolvan::handfunc {

namespace {

using jsonrecord::LenientObject;
using jsonrecord::OJson;

// An empty list gives an empty text, so callers choose "*" themselves.
std::string JoinEscaped(const sqlutil::Util& util, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += util.Dialect().EscapeFieldName(n);
  }
  return out;
}

// Whether the dialect's row identifier can be selected from the table: an
// error only means the table has none.
bool HasRowIds(sqlx::SqlxExecutor& db, const sqlutil::Util& util, const std::string& table) {
  std::string rowId = util.Dialect().GetRowIdName();
  if (rowId.empty()) return false;
  try {
    // The query is run only to see whether it is accepted: an empty table still counts as having
    // row identifiers.
    auto rows = db.Query("select " + rowId + " from " + table + " " + util.Dialect().GetPageSql(1, 1), {});
    rows->Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The select list with the row identifier first; every column when chosen
// is empty. SQLite's grammar has only "table.*", never "schema.table.*": the
// FROM names one table, so its bare name stands for it.
std::string WithRowId(const sqlutil::Util& util, const std::string& fullName, const std::string& table,
                      const std::string& chosen) {
  // Oracle, for one, refuses a bare "*" beside another select item, so the star is qualified with
  // the table: identifier ROWID and full name S.T give "ROWID,S.T.*".
  std::string out = util.Dialect().GetRowIdName() + ",";
  if (!chosen.empty()) return out + chosen;
  bool bare = util.GetCurrentDbType() == common::DBType::SQLITE;
  return out + (bare ? util.Dialect().EscapeFieldName(table) : fullName) + ".*";
}

// The keys every grid request carries: the transaction and the table.
template <class R>
void ReadTarget(const LenientObject& o, R& r) {
  ReadOptionalText(o, "txId", r.txId);
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("table", r.table);
}

// The format's one "%s" filled with the text.
std::string Fill(const std::string& format, const std::string& text) {
  // Only the first "%s" is replaced, and a format without one comes back unchanged: "DELETE FROM
  // %s" with T gives "DELETE FROM T". The inserted text is not searched again, so a "%s" within a
  // table name stays as it is.
  std::string out = format;
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// Row identifiers are looked up in no column map, so their parameters take this fixed type.
const mapper::FieldTypeInfoImpl kRowIdType(mapper::FieldFormatType::RowId, "");

// Counts from 1 for the reader: "row" with index 0 gives "row 1".
std::string Numbered(const char* what, size_t i) { return std::string(what) + " " + std::to_string(i + 1); }

// Callers dereference the result without a check, so an unknown name has to throw here.
sqlutil::ColumnPtr Column(const ColumnMap& m, const std::string& name) {
  auto c = sqlutil::GetField(m, name);
  if (!c) throw Error("field " + name + " does not exist");
  return *c;
}

// Runs a count of the rows a condition reaches.
int64_t CountRows(sqlx::SqlxExecutor& db, const sqlutil::Util& util, const std::string& table, const std::string& cond,
                  const std::vector<sqlutil::EchoSqlParam>& params) {
  // Takes the condition and parameters of the change itself, so that the count speaks for the rows
  // the change would reach. A result without a row counts as 0.
  auto echo = util.Dialect().EchoSql("select count(*) from " + table + " where " + cond, params);
  auto row = db.QueryRowx(echo.native, echo.args);
  return row->Empty() ? 0 : (*row)[0].AsInt();
}

// The displayed form is shown, then the executable form runs.
std::unique_ptr<sqlx::Result> ShowAndExec(const rpc::ConnPtr& conn, ExecutorLease& lease, const sqlutil::Util& util,
                                          const std::string& db, const std::string& schema, const std::string& table,
                                          const std::string& sql, const std::vector<sqlutil::EchoSqlParam>& params) {
  auto echo = util.Dialect().EchoSql(sql, params);
  if (!echo.echo.empty()) ShowLastSql(conn, db, schema, table, echo.echo);
  // Stands just before the statement, so an edit refused earlier never gets this far.
  lease.EnsureTransaction();
  return lease.Executor().Exec(echo.native, echo.args);
}

// A change's executable form through the dialect's hook, or as it is.
int64_t RunChange(const ChangeHook& hook, ExecutorLease& lease, const std::string& schema, const std::string& table,
                  const sqlutil::EchoSqlResult& echo, int64_t counted) {
  // counted is what CountRows found for the same condition. Only the hook receives it; without a
  // hook the result's own rowsAffected is the answer.
  lease.EnsureTransaction();
  if (hook) return hook(lease.Executor(), schema, table, echo.native, echo.args, counted);
  return lease.Executor().Exec(echo.native, echo.args)->rowsAffected;
}

// The ordered type keeps the keys in this order; insertTableData copies them behind its own "data"
// key.
nlohmann::ordered_json EditReply(const TableDataUpdateResponse& r) {
  return {{"error", r.error}, {"lastId", r.lastId}, {"rowsAffected", r.rowsAffected}};
}

// Registers the methods that change rows as well as those that read. genSql is left out, since
// only RegisterCrudHandles offers it. The lambdas each hold a share of crud, so the record
// outlives the registering call.
void RegisterReads(const rpc::ConnPtr& conn, const std::shared_ptr<const CrudImpl>& crud) {
  conn->HandleFuncAsync("getTableData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->getTableData(c, p); });
  conn->HandleFuncAsync("getTableBlobData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->getTableBlobData(c, p); });
  conn->HandleFuncAsync("deleteTableData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->deleteTableData(c, p); });
  conn->HandleFuncAsync("updateTableData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->updateTableData(c, p); });
  conn->HandleFuncAsync("insertTableData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->insertTableData(c, p); });
}

}  // namespace

// Takes size and page as sent; getTableData passes the result through CheckPage before using them.
// The order entries keep their sequence, which becomes the priority of the sort keys.
TableDataQuery DecodeTableDataQuery(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableDataQuery");
  TableDataQuery q;
  ReadTarget(o, q);
  o.Read("where", q.where);
  o.Read("select", q.select);
  ReadObjects(o, "order", "TableDataQueryOrder", [&](const LenientObject& eo) {
    TableDataQueryOrder k;
    eo.Read("field", k.field);
    eo.Read("isAsc", k.isAsc);
    q.order.push_back(std::move(k));
  });
  o.Read("size", q.size);
  o.Read("page", q.page);
  o.Read("countable", q.countable);
  return q;
}

void CheckPage(const TableDataQuery& q) {
  // The page count divides by the size, and page 0 would ask for a negative offset.
  if (q.size < 1) throw Error("page size must be at least 1");
  if (q.page < 1) throw Error("page must be at least 1");
  // Written as a division so that the test itself cannot overflow; the size check above rules out
  // a zero divisor. It keeps the end of the page, size * (page - 1) + size, within int64: for size
  // 100, page - 1 may be at most 92233720368547757.
  if (q.page - 1 > (INT64_MAX - q.size) / q.size) throw Error("page is out of range");
}

void SetPageTotals(::proto_model::TableDataResponse& reply, sqlx::SqlxExecutor& db, const TableDataQuery& q,
                   const std::string& countSql) {
  if (!q.countable) {
    // -1 tells totals that were not asked for from a real count of 0.
    reply.set_totalcount(-1);
    reply.set_totalpage(-1);
    return;
  }
  auto row = db.QueryRowx(countSql, {});
  int64_t total = row->Empty() ? 0 : (*row)[0].AsInt();
  reply.set_totalcount(total);
  // Rounds up without adding to total first, which could overflow: at size 50, 101 rows give 2 + 1
  // = 3 pages, 100 rows give 2 and no rows give 0. The size must be at least 1, which CheckPage
  // ensures.
  reply.set_totalpage(total / q.size + (total % q.size != 0));
}

datautil::BlobInfo FirstCellBlobInfo(sqlx::Rows& rows) {
  // This start value stays the answer when the query gives no row or the cell is null.
  datautil::BlobInfo info = datautil::GetBlobInfo("");
  // A large cell is described where the driver holds it, not copied.
  rows.KeepBinaryHeads(mapper::kBlobHeadBytes);
  if (rows.Next()) {
    const auto& v = rows.Values().at(0);
    // A value with a whole size holds only the head kept above, so the full bytes are fetched from
    // the current row. That has to happen before Close.
    if (v.WholeSize()) {
      auto whole = rows.WholeBytes(0);
      if (!whole) throw Error("the cell cannot be read whole");
      info = datautil::GetBlobInfo(*whole);
    } else if (!v.IsNull()) {
      info = datautil::GetBlobInfo(v.IsBytes() || v.IsText() ? v.Str() : v.ToString());
    }
  }
  rows.Close();
  return info;
}

// whereValues may be longer than whereFields, because with a single field the values form an IN
// list. The lengths are therefore judged in getTableBlobData, not here.
TableBlobDataReq DecodeTableBlobDataReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableBlobDataReq");
  TableBlobDataReq r;
  ReadTarget(o, r);
  o.Read("rowId", r.rowId);
  o.Read("whereFields", r.whereFields);
  ReadNullableTexts(o, "whereValues", r.whereValues);
  o.Read("field", r.field);
  return r;
}

TableDataDeleteReq DecodeTableDataDeleteReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableDataDeleteReq");
  TableDataDeleteReq r;
  ReadTarget(o, r);
  o.Read("rowIds", r.rowIds);
  o.Read("fields", r.fields);
  // A missing or null "values" leaves the list empty, which is normal for a delete by row
  // identifiers. Otherwise it must be an array, with one inner list of nullable texts for each
  // row.
  if (const auto* v = o.Find("values"); v && !v->is_null()) {
    if (!v->is_array()) jsonrecord::ThrowUnmarshal(*v, o.FieldName("values"), "[][]*string");
    for (const auto& e : *v) r.values.push_back(NullableTexts(e, o.FieldName("values")));
  }
  return r;
}

// Each item carries its own condition and its own assignments. Their lengths are compared in
// updateTableData, before it takes a lease.
TableDataUpdateReq DecodeTableDataUpdateReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableDataUpdateReq");
  TableDataUpdateReq r;
  ReadTarget(o, r);
  ReadObjects(o, "list", "TableDataUpdateItem", [&](const LenientObject& io) {
    TableDataUpdateItem it;
    io.Read("whereFields", it.whereFields);
    ReadNullableTexts(io, "whereValues", it.whereValues);
    io.Read("rowId", it.rowId);
    io.Read("fields", it.fields);
    ReadNullableTexts(io, "values", it.values);
    r.list.push_back(std::move(it));
  });
  return r;
}

TableDataInsertReq DecodeTableDataInsertReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableDataInsertReq");
  TableDataInsertReq r;
  ReadTarget(o, r);
  o.Read("select", r.select);
  ReadObjects(o, "list", "TableDataInsertItem", [&](const LenientObject& io) {
    TableDataInsertItem it;
    io.Read("fields", it.fields);
    ReadNullableTexts(io, "values", it.values);
    r.list.push_back(std::move(it));
  });
  return r;
}

std::string FirstStatement(const sqlutil::Util& util, const std::string& text) {
  auto parts = util.Split(text);
  if (parts.empty()) return "";
  // s views parts.front(), so the result is copied out before parts is destroyed. The loop takes
  // semicolons and spaces off the end in whatever order they come: "id > 3 ; " becomes "id > 3".
  // The cast keeps isspace defined for bytes above 127, as in UTF-8 text.
  std::string_view s = parts.front();
  while (!s.empty() && (s.back() == ';' || std::isspace(static_cast<unsigned char>(s.back())))) s.remove_suffix(1);
  return std::string(util.TrimSqlView(s));
}

bool shouldAppendSchemaName(const sqlutil::Util& util, const std::string& db, const std::string& schema) {
  switch (util.GetCurrentDbType()) {
    case common::DBType::PostgreSQL:
    case common::DBType::KingbaseES:
    case common::DBType::Oracle:
    case common::DBType::Dameng:
      return true;
    case common::DBType::SQLITE:
      // Every handle opens main with the attached files: an unqualified name
      // finds main's table of that name before the schema's.
      return !schema.empty();
    default:
      // The schema is written only when the request names a db and the dialect has no init
      // statement for this schema.
      return !db.empty() && util.Dialect().GetInitSchemaSql(schema).empty();
  }
}

// The parts are escaped one by one and joined by a plain dot; escaping "s.t" as a whole would name
// a single table called "s.t". The result is ready to stand in a statement and must not be escaped
// again.
std::string buildTableFullName(const sqlutil::Util& util, const std::string& db, const std::string& schema,
                               const std::string& table) {
  std::string t = util.Dialect().EscapeFieldName(table);
  if (!shouldAppendSchemaName(util, db, schema)) return t;
  return util.Dialect().EscapeFieldName(schema) + "." + t;
}

// A message of its own, apart from the answer to the request. The handlers here send it before the
// statement runs, so the page has the text even when the server then refuses it.
void ShowLastSql(const rpc::ConnPtr& conn, const std::string& db, const std::string& schema, const std::string& table,
                 const std::string& sql) {
  ShowLastSqlResponse r;
  r.db = db;
  r.schema = schema;
  r.table = table;
  r.sql = sql;
  conn->Send("showLastSql", ShowLastSqlJson(r));
}

// The schema comes before the database here, while ShowLastSql and buildTableFullName take the
// database first; both are strings, so a swap would still compile. insertTableData reads the
// column list itself, because it also needs the order of the keys.
ColumnMap CrudImpl::getColumnMap(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const std::string& schema,
                                 const std::string& dbName, const std::string& table) const {
  TableReq req{schema, dbName, table};
  ColumnMap m;
  for (auto& c : getColumnsFn(conn, db, req)) m[c->GetName()] = c;
  return m;
}

void CrudImpl::getTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    auto q = DecodeTableDataQuery(p);
    CheckPage(q);
    // The last argument is false in the two handlers that read and true in the three that change
    // rows. db refers into the lease, so the lease must stay in scope as long as db is used.
    auto lease = GetTxOrDbExecutor(conn, q.db, q.schema, q.table, q.txId, false);
    auto& db = lease.Executor();
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, q.db, q.schema, q.table);

    std::string select = q.select.empty() ? "*" : JoinEscaped(*util, q.select);
    bool rowIds = this->rowIds(db, *util, q.schema, q.table, table);
    // The "*" chosen above is not handed on: WithRowId adds its own qualified star when nothing
    // was selected.
    if (rowIds) select = WithRowId(*util, table, q.table, q.select.empty() ? "" : select);

    // The entries become one clause in the order sent: a ascending, then b descending gives "ORDER
    // BY a ASC,b DESC", with the names escaped. Without entries the clause is left out.
    std::string order;
    for (const auto& o : q.order) {
      order += order.empty() ? "ORDER BY " : ",";
      order += util->Dialect().EscapeFieldName(o.field) + (o.isAsc ? " ASC" : " DESC");
    }
    // The user's condition is the first statement of what was typed; anything
    // after it is dropped, so it can only filter.
    std::string where;
    if (std::string cond = FirstStatement(*util, q.where); !cond.empty()) where = "WHERE " + cond;

    std::string sql = "SELECT " + select + " FROM " + table + " " + where + " " + order + " " +
                      util->Dialect().GetPageSql(q.page, q.size);
    ShowLastSql(conn, q.db, q.schema, q.table, sql);
    ::proto_model::TableDataResponse reply;
    {
      // The rows live only in this block, so they are gone before SetPageTotals runs its count on
      // the same executor.
      auto rows = db.Query(sql, {});
      // A binary cell is shown by its size and the type its head sniffs as.
      rows->KeepBinaryHeads(mapper::kBlobHeadBytes);
      *reply.mutable_data() = sqlresult::QueryToList(GetDialect(conn), rowIds, *rows);
    }
    // The offset of the page's first row: size 50 and page 3 give 100. CheckPage has ruled out an
    // overflow of this product.
    reply.set_offset(q.size * (q.page - 1));
    // Counts under the same filter but without order or page limit, so the total covers all pages
    // of what the user filtered.
    SetPageTotals(reply, db, q, "SELECT count(1) AS totalCount FROM " + table + " " + where);
    Success(conn, p, reply);
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

void CrudImpl::getTableBlobData(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    auto r = DecodeTableBlobDataReq(p);
    auto lease = GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, false);
    auto& db = lease.Executor();
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, r.db, r.schema, r.table);
    auto columns = getColumnMap(conn, db, r.schema, r.db, r.table);

    // The row is found in one of three ways: by its row identifier when one is given, by an IN
    // list over a single field, or by one comparison for each field and value, joined by AND.
    std::string cond;
    std::vector<sqlutil::EchoSqlParam> params;
    if (!r.rowId.empty()) {
      // "${}" marks the place of a parameter for EchoSql, so markers and entries of params must be
      // added in the same order.
      cond = util->Dialect().GetRowIdName() + " = ${}";
      params.push_back({r.rowId, mapper::FieldTypeInfoImpl(mapper::FieldFormatType::RowId, "")});
    } else if (r.whereFields.size() == 1) {
      auto it = columns.find(r.whereFields[0]);
      if (it == columns.end()) throw Error("field " + r.whereFields[0] + " does not exist");
      std::string markers;
      for (const auto& v : r.whereValues) {
        if (!markers.empty()) markers += ", ";
        markers += util->Dialect().GetSetVar(*it->second, false);
        params.push_back({v, mapper::FieldTypeInfoImpl::Of(*it->second)});
      }
      cond = util->Dialect().EscapeFieldName(r.whereFields[0]) + " IN (" + markers + ")";
    } else {
      // The loop runs over the values and reads a field for each, so a surplus value would read
      // past the end of whereFields.
      if (r.whereValues.size() > r.whereFields.size()) throw Error("where values do not match where fields");
      for (size_t i = 0; i < r.whereValues.size(); i++) {
        auto col = sqlutil::GetField(columns, r.whereFields[i]);
        if (!col) throw Error("field " + r.whereFields[i] + " does not exist");
        // A comparison that needs no parameter comes without one. Pushing an entry for it would
        // shift the parameters of the comparisons after it.
        auto [text, param] = util->Dialect().GetWhereVar(r.whereFields[i], r.whereValues[i], **col);
        if (!cond.empty()) cond += " AND ";
        cond += text;
        if (param) params.push_back(std::move(*param));
      }
    }
    // One row is enough, as FirstCellBlobInfo looks only at the first cell of the first row.
    std::string sql = "SELECT " + util->Dialect().EscapeFieldName(r.field) + " FROM " + table + " WHERE " + cond + " " +
                      util->Dialect().GetPageSql(1, 1);
    auto echo = util->Dialect().EchoSql(sql, params);
    if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
    auto rows = db.Query(echo.native, echo.args);
    Success(conn, p, nlohmann::ordered_json(FirstCellBlobInfo(*rows)));
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

void CrudImpl::deleteTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    auto r = DecodeTableDataDeleteReq(p);
    // Checked before anything runs: without a condition the count fails at
    // the server at best; a short value list has no meaning.
    if (r.rowIds.empty()) {
      if (r.fields.empty()) throw Error("nothing names the rows to delete");
      for (size_t i = 0; i < r.values.size(); i++)
        if (r.values[i].size() < r.fields.size()) throw Error(Numbered("row", i) + " has fewer values than fields");
    }
    auto lease = GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, true);
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, r.db, r.schema, r.table);
    auto columns = getColumnMap(conn, lease.Executor(), r.schema, r.db, r.table);

    std::string cond;
    std::vector<sqlutil::EchoSqlParam> params;
    // The number of rows the request names, an upper limit for the count below. Row identifiers
    // take precedence over fields and values, and then their number is used instead.
    size_t named = r.values.size();
    if (!r.rowIds.empty()) {
      std::string markers;
      for (const auto& id : r.rowIds) {
        markers += markers.empty() ? "${}" : ", ${}";
        params.push_back({id, kRowIdType});
      }
      cond = util->Dialect().GetRowIdName() + " IN (" + markers + ")";
      named = r.rowIds.size();
    } else if (r.fields.size() == 1) {
      auto col = Column(columns, r.fields[0]);
      std::string markers;
      for (const auto& v : r.values) {
        markers += markers.empty() ? "${}" : ", ${}";
        // v[0] exists, because the check at the top refused rows shorter than the field list.
        params.push_back({v[0], mapper::FieldTypeInfoImpl::Of(*col)});
      }
      cond = util->Dialect().EscapeFieldName(r.fields[0]) + " IN (" + markers + ")";
    } else {
      // One group for each row: fields a and b with two rows give "(a1 AND b1) OR (a2 AND b2)",
      // where a1 stands for the comparison of a in the first row. The brackets hold a row's
      // comparisons together across the OR.
      for (const auto& v : r.values) {
        std::string group;
        for (size_t i = 0; i < r.fields.size(); i++) {
          auto [text, param] = util->Dialect().GetWhereVar(r.fields[i], v[i], *Column(columns, r.fields[i]));
          group += (group.empty() ? "" : " AND ") + text;
          if (param) params.push_back(std::move(*param));
        }
        cond += (cond.empty() ? "(" : " OR (") + group + ")";
      }
    }
    // With several fields and an empty values list the loop above adds nothing, and a delete
    // without a condition must not be built.
    if (cond.empty()) throw Error("nothing names the rows to delete");
    std::string sql = Fill(deleteFrom, table) + " WHERE " + cond;
    auto echo = util->Dialect().EchoSql(sql, params);
    if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
    const int64_t counted = CountRows(lease.Executor(), *util, table, cond, params);
    // Three named rows may match only two when one has gone meanwhile. Four matches mean that the
    // condition reaches a row nobody named, so the request stops before anything is deleted.
    if (counted > int64_t(named)) throw Error("non-unique where conditions");
    int64_t n = RunChange(changeHook, lease, r.schema, r.table, echo, counted);
    // No deleted row counts as a failure, so the page does not take rows that had already gone for
    // rows this request removed.
    if (n <= 0) throw Error("delete record return 0");
    Success(conn, p, std::to_string(n));
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

void CrudImpl::updateTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    auto r = DecodeTableDataUpdateReq(p);
    // The whole list is checked before the lease is taken, so one malformed item stops the request
    // before a row is changed.
    for (size_t i = 0; i < r.list.size(); i++) {
      const auto& it = r.list[i];
      // An item without a condition would change every row of the table.
      if (it.rowId.empty() && it.whereFields.empty()) throw Error(Numbered("item", i) + " names no row");
      if (it.values.size() < it.fields.size()) throw Error(Numbered("item", i) + " has fewer values than fields");
      if (it.rowId.empty() && it.whereValues.size() < it.whereFields.size())
        throw Error(Numbered("item", i) + " has fewer where values than where fields");
    }
    auto lease = GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, true);
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, r.db, r.schema, r.table);
    auto columns = getColumnMap(conn, lease.Executor(), r.schema, r.db, r.table);
    // Items run in the order sent. A failure while an item is built or run ends the loop and goes
    // into resp.error, and the answer is still a Success that carries the totals of the items
    // before it. A failing count or a condition that matches several rows is thrown instead and
    // answers Fail.
    TableDataUpdateResponse resp;
    for (const auto& it : r.list) {
      std::string assigns;
      // Kept apart because the count takes the condition's parameters alone. The update needs
      // those of the assignments first and the condition's after them, as their markers stand in
      // the statement.
      std::vector<sqlutil::EchoSqlParam> params, condParams;
      std::string cond;
      try {
        for (size_t i = 0; i < it.fields.size(); i++) {
          auto col = Column(columns, it.fields[i]);
          assigns += (assigns.empty() ? "" : " , ") + util->Dialect().EscapeFieldName(it.fields[i]) + " = " +
                     util->Dialect().GetSetVar(*col, false);
          params.push_back({it.values[i], mapper::FieldTypeInfoImpl::Of(*col)});
        }
        auto addCond = [&](const std::pair<std::string, std::optional<sqlutil::EchoSqlParam>>& w) {
          cond += (cond.empty() ? "" : " AND ") + w.first;
          if (w.second) condParams.push_back(*w.second);
        };
        // A row identifier takes precedence, and whereFields are then not looked at. This matches
        // the check at the top, which compares the where lists only for items without an
        // identifier.
        if (!it.rowId.empty()) {
          addCond(util->Dialect().GetWhereVar(util->Dialect().GetRowIdName(), it.rowId, kRowIdType));
        } else {
          for (size_t i = 0; i < it.whereFields.size(); i++)
            addCond(
                util->Dialect().GetWhereVar(it.whereFields[i], it.whereValues[i], *Column(columns, it.whereFields[i])));
        }
      } catch (const std::exception& e) {
        resp.error = e.what();
        break;
      }
      int64_t n = CountRows(lease.Executor(), *util, table, cond, condParams);
      if (n > 1) throw Error("Non-unique where conditions");
      // An edit whose row has gone must not pass for one that landed.
      if (n == 0) {
        resp.error = "update record return 0";
        break;
      }
      params.insert(params.end(), condParams.begin(), condParams.end());
      std::string sql = Fill(updateFrom, table) + " " + assigns + "  WHERE " + cond;
      if (changeHook) {
        try {
          auto echo = util->Dialect().EchoSql(sql, params);
          if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
          // n is 1 here, since 0 and larger counts have left the loop above.
          resp.rowsAffected += RunChange(changeHook, lease, r.schema, r.table, echo, n);
          // The hook returns only a number of rows, so there is no inserted id to report.
          resp.lastId = "0";
        } catch (const std::exception& e) {
          resp.error = e.what();
          break;
        }
        continue;
      }
      std::unique_ptr<sqlx::Result> res;
      try {
        res = ShowAndExec(conn, lease, *util, r.db, r.schema, r.table, sql, params);
      } catch (const std::exception& e) {
        resp.error = e.what();
        break;
      }
      // Each item overwrites lastId while rowsAffected adds up: two items that change one row each
      // answer 2, with the id reported for the second.
      resp.lastId = std::to_string(res->lastInsertId);
      resp.rowsAffected += res->rowsAffected;
    }
    Success(conn, p, EditReply(resp));
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

// Called before the lease is taken, so a short item stops the request with nothing inserted. A
// longer value list passes: insertTableData walks the fields and ignores the surplus values.
void CheckInsertValues(const TableDataInsertReq& r) {
  for (size_t i = 0; i < r.list.size(); i++)
    if (r.list[i].values.size() < r.list[i].fields.size())
      throw Error(Numbered("item", i) + " has fewer values than fields");
}

void CrudImpl::insertTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    auto r = DecodeTableDataInsertReq(p);
    CheckInsertValues(r);
    auto lease = GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, true);
    auto& db = lease.Executor();
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, r.db, r.schema, r.table);
    auto list = getColumnsFn(conn, db, TableReq{r.schema, r.db, r.table});
    ColumnMap columns;
    std::vector<PriKeyInfo> keys;
    for (size_t i = 0; i < list.size(); i++) {
      columns[list[i]->GetName()] = list[i];
      if (list[i]->IsPrimaryKey())
        keys.push_back({i, list[i]->GetName(), list[i]->GetPriPosition().value_or(0), list[i]});
    }
    // Sorts by position within the primary key, not within the table: columns at positions 2 and 1
    // change places. The sort is stable, so columns without a position, which count as 0, keep the
    // table's order.
    std::stable_sort(keys.begin(), keys.end(), [](const PriKeyInfo& a, const PriKeyInfo& b) { return a.pos < b.pos; });
    std::string select = r.select.empty() ? "*" : JoinEscaped(*util, r.select);
    bool rowIds = this->rowIds(db, *util, r.schema, r.table, table);
    if (rowIds) select = WithRowId(*util, table, r.table, r.select.empty() ? "" : select);

    TableDataUpdateResponse resp;
    // Starts with one null for each item, so data[k] belongs to item k whatever happens to the
    // others. If the second of three items fails, the answer holds the first row, null and null.
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (size_t k = 0; k < r.list.size(); k++) data.push_back(nullptr);
    for (size_t k = 0; k < r.list.size(); k++) {
      const auto& it = r.list[k];
      std::vector<sqlutil::EchoSqlParam> params;
      std::string names, markers;
      // Runs parallel to it.fields, so that the re-read below can take the type of field i without
      // another lookup.
      std::vector<sqlutil::ColumnPtr> cols;
      try {
        for (size_t i = 0; i < it.fields.size(); i++) {
          auto col = Column(columns, it.fields[i]);
          cols.push_back(col);
          names += (names.empty() ? "" : ",") + util->Dialect().EscapeFieldName(it.fields[i]);
          markers += (markers.empty() ? "" : " , ") + util->Dialect().GetSetVar(*col, false);
          params.push_back({it.values[i], mapper::FieldTypeInfoImpl::Of(*col)});
        }
      } catch (const std::exception& e) {
        resp.error = e.what();
        break;
      }
      std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + markers + ")";
      std::unique_ptr<sqlx::Result> res;
      try {
        res = ShowAndExec(conn, lease, *util, r.db, r.schema, r.table, sql, params);
      } catch (const std::exception& e) {
        // Ends the loop: the rows already inserted keep their places in data and in the totals,
        // and the remaining items are not tried.
        resp.error = e.what();
        break;
      }
      resp.lastId = std::to_string(res->lastInsertId);
      resp.rowsAffected += res->rowsAffected;

      // The re-read: by the sent key values; else by the new id when the key
      // is one integer column (a text key's id 0 would match other rows);
      // else by every sent value, which may match older rows too: the row is
      // then only the new one when it is the only match.
      std::string cond;
      std::vector<sqlx::Value> args;
      auto add = [&](const std::string& name, const sqlutil::CellText& v, const mapper::FieldTypeInfo& type) {
        // This query goes to the executor without passing through EchoSql, so text and value must
        // already be in the driver's own form.
        auto [text, arg] = util->Dialect().GetWhereNativeVar(name, v, type);
        cond += (cond.empty() ? "" : " AND ") + text;
        // A null is compared without a parameter; pushing its value would shift the arguments
        // after it.
        if (!util->IsNull(v, type)) args.push_back(arg);
      };
      // all_of is true for an empty list, so the first test keeps a table without a primary key
      // out of the key branch.
      bool allKeys = !keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const PriKeyInfo& key) {
        return std::find(it.fields.begin(), it.fields.end(), key.name) != it.fields.end();
      });
      bool byKey = true;
      if (allKeys) {
        for (const auto& key : keys) {
          // The name is certain to be found, as allKeys has just checked. The index fits the
          // values too, because CheckInsertValues made sure they are at least as many as the
          // fields.
          size_t at = size_t(std::find(it.fields.begin(), it.fields.end(), key.name) - it.fields.begin());
          add(key.name, it.values[at], *key.paramType);
        }
      } else if (res->lastInsertId != 0 && keys.size() == 1 &&
                 keys[0].paramType->GetFormatType() == mapper::FieldFormatType::Integer) {
        cond = util->Dialect().EscapeFieldName(keys[0].name) + " = ?";
        args.push_back(int64_t(res->lastInsertId));
      } else {
        byKey = false;
        for (size_t i = 0; i < it.fields.size(); i++) add(it.fields[i], it.values[i], *cols[i]);
      }
      // Without a condition, as for an item that sends no fields and gets no usable id, the row
      // cannot be told from others, so its entry stays null.
      if (cond.empty()) continue;
      try {
        // Without a key two rows are asked for, because only a second row can show that the match
        // is not unique. With a limit of one, an older row of equal values could pass for the new
        // one.
        auto rows = db.Query("SELECT " + select + " FROM " + table + " WHERE " + cond + " " +
                                 util->Dialect().GetPageSql(1, byKey ? 1 : 2),
                             args);
        auto got = sqlresult::QueryToList(GetDialect(conn), rowIds, *rows);
        if (got.rows_size() == 1 || (byKey && got.rows_size() > 0)) data[k] = proto_model::ToJson(got.rows(0));
      } catch (const std::exception&) {
        // The row went in; the grid only misses its stored form.
      }
    }
    auto reply = EditReply(resp);
    nlohmann::ordered_json out = {{"data", data}};
    for (auto& [key, v] : reply.items()) out[key] = v;
    Success(conn, p, out);
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

// Runs no statement of the kinds it writes; it reads the table's columns and puts the values into
// the text through the dialect. The type picks the form, and a type outside the branches below
// leaves the text empty. The changes for "insert" and "update" are built one statement for each
// row.
void CrudImpl::genSql(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    ::proto_model::SqlGenReq req;
    // This request arrives as protobuf, while the other handlers of this class decode JSON.
    if (!req.ParseFromString(std::string(p.Bytes()))) throw jsonrecord::DecodeError("proto: cannot parse SqlGenReq");
    auto handle = GetPool(conn)->Get(req.db().empty() ? req.schema() : req.db());
    auto ex = sqlx::NewExecutor(handle);
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, req.db(), req.schema(), req.table());
    // Passed to GetInsertSQL only where buildTableFullName would write it, so inserts qualify the
    // table as the deletes and updates do.
    std::string schema = shouldAppendSchemaName(*util, req.db(), req.schema()) ? req.schema() : "";
    auto columns = getColumnMap(conn, *ex, req.schema(), req.db(), req.table());
    // Looks the name up as it stands in the column map, not through GetField as Column does.
    auto exact = [&](const std::string& name) {
      auto it = columns.find(name);
      if (it == columns.end()) throw Error("field information is abnormal");
      return it->second;
    };
    sqlutil::Columns cols, keyCols;
    for (const auto& n : req.cols()) cols.push_back(exact(n));
    const std::string& type = req.type();
    bool keyed = type == "delete" || type == "update";
    if (keyed)
      for (const auto& n : req.keycols()) keyCols.push_back(exact(n));
    // Rows that do not fit their lists are refused before anything is built.
    auto values = [](const ::proto_model::SqlGenReqRow& row, size_t want, size_t i) {
      // A row needs at least the wanted number of cells and a null flag for each cell it has. With
      // two columns wanted, three cells and three flags pass, while three cells and two flags are
      // refused. When no column is wanted, a row without cells is refused as well.
      if (size_t(row.cols_size()) < want || row.nulls_size() < row.cols_size() || (want == 0 && row.cols_size() == 0))
        throw Error("row " + std::to_string(i + 1) + " does not fit its columns");
      std::vector<sqlutil::CellText> out;
      // A protobuf string cannot be null, so the flag decides: when it is set the cell's text is
      // ignored and an unset value is kept.
      for (int c = 0; c < row.cols_size(); c++) out.push_back(row.nulls(c) ? sqlutil::CellText() : row.cols(c));
      return out;
    };
    sqlutil::Rows rows, keyRows;
    if (type != "delete")
      for (int i = 0; i < req.rows_size(); i++) rows.push_back(values(req.rows(i), cols.size(), size_t(i)));
    if (keyed) {
      // Row i is updated under key row i, so each row needs its partner: three rows with two key
      // rows are refused with an error that names row 3.
      if (type == "update" && req.keyrows_size() < req.rows_size())
        throw Error("row " + std::to_string(req.keyrows_size() + 1) + " does not fit its columns");
      for (int i = 0; i < req.keyrows_size(); i++)
        keyRows.push_back(values(req.keyrows(i), std::max<size_t>(keyCols.size(), 1), size_t(i)));
    }
    // The condition over rows of the given columns: an IN list for one
    // column, else AND groups joined by OR.
    auto condition = [&](const sqlutil::Columns& cs, const sqlutil::Rows& rs) {
      std::string out;
      if (cs.size() == 1) {
        // r[0] exists, because values refused rows with fewer cells than columns.
        for (const auto& r : rs) out += (out.empty() ? "" : ", ") + util->Dialect().GetSetValue(r[0], *cs[0]);
        return util->Dialect().EscapeFieldName(cs[0]->GetName()) + " IN (" + out + ")";
      }
      for (const auto& r : rs) {
        std::string group;
        // Runs over the columns, not the cells, so surplus cells of a row are ignored here.
        for (size_t i = 0; i < cs.size(); i++)
          group += (group.empty() ? "" : " AND ") + util->Dialect().GetWhere(cs[i]->GetName(), r[i], *cs[i]);
        out += (out.empty() ? "(" : " OR (") + group + ")";
      }
      return out;
    };
    std::string text;
    if (type == "where") {
      text = condition(cols, rows);
    } else if (type == "delete") {
      text = Fill(deleteFrom, table) + " WHERE " + condition(keyCols, keyRows);
    } else if (type == "insert") {
      // One statement for each row, where "insert-batch" hands all rows to a single call.
      std::vector<std::string> all;
      for (const auto& r : rows) all.push_back(util->Dialect().GetInsertSQL(schema, req.table(), false, cols, {r}));
      text = util->Join(all);
    } else if (type == "update") {
      std::vector<std::string> all;
      for (size_t i = 0; i < rows.size(); i++) {
        const auto& key = keyRows[i];
        // The loop over several key columns takes a column for each cell, so a longer key row
        // would read past the end of keyCols. It also refuses an update that names no key columns,
        // since a key row has at least one cell.
        if (key.size() > keyCols.size()) throw Error("row " + std::to_string(i + 1) + " does not fit its columns");
        std::string cond;
        if (keyCols.size() == 1) {
          cond = util->Dialect().GetWhere(req.keycols(0), key[0], *keyCols[0]);
        } else {
          for (size_t k = 0; k < key.size(); k++)
            cond += (cond.empty() ? "(" : " AND (") +
                    util->Dialect().GetWhere(req.keycols(int(k)), key[k], *keyCols[k]) + ")";
        }
        std::string assigns;
        for (size_t c = 0; c < cols.size(); c++) {
          // Primary key columns are not assigned, so the generated update leaves the row's key as
          // it is. c still counts over all columns, so skipping one does not shift the values of
          // the others.
          if (cols[c]->IsPrimaryKey()) continue;
          assigns += (assigns.empty() ? "" : ", ") + util->Dialect().EscapeFieldName(cols[c]->GetName()) + " = " +
                     util->Dialect().GetSetValue(rows[i][c], *cols[c]);
        }
        all.push_back(Fill(updateFrom, table) + " " + assigns + " WHERE " + cond);
      }
      text = util->Join(all);
    } else if (type == "insert-batch" || type == "insert-or-update") {
      // The two types share one call; the flag is what sets "insert-or-update" apart.
      text = util->Dialect().GetInsertSQL(schema, req.table(), type == "insert-or-update", cols, rows);
    }
    Success(conn, p, text);
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

// A dialect without a row identifier needs neither test. A given rowIdCheck replaces the trial
// query; it takes the plain schema and table names, while HasRowIds needs the escaped full name,
// since that goes into its SQL.
bool CrudImpl::rowIds(sqlx::SqlxExecutor& db, const sqlutil::Util& util, const std::string& schema,
                      const std::string& table, const std::string& fullName) const {
  if (util.Dialect().GetRowIdName().empty()) return false;
  if (rowIdCheck) return rowIdCheck(db, schema, table);
  return HasRowIds(db, util, fullName);
}

// Without a check of the dialect's own, rowIds falls back on the trial query.
void RegisterCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn) {
  RegisterCrudHandles(conn, std::move(getColumnsFn), nullptr);
}

void RegisterCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, RowIdCheck rowIdCheck) {
  // Uses the standard statement formats. changeHook stays unset, so deletes and updates run as
  // EchoSql gives them.
  auto made = std::make_shared<CrudImpl>(std::move(getColumnsFn), "DELETE FROM %s", "UPDATE %s SET");
  made->rowIdCheck = std::move(rowIdCheck);
  // The record is const from here on, because all the registered handlers share it; fields such as
  // rowIdCheck must be set before this.
  std::shared_ptr<const CrudImpl> crud = made;
  RegisterReads(conn, crud);
  conn->HandleFuncAsync("genSql", [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->genSql(c, p); });
}

void RegisterExtCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, std::string deleteFrom,
                            std::string updateFrom) {
  RegisterExtCrudHandles(conn, std::move(getColumnsFn), std::move(deleteFrom), std::move(updateFrom), nullptr);
}

// For dialects with their own wording of deletes and updates; each format needs one "%s" where the
// table goes. rowIdCheck stays unset, so row identifiers are found by the trial query, and genSql
// is not registered. An empty changeHook lets the statements run as they are.
void RegisterExtCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, std::string deleteFrom,
                            std::string updateFrom, ChangeHook changeHook) {
  auto made = std::make_shared<CrudImpl>(std::move(getColumnsFn), std::move(deleteFrom), std::move(updateFrom));
  made->changeHook = std::move(changeHook);
  std::shared_ptr<const CrudImpl> crud = made;
  RegisterReads(conn, crud);
}

}  // namespace tolvan::handfunc
