/*
 * Reads SQL as plain text, without a parser: skips leading comments, tells statement kinds by how
 * the text begins, searches for words outside quotes, and pulls the table name out of a simple
 * SELECT. FindClose decides where a quoted part ends, and FindIndexSkippingString, FindBlockEnd
 * and WalkName all rest on it. The two table name functions flatten white space, search a
 * lower-case copy and cut the original at the same offsets. Nothing is kept between calls.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

#include <algorithm>
#include <cctype>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

namespace {

// Skips what comes before the first token. enter: executable comments hold
// statement text; keep: they are the first token; otherwise comments.
enum class Executable { kKeep, kEnter, kSkip };

std::string_view SkipComments(std::string_view sql, Executable executable) {
  size_t i = 0;
  int opened = 0;  // executable comments entered whose "*/" has not come yet
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
    const bool versioned = sql.compare(i, 3, "/*!") == 0 || sql.compare(i, 4, "/*M!") == 0;
    if (versioned && executable == Executable::kEnter) {
      i += sql[i + 2] == 'M' ? 4 : 3;
      while (i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i]))) i++;
      opened++;
    } else if (opened > 0 && sql.compare(i, 2, "*/") == 0) {
      i += 2;  // an executable comment that held nothing before the statement
      opened--;
    } else if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 1, "#") == 0) {
      size_t end = sql.find('\n', i);
      // A comment that never ends hides the rest, so no statement is left.
      if (end == std::string_view::npos) return {};
      i = end + 1;
    } else if (sql.compare(i, 2, "/*") == 0 && !(versioned && executable == Executable::kKeep)) {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
    } else {
      return sql.substr(i);
    }
  }
}

}  // namespace

std::string_view SkipLeadingComments(std::string_view sql) { return SkipComments(sql, Executable::kKeep); }

std::string_view SkipLeadingCommentsAsRun(std::string_view sql, bool versionComments) {
  return SkipComments(sql, versionComments ? Executable::kEnter : Executable::kSkip);
}

namespace {

constexpr std::string_view kQuotes = "'\"`";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string ReplaceMarkers(std::string_view sql, char prefix) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  for (size_t i = 0; i < sql.size();) {
    if (sql.compare(i, echoSqlReg.size(), echoSqlReg) == 0) {
      out.push_back(prefix);
      out += std::to_string(++n);
      i += echoSqlReg.size();
    } else {
      out.push_back(sql[i++]);
    }
  }
  return out;
}

// Index of the quote that closes the quoted part opening at i (a backslash
// escapes the next character), or npos when it never closes.
size_t FindClose(std::string_view s, size_t i) {
  // A doubled quote is not an escape here: in 'it''s' the part closes after it, and a caller that
  // scans on meets a second quoted part at once, so the outer end comes out the same. A backslash
  // as the last character gives npos.
  char q = s[i];
  for (size_t k = i + 1; k < s.size(); k++) {
    if (s[k] == '\\') {
      k++;
    } else if (s[k] == q) {
      return k;
    }
  }
  return std::string_view::npos;
}

// Index just past the quoted part that opens at i, or the text's end.
size_t SkipQuoted(std::string_view s, size_t i) {
  size_t close = FindClose(s, i);
  return close == std::string_view::npos ? s.size() : close + 1;
}

// The earliest of the words outside quotes in text (searched from 0), or npos.
size_t FirstOf(std::string_view text, std::initializer_list<std::string_view> words) {
  // Each word gets its own search and the smallest index wins, so the order of the list does not
  // matter. Case does matter: callers pass lower-cased text.
  size_t best = std::string_view::npos;
  for (auto w : words) {
    int64_t at = FindIndexSkippingString(text, w, kQuotes, false);
    if (at >= 0) best = std::min(best, static_cast<size_t>(at));
  }
  return best;
}

// Calls plain(i) for each character of a name outside its quoted and
// bracketed parts, until plain returns false.
template <typename F>
void WalkName(std::string_view name, F&& plain) {
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '"' || name[i] == '`' || name[i] == '\'') {
      i = SkipQuoted(name, i);
    } else if (name[i] == '[') {
      size_t e = name.find(']', i);
      i = e == std::string_view::npos ? name.size() : e + 1;
    } else if (!plain(i++)) {
      return;
    }
  }
}

// Cuts a table reference at its alias: the first blank outside quotes.
std::string_view CutAlias(std::string_view part) {
  // In "my table" t the quoted blank is passed over and the cut falls before t. The part must come
  // trimmed, since a leading blank would leave an empty name.
  size_t cut = part.size();
  WalkName(part, [&](size_t i) {
    if (!IsBlankChar(part[i])) return true;
    cut = i;
    return false;
  });
  return part.substr(0, cut);
}

