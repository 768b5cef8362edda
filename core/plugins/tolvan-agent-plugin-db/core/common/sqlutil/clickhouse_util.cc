// The SQL utility of ClickHouse and Doris: double-quoted names and '...'
// literals with backslash escapes, unhex('...') for binary values, LIMIT
// paging, plain "?" parameters, no upsert form, and the splitter settings
// of ClickHouse scripts ("#" comments, BEGIN/CASE/IF blocks, $$ bodies).
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"

namespace tolvan::sqlutil {

namespace {

// Renders a cell in two ways: EscapeValue writes it into SQL text, DecodeValue turns it into a
// driver argument. It declares no fields and its methods are const, so one instance can serve many
// callers.
class clickhouseDbUtil final : public plainDbUtil {
 public:
  sqlx::Value DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override;
  std::string EscapeFieldName(const std::string& name) const override;
  std::string EscapeStrValue(const std::string& text) const override;
  std::string EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const override;
  std::string GetDropIfExists(const std::string& schema, const std::string& table) const override;
  std::string GetInsertSQL(const std::string& schema, const std::string& table, bool orUpdate, const Columns& columns,
                           const Rows& rows) const override;
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                            const std::string& table, bool orUpdate,
                                                                            const Columns& columns,
                                                                            const TextRows& rows) const override;
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithParams(const std::string& schema,
                                                                          const std::string& table, bool orUpdate,
                                                                          const Columns& columns,
                                                                          const Rows& rows) const override;
  std::string GetPageSql(int64_t page, int64_t size) const override;
  void Init(splitConfig& config) const override;
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override;
  bool SupportTransactions() const override { return false; }
};

using F = mapper::FieldFormatType;

// The three insert methods hand this instance to the shared generators, whereas EchoSql and
// GetDropIfExists pass *this.
const Util& ClickhouseUtil() { return DialectUtil<clickhouseDbUtil>(DBType::Clickhouse); }

}  // namespace

std::string clickhouseDbUtil::EscapeFieldName(const std::string& name) const {
  // A quote or backslash inside the name is escaped before the outer quotes are added: a"b\c
  // becomes "a\"b\\c".
  return "\"" + strDoubleQuoteReplacer().Replace(name) + "\"";
}

std::string clickhouseDbUtil::EscapeStrValue(const std::string& text) const {
  // Quotes, backslashes and control characters such as line feeds are turned into backslash
  // escapes first, so it's becomes 'it\'s' and the text cannot close its own literal.
  return "'" + singleQuoteReplacer().Replace(text) + "'";
}

std::string clickhouseDbUtil::EscapeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  if (!value) return "NULL";
  // The trimmed view serves the typed formats. The default branch goes back to *value, because
  // blanks around a text are part of it.
  std::string_view t = strutil::TrimSpace(*value);
  switch (auto f = type.GetFormatType()) {
    case F::Number:
    case F::Integer:
    case F::Boolean:
    case F::Composite:
      if (t.empty()) return "NULL";
      // Text goes in bare only if it fits the grammar of its format: " 7 " becomes 7, while "1;
      // DROP TABLE t" in a number cell becomes a quoted literal. This keeps a cell from adding
      // values to the list or ending the statement.
      return IsBareValue(f, t, QuoteStyle::Backslash) ? std::string(t) : EscapeStrValue(std::string(t));
    // The cell holds Base64: AAEC stands for the bytes 00 01 02 and gives unhex('000102'). There
    // is no test for empty, so an empty cell means zero bytes and not NULL.
    case F::Binary: {
      // A bare 0x... is a number to ClickHouse; unhex gives the bytes.
      return "unhex('" + HexLower(DecodeBase64Prefix(t)) + "')";
    }
    case F::Spatial:
      return t.empty() ? "NULL" : EscapeStrValue(std::string(t));
    default:
      // An empty date, date-time or JSON cell becomes NULL, as '' is no value of those types. Text
      // and time keep the empty string.
      if (value->empty()) return f == F::Date || f == F::DateTime || f == F::Json ? "NULL" : "''";
      return EscapeStrValue(*value);
  }
}

namespace {

// A number's text as a number argument: the server takes no quoted text for
// a number column in VALUES or IN. Integers exactly; other numbers only when
// a double keeps every digit (at most 15 significant ones), else the text.
std::optional<sqlx::Value> NumberArg(std::string_view t, bool integer) {
  // Returning nothing means "not a number argument"; the caller then falls back to the shared
  // rules.
  if (t.empty()) return std::nullopt;
  const char* b = t.data();
  const char* e = b + t.size();
  // A number without a point or exponent takes the integer path too, so 42 is sent as an integer
  // and long whole numbers keep all their digits.
  if (integer || t.find_first_of(".eE") == std::string_view::npos) {
    // Negative values need the signed type. All others use the unsigned one, so that
    // 18446744073709551615, the largest 64-bit value, still fits.
    if (t[0] == '-') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc() && p == e) return sqlx::Value(v);
    } else {
      uint64_t v = 0;
      // std::from_chars accepts no leading plus sign, so it is stepped over.
      auto [p, ec] = std::from_chars(t[0] == '+' ? b + 1 : b, e, v);
      // The whole text must have been read: for "1e3" parsing stops after the 1, and the value is
      // not taken as 1.
      if (ec == std::errc() && p == e) return sqlx::Value(v);
    }
    // An integer that did not parse or overflowed is never sent as a double, which could round it.
    // A whole number in a number column goes on to the digit count.
    if (integer) return std::nullopt;
  }
  int digits = 0;
  // Counts the digits before the exponent, with zeros at either end included, so the count may be
  // too high but never too low. 12345678901234567.5 has 18 and stays text.
  for (char c : t) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits++;
  }
  if (digits > 15) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  // std::from_chars also reads "inf" and "nan", which the last test turns away. A value out of
  // range, such as 1e999, already fails by its error code.
  if (ec != std::errc() || p != e || !std::isfinite(d)) return std::nullopt;
  return sqlx::Value(d);
}

}  // namespace

