// The export engine: a list of exportable objects (tables, query results,
// whole schemas, views, routines), each an ExportProvider, written as one
// file into a stream. The engine never talks to a database itself; the
// providers do. Export picks the writer by the export type; ExportSql writes
// SQL scripts.
//
// The C++ namespace is `exports`: `export` is a keyword.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"

namespace tolvan::sqlutil {
class Util;
}

namespace tolvan::exports {

using common::DBType;

// What a job writes.
enum class Type : int {
  Sql = 0,       // SQL script (ExportSql)
  Xlsx = 1,      // XLSX workbook, one sheet per object
  Json = 2,
  Txt = 3,       // tab-separated text
  DataDict = 4,  // data dictionary workbook
  Template = 5,  // XLSX import template
};

// One cell's text; nullopt for SQL NULL.
using Cell = std::optional<std::string>;
using CellTexts = std::vector<Cell>;

// (row index from 0, the scanned holders, one text per column of GetCols).
// Throws to fail the row.
using RowFunc = std::function<void(int64_t index, const std::vector<std::any>& values, const CellTexts& texts)>;
// (index, one value per dictionary column). Throws to fail the row.
using DictRowFunc = std::function<void(int64_t index, const std::vector<std::string>& values)>;
// (rows total, current row index).
using RowProgressFunc = std::function<void(int64_t total, int64_t current)>;
// One statement without its ";". Throws when it cannot be written.
using StatementFunc = std::function<void(const std::string& sql)>;
// (steps, steps done, the step's name, rows total, current row).
using ProgressFunc =
    std::function<void(int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current)>;
// One failure; the job ends with an error status once any was reported.
using ErrorFunc = std::function<void(const std::exception& err)>;

// The text "canceled" that jobs report when their context ended.
inline constexpr const char* kCanceled = "canceled";
class CanceledExport : public Error {
 public:
  CanceledExport() : Error(kCanceled) {}
};

// Thrown by a row function to end the reading with nothing more reported:
// the writer has said why itself (a full sheet, an output that failed).
// Providers let it through their row loops and stop.
class StopReading : public Error {
 public:
  StopReading() : Error("reading stopped") {}
};

// A dictionary column and its sheet width.
struct DictCol {
  std::string Name;
  double Width = 0;
};

// A run of a header cell's comment: text in a font colour (six hex digits).
struct CommentRun {
  std::string text;
  std::string color;
};

// The validation rule of one cell range of a workbook.
struct DataValidation {
  std::string range;
  bool allowBlank = false;
  bool showErrorMessage = false;
  std::string type;      // "" (any value), "textLength", "time", "list"
  std::string op;        // "lessThanOrEqual"
  std::string formula1;
  std::string formula2;
  std::vector<std::string> list;  // the allowed items of a "list" rule
};

struct Border {
  std::string color;
  std::string style;  // "thin"
};

// A cell format of a workbook.
struct CellStyle {
  std::string horizontal, vertical;  // "center"
  std::string fill;                   // solid fill colour, six hex digits
  std::string fontColor;
  Border left, top, bottom, right;
  bool locked = false;
  std::string numFmt;  // custom number format; empty leaves the default
};

// One exportable object. A provider lives for one Export call: Init once,
// used by one writer, then Close (which may run more than once).
class ExportProvider {
 public:
  virtual ~ExportProvider() = default;
  virtual void Close() = 0;
  // Reads the rows in order; reports each row's progress before it, every
  // failure to errFn, and stops at the first one unless continueOnError.
  virtual void ForEachData(const Context& ctx, bool continueOnError, const RowFunc& fn,
                           const RowProgressFunc& progress, const ErrorFunc& errFn) = 0;
  virtual void ForEachDictData(const Context& ctx, bool continueOnError, const DictRowFunc& fn,
                               const RowProgressFunc& progress, const ErrorFunc& errFn) = 0;
  // Statements that must follow every object's DDL (foreign keys); "" for none.
  virtual std::string GenDDLExtraSql() = 0;
  // The DDL, after the dialect's DROP IF EXISTS when asked; "" for none.
  virtual std::string GenDDLSql(bool dropIfExists) = 0;
  // The rows as statements in row order, each handed to fn without its ";".
  virtual void GenDMLSql(const Context& ctx, bool batch, bool insertOrUpdate, bool continueOnError,
                         const StatementFunc& fn, const RowProgressFunc& progress, const ErrorFunc& errFn) = 0;
  // The text just before (true) and after (false) the rows; "" for none.
  virtual std::string GenDMLSqlBeforeOrAfter(bool before) = 0;
  virtual Cell GetCellText(const std::string& column, const std::any& value) = 0;
  virtual double GetColWidth(const std::string& column) = 0;
  // The output columns in order.
  virtual std::vector<std::string> GetCols() = 0;
  virtual sqlutil::Columns GetColumns() = 0;
  virtual std::vector<CommentRun> GetCommentFunc(const std::string& column) = 0;
  virtual DBType GetDBType() = 0;
  virtual std::vector<DictCol> GetDictCols() = 0;
  // The column's value class; -1 for a name that is not a column.
  virtual int GetFormatType(const std::string& column) = 0;
  virtual std::string GetName() = 0;
  virtual void Init() = 0;
  // Fills the rule for the column; throws to add no rule.
  virtual void SetDataValidation(const std::string& column, DataValidation& rule) = 0;
  virtual void SetStyle(const std::string& column, CellStyle& style) = 0;
};
using ExportProviderPtr = std::shared_ptr<ExportProvider>;

// Writes the text that opens and closes a script of one dialect.
class ExportSqlFileProvider {
 public:
  virtual ~ExportSqlFileProvider() = default;
  virtual void Begin(myioutil::Writer& out) = 0;
  virtual void End(myioutil::Writer& out) = 0;
};

// The dialect's GetSqlBegin and GetSqlEnd.
class BaseExportSqlFileProvider : public ExportSqlFileProvider {
 public:
  explicit BaseExportSqlFileProvider(std::shared_ptr<const sqlutil::Util> util) : DBUtil(std::move(util)) {}
  void Begin(myioutil::Writer& out) override;
  void End(myioutil::Writer& out) override;