// The name inside its quotes, as the catalogue readers unquote it.
std::string Unquote(std::string_view part, bool brackets) {
  // The first character alone picks the unquoting. With brackets false a [name] stays as it
  // stands; with true [a b] becomes a b.
  if (part.empty()) return "";
  switch (part[0]) {
    case '"':
      return UnEscapeStrDoubleQuoteParam(part);
    case '`':
      return UnEscapeStrBacktickQuoteParam(part);
    case '\'':
      if (part.find("''") != std::string_view::npos || part.find('\n') != std::string_view::npos)
        return UnEscapeStrSingleQuoteParam2(part);
      return UnEscapeStrSingleQuoteParam(part);
    case '[':
      if (brackets) {
        part.remove_prefix(1);
        if (!part.empty() && part.back() == ']') part.remove_suffix(1);
      }
      return std::string(part);
    default:
      return std::string(part);
  }
}

// The last dot-separated part outside quotes (drops a schema prefix).
std::string_view LastNamePart(std::string_view name) {
  // Dots inside quotes are not seen, so "db"."t.x" gives "t.x", still in its quotes.
  size_t start = 0;
  WalkName(name, [&](size_t i) {
    if (name[i] == '.') start = i + 1;
    return true;
  });
  return name.substr(start);
}

// Line breaks and tabs to spaces, runs of white space to one space, trimmed.
std::string NormalizeSpaces(std::string_view sql) {
  std::string flat(sql);
  for (auto& c : flat)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return std::string(strutil::TrimSpace(ContinuousSpacesRe.ReplaceAllString(flat, " ")));
}

}  // namespace

std::string NormalizeSql(std::string_view sql) {
  // Drops blanks altogether, so DROP TABLE t becomes droptablet and a prefix test is not put off
  // by case or leading white space. Only ASCII letters are lowered; other bytes pass unchanged.
  std::string out;
  out.reserve(sql.size());
  for (char c : sql) {
    if (IsBlankChar(c)) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool IsDangerous(std::string_view sql) {
  auto n = NormalizeSql(sql);
  return StartsWith(n, "delete") || StartsWith(n, "drop") || StartsWith(n, "truncate") || StartsWith(n, "alter");
}

bool IsUpdate(std::string_view sql) { return StartsWith(NormalizeSql(sql), "update"); }

bool IsInsert(std::string_view sql) {
  auto n = NormalizeSql(sql);
  // Leading semicolons and slashes are passed over, so ; / INSERT still counts as an insert. A
  // text of nothing else gives npos and so false.
  size_t i = n.find_first_not_of(";/");
  return i != std::string::npos && StartsWith(std::string_view(n).substr(i), "insert");
}

// Strips semicolons and white space from both ends and, despite the name, no commas; semicolons
// between statements stay.
std::string TrimSqlWithComma(std::string_view sql) { return std::string(TrimChars(sql, " \t\r\n\v\f;")); }

// Blank statements are dropped and a semicolon is added only where it is missing. Every statement
// kept ends with a line break, the last one too.
std::string Join(const std::vector<std::string>& statements) {
  std::string out;
  for (auto& s : statements) {
    auto t = strutil::TrimSpace(s);
    if (t.empty()) continue;
    out.append(t);
    if (t.back() != ';') out.push_back(';');
    out.push_back('\n');
  }
  return out;
}

std::string JoinLinqSQL(const strutil::TextSeq& statements) {
  std::vector<std::string> all;
  statements([&all](std::string_view s) {
    all.emplace_back(s);
    return true;
  });
  return Join(all);
}

std::string ReplaceToDollarVar(std::string_view sql) { return ReplaceMarkers(sql, '$'); }
std::string ReplaceToQuestionVar(std::string_view sql) { return ReplaceMarkers(sql, '?'); }

// Quoted text does not count. There is no test for word boundaries, so id is found in width.
bool ContainsKeywords(std::string_view text, std::string_view keyword) {
  return FindIndexSkippingString(strutil::AsciiLower(text), strutil::AsciiLower(keyword), kQuotes, false) >= 0;
}

// Searches one unquoted stretch at a time, so a match can neither lie in quotes nor span them.
// Looking for from in a 'from' from b, the first stretch has none, the quote closes at 7, and the
// search from 8 finds 9.
int64_t FindIndexSkippingString(std::string_view text, std::string_view word, std::string_view quotes,
                                bool stopAtQuoteEnd) {
  size_t stretch = 0;
  auto search = [&](size_t end) -> int64_t {
    size_t at = text.substr(stretch, end - stretch).find(word);
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(stretch + at);
  };
  for (size_t i = 0; i < text.size(); i++) {
    if (quotes.find(text[i]) == std::string_view::npos) continue;
    if (int64_t at = search(i); at >= 0) return at;
    size_t close = FindClose(text, i);
    if (close == std::string_view::npos) return -1;  // the rest is quoted
    if (stopAtQuoteEnd) return static_cast<int64_t>(close);
    stretch = close + 1;
    i = close;
  }
  return search(text.size());
}

// The text may start at the opening character or just behind it, as a closing one at depth 0 or 1
// ends the block: (a(b)c) gives 6 and b) gives 1. Quotes are tested first, so brackets inside them
// do not count.
int64_t FindBlockEnd(std::string_view text, char open, char close, std::string_view quotes) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quotes.find(c) != std::string_view::npos) {
      i = SkipQuoted(text, i) - 1;
    } else if (c == open) {
      depth++;
    } else if (c == close) {
      if (depth <= 1) return static_cast<int64_t>(i);
      depth--;
    }
  }
  return -1;
}

