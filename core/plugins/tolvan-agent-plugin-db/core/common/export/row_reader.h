// The row loop that the table and query-result providers share: an open
// result read row by row into the mapper's holders and rendered as cell
// texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::sqlx {
class Conn;
class DB;
class Rows;
class Value;
}

namespace tolvan::exports {

// "row 5" or "rows 1-2500" for row indexes from 0, counted from 1.
std::string RowsText(int64_t first, int64_t last);

// fn may take the texts; it returns false to end the reading (having
// reported why).
using ReadRowFunc = std::function<bool(int64_t index, const std::vector<std::any>& values, CellTexts& texts)>;

// A row function that always goes on.
ReadRowFunc Always(const RowFunc& fn);

struct ResultReading {
  const mapper::MapperApi& mapper;
  // The field type of column j.
  std::function<const mapper::FieldTypeInfo&(size_t j)> typeOf;
  // The rows total reported with row i.
  std::function<int64_t(int64_t i)> totalOf;
};

// Reads every row: the context is checked before each one ("canceled"); a
// result error ends the reading (the result cannot go on); a row that fails
// to scan or render, and a failure of fn, is reported with its row number
// and skipped with continueOnError, else ends the reading. A row is never
// handed on with what an earlier row left in the holders.
void ReadResultRows(const Context& ctx, bool continueOnError, sqlx::Rows& rows, const ResultReading& how,
                    const RowProgressFunc& progress, const ReadRowFunc& fn, const ErrorFunc& errFn);

// fn returns false to end the reading (having reported why).
using RawRowFunc = std::function<bool(int64_t index, const std::vector<sqlx::Value>& values)>;

// Reads every row as the driver gave it, for a caller that renders the
// cells elsewhere: the context is checked before each row, a result error
// ends the reading, and a failure of fn is reported with its row number
// (skipped with continueOnError, else the end), as ReadResultRows does.
void ReadRawRows(const Context& ctx, bool continueOnError, sqlx::Rows& rows,
                 const std::function<int64_t(int64_t i)>& totalOf, const RowProgressFunc& progress,
                 const RawRowFunc& fn, const ErrorFunc& errFn);

// A connection of db in the session a script of the dialect is written and
// replayed in (Util::GetScriptSessionSql), for one reading; closed, never
// given back, when it ends. Holds none where the dialect has no such
// session. Throws what fails the opening.
class ScriptSession {
 public:
  ScriptSession(const sqlutil::Util& util, const std::shared_ptr<sqlx::DB>& db, const Context& ctx);
  ~ScriptSession();
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;
  // The connection, or nullptr.
  sqlx::Conn* Conn() { return conn_.get(); }

 private:
  std::unique_ptr<sqlx::Conn> conn_;
};

}  // namespace tolvan::exports
