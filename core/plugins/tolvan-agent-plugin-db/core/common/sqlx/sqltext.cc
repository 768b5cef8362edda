/*
 * Finds parameter markers in SQL text with one left-to-right scan, and builds the rewriting,
 * binding and literal-writing functions on its result. FindPlaceholders steps over quotes,
 * comments and identifiers and returns markers by offset and length; Replace and
 * InterpolateAppending then copy the text between those offsets and put new text at each marker.
 * Positions refer to the original string, so it must stay unchanged until the copy is done.
 * Statements for Oracle go through FindOracleBinds, which maps markers to argument slots and
 * leaves the text alone. ExpandIn works by plain text search, without the scanner.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/hex.h"

namespace tolvan::sqlx {

namespace {

// The cast matters: std::isalpha and std::isalnum are undefined for negative values, which bytes
// of UTF-8 text become where char is signed.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Index just past a quoted run that starts at i with the quote q; a doubled
// quote stays inside, and so does a backslash-escaped one where allowed.
size_t SkipQuoted(std::string_view s, size_t i, char close, bool backslash) {
  for (size_t j = i + 1; j < s.size(); j++) {
    // Tested before the closing quote, so the byte after a backslash can't end the run. A run that
    // is never closed reaches the end of the text.
    if (backslash && s[j] == '\\') {
      j++;
      continue;
    }
    if (s[j] == close) {
      if (j + 1 < s.size() && s[j + 1] == close) {
        j++;
        continue;
      }
      return j + 1;
    }
  }
  return s.size();
}

// A $tag$ opener at i: its length, or 0 when there is none.
size_t DollarTag(std::string_view s, size_t i) {
  // "$$" gives 2 and "$a$" gives 3, while "$1" gives 0 because a tag can't start with a digit.
  size_t j = i + 1;
  if (j < s.size() && IsIdentStart(s[j])) {
    while (j < s.size() && IsIdentChar(s[j])) j++;
  }
  if (j < s.size() && s[j] == '$') return j - i + 1;
  return 0;
}

// An Oracle alternative-quoting literal q'<d>...<d>'  (also nq'...') at i:
// the index just past it, or 0 when there is none.
size_t SkipQQuote(std::string_view s, size_t i) {
  size_t j = i;
  if (s[j] == 'n' || s[j] == 'N') j++;
  if (j + 2 >= s.size() || (s[j] != 'q' && s[j] != 'Q') || s[j + 1] != '\'') return 0;
  char open = s[j + 2];
  if (std::isspace(static_cast<unsigned char>(open))) return 0;
  // The four bracket kinds close with their partner, any other delimiter with itself.
  char close = open == '[' ? ']' : open == '(' ? ')' : open == '{' ? '}' : open == '<' ? '>' : open;
  // Only the closing delimiter directly followed by a quote ends the literal, so quotes inside are
  // plain text: q'[it's]' runs from 0 to 9.
  for (size_t k = j + 3; k + 1 < s.size(); k++)
    if (s[k] == close && s[k + 1] == '\'') return k + 2;
  return s.size();
}

}  // namespace

// Each pass of the loop either steps over a stretch or records a marker, and i moves forward every
// time, so the results are in ascending order and never overlap. The order of the branches counts:
// quotes and comments are tried before markers. Identifiers are taken whole, including any "$", so
// "a$1" holds no marker.
std::vector<Placeholder> FindPlaceholders(std::string_view s, const SqlSyntax& syn, unsigned kinds) {
  std::vector<Placeholder> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    size_t qEnd = 0;
    // When no literal opens here qEnd stays 0 and the later branches run, so an ordinary word
    // starting with q or n is skipped as an identifier.
    if (syn.qQuotes && (c == 'q' || c == 'Q' || c == 'n' || c == 'N') && (i == 0 || !IsIdentChar(s[i - 1])) &&
        (qEnd = SkipQQuote(s, i)) > 0) {
      i = qEnd;
    } else if (c == '\'' || c == '"') {
      i = SkipQuoted(s, i, c, syn.backslashEscapes);
    } else if (c == '`' && syn.backticks) {
      i = SkipQuoted(s, i, '`', false);
    } else if (c == '[' && syn.brackets) {
      i = SkipQuoted(s, i, ']', false);
    } else if (c == '-' && next == '-' &&
               (!syn.hashComments || i + 2 >= s.size() || std::isspace(static_cast<unsigned char>(s[i + 2])))) {
      // With hash comments on, "--" opens a comment only before white space or the end of the
      // text, so "5--?" keeps its marker.
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (c == '#' && syn.hashComments) {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (c == '/' && next == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else if (c == '?' && (kinds & kQuestion)) {
      out.push_back({i, 1, 0, ""});
      i++;
    } else if (c == '$' && std::isdigit(static_cast<unsigned char>(next)) && (i == 0 || !IsIdentChar(s[i - 1]))) {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++;
      if (kinds & kDollar) out.push_back({i, j - i, std::stoi(std::string(s.substr(i + 1, j - i - 1))), ""});
      // The digits are stepped over even when kDollar wasn't asked for.
      i = j;
    } else if (c == '$' && syn.dollarQuotes && (i == 0 || !IsIdentChar(s[i - 1])) && DollarTag(s, i) > 0) {
      // The closing tag must equal the opening one, dollars included: "$a$ $b$ ? $a$" is one
      // literal and its "?" is not a marker.
      size_t n = DollarTag(s, i);
      std::string_view tag = s.substr(i, n);
      size_t e = s.find(tag, i + n);
      i = e == std::string_view::npos ? s.size() : e + n;
    } else if (c == '@' && (next == 'p' || next == 'P') && i + 2 < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[i + 2])) && (i == 0 || (!IsIdentChar(s[i - 1]) && s[i - 1] != '@'))) {
      size_t j = i + 2;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++;
      if (j < s.size() && IsIdentChar(s[j])) {
        i = j;  // a variable such as @p1x
        continue;
      }
      if (kinds & kAtP) out.push_back({i, j - i, std::stoi(std::string(s.substr(i + 2, j - i - 2))), ""});
      i = j;
    } else if (c == ':' && next == ':') {
      // Both colons go in one step; otherwise the second one in "::1" would be read as the marker
      // ":1".
      i += 2;  // a PostgreSQL cast
    } else if (c == ':' && std::isdigit(static_cast<unsigned char>(next)) && (kinds & kColonNumber)) {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++;
      int n = 0;
      // Stops adding digits once n reaches 100000, which keeps n below a million and the int from
      // overflowing. The marker's length still covers all its digits.
      for (size_t k = i + 1; k < j && n < 100000; k++) n = n * 10 + (s[k] - '0');
      out.push_back({i, j - i, n, ""});
      i = j;
    } else if (c == ':' && IsIdentStart(next) && (kinds & kColonName) && (i == 0 || s[i - 1] != ':')) {
      // Dots belong to the name, so ":user.id" looks up "user.id".
      size_t j = i + 1;
      while (j < s.size() && (IsIdentChar(s[j]) || s[j] == '.')) j++;
      out.push_back({i, j - i, 0, std::string(s.substr(i + 1, j - i - 1))});
      i = j;
    } else if (IsIdentChar(c)) {
      while (i < s.size() && (IsIdentChar(s[i]) || s[i] == '$')) i++;
    } else {
      i++;
    }
  }
  return out;
}

namespace {
std::string Marker(BindType bind, int n) {
  switch (bind) {
    case BindType::Question: return "?";
    case BindType::Dollar: return "$" + std::to_string(n);
    case BindType::At: return "@p" + std::to_string(n);
    case BindType::Named: return ":arg" + std::to_string(n);
    case BindType::Oracle: return ":" + std::to_string(n);
  }
  return "?";
}

// Question and Named fall to the default, so their text is scanned with MySQL's backslash escapes,
// backticks and hash comments.
SqlSyntax SyntaxOf(BindType bind) {
  switch (bind) {
    case BindType::Dollar: return SqlSyntax::Postgres();
    case BindType::At: return SqlSyntax::SqlServer();
    case BindType::Oracle: return SqlSyntax::Oracle();
    default: return SqlSyntax::MySql();
  }
}

// Calls with once per marker, in text order; BindNamed relies on that to collect its arguments.
// The markers must be ascending and must not overlap, since each copy starts where the previous
// marker ended.
template <typename F>
std::string Replace(std::string_view sql, const std::vector<Placeholder>& ph, F&& with) {
  std::string out;
  out.reserve(sql.size() + ph.size() * 4);
  size_t last = 0;
  for (size_t k = 0; k < ph.size(); k++) {
    out.append(sql.substr(last, ph[k].pos - last));
    out += with(k, ph[k]);
    last = ph[k].pos + ph[k].len;
  }
  out.append(sql.substr(last));
  return out;
}
}  // namespace

std::string Rebind(BindType bind, std::string_view sql) {
  if (bind == BindType::Question) return std::string(sql);
  auto ph = FindPlaceholders(sql, SyntaxOf(bind), kQuestion);
  // The index k is 0-based and markers count from 1: for Dollar, "a = ? AND b = '?'" becomes "a =
  // $1 AND b = '?'".
  return Replace(sql, ph, [&](size_t k, const Placeholder&) { return Marker(bind, static_cast<int>(k + 1)); });
}

std::pair<std::string, Args> BindNamed(BindType bind, std::string_view sql, const std::map<std::string, Value>& arg) {
  if (bind == BindType::Oracle) {
    OracleBinds b = FindOracleBinds(sql);
    // One slot per distinct name, filled by index; a repeated name writes the same value to its
    // slot again.
    Args args(b.argCount);
    for (size_t k = 0; k < b.markers.size(); k++) {
      const std::string& name = b.markers[k].name;
      if (name.empty()) throw Error("sql: a statement bound by name holds a marker without a name");
      auto it = arg.find(name);
      if (it == arg.end()) throw Error("could not find name " + name + " in argument");
      args[b.argIndex[k]] = it->second;
    }
    return {std::string(sql), std::move(args)};
  }
  auto ph = FindPlaceholders(sql, SyntaxOf(bind), kColonName);
  Args args;
  std::string text = Replace(sql, ph, [&](size_t k, const Placeholder& p) {
    auto it = arg.find(p.name);
    if (it == arg.end()) throw Error("could not find name " + p.name + " in argument");
    // Unlike the Oracle path, a repeated name gets a new marker and its value again: for Dollar,
    // ":a, :b, :a" becomes "$1, $2, $3" with three arguments. Entries of arg that no marker names
    // are ignored.
    args.push_back(it->second);
    return Marker(bind, static_cast<int>(k + 1));
  });
  return {std::move(text), std::move(args)};
}

OracleBinds FindOracleBinds(std::string_view sql) {
  OracleBinds b;
  b.markers = FindPlaceholders(sql, SqlSyntax::Oracle(), kQuestion | kColonName | kColonNumber);
  // Collects the marker forms seen as bits, for the check after the loop.
  unsigned forms = 0;
  std::vector<std::string> names;
  size_t question = 0;
  for (const auto& m : b.markers) {
    size_t index = 0;
    if (!m.name.empty()) {
      forms |= kColonName;
      auto it = std::find(names.begin(), names.end(), m.name);
      // For a new name this equals names.size(), the slot it is about to take. It is computed
      // before push_back, which may invalidate the iterator.
      index = static_cast<size_t>(it - names.begin());
      if (it == names.end()) names.push_back(m.name);
    } else if (m.number > 0) {
      forms |= kColonNumber;
      index = static_cast<size_t>(m.number - 1);
    } else if (m.len == 1) {
      // Number 0 and no name fit both "?" and ":0"; only the length tells them apart.
      forms |= kQuestion;
      index = question++;
    } else {
      throw Error("sql: marker :0 names no argument");
    }
    b.argIndex.push_back(index);
    // The highest index decides, so a lone ":3" makes the statement take three arguments.
    b.argCount = std::max(b.argCount, index + 1);
  }
  // Clearing the lowest set bit leaves something only if two forms were seen: "?" with ":name"
  // gives 9, and 9 & 8 is not zero.
  if (forms != 0 && (forms & (forms - 1)) != 0)
    throw Error("sql: cannot mix :n, :name and ? markers in one statement");
  return b;
}

std::string Interpolate(std::string_view sql, const SqlSyntax& syntax, unsigned kinds, const Args& args,
                        const std::function<std::string(const Value&)>& literal) {
  return InterpolateAppending(sql, syntax, kinds, args,
                              [&](std::string& out, const Value& v) { out += literal(v); });
}

std::string InterpolateAppending(std::string_view sql, const SqlSyntax& syntax, unsigned kinds, const Args& args,
                                 const std::function<void(std::string& out, const Value&)>& append) {
  auto ph = FindPlaceholders(sql, syntax, kinds);
  size_t seq = 0, maxNumber = 0;
  for (auto& p : ph) {
    if (p.number == 0)
      seq++;
    else
      maxNumber = std::max(maxNumber, static_cast<size_t>(p.number));
  }
  // Numbered markers count by their highest number, as one argument may serve several: "$2, $1,
  // $2" wants 2.
  size_t want = std::max(seq, maxNumber);
  // Must come before the copy loop, which indexes args without a bounds check. It also rejects
  // arguments for a statement without markers.
  if (want != args.size()) throw Error(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  if (ph.empty()) return std::string(sql);
  // Room for the values as they stand plus quotes, so that a statement of
  // many values is not copied again as it grows.
  size_t room = sql.size();
  for (const auto& a : args) room += a.Str().size() + 4;
  std::string out;
  out.reserve(room);
  size_t last = 0, next = 0;
  for (const auto& p : ph) {
    out.append(sql.substr(last, p.pos - last));
    // Appended values are not scanned again, so a "?" inside a value stays text.
    append(out, args[p.number == 0 ? next++ : static_cast<size_t>(p.number - 1)]);
    last = p.pos + p.len;
  }
  out.append(sql.substr(last));
  return out;
}

std::string HexUpper(std::string_view bytes) { return strutil::HexString(bytes, true); }

// The non-null results are string literals, so the caller frees nothing, but it must test for
// nullptr before making a std::string.
const char* IsolationSql(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::ReadUncommitted: return "READ UNCOMMITTED";
    case IsolationLevel::ReadCommitted: return "READ COMMITTED";
    case IsolationLevel::RepeatableRead: return "REPEATABLE READ";
    case IsolationLevel::Serializable: return "SERIALIZABLE";
    default: return nullptr;
  }
}

// The text must not be a view into out, because reserve may move out's buffer before the text is
// copied.
void AppendMysqlQuoted(std::string& out, std::string_view text, bool noBackslashEscapes) {
  enum : uint8_t { kQuote = 1, kEscaped = 2 };
  // Lets one pass over the text decide whether it can be copied whole. The bytes marked kEscaped
  // must match the cases of the switch below: one missing here would go out unescaped whenever
  // nothing else in the text needs work.
  static constexpr auto kClass = [] {
    std::array<uint8_t, 256> t{};
    t['\''] = kQuote;
    for (unsigned char c : {'\\', '\0', '\n', '\r', '\t', '\b', '\x1a'}) t[c] = kEscaped;
    return t;
  }();
  uint8_t seen = 0;
  for (char c : text) seen |= kClass[static_cast<unsigned char>(c)];
  // Without backslash escapes only a quote still forces the slow path.
  if (noBackslashEscapes) seen &= kQuote;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('\'');
  if (!seen) {
    // Most texts: as they are.
    out.append(text);
    out.push_back('\'');
    return;
  }
  for (char c : text) {
    // Quotes are doubled in both modes, so this test precedes the one for the mode.
    if (c == '\'') {
      out += "''";
    } else if (noBackslashEscapes) {
      out.push_back(c);
    } else {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\x1a': out += "\\Z"; break;
        default: out.push_back(c);
      }
    }
  }
  out.push_back('\'');
}

std::pair<std::string, std::vector<Value>> ExpandIn(const std::string& sql, std::vector<Value> before,
                                                    const std::vector<std::string>& list, std::vector<Value> after) {
  if (list.empty()) throw Error("empty slice passed to 'in' query");
  // Matches these exact three characters, so "( ? )" is not found.
  auto pos = sql.find("(?)");
  if (pos == std::string::npos) throw Error("no (?) to expand in the statement");
  std::string markers = "(";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) markers += ", ";
    markers += "?";
    before.emplace_back(list[i]);
  }
  markers += ")";
  // Values must follow the order of the markers: before belongs to those left of the list, after
  // to those right of it. A list of x and y turns "a = ? AND b IN (?)" into "a = ? AND b IN (?,
  // ?)", with before's value, x, y.
  for (auto& a : after) before.push_back(std::move(a));
  return {sql.substr(0, pos) + markers + sql.substr(pos + 3), std::move(before)};
}

}  // namespace tolvan::sqlx
