// The table-data grid's request handlers, shared by the dialects: pages of a
// table's rows, the value of one binary cell, row edits and SQL made from
// selected rows. Each dialect registers them on its session with its own
// column reader; the SQL is built only through the dialect's Util.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::sqlutil {
class Util;
}  // namespace tolvan::sqlutil
namespace tolvan::sqlx {
class SqlxExecutor;
class Rows;
class Value;
}  // namespace tolvan::sqlx
namespace tolvan::datautil {
struct BlobInfo;
}  // namespace tolvan::datautil
namespace proto_model {
class TableDataResponse;
}  // namespace proto_model

namespace tolvan::handfunc {

// The dialect's column reader: the columns of one table, read on the
// request's executor (the session is passed for its dialect and version).
using ColumnReader =
    std::function<sqlutil::Columns(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const TableReq& req)>;
using ColumnMap = std::map<std::string, sqlutil::ColumnPtr>;
// The dialect's answer whether the rows of schema.table carry row ids the
// grid may select and edit by; without one the grid probes the dialect's
// row-id column. A probe cannot tell a row id that repeats across a table's
// children, and a failing probe aborts a transaction on some servers.
using RowIdCheck =
    std::function<bool(sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table)>;

// The dialect's run of one grid change (a DELETE or UPDATE built from the
// dialect's prefix) on the request's executor: it returns the rows changed.
// counted: the rows the grid counted before the change. Without one, the
// statement runs and the driver's row count is taken. A server whose
// changes run in the background and report no rows (ClickHouse mutations)
// waits for the change there and answers counted.
using ChangeHook = std::function<int64_t(sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table,
                                         const std::string& sql, const std::vector<sqlx::Value>& args, int64_t counted)>;

struct TableDataQueryOrder {
  std::string field;
  bool isAsc = false;
};

// "getTableData": one page of a table.
struct TableDataQuery {
  std::optional<std::string> txId;
  std::string db;
  std::string schema;
  std::string table;
  std::string where;  // the user's condition, without WHERE
  std::vector<std::string> select;
  std::vector<TableDataQueryOrder> order;
  int64_t size = 0;
  int64_t page = 0;  // from 1
  bool countable = false;
};
TableDataQuery DecodeTableDataQuery(const packet::Packet& p);
// Before anything of a page request runs: "page size must be at least 1",
// "page must be at least 1", "page is out of range" (an offset past int64).
void CheckPage(const TableDataQuery& q);
// A page's totals: with countable the single value of countSql and the
// pages of q.size it fills, else -1 and -1.
void SetPageTotals(::proto_model::TableDataResponse& reply, sqlx::SqlxExecutor& db, const TableDataQuery& q,
                   const std::string& countSql);

// "getTableBlobData": one cell, found by row identifier or by column values.
struct TableBlobDataReq {
  std::optional<std::string> txId;
  std::string db;
  std::string schema;
  std::string table;
  std::string rowId;
  std::vector<std::string> whereFields;
  std::vector<sqlutil::CellText> whereValues;
  std::string field;
};
TableBlobDataReq DecodeTableBlobDataReq(const packet::Packet& p);
// The binary cell a "getTableBlobData" statement reads: the first column of
// its first row, described where the driver holds it when large; no row or
// NULL: no bytes. Closes the rows.
datautil::BlobInfo FirstCellBlobInfo(sqlx::Rows& rows);

// "deleteTableData": rows named by row identifiers, or by the values of fields.
struct TableDataDeleteReq {
  std::optional<std::string> txId;
  std::string db, schema, table;
  std::vector<std::string> rowIds;
  std::vector<std::string> fields;
  std::vector<std::vector<sqlutil::CellText>> values;
};

struct TableDataUpdateItem {
  std::vector<std::string> whereFields;
  std::vector<sqlutil::CellText> whereValues;
  std::string rowId;
  std::vector<std::string> fields;
  std::vector<sqlutil::CellText> values;
};
struct TableDataUpdateReq {
  std::optional<std::string> txId;
  std::string db, schema, table;
  std::vector<TableDataUpdateItem> list;
};
struct TableDataUpdateResponse {
  std::string error;
  std::string lastId;
  int64_t rowsAffected = 0;
};

struct TableDataInsertItem {
  std::vector<std::string> fields;
  std::vector<sqlutil::CellText> values;
};
struct TableDataInsertReq {
  std::optional<std::string> txId;
  std::string db, schema, table;
  std::vector<std::string> select;
  std::vector<TableDataInsertItem> list;
};

// A key column of the insert's re-read.
struct PriKeyInfo {
  size_t idx = 0;
  std::string name;
  int pos = 0;
  sqlutil::ColumnPtr paramType;
};

TableDataDeleteReq DecodeTableDataDeleteReq(const packet::Packet& p);
TableDataUpdateReq DecodeTableDataUpdateReq(const packet::Packet& p);
TableDataInsertReq DecodeTableDataInsertReq(const packet::Packet& p);
// "item N has fewer values than fields" for the first item short of values,
// before anything of the request runs.
void CheckInsertValues(const TableDataInsertReq& r);

class CrudImpl {
 public:
  CrudImpl(ColumnReader getColumnsFn, std::string deleteFrom, std::string updateFrom)
      : getColumnsFn(std::move(getColumnsFn)), deleteFrom(std::move(deleteFrom)), updateFrom(std::move(updateFrom)) {}

