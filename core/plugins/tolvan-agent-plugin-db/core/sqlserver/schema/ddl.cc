// The clauses of the table DDL, the generated names, the change tests and
// the check of the words written bare.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::schema {

namespace {

using strutil::AsciiLower;
using strutil::AsciiUpper;
using strutil::TrimSpace;

// Null, zero and negative lengths all count as "not given", which lets getFieldTypeSql fall back
// to its default or MAX form.
bool Positive(const OptInt& n) { return n && *n > 0; }
// Makes null and "" equal, so the change tests below do not report a difference between an absent
// text and an empty one.
std::string Text(const OptText& s) { return s.value_or(""); }

// The schema prefix "[s]." for a schema that is not blank.
std::string Prefix(const std::string& schema) { return Blank(schema) ? "" : Quoted(schema) + "."; }

std::string QuotedList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(Quoted(n));
  return sqlutil::JoinTexts(out, ", ");
}

// Expects the name already in lower case. Only these types accept a COLLATE clause, so
// CollateAndSparse asks here first.
bool IsCharType(const std::string& lower) {
  return lower == "char" || lower == "varchar" || lower == "nchar" || lower == "nvarchar" || lower == "text" ||
         lower == "ntext";
}

// Whether the parenthesis the first character opens is the one the last
// closes.
bool Enclosed(std::string_view s) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '(') depth++;
    if (s[i] == ')') depth--;
    // Reaching depth 0 before the last character means that the first parenthesis closed early.
    // "(a) OR (b)" is at 0 after its third character and is not enclosed; "((a))" gets there only
    // at its end.
    if (depth == 0 && i + 1 < s.size()) return false;
  }
  return depth == 0;
}

// Removes outer pairs one at a time while the text is longer than longerThan: " ((x>0)) " becomes
// "(x>0)" and then "x>0". The limit decides about an empty pair: with 1 "()" becomes "", with 2 it
// stays "()".
std::string StripEnclosing(std::string_view s, size_t longerThan) {
  s = TrimSpace(s);
  while (s.size() > longerThan && Enclosed(s)) s = TrimSpace(s.substr(1, s.size() - 2));
  return std::string(s);
}

// COLLATE for the character types, SPARSE.
std::string CollateAndSparse(const TableField& f) {
  std::string out;
  // A collation recorded on a column of another type is dropped silently, as the server would
  // reject the clause there.
  if (!Blank(f.CollationName) && IsCharType(AsciiLower(f.FieldType))) out += " COLLATE " + *f.CollationName;
  if (f.IsSparse) out += " SPARSE";
  return out;
}

[[noreturn]] void Invalid(const std::string& field, const std::string& value) {
  throw Error("invalid " + field + ": " + value);
}

// A blank value passes, since the clause builders leave it out or put a default in its place. Any
// other value has to match the expression from end to end.
void CheckMatch(const char* field, const OptText& value, const std::regex& re) {
  if (!Blank(value) && !std::regex_match(*value, re)) Invalid(field, *value);
}

}  // namespace

// The result is the first that applies: FullType word for word, varchar(255) when no type is
// given, then FieldType with the length its family takes. A type outside those families is
// returned bare.
std::string getFieldTypeSql(const TableField& f) {
  if (!Blank(f.FullType)) return f.FullType;
  if (Blank(f.FieldType)) return "varchar(255)";
  const std::string& t = f.FieldType;
  // The lower-case copy serves the comparisons only; the output keeps the type's own spelling, so
  // "VARCHAR" with length 20 gives "VARCHAR(20)".
  std::string l = AsciiLower(t);
  auto sized = [&](int64_t n) { return t + "(" + std::to_string(n) + ")"; };
  bool lengthy = l == "char" || l == "nchar" || l == "varchar" || l == "nvarchar" || l == "binary" || l == "varbinary";
  // The catalogue's -1 is a MAX type; a fixed length would cut its values.
  if (lengthy && !Positive(f.Length) && f.CharMaxLength == -1) return t + "(max)";
  // The length is always written out, because the meaning of a bare type depends on where it
  // stands. These fixed-length types fall back to 1.
  if (l == "char" || l == "nchar" || l == "binary") return Positive(f.Length) ? sized(*f.Length) : t + "(1)";
  if (l == "varchar" || l == "nvarchar") return Positive(f.Length) ? sized(*f.Length) : t + "(255)";
  if (l == "varbinary") return Positive(f.Length) ? sized(*f.Length) : t + "(50)";
  // Length 10 and Scala 2 give decimal(10,2). A Scala of 0 or null gives decimal(10), which SQL
  // Server reads as scale 0.
  if (l == "decimal" || l == "numeric") {
    if (Positive(f.Length) && Positive(f.Scala))
      return t + "(" + std::to_string(*f.Length) + "," + std::to_string(*f.Scala) + ")";
    return Positive(f.Length) ? sized(*f.Length) : t;
  }
  if (l == "float") return Positive(f.Length) ? sized(*f.Length) : t;
  // Zero is a real precision here, so the range is tested instead of using Positive: 0 gives
  // datetime2(0), while 8 or null gives the bare type with its default precision.
  if (l == "time" || l == "datetime2" || l == "datetimeoffset")
    return f.Length && *f.Length >= 0 && *f.Length <= 7 ? sized(*f.Length) : t;
  return t;
}

