/*
 * Decides whether a cell's text may stand unquoted in a statement, and turns cell texts into
 * driver arguments. IsBareValue picks a grammar by format; the composite grammar is read by a
 * CompositeScanner, which walks the text once from left to right and gives up at the first thing
 * it doesn't know. DecodeWithRules follows the ArgRules its caller passes in. Nothing is kept
 * between calls, so the result depends on the arguments alone.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_rules.h"

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"

namespace tolvan::sqlutil {

namespace {

// Spelled out for ASCII, so neither the locale nor a UTF-8 byte that is negative as a char can
// change the answer.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EqualFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// A recursive-descent reader of one composite value. A method consumes what
// it recognises and returns true, or returns false, and the caller gives up.
class CompositeScanner {
 public:
  CompositeScanner(std::string_view s, QuoteStyle quotes) : s_(s), quotes_(quotes) {}

  bool AtEnd() {
    SkipBlanks();
    return pos_ == s_.size();
  }

  // scalar | [list] | (list) | {k: v, ...}
  bool Value(int depth = 0) {
    // Bounds the recursion, so a cell of endless opening brackets can't exhaust the stack. The
    // outermost value has depth 0, so a scalar may sit inside at most 64 brackets.
    if (depth > 64) return false;
    char close = Take('[') ? ']' : Take('(') ? ')' : Take('{') ? '}' : 0;
    if (!close) return Scalar();
    // An empty group is accepted only here, right after its opening bracket. After a comma another
    // value must follow, so [] passes and (1,) fails.
    if (Take(close)) return true;
    for (;;) {
      if (!Value(depth + 1)) return false;
      if (close == '}' && (!Take(':') || !Value(depth + 1))) return false;
      if (Take(close)) return true;
      if (!Take(',')) return false;
    }
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) pos_++;
  }
  // On a mismatch only blanks have been consumed, so the caller can go on to try another
  // character.
  bool Take(char c) {
    SkipBlanks();
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    pos_++;
    return true;
  }

  bool Scalar() {
    SkipBlanks();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '\'') return String();
    size_t end = pos_;
    if (IsLetter(c)) {
      while (end < s_.size() && IsLetter(s_[end])) end++;
      std::string_view word = s_.substr(pos_, end - pos_);
      pos_ = end;
      for (auto w : {"null", "true", "false", "nan", "inf"})
        if (EqualFold(word, w)) return true;
      return false;
    }
    // Gathers number characters loosely and lets IsNumberLiteral judge the whole run. --1 is
    // therefore taken as one piece and refused, instead of reaching the statement as a comment.
    while (end < s_.size() && (IsDigit(s_[end]) || s_[end] == '+' || s_[end] == '-' || s_[end] == '.' ||
                               s_[end] == 'e' || s_[end] == 'E'))
      end++;
    std::string_view number = s_.substr(pos_, end - pos_);
    pos_ = end;
    return IsNumberLiteral(number);
  }

  // '...' with doubled quotes, and backslash escapes where the dialect has them.
  bool String() {
    pos_++;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\' && quotes_ == QuoteStyle::Backslash) {
        // A backslash in last place has nothing to escape, so the literal can't be closed.
        if (pos_ == s_.size()) return false;
        pos_++;
      } else if (c == '\'') {
        if (pos_ < s_.size() && s_[pos_] == '\'') {
          pos_++;
          continue;
        }
        return true;
      }
    }
    return false;  // unterminated
  }

  std::string_view s_;
  QuoteStyle quotes_;
  size_t pos_ = 0;
};

}  // namespace

bool IsBooleanLiteral(std::string_view s) {
  return IsNumberLiteral(s) || EqualFold(s, "true") || EqualFold(s, "false");
}

bool IsHexBinaryLiteral(std::string_view s) {
  // The loop below doesn't run for a bare 0x, so the prefix without digits passes. An odd number
  // of digits passes too.
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (size_t i = 2; i < s.size(); i++) {
    char c = s[i];
    if (!IsDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool IsNullWord(std::string_view s) { return EqualFold(s, "null"); }

bool IsBareValue(mapper::FieldFormatType format, std::string_view t, QuoteStyle quotes) {
  using F = mapper::FieldFormatType;
  // Comes before the format is looked at, so NULL gets true even for formats the switch refuses. A
  // caller that asked for a plain text format would turn the text null into the NULL literal.
  if (IsNullWord(t)) return true;
  switch (format) {
    case F::Number:
    case F::Integer:
      return IsNumberLiteral(t);
    case F::Boolean:
      return IsBooleanLiteral(t);
    case F::Bit:
      return IsBinaryDigits(t);
    case F::Spatial:
    case F::RowId:
      return IsHexBinaryLiteral(t);
    case F::Composite:
      return IsCompositeLiteral(t, quotes);
    default:
      return false;
  }
}

sqlx::Value DecodeWithRules(const CellText& value, mapper::FieldFormatType format, const ArgRules& rules) {
  using F = mapper::FieldFormatType;
  if (!value) return sqlx::Value();
  // The trimmed view serves the blank tests, booleans and Base64; other formats return the
  // untrimmed value at the end.
  std::string_view t = strutil::TrimSpace(*value);
  if (format == F::Boolean) {
    if (t.empty()) return sqlx::Value();
    // isTrue must be set by any caller that passes booleans, since calling an empty std::function
    // throws. With IsTrueWord and asInteger, TRUE gives 1 and yes gives 0.
    bool b = rules.isTrue(t);
    return rules.asInteger ? sqlx::Value(int64_t{b ? 1 : 0}) : sqlx::Value(b);
  }
  if (format == F::Binary) {
    if (t.empty() && rules.blankBinaryIsNull) return sqlx::Value();
    return DecodeBase64Prefix(t);
  }
  for (auto f : rules.blankIsNull)
    if (f == format && t.empty()) return sqlx::Value();
  return *value;
}
bool IsTrueWord(std::string_view s) { return EqualFold(s, "true"); }

bool IsCompositeLiteral(std::string_view s, QuoteStyle quotes) {
  CompositeScanner sc(s, quotes);
  // Without the AtEnd test, 1, 2 would pass on the strength of its first scalar.
  return sc.Value() && sc.AtEnd();
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string NumberEchoMarkers(const std::string& sql, const std::function<std::string(int)>& marker) {
  std::string out;
  out.reserve(sql.size() + 16);
  size_t pos = 0;
  int i = 0;
  // The search resumes in the source text behind the marker, so what marker() returns is never
  // scanned again.
  for (size_t at = sql.find(echoSqlReg); at != std::string::npos; at = sql.find(echoSqlReg, pos)) {
    out.append(sql, pos, at - pos);
    out += marker(i++);
    pos = at + echoSqlReg.size();
  }
  out.append(sql, pos, std::string::npos);
  return out;
}

}  // namespace tolvan::sqlutil