  // The table's columns by name (a later column of one name wins).
  ColumnMap getColumnMap(const rpc::ConnPtr& conn, sqlx::SqlxExecutor& db, const std::string& schema,
                         const std::string& dbName, const std::string& table) const;

  void getTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const;
  void getTableBlobData(const rpc::ConnPtr& conn, const packet::Packet& p) const;
  void deleteTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const;
  void updateTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const;
  void insertTableData(const rpc::ConnPtr& conn, const packet::Packet& p) const;
  void genSql(const rpc::ConnPtr& conn, const packet::Packet& p) const;

  const ColumnReader getColumnsFn;
  // "DELETE FROM %s" and "UPDATE %s SET", or a dialect's own.
  const std::string deleteFrom;
  const std::string updateFrom;
  RowIdCheck rowIdCheck;
  ChangeHook changeHook;

  // Whether the table's rows go with row ids (the dialect's check, else the probe).
  bool rowIds(sqlx::SqlxExecutor& db, const sqlutil::Util& util, const std::string& schema,
              const std::string& table, const std::string& fullName) const;
};

// Registers the grid's methods with "DELETE FROM %s" and "UPDATE %s SET".
void RegisterCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn);
// The same with the dialect's row-id check.
void RegisterCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, RowIdCheck rowIdCheck);
// The same with a dialect's own DELETE and UPDATE prefixes, without "genSql".
void RegisterExtCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, std::string deleteFrom,
                            std::string updateFrom);
// The same with the dialect's run of each change.
void RegisterExtCrudHandles(const rpc::ConnPtr& conn, ColumnReader getColumnsFn, std::string deleteFrom,
                            std::string updateFrom, ChangeHook changeHook);

// Whether the grid qualifies the table with its schema: always for the
// dialects whose tables live in schemas of one database (PostgreSQL,
// KingbaseES, Oracle, DM) and for SQLite's attached databases whenever the
// schema is given, else when db is given and the dialect sets no schema on
// its connections.
bool shouldAppendSchemaName(const sqlutil::Util& util, const std::string& db, const std::string& schema);
// The escaped table, schema-qualified by the rule above.
std::string buildTableFullName(const sqlutil::Util& util, const std::string& db, const std::string& schema,
                               const std::string& table);

// The first statement of a condition the user typed, without its comments
// and its closing delimiter: what follows it could only end the SELECT.
std::string FirstStatement(const sqlutil::Util& util, const std::string& text);

// Pushes "showLastSql" with a statement about to run.
void ShowLastSql(const rpc::ConnPtr& conn, const std::string& db, const std::string& schema, const std::string& table,
                 const std::string& sql);

}  // namespace tolvan::handfunc
