// The Oracle grid's own handlers: pages with ROWIDs (OFFSET from 12.1,
// ROWNUM below), row inserts that read the new row back by its ROWID, and
// whole cells; and the DM forms of the first two (OFFSET on every server,
// inserts read back by their key).
#include <algorithm>
#include <any>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "table_data.pb.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

namespace tolvan::oracle {

namespace {

using handfunc::ShowLastSql;
using sqlutil::EchoSqlParam;
// The type of a ROWID bound as a parameter, which has no entry in the column list to take a type
// from.
const ::tolvan::mapper::FieldTypeInfoImpl kRowIdType(::tolvan::mapper::FieldFormatType::RowId, "");

// What these handlers ask of the session's SQL utility (Oracle or DM, one
// dialect underneath), in one place.
struct Sql {
  explicit Sql(const rpc::ConnPtr& conn) : util(sqlutil::GetInstance(handfunc::GetDialect(conn))) {}
  sqlutil::UtilPtr util;
  std::string SetVar(const sqlutil::ColumnBase& c) const { return util->Dialect().GetSetVar(c, false); }
  sqlutil::EchoSqlResult Echo(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
    return util->Dialect().EchoSql(sql, params);
  }
  // Gives "" when Split finds no statement, which the caller takes as no condition and so writes
  // no WHERE.
  std::string FirstStatement(const std::string& where) const {
    auto parts = util->Split(where);
    return parts.empty() ? "" : parts[0];
  }
  std::string Page(int64_t page, int64_t size) const { return util->Dialect().GetPageSql(page, size); }
};

sqlutil::Columns ColumnsOf(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& ex, const std::string& schema,
                           const std::string& table) {
  return schema::GetColumns(ex, schema, table, handfunc::GetDialect(conn), SessionVersion(conn));
}

// Keyed by the exact column name; should a name come twice, the later column wins.
handfunc::ColumnMap MapOf(const sqlutil::Columns& cols) {
  handfunc::ColumnMap m;
  for (const auto& c : cols) m[c->GetName()] = c;
  return m;
}

// Each name is quoted, so ID and NAME give "ID","NAME". QuoteName throws on a name it cannot
// quote, which ends the request before the statement is sent.
std::string Joined(const std::vector<std::string>& names, const char* sep = ",") {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : sep) + schema::QuoteName(n);
  return out;
}

// False only when the stored settings name the OCI driver. Missing or unreadable settings count as
// thin, so an insert still goes ahead, with the sized slot for its ROWID.
bool ThinDriver(const rpc::ConnPtr& conn) {
  try {
    if (auto v = conn->Session().Load(std::string(handfunc::kConfigKey)))
      return parseOracleExtra(*std::any_cast<std::shared_ptr<const common::ConnConf>>(*v)).Driver != kDriverOCI;
  } catch (const std::exception& e) {
    log::Debug("oracle insert: settings not read: {}", e.what());
  }
  return true;
}

nlohmann::ordered_json RowJson(const ::proto_model::ResultRow& r) {
  // Both start as arrays so that a row without cells is written as [] rather than null; ReadByKey
  // returns such a row when it has nothing to show.
  nlohmann::ordered_json nulls = nlohmann::ordered_json::array(), cols = nlohmann::ordered_json::array();
  for (bool n : r.nulls()) nulls.push_back(n);
  for (const auto& c : r.cols()) cols.push_back(c);
  return {{"nulls", nulls}, {"cols", cols}, {"rowId", r.rowid()}};
}

}  // namespace

