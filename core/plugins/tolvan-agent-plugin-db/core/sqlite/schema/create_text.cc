/*
 * Turns stored CREATE TABLE, INDEX and TRIGGER texts into structured facts without a full SQL
 * parser. Each reader tokenizes the text, finds its landmarks by keyword and parenthesis depth,
 * and walks half-open token ranges. Expressions and clauses that must survive unchanged are cut
 * from the original SQL by the tokens' byte offsets, not rebuilt from tokens. Text that does not
 * have the expected shape raises no error here: the readers return what they have gathered so far.
 * The table reader splits the body at top-level commas, then sorts each part into a table
 * constraint or a column.
 */
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/create_text.h"

namespace tolvan::sqlite::schema {

namespace {

constexpr size_t npos = std::string::npos;

// Changes ASCII letters only, whatever the locale. Kinds, clause keys and trigger words pass
// through it, so they can be compared with upper-case literals.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The token ranges between top-level commas of toks[from, to).
std::vector<std::pair<size_t, size_t>> SplitCommas(const std::vector<Token>& toks, size_t from, size_t to) {
  // Depth keeps commas inside parentheses from splitting: a DECIMAL(10,2), b INT gives two ranges,
  // not three.
  std::vector<std::pair<size_t, size_t>> out;
  int depth = 0;
  size_t start = from;
  for (size_t i = from; i < to; i++) {
    if (toks[i].IsPunct('(')) depth++;
    if (toks[i].IsPunct(')')) depth--;
    if (depth == 0 && toks[i].IsPunct(',')) {
      out.emplace_back(start, i);
      start = i + 1;
    }
  }
  // An empty range after a last comma is dropped, but one between two commas is kept, which is why
  // callers test b against e.
  if (start < to) out.emplace_back(start, to);
  return out;
}

// The text between an opening parenthesis token and its closing one.
std::string Inner(const std::string& sql, const std::vector<Token>& toks, size_t open, size_t close) {
  return std::string(strutil::TrimBlanks(std::string_view(sql).substr(toks[open].end, toks[close].begin - toks[open].end)));
}

bool Is(const std::vector<Token>& toks, size_t i, size_t end, std::string_view kw) {
  // The bound is the end of the caller's range, so looking ahead cannot run into the next column's
  // definition.
  return i < end && toks[i].Is(kw);
}

// The conflict word after ON CONFLICT at i, or "".
std::string ConflictAt(const std::vector<Token>& toks, size_t i, size_t end) {
  // All three tokens must lie in the range. Callers rely on that when they skip three tokens after
  // a non-empty result. The word keeps its written case.
  if (Is(toks, i, end, "ON") && Is(toks, i + 1, end, "CONFLICT") && i + 2 < end) return std::string(toks[i + 2].text);
  return "";
}

// The [NOT] DEFERRABLE [INITIALLY DEFERRED|IMMEDIATE] clause from toks[i]
// as written, or "".
std::string DeferrableAt(const std::string& sql, const std::vector<Token>& toks, size_t i, size_t end) {
  size_t j = i;
  // NOT is only stepped over here; in NOT NULL the next test fails and the result is "". When
  // DEFERRABLE does follow, the slice starts at toks[i] and so includes the NOT.
  if (Is(toks, j, end, "NOT")) j++;
  if (!Is(toks, j, end, "DEFERRABLE")) return "";
  j++;
  if (Is(toks, j, end, "INITIALLY") && j + 1 < end) j += 2;
  return sql.substr(toks[i].begin, toks[j - 1].end - toks[i].begin);
}

// Names listed in a parenthesis group: (a, "b" COLLATE x, c DESC) -> a, b, c.
std::vector<std::string> GroupNames(const std::vector<Token>& toks, size_t open, size_t close) {
  std::vector<std::string> out;
  for (auto [b, e] : SplitCommas(toks, open + 1, close))
    if (b < e) out.push_back(toks[b].Name());
  return out;
}

}  // namespace

// Bytes outside A-Z must match exactly, so accented letters that differ in case count as different
// names.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The pointer leads into columns: it is valid only while this TableText lives and the vector is
// not changed. A name not found gives nullptr.
const TableText::Column* TableText::Find(const std::string& name) const {
  for (auto& c : columns)
    if (SameName(c.name, name)) return &c;
  return nullptr;
}

// The lookup is case-sensitive and the keys were stored in upper case, so ask for "NOT" or
// "UNIQUE", not "unique".
std::string TableText::Column::NameOf(const std::string& clause) const {
  auto it = clauseNames.find(clause);
  return it == clauseNames.end() ? "" : it->second;
}

TableText ReadCreateTable(const std::string& sql) {
  TableText t;
  auto toks = Tokenize(sql);
  size_t open = npos;
  for (size_t i = 0; i < toks.size(); i++)
    if (toks[i].IsPunct('(')) {
      open = i;
      break;
    }
  if (open == npos) return t;
  size_t close = ClosingParen(toks, open);
  // An unclosed body is read to the end of the text; the options loop below then has nothing to
  // look at.
  if (close == npos) close = toks.size();
  for (size_t i = close + 1; i < toks.size(); i++) {
    if (i + 1 < toks.size() && toks[i].Is("WITHOUT") && toks[i + 1].Is("ROWID")) t.withoutRowId = true;
    if (toks[i].Is("STRICT")) t.strict = true;
  }

  for (auto [b, e] : SplitCommas(toks, open + 1, close)) {
    if (b >= e) continue;
    size_t k = b;
    std::string cname;
    // Needs a name and at least one more token, so toks[k] is still inside the range after the
    // skip.
    if (toks[k].Is("CONSTRAINT") && k + 2 < e) {
      cname = toks[k + 1].Name();
      k += 2;
    }
    bool isConstraint = !cname.empty() || toks[k].Is("PRIMARY") || toks[k].Is("UNIQUE") || toks[k].Is("CHECK") ||
                        toks[k].Is("FOREIGN");
    if (isConstraint) {
      TableText::Constraint c;
      c.kind = Upper(std::string(toks[k].text));
      c.name = cname;
      // Starts at b, not k, to keep the name: CONSTRAINT u UNIQUE (a, b) gives kind UNIQUE, name u
      // and the whole text.
      c.text = sql.substr(toks[b].begin, toks[e - 1].end - toks[b].begin);
      size_t g = k + 1;
      while (g < e && !toks[g].IsPunct('(')) g++;
      size_t gc = g < e ? ClosingParen(toks, g) : npos;
      if (gc != npos && gc < e) {
        if (c.kind == "FOREIGN") {
          c.columns = GroupNames(toks, g, gc);
          for (size_t r = gc + 1; r + 1 < e; r++)
            if (toks[r].Is("REFERENCES")) {
              c.references = toks[r + 1].Name();
              break;
            }
          // Each position is tried from left to right, so a NOT is met before its DEFERRABLE and
          // becomes part of the clause.
          for (size_t r = gc + 1; r < e && c.deferrable.empty(); r++) c.deferrable = DeferrableAt(sql, toks, r, e);
        }
        if (c.kind == "PRIMARY") t.priOnConflict = ConflictAt(toks, gc + 1, e);
      }
      t.constraints.push_back(std::move(c));
      continue;
    }
    TableText::Column col;
    col.name = toks[b].Name();
    // A CONSTRAINT name belongs to the clause that follows it.
    std::string named;
    // Branches move i past the tokens they used up, to the last one, because the loop adds one
    // more.
    for (size_t i = b + 1; i < e; i++) {
      const Token& tk = toks[i];
      if (tk.Is("CONSTRAINT") && i + 1 < e) {
        named = toks[++i].Name();
        continue;
      }
      if (!named.empty()) {
        std::string word = Upper(std::string(tk.text));
        if (word == "CHECK") {
          // Pads with "" up to the number of CHECKs read so far, so that positions line up. With
          // an unnamed first CHECK and a second one named pos, the size becomes 1 and the list
          // ends as "", pos. This must run before the CHECK's own expression is stored below.
          col.checkNames.resize(col.moreChecks.size() + (col.check.empty() ? 0 : 1));
          col.checkNames.push_back(named);
        } else {
          col.clauseNames[word] = named;
        }
        named.clear();
      }
      if (tk.Is("UNIQUE")) {
        col.unique = true;
        std::string w = ConflictAt(toks, i + 1, e);
        if (!w.empty()) {
          col.uniqueConflict = w;
          i += 3;
        }
      } else if (tk.Is("REFERENCES") && i + 1 < e) {
        col.references = toks[i + 1].Name();
        // Looks ahead without moving i, so the main loop still visits these tokens and sees a NOT
        // NULL among them.
        for (size_t r = i + 2; r < e && col.deferrable.empty(); r++) {
          // The clause ends where the column's next constraint begins.
          if (toks[r].Is("CONSTRAINT") || toks[r].Is("CHECK") || toks[r].Is("UNIQUE") || toks[r].Is("PRIMARY") ||
              toks[r].Is("COLLATE") || toks[r].Is("GENERATED") || toks[r].Is("DEFAULT"))
            break;
          col.deferrable = DeferrableAt(sql, toks, r, e);
        }
        i++;
      } else if (tk.Is("AUTOINCREMENT")) {
        col.autoIncrement = true;
      } else if (tk.Is("COLLATE") && i + 1 < e) {
        col.collate = toks[++i].Name();
      } else if (tk.Is("NOT") && Is(toks, i + 1, e, "NULL")) {
        i++;
        std::string w = ConflictAt(toks, i + 1, e);
        if (!w.empty()) {
          col.onConflict = w;
          i += 3;
        }
      } else if (tk.Is("PRIMARY") && Is(toks, i + 1, e, "KEY")) {
        size_t j = i + 2;
        if (Is(toks, j, e, "ASC") || Is(toks, j, e, "DESC")) j++;
        std::string w = ConflictAt(toks, j, e);
        if (!w.empty()) {
          t.priOnConflict = col.keyConflict = w;
          j += 3;
        }
        // For id INTEGER PRIMARY KEY ON CONFLICT ABORT AUTOINCREMENT, i is 2 and j goes from 4 to
        // 7; i becomes 6 and the loop moves on to AUTOINCREMENT at 7.
        i = j - 1;
      } else if ((tk.Is("CHECK") || tk.Is("AS")) && i + 1 < e && toks[i + 1].IsPunct('(')) {
        size_t c = ClosingParen(toks, i + 1);
        // With no closing parenthesis in the range, reading stops here, yet the column is still
        // added with the facts found so far.
        if (c == npos || c >= e) break;
        std::string inner = Inner(sql, toks, i + 1, c);
        if (tk.Is("CHECK")) {
          (col.check.empty() ? col.check : col.moreChecks.emplace_back()) = inner;
        } else {
          // GENERATED ALWAYS AS (...) or the short AS (...): a generated column either way.
          col.autoGen = true;
          col.autoGenExp = inner;
          // VIRTUAL is also SQLite's default when neither word is written.
          col.autoGenType = Is(toks, c + 1, e, "STORED") ? "STORED" : "VIRTUAL";
        }
        // Jumps over the expression, so that the NOT NULL in CHECK (a IS NOT NULL) is not taken
        // for a clause of the column.
        i = c;
      } else if (tk.IsPunct('(')) {
        // A default expression, a type's arguments, a key's column list: no facts inside.
        size_t c = ClosingParen(toks, i);
        if (c == npos || c >= e) break;
        i = c;
      }
    }
    t.columns.push_back(std::move(col));
  }
  return t;
}

IndexText ReadCreateIndex(const std::string& sql) {
  IndexText x;
  auto toks = Tokenize(sql);
  size_t on = FindWords(toks, {"ON"});
  if (on == npos) return x;
  size_t open = on + 1;
  while (open < toks.size() && !toks[open].IsPunct('(')) open++;
  if (open >= toks.size()) return x;
  size_t close = ClosingParen(toks, open);
  if (close == npos) return x;
  for (auto [b, e] : SplitCommas(toks, open + 1, close)) {
    IndexText::Term term;
    int depth = 0;
    for (size_t i = b; i < e; i++) {
      if (toks[i].IsPunct('(')) depth++;
      if (toks[i].IsPunct(')')) depth--;
      // Words inside an expression do not describe the term: lower(a COLLATE NOCASE) DESC is
      // descending but has no collation of its own.
      if (depth != 0) continue;
      if (toks[i].Is("COLLATE") && i + 1 < e) term.collate = toks[i + 1].Name();
      if (toks[i].Is("DESC")) term.desc = true;
    }
    // Added even when nothing was written, so terms[i] belongs to the i-th term of the index.
    x.terms.push_back(term);
  }
  // Everything after WHERE is the condition of a partial index.
  if (close + 1 < toks.size() && toks[close + 1].Is("WHERE"))
    x.where = strutil::TrimBlanks(std::string_view(sql).substr(toks[close + 1].end));
  return x;
}

// Fills t from its own Sql. Parts not found leave their fields untouched, and Columns is appended
// to, so it should be empty on entry.
void ReadCreateTrigger(Trigger& t) {
  const std::string& sql = t.Sql;
  auto toks = Tokenize(sql);
  size_t i = FindWords(toks, {"TRIGGER"});
  if (i == npos) return;
  i++;
  // FindWords returns the first match from i on, so equality with i means that the words stand
  // exactly here.
  if (FindWords(toks, {"IF", "NOT", "EXISTS"}, i) == i) i += 3;
  i++;                                                       // the name
  if (i < toks.size() && toks[i].IsPunct('.')) i += 2;       // schema.name
  if (i < toks.size() && (toks[i].Is("BEFORE") || toks[i].Is("AFTER"))) {
    t.Timing = Upper(std::string(toks[i].text));
    i++;
  } else if (FindWords(toks, {"INSTEAD", "OF"}, i) == i) {
    t.Timing = "INSTEAD OF";
    i += 2;
  }
  if (i >= toks.size()) return;
  t.Method = Upper(std::string(toks[i].text));
  i++;
  if (t.Method == "UPDATE" && i < toks.size() && toks[i].Is("OF")) {
    for (i++; i < toks.size() && !toks[i].Is("ON"); i++)
      if (!toks[i].IsPunct(',')) t.Columns.push_back(toks[i].Name());
  }
  size_t begin = npos;
  for (size_t j = i; j < toks.size(); j++) {
    if (FindWords(toks, {"FOR", "EACH", "ROW"}, j) == j) t.ForEachRow = true;
    if (toks[j].Is("WHEN")) {
      size_t k = j + 1;
      int depth = 0;
      // Takes in everything up to a BEGIN outside parentheses, so a WHEN belonging to a CASE in
      // the condition stays part of it.
      while (k < toks.size() && !(depth == 0 && toks[k].Is("BEGIN"))) {
        if (toks[k].IsPunct('(')) depth++;
        if (toks[k].IsPunct(')')) depth--;
        k++;
      }
      if (k < toks.size()) t.When = strutil::TrimBlanks(std::string_view(sql).substr(toks[j].end, toks[k].begin - toks[j].end));
      // Lands on BEGIN so that the test below sees it, or past the last token, which is why that
      // test checks the bound.
      j = k;
    }
    if (j < toks.size() && toks[j].Is("BEGIN")) {
      begin = j;
      break;
    }
  }
  if (begin == npos) return;
  // Searches backwards because the body may hold an END of its own: in BEGIN SELECT CASE WHEN 1
  // THEN 2 END; END only the last one closes the trigger.
  size_t end = toks.size();
  while (end > begin + 1 && !toks[end - 1].Is("END")) end--;
  if (end <= begin + 1) return;
  t.Statement = strutil::TrimBlanks(std::string_view(sql).substr(toks[begin].end, toks[end - 1].begin - toks[begin].end));
}

}  // namespace tolvan::sqlite::schema