  std::shared_ptr<const sqlutil::Util> DBUtil;
};

// Options of a SQL script export.
struct ExportSqlProperty {
  bool Batch = false;           // several rows per INSERT
  bool InsertOrUpdate = false;  // the dialect's insert-or-update form
  bool DDL = false;             // the structure phase
  bool DML = false;             // the data phase
  bool DropTableIfExists = false;
  // Set by the channel, never decoded.
  std::shared_ptr<ExportSqlFileProvider> Provider;
};
// Decodes the page's "property" JSON (keys in any case; a missing key is
// false). Throws jsonrecord::DecodeError or the JSON parser's error.
ExportSqlProperty DecodeExportSqlProperty(const std::string& json);

// What Export passes to the writer: type 0 an ExportSqlProperty, type 4 the
// one-sheet flag, the others nothing.
using Property = std::variant<std::monostate, ExportSqlProperty, bool>;

// Runs the writer of the type over the providers, in their order. Results go
// through progress, errFn and out; out is closed on every way out.
void Export(Type type, const Property& property, const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
            bool continueOnError, const ProgressFunc& progress, const std::vector<ExportProviderPtr>& providers,
            const ErrorFunc& errFn);

struct ExportSqlOptions {
  bool Batch = false;
  bool InsertOrUpdate = false;
  bool DDL = false;
  bool DML = false;
  bool DropTableIfExists = false;
};

// The SQL script: the begin text; each object's DDL; each object's
// constraints; per object the text before its rows, its INSERT statements
// (";" and CR LF after each) and the text after; the end text. A failed
// write to out ends the script whatever continueOnError says: nothing more
// can reach the file.
void ExportSql(const Context& ctx, const ExportSqlOptions& options, ExportSqlFileProvider* fileProvider,
               const std::shared_ptr<myioutil::WriteCloser>& out, const std::vector<ExportProviderPtr>& providers,
               bool continueOnError, const ProgressFunc& progress, const ErrorFunc& errFn);

// The writers of the other types (writers.cc).
void ExportXlsx(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                const std::vector<ExportProviderPtr>& providers, bool continueOnError, const ProgressFunc& progress,
                const ErrorFunc& errFn);
void ExportJson(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                const std::vector<ExportProviderPtr>& providers, bool continueOnError, const ProgressFunc& progress,
                const ErrorFunc& errFn);
void ExportTxt(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
               const std::vector<ExportProviderPtr>& providers, bool continueOnError, const ProgressFunc& progress,
               const ErrorFunc& errFn);
void ExportDataDict(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                    const std::vector<ExportProviderPtr>& providers, bool continueOnError, bool oneSheet,
                    const ProgressFunc& progress, const ErrorFunc& errFn);
void ExportTemplate(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                    const std::vector<ExportProviderPtr>& providers, bool continueOnError,
                    const ProgressFunc& progress, const ErrorFunc& errFn);

}  // namespace tolvan::exports