namespace {

// The ROWID probe, the page and the optional count run in turn on one leased executor. A failed
// probe only drops the ROWIDs; another failure is answered by Fail, and as Success comes last no
// partial page is sent.
void TableDataPage(const rpc::ConnPtr& conn, const packet::Packet& p, bool offsetOnEveryVersion) {
  try {
    auto q = handfunc::DecodeTableDataQuery(p);
    // Checked before anything runs: the page count divides by the size.
    if (q.size < 1) throw Error("page size must be at least 1");
    if (q.page < 1) throw Error("page must be at least 1");
    // Keeps page * size within int64, which the offset and the ROWNUM bound below rely on: page -
    // 1 <= (INT64_MAX - size) / size means page * size <= INT64_MAX. The division needs the size
    // check above to come first.
    if (q.page - 1 > (INT64_MAX - q.size) / q.size) throw Error("page is out of range");
    Sql sql(conn);
    std::string t = schema::QuoteTable(q.schema, q.table);
    // The star is qualified by the table because Oracle does not accept a bare * next to another
    // select item such as ROWID.
    std::string list = q.select.empty() ? t + ".*" : Joined(q.select);
    std::string order;
    for (const auto& o : q.order)
      order += (order.empty() ? "ORDER BY " : ",") + schema::QuoteName(o.field) + (o.isAsc ? " ASC" : " DESC");
    std::string where;
    // Only the first statement of what was typed filters.
    if (std::string cond = sql.FirstStatement(q.where); !cond.empty()) where = "WHERE " + cond + "\r\n";
    auto lease = handfunc::GetTxOrDbExecutor(conn, q.db, q.schema, q.table, q.txId, false);
    auto& ex = lease.Executor();
    bool rowIds = false;
    try {
      ex.Query("select ROWID from " + t + " WHERE ROWNUM = 1", {})->Close();
      rowIds = true;
    } catch (const std::exception& e) {
      // A view or an index-organized table: its rows carry no ROWID.
      log::Debug("oracle getTableData: no ROWID on {}: {}", t, e.what());
    }
    // Rows to skip, counted from zero: page 3 of size 50 gives 100.
    int64_t offset = (q.page - 1) * q.size;
    std::string statement;
    if (offsetOnEveryVersion || SessionVersion(conn) >= schema::oracle121c) {
      statement = "SELECT " + (rowIds ? "ROWID," + list : list) + " FROM " + t + " " + where + " " + order + " " +
                  sql.Page(q.page, q.size);
    } else {
      // Names are needed here even for a full select, because the outer query must leave out the
      // helper column RN and so cannot use a star.
      std::vector<std::string> cols = q.select;
      if (cols.empty())
        for (const auto& c : ColumnsOf(conn, ex, q.schema, q.table)) cols.push_back(c->GetName());
      // ROWID gets an alias so that the outer query can select it from the inline view as an
      // ordinary column.
      std::string inner = rowIds ? "ROWID AS RID__" : "", outer = rowIds ? "RID__" : "";
      for (const auto& c : cols) {
        std::string n = schema::QuoteName(c);
        inner += (inner.empty() ? "" : ",") + n;
        outer += (outer.empty() ? "" : ",") + n;
      }
      // ROWNUM is given out before a sort at the same level, so the ordered query is nested and
      // numbered from outside. The lower bound needs one more level, as a ROWNUM condition that
      // skips the first row never matches. Page 3 of size 50 keeps ROWNUM <= 150 and then RN >=
      // 101.
      statement = "SELECT " + outer + " FROM (SELECT A.*, ROWNUM RN FROM (SELECT " + inner + " FROM " + t + " " +
                  where + " " + order + ") A WHERE ROWNUM <= " + std::to_string(q.page * q.size) + ") WHERE RN >= " +
                  std::to_string(offset + 1);
    }
    ShowLastSql(conn, q.db, q.schema, q.table, statement);
    ::proto_model::TableDataResponse reply;
    {
      // The block releases the page's rows before the count runs on the same executor. The ROWID
      // comes first in both statement forms when rowIds is set, and the same flag tells
      // QueryToList about it.
      auto rows = ex.Query(statement, {});
      rows->KeepBinaryHeads(::tolvan::mapper::kBlobHeadBytes);
      *reply.mutable_data() = sqlresult::QueryToList(handfunc::GetDialect(conn), rowIds, *rows);
    }
    reply.set_offset(offset);
    if (q.countable) {
      auto row = ex.QueryRowx("SELECT count(1) AS totalCount FROM " + t + " " + where, {});
      int64_t total = row->Empty() ? 0 : (*row)[0].AsInt();
      reply.set_totalcount(total);
      // Rounds up: 101 rows at size 50 make 3 pages, and no rows make 0.
      reply.set_totalpage((total + q.size - 1) / q.size);
    } else {
      // -1 marks a total that was not asked for, as distinct from an empty table's 0.
      reply.set_totalcount(-1);
      reply.set_totalpage(-1);
    }
    handfunc::Success(conn, p, reply);
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// How an inserted row comes back: by the ROWID its RETURNING block gave
// (Oracle), or by the values of its primary key (DM, whose insert returns
// nothing: the greatest ROWID may be another session's row, or any row).
enum class ReadBack { RowId, Key };

// The row an insert wrote, read by the item's own values of the table's
// primary key; an empty row when the table has none, the item does not set
// every key column, or the read fails or finds nothing.
nlohmann::ordered_json ReadByKey(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& ex, const Sql& sql,
                                 const std::string& select, const std::string& table, const sqlutil::Columns& cols,
                                 const handfunc::TableDataInsertItem& item, const std::vector<std::string>& named) {
  const nlohmann::ordered_json empty = RowJson(::proto_model::ResultRow());
  std::string cond;
  std::vector<EchoSqlParam> params;
  for (const auto& c : cols) {
    if (!c->IsPrimaryKey()) continue;
    // named runs parallel to item.values, so the position found here is also the index of the
    // value. A key column set to null ends the search too, since "= NULL" matches no row.
    auto at = std::find(named.begin(), named.end(), c->GetName());
    if (at == named.end() || !item.values[at - named.begin()]) return empty;
    cond += (cond.empty() ? "" : " AND ") + schema::QuoteName(c->GetName()) + " = " + sql.SetVar(*c);
    params.push_back({item.values[at - named.begin()], ::tolvan::mapper::FieldTypeInfoImpl::Of(*c)});
  }
  // No key column was found, and a select without a condition could return just any row.
  if (cond.empty()) return empty;
  try {
    auto echo = sql.Echo("SELECT " + select + " FROM " + table + " WHERE " + cond, params);
    auto rows = ex.Query(echo.native, echo.args);
    auto list = sqlresult::QueryToList(handfunc::GetDialect(conn), false, *rows);
    if (list.rows_size() > 0) return RowJson(list.rows(0));
  } catch (const std::exception& e) {
    // The insert has already succeeded, so a failed read is only logged and the client gets an
    // empty row instead of an error.
    log::Info("dameng insertTableData: new row not read: {}", e.what());
  }
  return empty;
}

// Inserts the items in order and stops at the first error. That error travels inside a successful
// reply beside the rows already written: if the second of three items fails on the server, data is
// [row, null, null] and error holds the message. What throws outside the inner handlers fails the
// whole request.
void InsertRows(const rpc::ConnPtr& conn, const packet::Packet& p, ReadBack how) {
  try {
    auto r = handfunc::DecodeTableDataInsertReq(p);
    handfunc::CheckInsertValues(r);
    bool thin = how == ReadBack::RowId && ThinDriver(conn);
    Sql sql(conn);
    std::string t = schema::QuoteTable(r.schema, r.table);
    std::string select = r.select.empty() ? std::string("*") : Joined(r.select);
    std::string reread = "SELECT " + select + " FROM " + t + " WHERE ROWID = :1";
    auto lease = handfunc::GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, true);
    auto& ex = lease.Executor();
    // Read once for the whole list; each item's fields are checked against it.
    auto cols = ColumnsOf(conn, ex, r.schema, r.table);
    auto columns = MapOf(cols);
    // One slot per item, so the reply lines up with the request; a slot stays null when its item
    // was not reached or its row not read.
    std::vector<nlohmann::ordered_json> data(r.list.size(), nullptr);
    std::string error;
    for (size_t i = 0; i < r.list.size() && error.empty(); i++) {
      const auto& item = r.list[i];
      std::vector<std::string> marks, named;
      std::vector<EchoSqlParam> params;
      for (size_t j = 0; j < item.fields.size(); j++) {
        auto col = sqlutil::GetField(columns, item.fields[j]);
        if (!col) {
          error = "field " + item.fields[j] + " does not exist";
          break;
        }
        // The catalogue's spelling is kept because ReadByKey compares it with the column names
        // exactly.
        named.push_back((*col)->GetName());
        marks.push_back(sql.SetVar(**col));
        params.push_back({item.values[j], ::tolvan::mapper::FieldTypeInfoImpl::Of(**col)});
      }
      // The break above leaves only the loop over fields; this one stops before an incomplete
      // insert is built.
      if (!error.empty()) break;
      std::string marksText;
      for (const auto& m : marks) marksText += (marksText.empty() ? "" : " , ") + m;
      std::string s = "INSERT INTO " + t + " (" + Joined(item.fields) + ") VALUES (" + marksText + ")";
      sqlutil::EchoSqlResult echo;
      try {
        echo = sql.Echo(s, params);
      } catch (const std::exception& e) {
        // The Oracle form answers it as a failed request.
        if (how == ReadBack::RowId) throw;
        error = e.what();
        break;
      }
      if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
      if (how == ReadBack::Key) {
        try {
          // Called ahead of each write, inside the try, so that a failure to open the transaction
          // is reported as this item's error.
          lease.EnsureTransaction();
          ex.Exec(echo.native, echo.args);
        } catch (const std::exception& e) {
          error = e.what();
          break;
        }
        data[i] = ReadByKey(conn, ex, sql, select, t, cols, item, named);
        continue;
      }
      auto args = echo.args;
      // The ROWID slot takes the number after the last bound value, :3 for an insert with two, so
      // it has to be appended to args last.
      std::string block = "BEGIN " + echo.native + " RETURNING ROWID INTO :" + std::to_string(args.size() + 1) + "; END;";
      // The thin driver's slot holds 100 characters; the OCI one sizes its own.
      args.emplace_back(sqlx::Out(thin ? 100u : 0u));
      std::string rowId;
      try {
        lease.EnsureTransaction();
        auto res = ex.Exec(block, args);
        if (!res->out.empty()) rowId = res->out[0].ToString();
      } catch (const std::exception& e) {
        error = e.what();
        break;
      }
      // Two levels of failure: if the select itself cannot run, the loop ends with an error, but
      // if only reading its result fails, that is logged, the slot stays null and the next item
      // goes on.
      try {
        auto rows = ex.Query(reread, {rowId});
        try {
          auto list = sqlresult::QueryToList(handfunc::GetDialect(conn), false, *rows);
          if (list.rows_size() > 0) {
            auto row = list.rows(0);
            // The reread does not select the ROWID, so it is put in by hand for the client to
            // address the new row.
            row.set_rowid(rowId);
            data[i] = RowJson(row);
          }
        } catch (const std::exception& e) {
          log::Warn("oracle insertTableData: new row not read: {}", e.what());
        }
      } catch (const std::exception& e) {
        error = e.what();
        break;
      }
    }
    nlohmann::ordered_json reply = {{"data", data}, {"error", error}, {"lastId", ""}, {"rowsAffected", 0}};
    handfunc::Success(conn, p, reply);
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace

// The flag decides the paging form: false goes by the server's version, true uses OFFSET whatever
// the version.
void getTableData(const rpc::ConnPtr& conn, const packet::Packet& p) { TableDataPage(conn, p, false); }
void getTableDataOffset(const rpc::ConnPtr& conn, const packet::Packet& p) { TableDataPage(conn, p, true); }
void insertTableData(const rpc::ConnPtr& conn, const packet::Packet& p) { InsertRows(conn, p, ReadBack::RowId); }
void insertTableDataByKey(const rpc::ConnPtr& conn, const packet::Packet& p) { InsertRows(conn, p, ReadBack::Key); }

// Finds one cell in one of three ways, tried in this order: by ROWID, by one field with a list of
// values, or by several fields that must all match. The value is answered as a BlobInfo.
void getTableBlobData(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto r = handfunc::DecodeTableBlobDataReq(p);
    // The last branch walks the values and takes the field at the same index, so there may not be
    // more values than fields. One field is exempt, since its values form an IN list.
    if (r.rowId.empty() && r.whereFields.size() != 1 && r.whereValues.size() > r.whereFields.size())
      throw Error("where values do not match where fields");
    Sql sql(conn);
    std::string t = schema::QuoteTable(r.schema, r.table);
    std::string field = schema::QuoteName(r.field);
    auto lease = handfunc::GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, false);
    auto& ex = lease.Executor();
    auto columns = MapOf(ColumnsOf(conn, ex, r.schema, r.table));
    std::string cond;
    std::vector<EchoSqlParam> params;
    if (!r.rowId.empty()) {
      // The mark is written out here because ROWID is no column of the table and SetVar needs one;
      // kRowIdType supplies the type instead.
      cond = "ROWID = ${}";
      params.push_back({r.rowId, kRowIdType});
    } else if (r.whereFields.size() == 1) {
      auto it = columns.find(r.whereFields[0]);
      if (it == columns.end()) throw Error("field " + r.whereFields[0] + " does not exist");
      std::string marks;
      // One mark and one parameter per value, in step: values 7 and 8 for ID give "ID" IN with two
      // marks.
      for (const auto& v : r.whereValues) {
        marks += (marks.empty() ? "" : ", ") + sql.SetVar(*it->second);
        params.push_back({v, ::tolvan::mapper::FieldTypeInfoImpl::Of(*it->second)});
      }
      cond = schema::QuoteName(r.whereFields[0]) + " IN (" + marks + ")";
    } else {
      for (size_t i = 0; i < r.whereValues.size(); i++) {
        auto col = sqlutil::GetField(columns, r.whereFields[i]);
        if (!col) throw Error("field " + r.whereFields[i] + " does not exist");
        std::string name = schema::QuoteName(r.whereFields[i]);
        cond += (cond.empty() ? "" : " AND ") + name;
        // A null needs IS NULL, as "= NULL" is never true, and it adds no parameter, so marks and
        // params stay equal in number.
        if (!r.whereValues[i]) {
          cond += " IS NULL";
        } else {
          cond += " = " + sql.SetVar(**col);
          params.push_back({r.whereValues[i], ::tolvan::mapper::FieldTypeInfoImpl::Of(**col)});
        }
      }
    }
    // The outer ROWNUM limits the answer to one row even when the condition matches several.
    std::string statement = "SELECT * FROM (SELECT " + field + " FROM " + t + " WHERE " + cond + ") WHERE ROWNUM = 1 ";
    auto echo = sql.Echo(statement, params);
    if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
    // Stays as the answer when no row matches, so a missing row is reported as empty content and
    // not as an error.
    datautil::BlobInfo info = datautil::GetBlobInfo("");
    {
      auto rows = ex.Query(echo.native, echo.args);
      if (rows->Next()) {
        const auto& v = rows->Values().at(0);
        // Bytes and text are passed on as they are; other kinds of value are first turned into
        // text.
        info = datautil::GetBlobInfo(v.IsBytes() || v.IsText() ? v.Str() : v.ToString());
      }
      rows->Close();
    }
    handfunc::Success(conn, p, nlohmann::ordered_json(info));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace tolvan::oracle