std::string getFieldDefinition(const TableField& f) {
  std::string out = Quoted(f.Name) + " ";
  // A computed column takes its type from its expression, so type, identity, nullability and
  // default are all skipped. Without a definition the constant (0) stands in to keep the clause
  // complete.
  if (f.IsComputed) {
    out += "AS " + (Blank(f.ComputedDefinition) ? std::string("(0)") : *f.ComputedDefinition);
    if (f.IsPersisted) out += " PERSISTED";
    return out;
  }
  out += getFieldTypeSql(f) + CollateAndSparse(f);
  if (f.IsIdentity) {
    // Seed and increment default to 1 independently: a null seed with increment "5" gives
    // IDENTITY(1,5).
    auto part = [](const OptText& v) { return v && !v->empty() ? *v : std::string("1"); };
    out += " IDENTITY(" + part(f.IdentitySeed) + "," + part(f.IdentityIncrement) + ")";
  }
  if (f.IsRowGuidCol) out += " ROWGUIDCOL";
  out += f.Nullable ? " NULL" : " NOT NULL";
  // The default is inserted as an expression, exactly as given, so a text default must already
  // carry its own quotes.
  if (!Blank(f.Default)) out += " DEFAULT " + *f.Default;
  if (f.IsColumnSet) out += " COLUMN_SET FOR ALL_SPARSE_COLUMNS";
  return out;
}

// Covers only what ALTER COLUMN can take along with the type. Identity, default and computed parts
// are left out because that statement has no place for them. NULL or NOT NULL is always written,
// since omitting it could change the column's nullability.
std::string getFieldDefinitionForAlter(const TableField& f) {
  return Quoted(f.Name) + " " + getFieldTypeSql(f) + CollateAndSparse(f) + (f.Nullable ? " NULL" : " NOT NULL");
}

std::string getCreateIndexSql(const std::string& schema, const std::string& table, const TableIndex& index) {
  std::string out = "CREATE ";
  if (index.IsUnique) out += "UNIQUE ";
  out += index.IsClustered ? "CLUSTERED " : "NONCLUSTERED ";
  out += "INDEX " + Quoted(index.Name) + " ON " + Prefix(schema) + Quoted(table) + " (";
  std::vector<std::string> keys, include;
  for (const auto& c : index.Columns) {
    // Included columns are stored with the index but do not order it, so they go into a list of
    // their own without a sort direction.
    if (c.IsIncluded) {
      include.push_back(Quoted(c.Name));
    } else {
      // Only the exact text "DESC" writes a direction; null or anything else leaves the server's
      // ascending default.
      keys.push_back(Quoted(c.Name) + (c.SortOrder == "DESC" ? " DESC" : ""));
    }
  }
  out += sqlutil::JoinTexts(keys, ", ") + ")";
  if (!include.empty()) out += " INCLUDE (" + sqlutil::JoinTexts(include, ", ") + ")";
  // Outer parentheses are peeled off the filter, so "([a]>(0))" is written as "[a]>(0)"; the inner
  // pair stays because it does not enclose the whole text.
  if (!Blank(index.FilterDefinition)) out += " WHERE " + StripEnclosing(*index.FilterDefinition, 2);
  return out;
}

std::string getCreateForeignKeySql(const std::string& schema, const std::string& table, const ForeignKey& key) {
  std::string out = "ALTER TABLE " + Prefix(schema) + Quoted(table);
  // NOCHECK adds the key without testing the rows already in the table, so existing rows that
  // violate it do not make the statement fail.
  if (key.IsDisabled) out += " WITH NOCHECK";
  out += " ADD CONSTRAINT " + Quoted(key.Name) + " FOREIGN KEY (" + QuotedList(key.Columns) + ") REFERENCES " +
         Prefix(key.ForeignSchemaName) + Quoted(key.ForeignTableName) + " (" + QuotedList(key.ForeignColumns) + ")";
  // The rules are kept in the underscore form, while the statement wants words: "SET_NULL" becomes
  // "SET NULL".
  auto rule = [](const std::string& r) {
    std::string out = r;
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
  };
  // NO ACTION is the server's default, so it is left out, as is an empty rule.
  if (!key.DeleteRule.empty() && key.DeleteRule != "NO_ACTION") out += " ON DELETE " + rule(key.DeleteRule);
  if (!key.UpdateRule.empty() && key.UpdateRule != "NO_ACTION") out += " ON UPDATE " + rule(key.UpdateRule);
  if (key.IsNotForReplication) out += " NOT FOR REPLICATION";
  return out;
}

