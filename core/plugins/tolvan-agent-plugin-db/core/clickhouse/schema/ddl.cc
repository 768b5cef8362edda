/*
 * Turns a table structure into ClickHouse script text, either a CREATE TABLE with follow-up ALTERs
 * or the ALTERs that lead from a stored structure to an edited one. GetTableDDL chooses by
 * Table.OldName and reads the stored table only for an alteration; the other functions work on
 * their arguments alone. The alteration pairs new entries with stored ones through OldName,
 * collects one text item per difference and joins the items with commas into a single statement.
 * CheckStructure has to run before text is put together, because types, engines and kinds are then
 * written unquoted.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/ddl.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/structure.h"

namespace tolvan::clickhouse::schema {

namespace {

using strutil::TrimBlanks;

// Text made of blanks alone counts as not given. Optional clauses are left out by this test, and a
// blank OldName marks an entry as new.
bool Blank(const std::string& s) { return TrimBlanks(s).empty(); }

// Serves comparison only, never output: "Decimal(10, 2)" and "Decimal(10,2)" become equal, so a
// mere difference in layout does not cause a MODIFY COLUMN.
std::string NoBlanks(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  return out;
}

// Empty text is no word, which is how a missing type or engine gets refused. The casts to unsigned
// char are needed because isalpha and isalnum are undefined for negative char values.
bool IsWord(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; });
}

// A name with an optional parameter list whose parentheses balance outside
// quoted texts and whose closing one ends the text: Decimal(10, 2),
// Enum8('a)' = 1), ReplacingMergeTree(v), CODEC(ZSTD(1)).
bool IsTypeForm(std::string_view s) {
  s = TrimBlanks(s);
  // Without a parenthesis open is npos, so substr below takes the whole text and a bare "String"
  // is tested as one word.
  size_t open = s.find('(');
  if (!IsWord(s.substr(0, open))) return false;
  if (open == std::string_view::npos) return true;
  int depth = 0;
  for (size_t i = open; i < s.size(); i++) {
    char ch = s[i];
    // Parentheses inside quotes must not count. A backslash skips the character after it, so an
    // escaped quote does not end the text; the inner loop stops on the closing quote and the outer
    // one steps past it.
    if (ch == '\'' || ch == '"' || ch == '`') {
      for (i++; i < s.size() && s[i] != ch; i++)
        if (s[i] == '\\') i++;
      // The quote was not closed.
      if (i >= s.size()) return false;
    } else if (ch == '(') {
      depth++;
    } else if (ch == ')') {
      // Returns at the first point where the depth is back to 0, so it can't go negative.
      // "Decimal(10, 2)" closes at index 13, its last character; "Decimal(10, 2) x" also closes at
      // 13 but ends at 15 and is refused.
      if (--depth == 0) return i == s.size() - 1;
    }
  }
  // The text ran out with a parenthesis still open.
  return false;
}

void Check(bool ok, const char* field, const std::string& value) {
  if (!ok) throw Error(fmt::format("invalid {}: {}", field, value));
}

const RE2& ClauseRe() {
  // Compiled once, on the first call. The alternatives have no order of their own: an unanchored
  // match gives the leftmost keyword, which is where the engine part ends.
  static const RE2 re(R"(ORDER\sBY|PARTITION\sBY|PRIMARY\sKEY|SAMPLE\sBY|TTL|SETTINGS)");
  return re;
}

// Looks at the end of the name without its parameters: "ReplacingMergeTree(v)" gives 18 characters
// whose last 9 are "MergeTree". The length test comes first because size() - 9 would wrap around
// for a shorter name such as "Memory".
bool IsMergeTreeFamily(const std::string& engine) {
  std::string name = engine.substr(0, engine.find('('));
  name = std::string(TrimBlanks(name));
  return name.size() >= 9 && name.compare(name.size() - 9, 9, "MergeTree") == 0;
}

std::string TableName(bool qualified, const TableSummary& t) {
  return qualified ? QuoteName(t.Schema, t.Name) : QuoteName(t.Name);
}

// Quoted names of the fields with a position in the slot, in position order.
std::vector<std::string> KeyNames(const std::vector<TableField>& fields, OptInt TableField::*slot) {
  // The slot is a member pointer, so one function serves sorting and primary key. Position 0 is a
  // set value and counts; only an unset one is skipped. Fields with equal positions keep their
  // field order through the stable sort.
  std::vector<std::pair<int64_t, std::string>> keyed;
  for (auto& f : fields)
    if (f.*slot) keyed.emplace_back(*(f.*slot), QuoteName(f.Name));
  std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

// The separator is added once out holds text, so an empty list gives empty text. Callers that may
// have blank parts filter them first.
std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Values are written as they stand, so a text value has to bring its own quotes.
std::string Pairs(const Settings& s) {
  std::vector<std::string> items;
  for (auto& [k, v] : s) items.push_back(k + " = " + v);
  return Join(items, ", ");
}

// The reset and modify items of a settings change, in the forms "RESET
// SETTING a, b" and "MODIFY SETTING a = 1, b = 2"; each empty when it has none.
std::pair<std::string, std::string> SettingsChange(const Settings& oldS, const Settings& newS) {
  // The set merges both sides, so a name present in old and new is handled once and the items come
  // out in sorted order. Old {a=1, b=2} and new {b=3, c=4} give "RESET SETTING a" and "MODIFY
  // SETTING b = 3, c = 4".
  std::set<std::string> names;
  for (auto& [k, v] : oldS) names.insert(k);
  for (auto& [k, v] : newS) names.insert(k);
  std::vector<std::string> reset, modify;
  for (auto& k : names) {
    auto n = newS.find(k);
    if (n == newS.end()) {
      reset.push_back(k);
      continue;
    }
    auto o = oldS.find(k);
    // A name the old side lacks compares as empty text, so a new setting without a value produces
    // no item.
    if ((o == oldS.end() ? std::string() : o->second) != n->second) modify.push_back(k + " = " + n->second);
  }
  return {reset.empty() ? "" : "RESET SETTING " + Join(reset, ", "),
          modify.empty() ? "" : "MODIFY SETTING " + Join(modify, ", ")};
}

// For the type "materialize", in any letter case, Expression holds the partition and Method and
// Granularity are not used; otherwise Expression is the indexed expression.
std::string IndexItem(const TableIndex& i) {
  if (strutil::AsciiLower(i.Type) == "materialize")
    return fmt::format("MATERIALIZE INDEX {} IN PARTITION {}", QuoteName(i.Name), i.Expression);
  return fmt::format("ADD INDEX {} {} TYPE {} GRANULARITY {}", QuoteName(i.Name), i.Expression, i.Method,
                     i.Granularity);
}

// The map points into the given list, which therefore has to outlive it and must not grow or
// shrink meanwhile.
template <class T>
std::map<std::string, const T*> ByName(const std::vector<T>& items) {
  std::map<std::string, const T*> m;
  for (auto& i : items) m[i.Name] = &i;  // a later duplicate wins
  return m;
}

// For a new list these are the stored names its entries still stand for; new entries add just a
// blank one.
template <class T>
std::set<std::string> OldNames(const std::vector<T>& items) {
  std::set<std::string> s;
  for (auto& i : items) s.insert(i.OldName);
  return s;
}

// Items for the old entries the new list no longer has.
template <class T>
std::vector<std::string> Dropped(const std::vector<T>& oldL, const std::vector<T>& newL, const char* what) {
  // Testing against the new entries' OldName, not their Name, keeps a renamed entry from being
  // dropped: c renamed to b still has OldName c.
  auto oldBy = ByName(oldL);
  auto kept = OldNames(newL);
  std::vector<std::string> out;
  for (auto& o : oldL)
    if (!Blank(o.OldName) && oldBy.count(o.OldName) && !kept.count(o.Name))
      out.push_back(fmt::format("DROP {} {}", what, QuoteName(o.OldName)));
  return out;
}

}  // namespace

std::string EngineText(const TableSummary& t) {
  if (Blank(t.EngineFull)) return t.Engine;
  std::string_view e = t.EngineFull;
  // The match points into the same memory as e, so the difference of the two data pointers below
  // is the offset at which the clauses begin.
  re2::StringPiece input(e.data(), e.size()), m;
  std::string_view head = e;
  if (ClauseRe().Match(input, 0, e.size(), RE2::UNANCHORED, &m, 1)) head = e.substr(0, m.data() - e.data());
  head = TrimBlanks(head);
  // Compared without parameters. "ReplacingMergeTree(v) ORDER BY id" is cut to
  // "ReplacingMergeTree(v)" and kept if Engine is ReplacingMergeTree; once Engine has been edited
  // to another name, the old text no longer applies and Engine alone is used.
  std::string name(TrimBlanks(head.substr(0, head.find('('))));
  return name == std::string(TrimBlanks(t.Engine)) ? std::string(head) : t.Engine;
}

// Throws at the first word that fails, so a caller gets either a complete script or an Error.
void CheckStructure(const TableStructure& s) {
  auto& t = s.Table;
  std::string engine = EngineText(t);
  // Checks the result of EngineText, the very text the create script writes, and not the two
  // fields it is chosen from.
  Check(IsTypeForm(engine), "engine", engine);
  for (auto& [k, v] : t.Settings_) Check(IsWord(k), "setting", k);
  for (auto& f : s.Fields) {
    Check(IsTypeForm(f.FullType), "fullType", f.FullType);
    // Default kind and codec may be blank, since getFieldSql then leaves them out; the type above
    // may not.
    Check(Blank(f.DefaultKind) || IsWord(TrimBlanks(f.DefaultKind)), "defaultKind", f.DefaultKind);
    Check(Blank(f.CompressionCodec) || IsTypeForm(f.CompressionCodec), "compressionCodec", f.CompressionCodec);
    for (auto& [k, v] : f.Settings_) Check(IsWord(k), "setting", k);
  }
  // A materialize item doesn't write its method, so there is nothing to check.
  for (auto& i : s.Indexes)
    if (strutil::AsciiLower(i.Type) != "materialize") Check(IsTypeForm(i.Method), "index method", i.Method);
  for (auto& c : s.Constraints) Check(IsWord(TrimBlanks(c.Type)), "constraint type", c.Type);
}

// The order type, default, COMMENT, codec, TTL, SETTINGS is the one the server's column syntax
// expects, so a new clause has to be put in its proper place. What the old column leads this to
// omit, comment and settings, the alteration writes as items of its own.
std::string getFieldSql(const TableField* old, const Version&, const TableField& f) {
  std::string s = fmt::format("\t{} {}", QuoteName(f.Name), f.FullType);
  if (!Blank(f.DefaultKind)) s = fmt::format("{} {} {}", s, f.DefaultKind, f.DefaultExpression);
  if (!old && !Blank(f.Comment)) s = fmt::format("{} COMMENT {}", s, QuoteText(f.Comment));
  if (!Blank(f.CompressionCodec)) s = fmt::format("{} {}", s, f.CompressionCodec);
  if (!old) {
    if (!Blank(f.TTL)) s = fmt::format("{} TTL {}", s, f.TTL);
  } else if (TrimBlanks(old->TTL) != TrimBlanks(f.TTL)) {
    // Reached only when the TTL differs: a cleared one is written as REMOVE TTL, because leaving
    // the clause out would keep the stored TTL.
    s = Blank(f.TTL) ? s + " REMOVE TTL" : fmt::format("{} TTL {}", s, f.TTL);
  }
  if (!old && !f.Settings_.empty()) s = fmt::format("{} SETTINGS ({})", s, Pairs(f.Settings_));
  return s;
}

std::string GetCreateTableMainDDL(bool qualified, const Version& v, const TableStructure& s) {
  CheckStructure(s);
  auto& t = s.Table;
  std::string name = TableName(qualified, t);
  std::string engine = EngineText(t);
  // rfind with position 0 is a test for the prefix. Without a parameter list the engine names no
  // path, so it passes.
  if (engine.rfind("Replicated", 0) == 0 && engine.find('(') != std::string::npos &&
      engine.find('{') == std::string::npos)
    throw Error(fmt::format("clickhouse: table {} has a fixed replication path", t.Name));
  std::string out = (t.IsTemporary ? "CREATE TEMPORARY TABLE " : "CREATE TABLE ") + name + " (";
  // nullptr selects the form for a new column, whatever OldName the field carries.
  for (size_t i = 0; i < s.Fields.size(); i++) out += (i ? ",\n" : "\n") + getFieldSql(nullptr, v, s.Fields[i]);
  out = fmt::format("{}\n) ENGINE = {}", out, engine);
  // For other engines the keys, TTL and settings are left out even when set.
  if (IsMergeTreeFamily(engine)) {
    auto sorting = KeyNames(s.Fields, &TableField::SortingKey);
    // MergeTree engines need a sorting key; tuple() is the form for none.
    out += sorting.empty() ? " ORDER BY tuple()" : " ORDER BY (" + Join(sorting, ",") + ")";
    if (!Blank(t.PartitionKey)) out += " PARTITION BY (" + t.PartitionKey + ")";
    auto primary = KeyNames(s.Fields, &TableField::PrimaryKey);
    // Without the clause the server takes the sorting key as the primary key.
    if (!primary.empty()) out += " PRIMARY KEY (" + Join(primary, ",") + ")";
    if (!Blank(t.Samplingkey)) out += " SAMPLE BY (" + t.Samplingkey + ")";
    if (!Blank(t.TTL)) out += " TTL " + t.TTL;
    if (!t.Settings_.empty()) out += " SETTINGS " + Pairs(t.Settings_);
  }
  // The server reads the comment after every storage clause.
  if (!Blank(t.Comment) && v >= V23_9) out += " COMMENT " + QuoteText(t.Comment);
  // Indexes go into a second statement, so the first is closed with its semicolon here in both
  // branches.
  if (s.Indexes.empty()) return out + ";";
  std::string items;
  for (size_t i = 0; i < s.Indexes.size(); i++) items += (i ? ",\n" : "\n") + IndexItem(s.Indexes[i]);
  return fmt::format("{};\nALTER TABLE {} {};", out, name, items);
}

std::string GetCreateTableExtraDDL(bool qualified, const Version&, const TableStructure& s) {
  if (s.Constraints.empty()) return "";
  CheckStructure(s);
  std::string items;
  // Only later items bring a comma and line end in front, so the first stays on the ALTER TABLE
  // line.
  for (size_t i = 0; i < s.Constraints.size(); i++) {
    auto& c = s.Constraints[i];
    items = i ? fmt::format("{},\n\tADD CONSTRAINT {} {} {}", items, QuoteName(c.Name), c.Type, c.Expression)
              : fmt::format("ADD CONSTRAINT {} {} {}", QuoteName(c.Name), c.Type, c.Expression);
  }
  return fmt::format("ALTER TABLE {} {};", TableName(qualified, s.Table), items);
}

std::string GetCreateTableDDL(const Version& v, const TableStructure& s) {
  std::vector<std::string> parts;
  // The braces guarantee that the main part is built first, so its errors come first. A blank part
  // is skipped, or the script would end in a stray line end.
  for (auto& p : {GetCreateTableMainDDL(false, v, s), GetCreateTableExtraDDL(false, v, s)})
    if (!Blank(p)) parts.push_back(p);
  return Join(parts, "\n");
}

// Name, comment and settings are not compared, since each has its own item in the alteration.
// Position is compared, so a moved column is written again with its new place.
bool isFieldChanged(const TableField& o, const TableField& f) {
  return !(o.Position == f.Position && NoBlanks(o.FullType) == NoBlanks(f.FullType) && o.DefaultKind == f.DefaultKind &&
           o.DefaultExpression == f.DefaultExpression && NoBlanks(o.TTL) == NoBlanks(f.TTL) &&
           o.CompressionCodec == f.CompressionCodec);
}

std::string GetUpdateTableMainDDL(const Version& v, const TableStructure& oldS, const TableStructure& newS) {
  CheckStructure(newS);
  auto oldFields = ByName(oldS.Fields);
  std::vector<std::string> columns;
  for (size_t i = 0; i < newS.Fields.size(); i++) {
    auto& f = newS.Fields[i];
    // The neighbour is given by its new name, which fits because its own rename or ADD COLUMN
    // stands earlier in the statement.
    std::string pos = i == 0 ? " FIRST" : " AFTER " + QuoteName(newS.Fields[i - 1].Name);
    // A blank OldName, or one the stored table doesn't have, makes the column an added one.
    auto it = Blank(f.OldName) ? oldFields.end() : oldFields.find(f.OldName);
    if (it == oldFields.end()) {
      columns.push_back(fmt::format("ADD COLUMN {} {}", getFieldSql(nullptr, v, f), pos));
      continue;
    }
    const TableField& o = *it->second;
    bool renamed = f.Name != f.OldName, commented = f.Comment != o.Comment, changed = isFieldChanged(o, f);
    bool settings = v >= V24_1 && f.Settings_ != o.Settings_;
    std::vector<std::string> items;
    // The rename has to come first, as the items after it use the new name.
    if (renamed) items.push_back(fmt::format("RENAME COLUMN {} TO {}", QuoteName(f.OldName), QuoteName(f.Name)));
    if (commented) items.push_back(fmt::format("COMMENT COLUMN {} {}", QuoteName(f.Name), QuoteText(f.Comment)));
    if (changed) items.push_back(fmt::format("MODIFY COLUMN {} {}", getFieldSql(&o, v, f), pos));
    if (settings) {
      auto [reset, modify] = SettingsChange(o.Settings_, f.Settings_);
      if (!reset.empty()) items.push_back(fmt::format("MODIFY COLUMN {} {}", QuoteName(f.Name), reset));
      if (!modify.empty()) items.push_back(fmt::format("MODIFY COLUMN {} {}", QuoteName(f.Name), modify));
    }
    // An unchanged column adds nothing; an empty item would leave a stray comma.
    if (!items.empty()) columns.push_back(Join(items, ",\n"));
  }
  auto droppedColumns = Dropped(oldS.Fields, newS.Fields, "COLUMN");

  auto oldIndexes = ByName(oldS.Indexes);
  std::vector<std::string> indexes;
  for (auto& n : newS.Indexes) {
    auto it = Blank(n.OldName) ? oldIndexes.end() : oldIndexes.find(n.OldName);
    if (it != oldIndexes.end()) {
      auto& o = *it->second;
      if (o.Name == n.Name && o.Type == n.Type && o.Expression == n.Expression && o.Method == n.Method &&
          o.Granularity == n.Granularity)
        continue;
      // A difference in one part replaces the whole index. The drop comes before the add, since
      // the name may be the same.
      indexes.push_back(fmt::format("DROP INDEX {},\nADD INDEX {} {} TYPE {} GRANULARITY {}", QuoteName(n.OldName),
                                    QuoteName(n.Name), n.Expression, n.Method, n.Granularity));
    } else {
      indexes.push_back(IndexItem(n));
    }
  }
  auto droppedIndexes = Dropped(oldS.Indexes, newS.Indexes, "INDEX");

  std::string text;
  // The order of the groups is the order of the items in the statement; new and changed columns
  // therefore precede drops and the indexes that may refer to them.
  for (auto* group : {&columns, &droppedColumns, &indexes, &droppedIndexes}) {
    if (group->empty()) continue;
    std::string g = Join(*group, ",\n");
    text = Blank(text) ? g : fmt::format("{},\n{}", text, g);
  }

  std::vector<std::string> table;
  auto &ot = oldS.Table, &nt = newS.Table;
  // ALTER has no bare COMMENT: a table comment is changed with MODIFY COMMENT.
  if (ot.Comment != nt.Comment && v >= V23_9) table.push_back("MODIFY COMMENT " + QuoteText(nt.Comment));
  // Lists of names in key order are compared, so swapping two sorting columns counts as a change
  // as well.
  auto oldSort = KeyNames(oldS.Fields, &TableField::SortingKey), newSort = KeyNames(newS.Fields, &TableField::SortingKey);
  if (oldSort != newSort)
    table.push_back(newSort.empty() ? "MODIFY ORDER BY tuple()" : "MODIFY ORDER BY (" + Join(newSort, ",") + ")");
  if (ot.Samplingkey != nt.Samplingkey)
    table.push_back(Blank(nt.Samplingkey) ? "REMOVE SAMPLE BY" : "MODIFY SAMPLE BY " + nt.Samplingkey);
  if (ot.TTL != nt.TTL) table.push_back(Blank(nt.TTL) ? "REMOVE TTL" : "MODIFY TTL " + nt.TTL);
  if (ot.Settings_ != nt.Settings_) {
    auto [reset, modify] = SettingsChange(ot.Settings_, nt.Settings_);
    if (!reset.empty()) table.push_back(reset);
    if (!modify.empty()) table.push_back(modify);
  }
  if (!table.empty()) {
    std::string g = Join(table, ",\n");
    text = Blank(text) ? g : fmt::format("{},\n{}", text, g);
  }
  // Empty text tells GetUpdateTableDDL to leave this part out; an ALTER TABLE without items would
  // be a syntax error.
  if (Blank(text)) return "";
  return fmt::format("ALTER TABLE {} \n {};", QuoteName(nt.Name), text);
}

std::string GetUpdateTableExtraDDL(const TableStructure& oldS, const TableStructure& newS) {
  CheckStructure(newS);
  auto oldBy = ByName(oldS.Constraints);
  std::vector<std::string> items;
  for (auto& n : newS.Constraints) {
    auto it = Blank(n.OldName) ? oldBy.end() : oldBy.find(n.OldName);
    if (it != oldBy.end()) {
      auto& o = *it->second;
      if (o.Name == n.Name && o.Type == n.Type && o.Expression == n.Expression) continue;
      // The changed constraint is dropped under its stored name and falls through to the ADD
      // below, which new constraints reach directly.
      items.push_back("DROP CONSTRAINT " + QuoteName(n.OldName));
    }
    items.push_back(fmt::format("ADD CONSTRAINT {} {} {}", QuoteName(n.Name), n.Type, n.Expression));
  }
  for (auto& d : Dropped(oldS.Constraints, newS.Constraints, "CONSTRAINT")) items.push_back(d);
  if (items.empty()) return "";
  return fmt::format("ALTER TABLE {} \n {};", QuoteName(newS.Table.Name), Join(items, ",\n"));
}

std::string GetUpdateTableDDL(const Version& v, const TableStructure& oldS, const TableStructure& newS) {
  std::vector<std::string> parts;
  for (auto& p : {GetUpdateTableMainDDL(v, oldS, newS), GetUpdateTableExtraDDL(oldS, newS)})
    if (!Blank(p)) parts.push_back(p);
  return Join(parts, "\n");
}

// The difference is taken against what the server holds now, not against a copy kept by the
// caller. With a blank OldName db is not touched.
std::string GetTableDDL(Executor& db, const Catalog& c, const TableStructure& s) {
  if (Blank(s.Table.OldName)) return GetCreateTableDDL(c.version, s);
  auto old = GetTableStructure(db, c, s.Table.Schema, s.Table.OldName);
  return GetUpdateTableDDL(c.version, old, s);
}

}  // namespace tolvan::clickhouse::schema
