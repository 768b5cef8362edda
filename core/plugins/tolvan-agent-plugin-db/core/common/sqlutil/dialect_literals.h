// Pieces the dialect utilities share: the strict grammars that decide
// whether a cell may stand unquoted in SQL, the one boolean parser, base64
// cells, quoted identifiers, and the echo and condition forms that differ
// between dialects only in their placeholders and shapes.
//
// A value from outside (a grid cell, a copied row, an imported file) must
// never change what a statement does: whatever fails a grammar here is
// written as a quoted text literal and left to the server to convert.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

// An unsigned or signed decimal number: digits with an optional fraction
// and exponent ("-12", "3.", ".5", "1e-3"). One sign at most, so "--1"
// (a comment starter) never passes.
bool IsNumberLiteral(std::string_view s);
// Binary digits only, at least one.
bool IsBinaryDigits(std::string_view s);
// 1, true, t, yes, on and 0, false, f, no, off, in any case; nullopt for
// anything else.
std::optional<bool> ParseBool(std::string_view s);
// A function called with no argument or one unsigned integer: NOW(),
// XMLTYPE(), TO_DATE(5).
bool IsBareFunctionCall(std::string_view s);
// One of the current-time functions (NOW, CURRENT_TIMESTAMP, LOCALTIMESTAMP,
// SYSDATE, GETDATE, SYSDATETIME, CURRENT_DATE, CURRENT_TIME), in any case,
// called with no argument or a precision (NOW(), CURRENT_TIMESTAMP(6)), or
// alone where SQL allows it (CURRENT_TIMESTAMP, not NOW). Nothing else may stand raw in a date-time cell;
// SLEEP(3) is a text like any other.
bool IsCurrentTimeFunction(std::string_view s);

// The bytes of standard base64 (padded; CR and LF skipped) up to the first
// malformed group: a damaged cell keeps what decodes and is not an error.
sqlx::Bytes DecodeBase64Prefix(std::string_view s);
std::string HexLower(const sqlx::Bytes& bytes);

// The text between two quote characters, the quote character doubled
// inside: an identifier or a standard string literal.
std::string QuoteWith(std::string_view text, char quote);
// A PostgreSQL string constant: quotes doubled; a text with a backslash is
// written as E'...' with the backslashes doubled too, so it reads the same
// whatever standard_conforming_strings says.
std::string PostgresLiteral(std::string_view text);
// PostgresLiteral written onto the end of out.
void AppendPostgresLiteral(std::string& out, std::string_view text);
// "DROP TABLE IF EXISTS schema.table;" with the dialect's identifiers.
std::string DropIfExistsWith(const dbUtil& d, const std::string& schema, const std::string& table);

// EchoSql of a dialect: markers replaced by the dialect's literals in the
// echo text; native(sql) makes the native text; every parameter decoded.
// Throws "expected %d params, actual %d params" when markers outnumber them.
EchoSqlResult EchoSqlWith(const dbUtil& d, const std::string& sql, const std::vector<EchoSqlParam>& params,
                          const std::function<std::string(const std::string&)>& native);

// How a condition on one column is written: open, the column, middle, the
// value's place, close ("ST_Equals(" c ",ST_GeomFromText(" v "))").
struct WhereShape {
  const char* open = "";
  const char* middle = " = ";
  const char* close = "";
};
// The condition with a literal, an echo marker or "?"; "c IS NULL" (and no
// parameter) when the dialect writes the value as NULL.
std::string WhereWith(const dbUtil& d, const std::string& column, const CellText& value,
                      const mapper::FieldTypeInfo& type, const WhereShape& shape);
std::pair<std::string, std::optional<EchoSqlParam>> WhereVarWith(const dbUtil& d, const std::string& column,
                                                                 const CellText& value,
                                                                 const mapper::FieldTypeInfo& type,
                                                                 const WhereShape& shape);
std::pair<std::string, sqlx::Value> WhereNativeVarWith(const dbUtil& d, const std::string& column,
                                                       const CellText& value, const mapper::FieldTypeInfo& type,
                                                       const WhereShape& shape);

// Unquoted number (and composite) cells: the trimmed value when it is a
// number, "NULL" when blank or the word null, a quoted text otherwise.
std::string NumberLiteral(const dbUtil& d, std::string_view trimmed);
// Boolean cells: yes or no as the dialect writes them, "NULL" when blank or
// the word null, a quoted text when the value is no boolean word.
std::string BoolLiteral(const dbUtil& d, std::string_view trimmed, const char* yes, const char* no);
// The driver argument of a boolean cell: yes or no, NULL when blank, the
// text itself when it is no boolean word (the server decides, as for the
// literal).
sqlx::Value BoolArg(std::string_view trimmed, sqlx::Value yes, sqlx::Value no);
// The digits of a bit-string cell: lower-cased, each prefix removed in turn
// where present, then the single quotes around it.
std::string BitDigits(std::string_view trimmed, std::initializer_list<std::string_view> prefixes);

// The verb and the tail (an upsert clause) of one insert.
struct InsertForm {
  std::string verb = "INSERT INTO";
  std::string tail;
};
// The three standard builders with the form appended.
std::string InsertSQLWith(const Util& util, const InsertForm& form, const std::string& schema,
                          const std::string& table, const Columns& columns, const Rows& rows);
std::pair<std::string, std::vector<sqlx::Value>> InsertSQLWithDefaultsWith(const Util& util, const InsertForm& form,
                                                                           const std::string& schema,
                                                                           const std::string& table,
                                                                           const Columns& columns,
                                                                           const TextRows& rows);
std::pair<std::string, std::vector<sqlx::Value>> InsertSQLWithParamsWith(const Util& util, const InsertForm& form,
                                                                         const std::string& schema,
                                                                         const std::string& table,
                                                                         const Columns& columns, const Rows& rows);

// Dialect D as its literal INSERT writes values: as the right-hand side of
// SET (a geometry, decoded bytes), not as a bare literal. D::GetSetValue
// must call D::EscapeValue by its qualified name.
template <typename D>
class InsertValuesOf final : public D {
 public:
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override {
    return D::GetSetValue(value, type);
  }
};

// The Util the standard builders write through for dialect D. They use only
// its dialect utility and its type (in the cache keys), so the text is the
// one the registry's Util of the type writes, whatever mapper is registered.
template <typename D>
const Util& BuilderUtilOf(DBType type) {
  static const Util util(type, nullptr, std::make_shared<const D>());
  return util;
}

// The block keyword of the splitter with the repeat mark and end words.
statement RepeatBlock(const char32_t* keyword, std::vector<std::string> endBlocks = {});
// "begin", closed by the end words anywhere and by mustNext right after it.
statement BeginBlock(std::vector<std::string> mustNext, std::vector<std::string> endBlocks);
void SetBlock(splitConfig& config, const statement& s);

}  // namespace tolvan::sqlutil