std::string getCreateTriggerSql(const std::string& schema, const std::string& table, bool withSchema,
                                const Trigger& trigger) {
  if (!Blank(trigger.Definition)) {
    // The probe is a copy for recognition only: runs of white space shrink to one space and
    // letters become upper case, so "create\n  trigger" reads "CREATE TRIGGER". A definition that
    // is recognised goes back unchanged, with its own layout and names.
    std::string probe;
    bool blank = false;
    for (char c : TrimSpace(*trigger.Definition)) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        blank = true;
        continue;
      }
      if (blank) probe.push_back(' ');
      blank = false;
      probe.push_back(c);
    }
    probe = AsciiUpper(probe);
    // CREATE TRIGGER may stand anywhere, so comments in front of it do not hide it; the OR ALTER
    // form is recognised only at the very start. A definition that matches neither is treated as a
    // bare body and wrapped below.
    if (probe.rfind("CREATE OR ALTER TRIGGER", 0) == 0 || probe.find("CREATE TRIGGER") != std::string::npos)
      return *trigger.Definition;
  }
  // The same prefix goes on both the trigger and its table, as a DML trigger has to live in the
  // schema of its table.
  const std::string prefix = withSchema ? Prefix(schema) : "";
  std::vector<std::string> events;
  if (trigger.InsertTrigger) events.push_back("INSERT");
  if (trigger.UpdateTrigger) events.push_back("UPDATE");
  if (trigger.DeleteTrigger) events.push_back("DELETE");
  // The statement needs at least one event, so INSERT is used when no flag is set.
  if (events.empty()) events.push_back("INSERT");
  std::string body = Blank(trigger.Definition) ? std::string("BEGIN\n    RETURN\nEND")
                                               : std::string(strutil::TrimSet(*trigger.Definition, " \n\r\t"));
  return "CREATE TRIGGER " + prefix + Quoted(trigger.Name) + "\nON " + prefix + Quoted(table) + "\n" +
         (trigger.IsInsteadOf ? "INSTEAD OF " : "AFTER ") + sqlutil::JoinTexts(events, ", ") + "\nAS\n" + body;
}

// Only key columns enter the name. A unique index on orders with keys a and b and included c
// becomes "UQ_orders_a_b".
std::string generateIndexName(const std::string& table, const TableIndex& index) {
  std::vector<std::string> cols;
  for (const auto& c : index.Columns)
    if (!c.IsIncluded) cols.push_back(c.Name);
  return (index.IsUnique ? "UQ_" : "IX_") + table + "_" + sqlutil::JoinTexts(cols, "_");
}

std::string generateForeignKeyName(const std::string& table, const ForeignKey& key) {
  return "FK_" + table + "_" + sqlutil::JoinTexts(key.Columns, "_");
}

std::vector<std::string> sortPriKeyFields(const std::vector<TableField>& fields) {
  std::vector<PriKeyField> keys;
  // A null PriPosition marks a column outside the primary key, so a table without a key returns an
  // empty list.
  for (const auto& f : fields)
    if (f.PriPosition) keys.push_back({f.Name, *f.PriPosition});
  // Sorts ascending by position with an exchange sort. Positions 3,1,2 become 1,3,2 in the first
  // round and 1,2,3 in the second. The result is the column order of the key, which may differ
  // from the order in the table.
  for (size_t i = 0; i < keys.size(); i++)
    for (size_t j = i + 1; j < keys.size(); j++)
      if (keys[j].Position < keys[i].Position) std::swap(keys[i], keys[j]);
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(k.Name);
  return out;
}

std::map<std::string, std::string> parseExtendedProperties(const OptText& text) {
  std::map<std::string, std::string> out;
  if (Blank(text)) return out;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object and so leads to the fallback.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  bool ok = j.is_object();
  if (ok)
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      out[k] = v.get<std::string>();
    }
  // One value that is not a string discards the entries gathered so far: {"a":"x","b":1} comes
  // back as the whole text under "ExtendedProperty". An empty object gives an empty map.
  if (!ok) return {{"ExtendedProperty", *text}};
  return out;
}

