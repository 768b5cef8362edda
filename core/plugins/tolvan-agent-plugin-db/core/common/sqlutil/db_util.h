// dbUtil: what one SQL dialect knows how to write, and the splitter settings
// its Init fills. Dialect utilities are stateless; callers reach them through
// the shared Util of their database type (util.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/util/collectionutil/rune_slice_map.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlutil {

// One block keyword of the script splitter.
struct statement {
  collectionutil::Runes block;  // the keyword, lower case, words joined by one blank
  // The keyword also has a non-block use right after itself: followed by "("
  // it is a function call (IF(...)), and after END it closes, not opens.
  bool repeat = false;
  bool mysqlDelimiter = false;  // the DELIMITER command
  // Opens a block outside another only in a statement a compoundHead word
  // made a routine, trigger or event, or right before NOT (BEGIN NOT ATOMIC);
  // elsewhere it is a statement of its own (MySQL's BEGIN [WORK]).
  bool compoundOnly = false;
  // Opens nothing; makes the statement one whose compoundOnly keyword opens
  // a block (PROCEDURE, FUNCTION, TRIGGER, EVENT).
  bool compoundHead = false;
  bool plDelimiter = false;     // a dollar tag ($$) around a body in which ";" does not end
  bool oracleRoutine = false;   // the next word names a routine whose END may carry the name
  bool forceEnd = false;        // alone on its line, ends the statement before it (GO)
  // Heading a statement, makes it run to the next batch word (GO) or the end
  // of the script: ";" ends none of its statements (T-SQL's CREATE PROCEDURE).
  bool batchBody = false;
  bool onlyInBlock = false;     // opens a block only inside another (FOR in PL/SQL, not FOR UPDATE)
  std::vector<std::string> mustNextEndBlocks;  // close the block only right after the keyword
  std::vector<std::string> endBlocks;          // close the block anywhere, besides END
};

using StatementMap = collectionutil::RuneSliceMap<statement>;

// Settings of the script splitter; filled once when a Util is built.
struct splitConfig {
  // Word prefixes of multi-word block keywords; derived, never set by a dialect.
  std::shared_ptr<StatementMap> statementTrieMap;
  // Block keyword -> its record; filled by the dialect's Init.
  std::shared_ptr<StatementMap> statementBlockMap;
  bool allowRemComment = false;   // REM at the start of a statement begins a remark line
  bool allowSlashSplit = false;   // "/" right before a line break ends the statement
  bool allowCommentSign = true;   // "#" begins a line comment
  bool hasMultipleStmt = false;   // derived: some block keyword has several words
  // Dialect lexing the settings above do not cover. Scripts written by the
  // servers' own dump tools need them:
  // "/*!...*/" and "/*M!...*/" are executable comments: kept as statement text.
  bool allowVersionComment = false;
  // A backslash at the start of a statement begins a client command line
  // (\connect, \restrict ...), which is dropped.
  bool allowClientCommand = false;
  // "--" begins a line comment only before a blank, a control character or
  // the end of input (MySQL): "b--1" is b minus -1.
  bool dashCommentNeedsBlank = false;
  // Backslash is an ordinary character inside quotes, except in E'...' strings.
  bool standardConformingStrings = false;
  // Without standard strings, a backslash escapes inside `...` names too
  // (ClickHouse); MySQL takes it there as it stands.
  bool backtickEscapes = false;
  // "[...]" quotes a name, "]]" standing for "]" (SQL Server).
  bool bracketQuotes = false;
  // A backslash is an ordinary character in every quote, E'...' included
  // (a MySQL session with NO_BACKSLASH_ESCAPES). Never set by a dialect's
  // Init: GetInstanceForSessionMode builds such a Util.
  bool noBackslashEscapes = false;
};

class Util;

// The statements that put a connection into a read-only state for one
// statement and take it out again (also after a failure).
struct ReadOnlyForm {
  std::string begin;
  std::string end;
};