std::string ContinuousSpacesReT::ReplaceAllString(std::string_view s, std::string_view repl) const {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
      out.append(repl);
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// From SELECT a FROM db."my t" x WHERE id = 1 the part is db."my t" x. Cutting the alias and then
// the schema leaves "my t", which is unquoted last.
std::string ExtractFirstTableName(std::string_view sql) {
  std::string text = NormalizeSpaces(sql);
  // Offsets found in this copy are applied to text, so lowering must keep the length and every
  // position.
  std::string lower = strutil::AsciiLower(text);
  size_t from = lower.find(" from ");
  if (!StartsWith(lower, "select ") || from == std::string::npos) return "";
  size_t begin = from + 6;
  std::string_view rest = std::string_view(lower).substr(begin);
  size_t end = FirstOf(rest, {" where", " order", " limit", " group"});
  std::string_view part = std::string_view(text).substr(begin, end == std::string_view::npos ? rest.size() : end);
  part = TrimChars(part, " \t\r\n;");
  // Alias and schema prefix go before the name is unquoted, so quoted names
  // with blanks or dots come out whole.
  return Unquote(LastNamePart(CutAlias(part)), true);
}

// Returns the table name when no join, union, group or having follows the FROM, the columns are *
// or plain names, and check agrees; otherwise an empty text. Unlike ExtractFirstTableName it
// leaves a schema prefix and square brackets in the name.
std::string IsSingleTableQuery(sqlx::SqlxExecutor* handle, const std::string& schema, std::string_view sql,
                               const TableCheck& check) {
  std::string text = NormalizeSpaces(sql);
  std::string lower = strutil::AsciiLower(text);
  size_t from = lower.find(" from ");
  if (!StartsWith(lower, "select ") || from == std::string::npos) return "";
  // The list starts at 7, after select and its blank. In select from t the FROM is found at 6,
  // where from - 7 would wrap around, so anything below 8 counts as an empty list.
  std::string columnList = from < 8 ? "" : std::string(strutil::TrimSpace(std::string_view(text).substr(7, from - 7)));
  size_t begin = from + 6;
  std::string_view rest = std::string_view(lower).substr(begin);
  if (FirstOf(rest, {" join", " union", " group", " having"}) != std::string_view::npos) return "";
  size_t end = FirstOf(rest, {" where", " order", " limit"});
  std::string_view part = std::string_view(text).substr(begin, end == std::string_view::npos ? rest.size() : end);
  std::string table = Unquote(CutAlias(TrimChars(part, " \t\r\n;")), false);

  if (columnList != "*") {
    // One of these characters marks an expression, a call, an alias or a qualified name: the list
    // id, count(*) is refused at the bracket of its second entry.
    static constexpr std::string_view kNotPlain = " *+/%-@=:\\.&^!~()[]><";
    std::vector<std::string> columns;
    for (size_t start = 0; start <= columnList.size();) {
      size_t comma = columnList.find(',', start);
      if (comma == std::string::npos) comma = columnList.size();
      auto col = strutil::TrimSpace(std::string_view(columnList).substr(start, comma - start));
      start = comma + 1;
      if (col.find_first_of(kNotPlain) != std::string_view::npos) return "";
      columns.push_back(Unquote(col, false));
    }
    if (!check(handle, schema, table, columns)) return "";
  }
  // An empty column list asks about the table alone. For * this is the one call made; for named
  // columns it is the second.
  return check(handle, schema, table, {}) ? table : "";
}

}  // namespace tolvan::sqlutil
