// The SQL Server grid's own handlers: pages that carry the row locator
// %%physloc%% and always have an order (OFFSET needs one), binary cells read
// with TOP 1, and row inserts that read each new row back, explicit identity
// values inside IDENTITY_INSERT and generated ones found by SCOPE_IDENTITY.
#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"
#include "table_data.pb.h"

namespace tolvan::sqlserver {

// A key column of the table an insert goes into.
struct PriKeyInfo {
  size_t idx = 0;  // among the table's columns, catalogue order
  std::string name;
  // A key column without a recorded position gets 0 and sorts ahead of the numbered ones.
  int pos = 0;  // in the primary key
  // The column itself, kept so that the read-back condition can bind the key value with the
  // column's own type.
  sqlutil::ColumnPtr paramType;
  bool isIdentity = false;
};

namespace {

using handfunc::ShowLastSql;
using sqlutil::EchoSqlParam;

// Type for the locator parameter of the cell read: the locator is not a catalogue column, so there
// is no column to take a type from.
const ::tolvan::mapper::FieldTypeInfoImpl kRowIdType(::tolvan::mapper::FieldFormatType::RowId, "");
// SCOPE_IDENTITY returns a numeric value, so the cast makes it an integer that AsInt can read. It
// is NULL when no identity value was made in this scope, and the scope is the batch, so this must
// travel with the INSERT.
constexpr const char* kScopeIdentity = "SELECT CAST(SCOPE_IDENTITY() AS BIGINT) AS id";

// The static pointer is set once and keeps the object alive, so the returned reference stays valid
// between calls.
const sqlutil::Util& Sql() {
  static const sqlutil::UtilPtr util = sqlutil::GetInstance(DBType::SqlServer);
  return *util;
}
std::string Quote(const std::string& name) { return Sql().Dialect().EscapeFieldName(name); }
// The table as the statements name it: [schema].[table].
std::string Reference(const std::string& schema, const std::string& table) {
  return Quote(schema) + "." + Quote(table);
}
// Names a and b give both quoted with a comma between them. An empty list gives an empty string,
// so callers put in "*" themselves.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + Quote(n);
  return out;
}

// The catalogue read depends on the session's dialect and version, and it runs on the caller's
// executor, so inside an open transaction the columns are read there too.
sqlutil::Columns ColumnsOf(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& ex, const std::string& schema,
                           const std::string& table) {
  auto s = Versioned(conn);
  return schema::GetColumns(ex, schema, table, s.dialect, s.version);
}

// Lookup by name only: the catalogue order is lost here, which is why the insert handler keeps the
// list as well.
handfunc::ColumnMap MapOf(const sqlutil::Columns& cols) {
  handfunc::ColumnMap m;
  for (const auto& c : cols) m[c->GetName()] = c;
  return m;
}

// The pointer form of dynamic_cast gives null for a column that is not a TableField, and such a
// column counts as not identity.
bool IsIdentity(const sqlutil::ColumnBase& c) {
  auto* f = dynamic_cast<const schema::TableField*>(&c);
  return f && f->IsIdentity;
}

// Whether the table's rows can be read with their locator: an error only
// means they cannot (a view over several tables, say).
bool HasLocator(sqlx::SqlxExecutor& ex, const std::string& table) {
  try {
    // Only whether the statement runs matters, so no row is looked at and an empty table still
    // answers true. The result is closed before the same executor is given its next statement.
    auto rows = ex.Query("SELECT TOP 1 %%physloc%% FROM " + table, {});
    rows->Close();
    return true;
  } catch (const std::exception& e) {
    log::Debug("sqlserver getTableData: no row locator on {}: {}", table, e.what());
    return false;
  }
}

// The order a page needs when the page asks for none: the key columns by
// their place in the key, else the first column, else none at all.
std::string DefaultOrder(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& ex, const std::string& schema,
                         const std::string& table) {
  sqlutil::Columns cols;
  try {
    cols = ColumnsOf(conn, ex, schema, table);
  } catch (const std::exception& e) {
    log::Debug("sqlserver getTableData: columns of {}.{} not read: {}", schema, table, e.what());
  }
  // Reached with no columns both when the catalogue lists none and when reading it failed above.
  // SQL Server rejects OFFSET without ORDER BY, and this form satisfies the syntax without naming
  // a column, though it fixes no row order.
  if (cols.empty()) return "ORDER BY (SELECT NULL)";
  sqlutil::Columns keys;
  for (const auto& c : cols)
    if (c->IsPrimaryKey()) keys.push_back(c);
  // Sorts by place in the key rather than in the table: with b first and a second in the key, the
  // result is ORDER BY b, a even if a is the earlier column. Equal positions keep catalogue order.
  std::stable_sort(keys.begin(), keys.end(), [](const sqlutil::ColumnPtr& a, const sqlutil::ColumnPtr& b) {
    return a->GetPriPosition().value_or(0) < b->GetPriPosition().value_or(0);
  });
  if (keys.empty()) return "ORDER BY " + Quote(cols.front()->GetName());
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "ORDER BY " : ", ") + Quote(k->GetName());
  return out;
}

}  // namespace

void getTableDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto q = handfunc::DecodeTableDataQuery(p);
    // Has to come before the page number and size are used in the paging clause and the offset.
    handfunc::CheckPage(q);
    std::string table = Reference(q.schema, q.table);
    // The probe, the page and the count all use this one lease, so a given transaction id covers
    // all three. The insert handler passes true as the last argument to have an unknown id
    // refused; this read does not ask for that.
    auto lease = handfunc::GetTxOrDbExecutor(conn, q.db, q.schema, q.table, q.txId, false);
    auto& ex = lease.Executor();

    std::string select = q.select.empty() ? "*" : Joined(q.select);
    bool locator = HasLocator(ex, table);
    // The locator must be the first column, and the same flag tells QueryToList below that it is
    // there. Selecting a and b gives locator, a, b; selecting nothing gives the locator and every
    // column of the table.
    if (locator) select = "%%physloc%%," + (q.select.empty() ? table + ".*" : select);
    std::string order;
    for (const auto& o : q.order) order += (order.empty() ? "ORDER BY " : ",") + Quote(o.field) + (o.isAsc ? " ASC" : " DESC");
    std::string page = Sql().Dialect().GetPageSql(q.page, q.size);
    // Worked out only when the page gave no order, since it costs a catalogue read.
    if (order.empty()) order = DefaultOrder(conn, ex, q.schema, q.table);
    // Only the first statement of what was typed filters; the line break
    // ends a line comment the user left at its end before the ORDER BY.
    std::string where;
    if (std::string cond = handfunc::FirstStatement(Sql(), q.where); !cond.empty()) where = "WHERE " + cond + "\r\n";

    std::string sql = "SELECT " + select + " FROM " + table + " " + where + " " + order + " " + page;
    ShowLastSql(conn, q.db, q.schema, q.table, sql);
    ::proto_model::TableDataResponse reply;
    {
      // The inner block ends the result's life before the count runs on the same executor.
      auto rows = ex.Query(sql, {});
      // Must be set before the rows are read. The grid gets only the start of a binary cell;
      // getTableBlobDataHandle fetches a single cell on its own.
      rows->KeepBinaryHeads(::tolvan::mapper::kBlobHeadBytes);
      *reply.mutable_data() = sqlresult::QueryToList(handfunc::GetDialect(conn), locator, *rows);
    }
    // Pages count from 1: page 3 with size 50 starts at offset 100.
    reply.set_offset(q.size * (q.page - 1));
    // The count shares the page's table and filter, so the total fits what is shown. The order is
    // left out because SQL Server refuses to order a plain count by a column.
    handfunc::SetPageTotals(reply, ex, q, "SELECT count(1) AS totalCount FROM " + table + " " + where);
    handfunc::Success(conn, p, reply);
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void getTableBlobDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto r = handfunc::DecodeTableBlobDataReq(p);
    // Fields and values pair by position; a value without its field has no meaning.
    if (r.rowId.empty() && r.whereFields.size() != 1 && r.whereValues.size() > r.whereFields.size())
      throw Error("where values do not match where fields");
    std::string table = Reference(r.schema, r.table);
    auto lease = handfunc::GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, false);
    auto& ex = lease.Executor();
    auto columns = MapOf(ColumnsOf(conn, ex, r.schema, r.table));
    const auto& d = Sql().Dialect();

    std::string cond;
    std::vector<EchoSqlParam> params;
    if (!r.rowId.empty()) {
      // Each marker in the condition takes the next entry of params, so in every branch the two
      // must be built in the same order.
      cond = d.GetRowIdName() + " = ${}";
      params.push_back({r.rowId, kRowIdType});
    } else if (r.whereFields.size() == 1) {
      auto it = columns.find(r.whereFields[0]);
      if (it == columns.end()) throw Error("field " + r.whereFields[0] + " does not exist");
      std::string markers;
      for (const auto& v : r.whereValues) {
        markers += (markers.empty() ? "" : ", ") + d.GetSetVar(*it->second, false);
        params.push_back({v, ::tolvan::mapper::FieldTypeInfoImpl::Of(*it->second)});
      }
      cond = Quote(r.whereFields[0]) + " IN (" + markers + ")";
    } else {
      for (size_t i = 0; i < r.whereValues.size(); i++) {
        auto col = sqlutil::GetField(columns, r.whereFields[i]);
        if (!col) throw Error("field " + r.whereFields[i] + " does not exist");
        // Some conditions come back without a parameter. Pushing one only when it is there keeps
        // the later markers matched to their values.
        auto [text, param] = d.GetWhereVar(r.whereFields[i], r.whereValues[i], **col);
        cond += (cond.empty() ? "" : " AND ") + text;
        if (param) params.push_back(std::move(*param));
      }
    }
    // EchoSql gives two forms of the statement: the echo is shown to the user, while the native
    // text runs with its separate arguments.
    auto echo = d.EchoSql("SELECT TOP 1 " + Quote(r.field) + " FROM " + table + " WHERE " + cond, params);
    if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
    // A row that has gone reads as no bytes.
    auto rows = ex.Query(echo.native, echo.args);
    handfunc::Success(conn, p, nlohmann::ordered_json(handfunc::FirstCellBlobInfo(*rows)));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void insertTableDataHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto r = handfunc::DecodeTableDataInsertReq(p);
    handfunc::CheckInsertValues(r);
    std::string table = Reference(r.schema, r.table);
    // An id naming no open transaction is refused: the rows meant for it
    // must not commit on their own.
    auto lease = handfunc::GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, true);
    auto& ex = lease.Executor();
    auto list = ColumnsOf(conn, ex, r.schema, r.table);
    auto columns = MapOf(list);
    std::vector<PriKeyInfo> keys;
    sqlutil::ColumnPtr identity;
    for (size_t i = 0; i < list.size(); i++) {
      bool id = IsIdentity(*list[i]);
      // SQL Server allows one identity column per table, so this is set at most once.
      if (id) identity = list[i];
      if (list[i]->IsPrimaryKey())
        keys.push_back({i, list[i]->GetName(), list[i]->GetPriPosition().value_or(0), list[i], id});
    }
    std::optional<PriKeyInfo> identityKey;
    // Stays empty when the identity column is outside the primary key; rows are then found by
    // their full key or by the inserted values.
    for (const auto& k : keys)
      if (k.isIdentity && !identityKey) identityKey = k;
    std::stable_sort(keys.begin(), keys.end(), [](const PriKeyInfo& a, const PriKeyInfo& b) { return a.pos < b.pos; });
    const std::string reread =
        "SELECT TOP 1 " + (r.select.empty() ? std::string("*") : Joined(r.select)) + " FROM " + table + " WHERE ";
    const auto& d = Sql().Dialect();

    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    // One null per requested row keeps data[k] in step with row k. If the second of three rows
    // fails, the reply holds the first row, if it was read back, and two nulls.
    for (size_t k = 0; k < r.list.size(); k++) data.push_back(nullptr);
    std::string error;
    int64_t rowsAffected = 0;
    for (size_t k = 0; k < r.list.size(); k++) {
      const auto& it = r.list[k];
      // A null pointer means the row does not name the column at all, which differs from a named
      // column whose cell is null.
      auto valueOf = [&](const std::string& name) -> const sqlutil::CellText* {
        auto at = std::find(it.fields.begin(), it.fields.end(), name);
        return at == it.fields.end() ? nullptr : &it.values[size_t(at - it.fields.begin())];
      };
      const sqlutil::CellText* idValue = identity ? valueOf(identity->GetName()) : nullptr;
      // Absent, null and blank all count as not given. SQL Server takes an explicit identity value
      // only while IDENTITY_INSERT is on for the table, so only a real value gets that batch.
      bool identityGiven = idValue && *idValue && !strutil::TrimSpace(**idValue).empty();

      std::vector<sqlutil::ColumnPtr> cols;
      std::vector<EchoSqlParam> params;
      std::string markers;
      for (size_t i = 0; i < it.fields.size() && error.empty(); i++) {
        auto col = sqlutil::GetField(columns, it.fields[i]);
        if (!col) {
          error = "field " + it.fields[i] + " does not exist";
          break;
        }
        // cols stays parallel to it.fields; the read-back by inserted values pairs them by index.
        cols.push_back(*col);
        markers += (markers.empty() ? "" : " , ") + d.GetSetVar(**col, false);
        params.push_back({it.values[i], ::tolvan::mapper::FieldTypeInfoImpl::Of(**col)});
      }
      if (!error.empty()) break;
      auto echo = d.EchoSql("INSERT INTO " + table + " (" + Joined(it.fields) + ") VALUES (" + markers + ")", params);
      if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);

      bool fullKey = !keys.empty() && std::all_of(keys.begin(), keys.end(),
                                                  [&](const PriKeyInfo& key) { return valueOf(key.name) != nullptr; });
      // Without the key the new row is found by the identity this insert
      // made, asked for in the same batch: IDENT_CURRENT would give the
      // last one of any session, another user's row under concurrent inserts.
      bool byIdentity = !fullKey && identityKey;
      // Both flags can hold at once: with a key of id and code, a row that gives id but not code
      // needs the IDENTITY_INSERT batch and is still found by its identity.
      std::string batch = identityGiven ? schema::IdentityInsertBatch(table, echo.native) : echo.native;
      if (byIdentity) batch += std::string(identityGiven ? "\n" : ";\n") + kScopeIdentity;
      int64_t n = 0;
      sqlx::Value made;
      try {
        // Comes after the field checks, so a request whose first row names an unknown field ends
        // before this call.
        lease.EnsureTransaction();
        if (byIdentity) {
          auto rows = ex.Query(batch, echo.args);
          n = rows->RowsAffected().value_or(0);
          if (rows->Next() && !rows->Values().empty()) made = rows->Values()[0];
          rows->Close();
        } else {
          n = ex.Exec(batch, echo.args)->rowsAffected;
        }
      } catch (const std::exception& e) {
        // Stops the loop but not the reply: later rows are not tried, and the message goes out
        // beside the rows already handled.
        error = e.what();
        break;
      }
      rowsAffected += n;
      if (n == 0) {
        error = "insert failed: no rows affected";
        break;
      }

      std::string cond;
      std::vector<sqlx::Value> args;
      auto add = [&](const std::string& name, const sqlutil::CellText& v, const ::tolvan::mapper::FieldTypeInfo& type) {
        auto [text, arg] = d.GetWhereNativeVar(name, v, type);
        cond += (cond.empty() ? "" : " AND ") + text;
        // A null value adds its condition but no argument, so the arguments still line up with the
        // markers.
        if (!Sql().IsNull(v, type)) args.push_back(std::move(arg));
      };
      if (fullKey) {
        for (const auto& key : keys) add(key.name, *valueOf(key.name), *key.paramType);
      } else if (byIdentity) {
        // No identity value that can be read (a trigger's insert elsewhere):
        // the row went in and is not shown.
        int64_t id = 0;
        try {
          id = made.IsNull() ? 0 : made.AsInt();
        } catch (const std::exception& e) {
          log::Debug("sqlserver insertTableData: identity {} not read: {}", made.ToString(), e.what());
        }
        // data[k] stays null although the row is already counted in rowsAffected.
        if (id <= 0) continue;
        cond = Quote(identityKey->name) + " = @p1";
        args.push_back(id);
      } else {
        for (size_t i = 0; i < it.fields.size(); i++) add(it.fields[i], it.values[i], *cols[i]);
      }
      if (cond.empty()) continue;
      std::string query = reread + cond;
      // The identity condition already uses the driver's own @p1 marker; the other conditions
      // still need theirs converted.
      if (!byIdentity) query = d.ReplaceToNativeParams(query, false);
      try {
        auto rows = ex.Query(query, args);
        auto got = sqlresult::QueryToList(handfunc::GetDialect(conn), false, *rows);
        if (got.rows_size() > 0) data[k] = proto_model::ToJson(got.rows(0));
      } catch (const std::exception& e) {
        // The row went in; the grid only misses its stored form.
        log::Debug("sqlserver insertTableData: new row not read back: {}", e.what());
      }
    }
    // Sent as a success even when a row failed, so the page must look at "error" to learn that the
    // insert stopped early.
    nlohmann::ordered_json reply = {{"data", data}, {"error", error}, {"lastId", ""}, {"rowsAffected", rowsAffected}};
    handfunc::Success(conn, p, reply);
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace tolvan::sqlserver