class dbUtil {
 public:
  virtual ~dbUtil() = default;
  // The value converted to what the driver binds for the type; NULL for NULL.
  virtual sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const = 0;
  // Throws "expected %d params, actual %d params" when markers outnumber params.
  virtual EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const = 0;
  virtual std::string EscapeFieldName(const std::string& name) const = 0;
  virtual std::string EscapeStrValue(const std::string& text) const = 0;
  // The literal of the value; "NULL" for an absent value.
  virtual std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const = 0;
  // EscapeValue written onto the end of out. A long INSERT is built cell by
  // cell: a dialect may write its literals there without a text of their own.
  virtual void AppendEscapedValue(std::string& out, const CellText& value, const mapper::FieldTypeInfo& type) const {
    out += EscapeValue(value, type);
  }
  virtual std::string GetDisableForeignKey(bool disable, const std::string& schema) const = 0;
  virtual std::string GetDropIfExists(const std::string& schema, const std::string& table) const = 0;
  virtual std::string GetInitSchemaSql(const std::string& schema) const = 0;
  virtual std::string GetInsertDefault() const = 0;
  virtual std::string GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate,
                                   const Columns& columns, const Rows& rows) const = 0;
  virtual std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                                    const std::string& table,
                                                                                    bool orUpdate,
                                                                                    const Columns& columns,
                                                                                    const TextRows& rows) const = 0;
  virtual std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithParams(const std::string& schema,
                                                                                  const std::string& table,
                                                                                  bool orUpdate, const Columns& columns,
                                                                                  const Rows& rows) const = 0;
  virtual std::string GetOptimalExecBegin(const std::string& schema) const = 0;
  // The paging clause for the 1-based page number.
  virtual std::string GetPageSql(int64_t page, int64_t size) const = 0;
  virtual std::string GetRowIdName() const = 0;
  virtual std::string GetSetValue(const CellText& value, const mapper::FieldTypeInfo& type) const = 0;
  // The placeholder of a value of the type: native, or holding "${}".
  virtual std::string GetSetVar(const mapper::FieldTypeInfo& type, bool native) const = 0;
  virtual std::string GetSqlBegin(const std::string& schema) const = 0;
  virtual std::string GetSqlEnd(const std::string& schema) const = 0;
  virtual std::string GetWhere(const std::string& column, const CellText& value,
                               const mapper::FieldTypeInfo& type) const = 0;
  // The condition with the native placeholder and its argument (NULL for IS NULL).
  virtual std::pair<std::string, sqlx::Value> GetWhereNativeVar(const std::string& column, const CellText& value,
                                                                const mapper::FieldTypeInfo& type) const = 0;
  // The condition with an echo marker and its parameter (none for IS NULL).
  virtual std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& column,
                                                                          const CellText& value,
                                                                          const mapper::FieldTypeInfo& type) const = 0;
  virtual void Init(splitConfig& config) const = 0;
  // Each "?" outside quotes and comments becomes the dialect's placeholder.
  virtual std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const = 0;
  virtual bool SupportBatchInsert() const = 0;
  virtual bool SupportDbSchema() const = 0;
  virtual bool SupportPrepare() const = 0;
  // False for a server that keeps no transactions (ClickHouse): the bulk
  // writers then run each statement on its own, with nothing to roll back.
  virtual bool SupportTransactions() const { return true; }
  // False for a server without read-only transactions (SQL Server): a
  // reading that only selects then opens an ordinary one.
  virtual bool SupportReadOnlyTransactions() const { return true; }
  // What puts a connection into the session a script of this dialect is
  // written and replayed in (MySQL: TIMESTAMPs in UTC, row 0 kept as 0), for
  // the connections that read rows for a script and that copy rows; empty
  // for none. Such a connection is closed afterwards, never given back.
  virtual std::string GetScriptSessionSql() const { return ""; }
  // None for a dialect that has no read-only form.
  virtual std::optional<ReadOnlyForm> GetReadOnlyForm() const { return std::nullopt; }
  // The most values one statement may bind, and the most rows one VALUES
  // list may hold (0: the dialect has no row limit of its own, only the
  // value limit). Bulk writers size their statements by both.
  virtual int MaxBindValues() const { return 15000; }
  virtual int MaxValuesRows() const { return 2500; }
};

}  // namespace tolvan::sqlutil
