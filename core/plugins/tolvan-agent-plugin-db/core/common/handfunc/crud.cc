#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"

#include <cctype>
#include <cstdint>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "table_data.pb.h"

namespace tolvan::handfunc {

namespace {

using common::LenientObject;
using common::OJson;

std::string JoinEscaped(const sqlutil::Util& util, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += util.EscapeFieldName(n);
  }
  return out;
}

// Whether the dialect's row identifier can be selected from the table: an
// error only means the table has none.
bool HasRowIds(sqlutil::SqlxExecutor& db, const sqlutil::Util& util, const std::string& table) {
  std::string rowId = util.GetRowIdName();
  if (rowId.empty()) return false;
  try {
    auto rows = db.Query("select " + rowId + " from " + table + " " + util.GetPageSql(1, 1), {});
    rows->Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The first statement of a condition the user typed, without its comments
// and its closing delimiter: what follows it could only end the SELECT.
std::string FirstStatement(const sqlutil::Util& util, const std::string& text) {
  auto parts = util.Split(text);
  if (parts.empty()) return "";
  std::string_view s = parts.front();
  while (!s.empty() && (s.back() == ';' || std::isspace(static_cast<unsigned char>(s.back())))) s.remove_suffix(1);
  return std::string(util.TrimSqlView(s));
}

void RegisterReads(const rpc::ConnPtr& conn, const std::shared_ptr<const CrudImpl>& crud) {
  conn->HandleFuncAsync("getTableData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->getTableData(c, p); });
  conn->HandleFuncAsync("getTableBlobData",
                        [crud](const rpc::ConnPtr& c, const packet::Packet& p) { crud->getTableBlobData(c, p); });
}

}  // namespace

TableDataQuery DecodeTableDataQuery(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableDataQuery");
  TableDataQuery q;
  ReadOptionalText(o, "txId", q.txId);
  o.Read("db", q.db);
  o.Read("schema", q.schema);
  o.Read("table", q.table);
  o.Read("where", q.where);
  o.Read("select", q.select);
  if (const auto* order = o.Find("order"); order && !order->is_null()) {
    if (!order->is_array()) common::ThrowUnmarshal(*order, o.FieldName("order"), "[]TableDataQueryOrder");
    for (const auto& e : *order) {
      LenientObject eo(e, "TableDataQueryOrder");
      TableDataQueryOrder k;
      eo.Read("field", k.field);
      eo.Read("isAsc", k.isAsc);
      q.order.push_back(std::move(k));
    }
  }
  o.Read("size", q.size);
  o.Read("page", q.page);
  o.Read("countable", q.countable);
  return q;
}

TableBlobDataReq DecodeTableBlobDataReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  LenientObject o(j, "TableBlobDataReq");
  TableBlobDataReq r;
  ReadOptionalText(o, "txId", r.txId);
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("table", r.table);
  o.Read("rowId", r.rowId);
  o.Read("whereFields", r.whereFields);
  if (const auto* values = o.Find("whereValues"); values && !values->is_null()) {
    if (!values->is_array()) common::ThrowUnmarshal(*values, o.FieldName("whereValues"), "[]*string");
    for (const auto& v : *values) {
      if (v.is_null()) {
        r.whereValues.emplace_back(std::nullopt);
        continue;
      }
      std::string s;
      LenientObject::ReadValue(v, o.FieldName("whereValues"), s);
      r.whereValues.emplace_back(std::move(s));
    }
  }
  o.Read("field", r.field);
  return r;
}

bool shouldAppendSchemaName(const sqlutil::Util& util, const std::string& db, const std::string& schema) {
  switch (util.GetCurrentDbType()) {
    case common::DBType::PostgreSQL:
    case common::DBType::KingbaseES:
    case common::DBType::Oracle:
    case common::DBType::Dameng:
      return true;
    default:
      return !db.empty() && util.GetInitSchemaSql(schema).empty();
  }
}

std::string buildTableFullName(const sqlutil::Util& util, const std::string& db, const std::string& schema,
                               const std::string& table) {
  std::string t = util.EscapeFieldName(table);
  if (!shouldAppendSchemaName(util, db, schema)) return t;
  return util.EscapeFieldName(schema) + "." + t;
}

void ShowLastSql(const rpc::ConnPtr& conn, const std::string& db, const std::string& schema, const std::string& table,
                 const std::string& sql) {
  ShowLastSqlResponse r;
  r.db = db;
  r.schema = schema;
  r.table = table;
  r.sql = sql;
  conn->Send("showLastSql", ShowLastSqlJson(r));
}

ColumnMap CrudImpl::getColumnMap(const rpc::ConnPtr& conn, sqlutil::SqlxExecutor& db, const std::string& schema,
                                 const std::string& dbName, const std::string& table) const {
  TableReq req{schema, dbName, table};
  ColumnMap m;
  for (auto& c : getColumnsFn(conn, db, req)) m[c->GetName()] = c;
  return m;
}

void CrudImpl::getTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const {
  try {
    auto q = DecodeTableDataQuery(p);
    // Checked before anything runs: the page count divides by the size, and
    // page 0 would ask for a negative offset.
    if (q.size < 1) throw Error("page size must be at least 1");
    if (q.page < 1) throw Error("page must be at least 1");
    if (q.page - 1 > (INT64_MAX - q.size) / q.size) throw Error("page is out of range");
    auto lease = GetTxOrDbExecutor(conn, q.db, q.schema, q.table, q.txId, false);
    auto& db = lease.Executor();
    auto util = GetDBUtil(conn);
    std::string table = buildTableFullName(*util, q.db, q.schema, q.table);

    std::string select = q.select.empty() ? "*" : JoinEscaped(*util, q.select);
    bool rowIds = HasRowIds(db, *util, table);
    if (rowIds) select = util->GetRowIdName() + "," + (q.select.empty() ? table + ".*" : select);

    std::string order;
    for (const auto& o : q.order) {
      order += order.empty() ? "ORDER BY " : ",";
      order += util->EscapeFieldName(o.field) + (o.isAsc ? " ASC" : " DESC");
    }
    // The user's condition is the first statement of what was typed; anything
    // after it is dropped, so it can only filter.
    std::string where;
    if (std::string cond = FirstStatement(*util, q.where); !cond.empty()) where = "WHERE " + cond;

    std::string sql = "SELECT " + select + " FROM " + table + " " + where + " " + order + " " +
                      util->GetPageSql(q.page, q.size);
    ShowLastSql(conn, q.db, q.schema, q.table, sql);
    proto_model::TableDataResponse reply;
    {
      auto rows = db.Query(sql, {});
      *reply.mutable_data() = sqlresult::QueryToList(GetDialect(conn), rowIds, *rows);
    }
    reply.set_offset(q.size * (q.page - 1));
    if (q.countable) {
      auto row = db.QueryRowx("SELECT count(1) AS totalCount FROM " + table + " " + where, {});
      int64_t total = row->Empty() ? 0 : (*row)[0].AsInt();
      reply.set_totalcount(total);
      reply.set_totalpage((total + q.size - 1) / q.size);
    } else {
      reply.set_totalcount(-1);
      reply.set_totalpage(-1);
    }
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

    std::string cond;
    std::vector<sqlutil::EchoSqlParam> params;
    if (!r.rowId.empty()) {
      cond = util->GetRowIdName() + " = ${}";
      params.push_back({r.rowId, mapper::FieldTypeInfoImpl(mapper::FieldFormatType::RowId, "")});
    } else if (r.whereFields.size() == 1) {
      auto it = columns.find(r.whereFields[0]);
      if (it == columns.end()) throw Error("field " + r.whereFields[0] + " does not exist");
      std::string markers;
      for (const auto& v : r.whereValues) {
        if (!markers.empty()) markers += ", ";
        markers += util->GetSetVar(*it->second, false);
        params.push_back({v, mapper::FieldTypeInfoImpl::Of(*it->second)});
      }
      cond = util->EscapeFieldName(r.whereFields[0]) + " IN (" + markers + ")";
    } else {
      if (r.whereValues.size() > r.whereFields.size()) throw Error("where values do not match where fields");
      for (size_t i = 0; i < r.whereValues.size(); i++) {
        auto col = sqlutil::GetField(columns, r.whereFields[i]);
        if (!col) throw Error("field " + r.whereFields[i] + " does not exist");
        auto [text, param] = util->GetWhereVar(r.whereFields[i], r.whereValues[i], **col);
        if (!cond.empty()) cond += " AND ";
        cond += text;
        if (param) params.push_back(std::move(*param));
      }
    }
    std::string sql = "SELECT " + util->EscapeFieldName(r.field) + " FROM " + table + " WHERE " + cond + " " +
                      util->GetPageSql(1, 1);
    auto echo = util->EchoSql(sql, params);
    if (!echo.echo.empty()) ShowLastSql(conn, r.db, r.schema, r.table, echo.echo);
    std::string bytes;
    {
      auto rows = db.Query(echo.native, echo.args);
      if (rows->Next()) {
        const auto& v = rows->Values().at(0);
        bytes = v.IsBytes() || v.IsText() ? v.Str() : v.ToString();
      }
      rows->Close();
    }
    Success(conn, p, nlohmann::ordered_json(datautil::GetBlobInfo(bytes)));
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

void RegisterCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn) {
  auto crud = std::make_shared<const CrudImpl>(std::move(getColumnsFn), "DELETE FROM %s", "UPDATE %s SET");
  RegisterReads(conn, crud);
}

void RegisterExtCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, std::string deleteFrom,
                            std::string updateFrom) {
  auto crud = std::make_shared<const CrudImpl>(std::move(getColumnsFn), std::move(deleteFrom), std::move(updateFrom));
  RegisterReads(conn, crud);
}

}  // namespace tolvan::handfunc