sqlx::Value clickhouseDbUtil::DecodeValue(const CellText& value, const mapper::FieldTypeInfo& type) const {
  // Built once, on the first call, and shared from then on. By the function in it a boolean is
  // true for "1" or a true word, so "yes" goes out as 0.
  static const ArgRules rules{
      {F::Number, F::Integer, F::Date, F::Time, F::DateTime, F::Composite, F::Spatial},
      [](std::string_view t) { return t == "1" || IsTrueWord(t); }};
  const auto f = type.GetFormatType();
  // Numbers are tried first. When NumberArg declines, the shared rules take over: "abc" stays text
  // and a blank cell becomes NULL.
  if (value && (f == F::Integer || f == F::Number))
    if (auto n = NumberArg(strutil::TrimSpace(*value), f == F::Integer)) return *n;
  return DecodeWithRules(value, f, rules);
}

EchoSqlResult clickhouseDbUtil::EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const {
  // The marker function ignores its index, since each parameter is a plain "?". For "a = ${}" and
  // the text x, the native form is "a = ?" and the echo form is "a = 'x'".
  return EchoSqlWith(*this, sql, params,
                     [](const std::string& s) { return NumberEchoMarkers(s, [](int) { return std::string("?"); }); });
}

std::string clickhouseDbUtil::GetDropIfExists(const std::string& schema, const std::string& table) const {
  return DropIfExistsWith(*this, schema, table);
}

// ClickHouse has no upsert: the flag changes nothing.
std::string clickhouseDbUtil::GetInsertSQL(const std::string& schema, const std::string& table, bool,
                                           const Columns& columns, const Rows& rows) const {
  return genStandardInsertSQL(ClickhouseUtil(), "INSERT INTO", schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> clickhouseDbUtil::GetInsertSQLWithDefaults(
    const std::string& schema, const std::string& table, bool, const Columns& columns, const TextRows& rows) const {
  // An empty cell is written as the word DEFAULT in place of a marker: the row ("1", "") gives
  // (?,DEFAULT).
  return genStandardInsertSQLWithDefaults(ClickhouseUtil(), "INSERT INTO", schema, table, columns, rows);
}

std::pair<std::string, std::vector<sqlx::Value>> clickhouseDbUtil::GetInsertSQLWithParams(const std::string& schema,
                                                                                          const std::string& table,
                                                                                          bool, const Columns& columns,
                                                                                          const Rows& rows) const {
  // Writes one marker per cell; the values travel separately as the second half of the pair.
  return genStandardInsertSQLWithParams(ClickhouseUtil(), "INSERT INTO", schema, table, columns, rows);
}

std::string clickhouseDbUtil::GetPageSql(int64_t page, int64_t size) const {
  // The offset comes first, then the count. Pages start at 1, so page 3 of size 20 gives LIMIT
  // 40,20; a page below 1 would give a negative offset.
  return fmt::format("LIMIT {},{}", (page - 1) * size, size);
}

void clickhouseDbUtil::Init(splitConfig& config) const {
  config.allowRemComment = false;
  config.allowSlashSplit = false;
  config.allowCommentSign = true;
  // A backslash inside a backtick name escapes the next character, so an escaped backtick does not
  // end the name for the splitter.
  config.backtickEscapes = true;
  // Semicolons inside a block do not end a statement. Each block kind registered from here on
  // needs its own entry.
  SetBlock(config, BeginBlock({}, {"end"}));
  statement dollar;
  // The same text opens and closes this block.
  dollar.block = U"$$";
  dollar.plDelimiter = true;
  SetBlock(config, dollar);
  SetBlock(config, RepeatBlock(U"case"));
  // "exists" and "not exists" are exceptions because IF EXISTS in a DROP or CREATE has no closing
  // END; taken as a block, it would swallow the statements after it.
  SetBlock(config, RepeatBlock(U"if", {"exists", "not exists"}));
  SetBlock(config, RepeatBlock(U"loop"));
  SetBlock(config, RepeatBlock(U"while"));
}

// "?" is already the driver's own marker.
std::string clickhouseDbUtil::ReplaceToNativeParams(const std::string& sql, bool) const { return sql; }

namespace detail {

// The class sits in an unnamed namespace, so other code gets its instance through this factory.
std::shared_ptr<const dbUtil> NewClickhouseDbUtil() { return std::make_shared<const clickhouseDbUtil>(); }

}  // namespace detail

}  // namespace tolvan::sqlutil
