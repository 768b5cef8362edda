/*
 * Decides from a cell's text whether it may stand unquoted in SQL, and builds literals,
 * conditions, echo texts and inserts around that decision. The grammar checks accept a text only
 * if it matches to its last character; NumberLiteral and BoolLiteral hand what is refused to the
 * dialect's EscapeStrValue. The echo and condition builders receive the dialect as an argument and
 * call back into its virtual methods, so a dialect can forward its own methods here and still get
 * its own quoting. The insert builders put a verb and a tail around the standard generators, and
 * the last functions prepare block records for the script splitter. Nothing is kept between calls.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"

namespace tolvan::sqlutil {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from i; returns how many there were.
size_t Digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) i++;
  return i - start;
}

// Changes A to Z alone, so the bytes of a UTF-8 character pass through as they are, whatever the
// locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  // Must come first: the loop below indexes b with positions checked only against a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}


}  // namespace

// Reads sign, whole digits, fraction and exponent in that order, with i moving past each part that
// is present. For "-12.5e+2" i goes to 1, 3, 5 and, after the exponent, 8, which is the size.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t whole = Digits(s, i), fraction = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    fraction = Digits(s, i);
  }
  // One side of the point may be empty, not both: "3." and ".5" go on, while ".", "-" and "e5" end
  // here.
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (Digits(s, i) == 0) return false;
  }
  // Anything left over refuses the text: "1; DROP" stops at i = 1, short of its size.
  return i == s.size();
}

bool IsBinaryDigits(std::string_view s) {
  // The loop finds no wrong character in an empty text, so without this line it would pass.
  if (s.empty()) return false;
  for (char c : s)
    if (c != '0' && c != '1') return false;
  return true;
}

// Compares whole words and does not trim, so " true" gives nullopt; callers pass text already
// trimmed.
std::optional<bool> ParseBool(std::string_view s) {
  for (auto word : {"1", "true", "t", "yes", "on"})
    if (EqualFold(s, word)) return true;
  for (auto word : {"0", "false", "f", "no", "off"})
    if (EqualFold(s, word)) return false;
  return std::nullopt;
}

bool IsBareFunctionCall(std::string_view s) {
  size_t i = 0;
  auto isStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !isStart(s[0])) return false;
  while (i < s.size() && (isStart(s[i]) || IsDigit(s[i]))) i++;
  if (i >= s.size() || s[i] != '(') return false;
  i++;
  auto blanks = [&] {
    while (i < s.size() && s[i] == ' ') i++;
  };
  blanks();
  // The count is ignored because the argument is optional. A sign, letter, quote or comma is not
  // skipped and fails the last check.
  Digits(s, i);
  blanks();
  // The parenthesis must be the last character. The size is compared first, which also keeps s[i]
  // in range when the text ends early, as in "NOW(".
  return i + 1 == s.size() && s[i] == ')';
}

bool IsCurrentTimeFunction(std::string_view s) {
  // Without a parenthesis open is npos, and substr then takes the whole text as the name. A blank
  // before the parenthesis stays in the name, so "NOW ()" matches no word.
  size_t open = s.find('(');
  std::string_view name = s.substr(0, open);
  // These may also stand without parentheses; the others are calls only.
  for (auto fn : {"CURRENT_TIMESTAMP", "LOCALTIMESTAMP", "SYSDATE", "CURRENT_DATE", "CURRENT_TIME"})
    if (EqualFold(name, fn)) return open == std::string_view::npos || IsBareFunctionCall(s);
  for (auto fn : {"NOW", "GETDATE", "SYSDATETIME"})
    if (EqualFold(name, fn)) return open != std::string_view::npos && IsBareFunctionCall(s);
  return false;
}

// Collects four 6-bit values in group and writes them as three bytes. "AP8=" gives 0, 15 and 60
// before the padding, which make the bytes 00 and ff.
sqlx::Bytes DecodeBase64Prefix(std::string_view s) {
  sqlx::Bytes out;
  out.data.reserve(s.size() / 4 * 3);
  int group[4];
  int n = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    // Nothing after the first "=" is read. With no or one value pending there is no whole byte to
    // write.
    if (c == '=') {
      // Padding ends the text: "xx==" holds one byte, "xxx=" two.
      if (n == 2) out.data.push_back(static_cast<char>(group[0] << 2 | group[1] >> 4));
      if (n == 3) {
        out.data.push_back(static_cast<char>(group[0] << 2 | group[1] >> 4));
        out.data.push_back(static_cast<char>((group[1] & 0xf) << 4 | group[2] >> 2));
      }
      return out;
    }
    int d = util::Base64StdValue(c);
    // A character outside the alphabet ends the decoding; bytes of finished groups stay and the
    // pending group is dropped.
    if (d < 0) return out;
    group[n++] = d;
    if (n == 4) {
      out.data.push_back(static_cast<char>(group[0] << 2 | group[1] >> 4));
      out.data.push_back(static_cast<char>((group[1] & 0xf) << 4 | group[2] >> 2));
      out.data.push_back(static_cast<char>((group[2] & 0x3) << 6 | group[3]));
      n = 0;
    }
  }
  return out;  // an unpadded last group is a fault: its bits are dropped
}

std::string HexLower(const sqlx::Bytes& bytes) {
  std::string out;
  out.reserve(bytes.data.size() * 2);
  // Where char is signed, the byte ff is -1; the cast makes it 255 before it is widened.
  for (char b : bytes.data) strutil::AppendHex(out, static_cast<uint8_t>(b));
  return out;
}

// The text must not point into out, since growing out may move its buffer.
void AppendPostgresLiteral(std::string& out, std::string_view text) {
  bool backslash = text.find('\\') != std::string::npos;
  // Three covers the E and the two quotes; the eighth is spare room for doubled characters.
  out.reserve(out.size() + text.size() + 3 + text.size() / 8);
  if (backslash) out.push_back('E');
  out.push_back('\'');
  // Whole runs between the characters that are doubled: most cells have none.
  const char* doubled = backslash ? "'\\" : "'";
  size_t from = 0;
  // Each round copies the run up to and including the special character, then writes that
  // character again. For it's the first run ends with the quote, the quote is added, and the tail
  // s follows the loop: 'it''s'.
  for (size_t at = text.find_first_of(doubled); at != std::string_view::npos;
       at = text.find_first_of(doubled, at + 1)) {
    out.append(text.substr(from, at + 1 - from));
    out.push_back(text[at]);
    from = at + 1;
  }
  out.append(text.substr(from));
  out.push_back('\'');
}

std::string PostgresLiteral(std::string_view text) {
  std::string out;
  AppendPostgresLiteral(out, text);
  return out;
}

// Only the quote character is doubled: a"b in double quotes becomes "a""b". A backslash is copied
// as it stands, so this suits quoting in which it is an ordinary character.
std::string QuoteWith(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// Schema and table are quoted separately so that the dot between them stays outside the quotes.
std::string DropIfExistsWith(const dbUtil& d, const std::string& schema, const std::string& table) {
  if (schema.empty()) return "DROP TABLE IF EXISTS " + d.EscapeFieldName(table) + ";";
  return "DROP TABLE IF EXISTS " + d.EscapeFieldName(schema) + "." + d.EscapeFieldName(table) + ";";
}

EchoSqlResult EchoSqlWith(const dbUtil& d, const std::string& sql, const std::vector<EchoSqlParam>& params,
                          const std::function<std::string(const std::string&)>& native) {
  size_t markers = 0;
  for (size_t at = sql.find(echoSqlReg); at != std::string::npos; at = sql.find(echoSqlReg, at + echoSqlReg.size()))
    markers++;
  // Checked before any text is built, which keeps params[i] in range below. More parameters than
  // markers is accepted.
  if (markers > params.size())
    throw Error(fmt::format("expected {} params, actual {} params", markers, params.size()));
  EchoSqlResult out;
  out.echo.reserve(sql.size() + markers * 16);
  size_t pos = 0, i = 0;
  // The search goes on in sql, not in the echo, so a value that itself contains the marker text is
  // not replaced again.
  for (size_t at = sql.find(echoSqlReg); at != std::string::npos; at = sql.find(echoSqlReg, pos)) {
    out.echo.append(sql, pos, at - pos);
    out.echo += d.EscapeValue(params[i].Value, params[i].ParamType);
    i++;
    pos = at + echoSqlReg.size();
  }
  out.echo.append(sql, pos, std::string::npos);
  out.native = native(sql);
  // Decodes by parameter, not by marker, so parameters beyond the last marker are in args too.
  out.args.reserve(params.size());
  for (auto& p : params) out.args.push_back(d.DecodeValue(p.Value, p.ParamType));
  return out;
}

namespace {

// Gives isNull the dialect's own EscapeValue, so the null test follows the dialect. It matters
// because "c = NULL" is never true in SQL.
bool WritesNull(const dbUtil& d, const CellText& value, const mapper::FieldTypeInfo& type) {
  return isNull([&d](const CellText& v, const mapper::FieldTypeInfo& t) { return d.EscapeValue(v, t); }, value, type);
}

// Only the column is quoted here; place goes in unchanged and must already be finished SQL, a
// marker or "?".
std::string Condition(const dbUtil& d, const std::string& column, const WhereShape& shape, const std::string& place) {
  return shape.open + d.EscapeFieldName(column) + shape.middle + place + shape.close;
}

}  // namespace

std::string WhereWith(const dbUtil& d, const std::string& column, const CellText& value,
                      const mapper::FieldTypeInfo& type, const WhereShape& shape) {
  if (WritesNull(d, value, type)) return d.EscapeFieldName(column) + " IS NULL";
  return Condition(d, column, shape, d.EscapeValue(value, type));
}

std::pair<std::string, std::optional<EchoSqlParam>> WhereVarWith(const dbUtil& d, const std::string& column,
                                                                 const CellText& value,
                                                                 const mapper::FieldTypeInfo& type,
                                                                 const WhereShape& shape) {
  // No marker is written, so no parameter may be returned, or the following ones would shift by
  // one marker.
  if (WritesNull(d, value, type)) return {d.EscapeFieldName(column) + " IS NULL", std::nullopt};
  return {Condition(d, column, shape, std::string(echoSqlReg)), EchoSqlParam{value, mapper::FieldTypeInfoImpl::Of(type)}};
}

std::pair<std::string, sqlx::Value> WhereNativeVarWith(const dbUtil& d, const std::string& column,
                                                       const CellText& value, const mapper::FieldTypeInfo& type,
                                                       const WhereShape& shape) {
  if (WritesNull(d, value, type)) return {d.EscapeFieldName(column) + " IS NULL", sqlx::Value()};
  return {Condition(d, column, shape, "?"), d.DecodeValue(value, type)};
}

std::string NumberLiteral(const dbUtil& d, std::string_view trimmed) {
  // Blank and null are settled before the grammar, which would refuse both and have them quoted as
  // text.
  if (trimmed.empty() || EqualFold(trimmed, "null")) return "NULL";
  return IsNumberLiteral(trimmed) ? std::string(trimmed) : d.EscapeStrValue(std::string(trimmed));
}

std::string BoolLiteral(const dbUtil& d, std::string_view trimmed, const char* yes, const char* no) {
  if (trimmed.empty() || EqualFold(trimmed, "null")) return "NULL";
  auto b = ParseBool(trimmed);
  if (!b) return d.EscapeStrValue(std::string(trimmed));
  return *b ? yes : no;
}

sqlx::Value BoolArg(std::string_view trimmed, sqlx::Value yes, sqlx::Value no) {
  // ParseBool gives nullopt for a blank too; without this line an empty text would be sent instead
  // of NULL.
  if (trimmed.empty()) return sqlx::Value();
  auto b = ParseBool(trimmed);
  if (!b) return std::string(trimmed);
  return *b ? yes : no;
}

// With the prefix "b", B'101' becomes b'101', then '101', then 101. Prefixes must be given in
// lower case, and their order counts, as each is tried once on what the earlier ones left. Whether
// binary digits remain is for IsBinaryDigits to tell.
std::string BitDigits(std::string_view trimmed, std::initializer_list<std::string_view> prefixes) {
  std::string s;
  s.reserve(trimmed.size());
  for (char c : trimmed) s.push_back(LowerAscii(c));
  for (auto p : prefixes)
    if (s.compare(0, p.size(), p) == 0) s.erase(0, p.size());
  size_t from = s.find_first_not_of('\''), to = s.find_last_not_of('\'');
  return from == std::string::npos ? "" : s.substr(from, to - from + 1);
}

std::string InsertSQLWith(const Util& util, const InsertForm& form, const std::string& schema,
                          const std::string& table, const Columns& columns, const Rows& rows) {
  // The tail is joined without a blank, so a form that has one must bring its own separator.
  return genStandardInsertSQL(util, form.verb, schema, table, columns, rows) + form.tail;
}

std::pair<std::string, std::vector<sqlx::Value>> InsertSQLWithDefaultsWith(const Util& util, const InsertForm& form,
                                                                           const std::string& schema,
                                                                           const std::string& table,
                                                                           const Columns& columns,
                                                                           const TextRows& rows) {
  auto out = genStandardInsertSQLWithDefaults(util, form.verb, schema, table, columns, rows);
  // Only the text changes; the values keep the order the generator gave them.
  out.first += form.tail;
  return out;
}

std::pair<std::string, std::vector<sqlx::Value>> InsertSQLWithParamsWith(const Util& util, const InsertForm& form,
                                                                         const std::string& schema,
                                                                         const std::string& table,
                                                                         const Columns& columns, const Rows& rows) {
  auto out = genStandardInsertSQLWithParams(util, form.verb, schema, table, columns, rows);
  out.first += form.tail;
  return out;
}

statement RepeatBlock(const char32_t* keyword, std::vector<std::string> endBlocks) {
  statement s;
  s.block = keyword;
  s.repeat = true;
  s.endBlocks = std::move(endBlocks);
  return s;
}

statement BeginBlock(std::vector<std::string> mustNext, std::vector<std::string> endBlocks) {
  statement s;
  s.block = U"begin";
  s.mustNextEndBlocks = std::move(mustNext);
  s.endBlocks = std::move(endBlocks);
  return s;
}

// The key is taken from the record, so the two cannot differ. The map must exist before a
// dialect's Init calls this.
void SetBlock(splitConfig& config, const statement& s) { config.statementBlockMap->Set(s.block, s); }

}  // namespace tolvan::sqlutil