// Makes clauses comparable that differ only in outer parentheses: "((x>0))" and "x>0" both become
// "x>0".
std::string normalizeCheckClause(const std::string& clause) { return StripEnclosing(clause, 1); }

// Compares the generated types and not the raw fields, so a varchar without a length equals one of
// length 255. The tests match the parts that getFieldDefinitionForAlter writes; a part added there
// needs a test here.
bool isFieldChanged(const TableField& before, const TableField& now) {
  return AsciiLower(getFieldTypeSql(before)) != AsciiLower(getFieldTypeSql(now)) || before.Nullable != now.Nullable ||
         Text(before.CollationName) != Text(now.CollationName) || before.IsSparse != now.IsSparse;
}

bool isIndexChanged(const TableIndex& before, const TableIndex& now) {
  // The column counts must be compared before the loop, which reads both lists with the same
  // index.
  if (before.Name != now.Name || before.IsUnique != now.IsUnique || before.IsClustered != now.IsClustered ||
      Text(before.FilterDefinition) != Text(now.FilterDefinition) || before.Columns.size() != now.Columns.size())
    return true;
  // Columns are compared by position, so the keys (a, b) and (b, a) count as different indexes.
  for (size_t i = 0; i < now.Columns.size(); i++) {
    const auto &a = before.Columns[i], &b = now.Columns[i];
    if (a.Name != b.Name || Text(a.SortOrder) != Text(b.SortOrder) || a.IsIncluded != b.IsIncluded) return true;
  }
  return false;
}

// Column lists are compared in order, because each column is paired with the foreign column at the
// same position.
bool isForeignKeyChanged(const ForeignKey& before, const ForeignKey& now) {
  return before.Name != now.Name || before.Columns != now.Columns ||
         before.ForeignSchemaName != now.ForeignSchemaName || before.ForeignTableName != now.ForeignTableName ||
         before.ForeignColumns != now.ForeignColumns || before.UpdateRule != now.UpdateRule ||
         before.DeleteRule != now.DeleteRule || before.IsNotForReplication != now.IsNotForReplication;
}

bool isConstraintChanged(const Constraint& before, const Constraint& now) {
  return before.Name != now.Name || normalizeCheckClause(before.CheckClause) != normalizeCheckClause(now.CheckClause);
}

// White space around the body is ignored, but a change inside it, even of spacing alone, counts as
// a change.
bool isTriggerChanged(const Trigger& before, const Trigger& now) {
  return before.Name != now.Name || before.IsInsteadOf != now.IsInsteadOf ||
         before.InsertTrigger != now.InsertTrigger || before.UpdateTrigger != now.UpdateTrigger ||
         before.DeleteTrigger != now.DeleteTrigger ||
         TrimSpace(Text(before.Definition)) != TrimSpace(Text(now.Definition));
}

// Guards the words that the builders above write without quoting, so it has to run before any of
// them. The first value that does not match throws with its field name and ends the check.
void CheckStructure(const TableStructure& s) {
  // Spaces are allowed for type names of several words, such as "double precision"; parentheses
  // belong to fullType only.
  static const std::regex type("[A-Za-z][A-Za-z0-9_ ]*");
  static const std::regex fullType(
      "[A-Za-z][A-Za-z0-9_ ]*(\\(\\s*([0-9]+|[Mm][Aa][Xx])\\s*(,\\s*[0-9]+\\s*)?\\))?");
  static const std::regex word("[A-Za-z0-9_]+");
  // Whole numbers with an optional sign: "-1" passes, "1.5" does not.
  static const std::regex number("[+-]?[0-9]+");
  static const std::regex rule("NO_ACTION|CASCADE|SET_NULL|SET_DEFAULT");
  // The filegroup of the note stands in comment lines: one line, no control character.
  static const std::regex line("[^\\x00-\\x1f\\x7f]+");
  CheckMatch("fileGroup", s.Table.FileGroup, line);
  for (const auto& f : s.Fields) {
    CheckMatch("fieldType", f.FieldType, type);
    CheckMatch("fullType", f.FullType, fullType);
    CheckMatch("collationName", f.CollationName, word);
    CheckMatch("identitySeed", f.IdentitySeed, number);
    CheckMatch("identityIncrement", f.IdentityIncrement, number);
  }
  // An empty rule passes as blank and later writes no clause. Matching is case-sensitive, so
  // "cascade" in lower case is refused.
  for (const auto& k : s.ForeignKeys) {
    CheckMatch("updateRule", k.UpdateRule, rule);
    CheckMatch("deleteRule", k.DeleteRule, rule);
  }
}

}  // namespace tolvan::sqlserver::schema
