/*
 * Reads a table's structure by joining catalogue rows with a scan of the server's CREATE text.
 * GetTableStructure loads the summary, the text and the columns, then ParseCreateText runs three
 * scans over the same text, each writing its own part of one TableStructure. The index and
 * constraint scans append entries, while the column scan only completes fields that are already
 * there, so the columns must be loaded before the text is parsed. An entry that cannot be read is
 * no error: what was found before it stays.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"

#include <algorithm>

#include <re2/re2.h>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dest.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"

namespace tolvan::clickhouse::schema {

namespace {

using strutil::TrimBlanks;
constexpr std::string_view kQuotes = "`'\"";
constexpr size_t npos = std::string::npos;

// The first match of re in text at or after from: (start, end).
bool Find(const RE2& re, std::string_view text, size_t from, size_t& start, size_t& end) {
  if (from > text.size()) return false;
  re2::StringPiece input(text.data(), text.size()), m;
  if (!re.Match(input, from, text.size(), RE2::UNANCHORED, &m, 1)) return false;
  // The match points into text itself, so the difference of the pointers is an offset from the
  // start of text and not from the search start. Callers can use it directly as their next
  // position.
  start = static_cast<size_t>(m.data() - text.data());
  end = start + m.size();
  return true;
}

// Where the name at the start of s ends: behind the closing quote of a
// quoted name, or at the first blank; npos when neither.
size_t NameEnd(std::string_view s) {
  // Adding one puts the end behind the character found. For "idx_s s" the blank is at 5, so the
  // result is 6: the name's slice is "idx_s " with a blank the callers trim, and the rest starts
  // at "s".
  int64_t at = sqlutil::FindIndexSkippingString(s, " ", kQuotes, true);
  return at < 0 ? npos : static_cast<size_t>(at) + 1;
}

std::string TrimCommas(std::string_view s) {
  // Blanks go first, because a comma followed by a blank would otherwise not be the last
  // character.
  s = TrimBlanks(s);
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return std::string(s);
}

// The first "," or line end at or after from.
size_t ItemEnd(std::string_view text, size_t from) {
  if (from > text.size()) return npos;
  size_t comma = text.find(',', from), line = text.find('\n', from);
  // npos is the largest size_t, so the minimum picks whichever separator exists and is npos only
  // when both are missing.
  return std::min(comma, line);
}

int64_t IntOr0(std::string_view s) {
  auto v = strutil::PureInt(TrimBlanks(s));
  return v.value_or(0);
}

// Appends the entries in text order and returns at the first one it cannot read in full, keeping
// those already added.
void ParseIndexes(std::string_view text, TableStructure& s) {
  static const RE2 re(R"(\s\s\s\sMATERIALIZE\sINDEX\s|\s\s\s\sINDEX\s)");
  size_t pos = 0, ms = 0, me = 0;
  while (Find(re, text, pos, ms, me)) {
    TableIndex idx;
    // Each part is looked for on the entry's own line: a line without
    // GRANULARITY ends the scan instead of borrowing the next line's.
    size_t line = std::min(text.find('\n', me), text.size());
    // The length of the match tells the two forms apart: four blanks, INDEX and one blank make 10
    // characters, the MATERIALIZE form makes 22.
    if (me - ms < 11) {
      size_t t = text.find(" TYPE ", me);
      // line is at most the text's size, so this test also catches npos when there is no TYPE at
      // all.
      if (t >= line) return;
      size_t g = text.find(" GRANULARITY ", t + 6);
      if (g >= line) return;
      size_t e = ItemEnd(text, g + 13);
      // The number must be followed by a comma or a line end; an entry that runs to the very end
      // of the text is not taken.
      if (e == npos) return;
      idx.Granularity = IntOr0(text.substr(g + 13, e - g - 13));
      std::string_view ne = TrimBlanks(text.substr(me, t - me));
      size_t end = NameEnd(ne);
      if (end == npos) return;
      idx.Name = sqlutil::UnEscapeStrBacktickQuoteParam(TrimBlanks(ne.substr(0, end)));
      idx.Expression = std::string(TrimBlanks(ne.substr(end)));
      idx.Method = std::string(TrimBlanks(text.substr(t + 6, g - t - 6)));
      idx.Type = "normal";
      pos = e;
    } else {
      size_t rs = me;
      while (rs < text.size() && strutil::IsSpaceRune(static_cast<unsigned char>(text[rs]))) rs++;
      // NameEnd counts from rs, so rs is added back wherever the result is used as a position in
      // text.
      size_t end = NameEnd(text.substr(rs));
      if (end == npos) return;
      size_t p = text.find(" IN PARTITION ", rs + end);
      if (p >= line) return;
      size_t e = ItemEnd(text, p + 14);
      if (e == npos) return;
      idx.Name = sqlutil::UnEscapeStrBacktickQuoteParam(TrimBlanks(text.substr(rs, end)));
      idx.Type = "materialize";
      // This form has no expression of its own; the partition is kept in that member, and method
      // and granularity keep their defaults.
      idx.Expression = std::string(TrimBlanks(text.substr(p + 14, e - p - 14)));
      pos = e;
    }
    // Old and new name start out equal for an entry read from the server.
    idx.OldName = idx.Name;
    s.Indexes.push_back(std::move(idx));
  }
}

void ParseConstraints(std::string_view text, TableStructure& s) {
  static const RE2 re(R"(\sCHECK\s|\sASSUME\s)");
  constexpr std::string_view kHead = "    CONSTRAINT ";
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(kHead, pos);
    if (at == npos) return;
    size_t from = at + kHead.size(), ks = 0, ke = 0;
    if (!Find(re, text, from, ks, ke)) return;
    size_t line = text.find('\n', ke);
    // The expression is bounded by the line end, so a constraint without one ends the scan.
    if (line == npos) return;
    TableConstraint c;
    c.Name = sqlutil::UnEscapeStrBacktickQuoteParam(TrimBlanks(text.substr(from, ks - from)));
    c.OldName = c.Name;
    c.Type = std::string(TrimBlanks(text.substr(ks, ke - ks)));
    // Takes the whole line and not just the part up to the first comma, so commas inside the
    // expression survive. "id > 0," becomes "id > 0".
    c.Expression = TrimCommas(text.substr(ke, line - ke));
    s.Constraints.push_back(std::move(c));
    pos = ke;
  }
}

void ParseColumnLines(std::string_view text, TableStructure& s) {
  for (auto& f : s.Fields) {
    // The first place where the quoted name occurs is taken as the column's line. A column that is
    // not found keeps its TTL and settings as they were.
    size_t at = text.find(QuoteName(f.Name));
    if (at == npos) continue;
    size_t lineEnd = text.find('\n', at);
    std::string_view line = text.substr(at, lineEnd == npos ? npos : lineEnd - at);
    if (int64_t t = sqlutil::FindIndexSkippingString(line, " TTL ", kQuotes, false); t >= 0) {
      std::string_view rest = line.substr(static_cast<size_t>(t) + 5);
      // Column settings may follow the TTL on the same line and must not become part of it.
      // Without them cut is npos and the whole rest is used.
      size_t cut = rest.find(" SETTING");
      f.TTL = TrimCommas(rest.substr(0, cut));
    }
    // The parentheses and the trailing comma are stripped before the list is split, so " (a = 1, b
    // = 2)," is parsed as "a = 1, b = 2".
    if (int64_t st = sqlutil::FindIndexSkippingString(line, " SETTINGS ", kQuotes, false); st >= 0)
      f.Settings_ = ParseSettingsList(std::string(strutil::TrimSet(line.substr(static_cast<size_t>(st) + 10), " (),")));
  }
}

}  // namespace

// Nothing is cleared first, so parsing twice into the same structure would list each index and
// constraint twice.
void ParseCreateText(const std::string& text, TableStructure& s) {
  ParseIndexes(text, s);
  ParseConstraints(text, s);
  ParseColumnLines(text, s);
}

std::string ShowCreateTableSql(Executor& db, const std::string& database, const std::string& table) {
  sqlx::MapDest dest;
  db.Select(dest, "show create table " + QuoteName(database, table), {});
  // An empty reply becomes the no-rows error, which also keeps the access to the first entry below
  // valid.
  if (dest.rows.empty() || dest.rows[0].empty()) throw sqlx::NoRowsError();
  return dest.rows[0].begin()->second.ToString();
}

TableStructure GetTableStructure(Executor& db, const Catalog& c, const std::string& database,
                                 const std::string& table) {
  TableStructure s;
  if (table.empty()) {
    s.Table.Schema = database;
    s.Table.Engine = "MergeTree";
    return s;
  }
  s.Table = GetTableSummary(db, c, database, table);
  std::string text = ShowCreateTableSql(db, database, table);
  s.Fields = GetFieldsByTable(db, c, database, table, false);
  ParseCreateText(text, s);
  // Needs both the loaded fields and the summary, so it cannot move above either of them.
  FillKeyPositions(s.Fields, s.Table);
  return s;
}

}  // namespace tolvan::clickhouse::schema
