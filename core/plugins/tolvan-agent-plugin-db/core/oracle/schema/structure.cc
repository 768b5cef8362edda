/*
 * Reads the structure of one Oracle or DM table from the catalogue into records, and converts the
 * whole to and from JSON. GetTableStructure drives the reads: each reader binds owner and table to
 * its statement and reshapes the rows. Indexes, foreign keys and unique constraints arrive as one
 * row per column and are folded by name into one record each, in the order of the rows, so the
 * column order rests on the statements. Small text helpers undo the catalogue's own forms, such as
 * hidden index columns and BEGIN/END around trigger bodies. No state is kept between calls.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/users.h"

namespace tolvan::oracle::schema {

TOLVAN_ORACLE_STRUCTURE_RECORDS(TOLVAN_ORACLE_DEFINE_JSON)

void to_json(nlohmann::ordered_json& j, const TableStructure& s) {
  // The ordered type keeps keys in the order they are first assigned, so the order of these lines
  // is the order in the output.
  j = nlohmann::ordered_json::object();
  j["table"] = s.Table;
  j["fields"] = s.Fields;
  j["indexes"] = s.Indexes;
  j["foreignKeys"] = s.ForeignKeys;
  j["constraints"] = s.Constraints;
  j["uniqueConstraints"] = s.UniqueConstraints;
  j["triggers"] = s.Triggers;
  // An absent list is written as null, which differs from an empty one; an absent default
  // tablespace has no key at all.
  j["charsets"] = s.Charsets ? nlohmann::ordered_json(*s.Charsets) : nlohmann::ordered_json(nullptr);
  j["tablespaces"] = s.Tablespaces ? nlohmann::ordered_json(*s.Tablespaces) : nlohmann::ordered_json(nullptr);
  if (s.DefaultTablespace) j["defaultTablespace"] = *s.DefaultTablespace;
}

void from_json(const nlohmann::ordered_json& j, TableStructure& s) {
  jsonrecord::BasicObject<nlohmann::ordered_json> o(j, "TableStructure");
  // Reads one array field. A missing or null key gives an empty list, and another kind of value
  // fails with the field's name. The element type is taken from the target vector, so one lambda
  // serves all six record types.
  auto list = [&](const char* key, auto& out) {
    const auto* v = o.Find(key);
    // Cleared before the key is examined, so a record that is reused does not keep old entries
    // when the key is missing.
    out.clear();
    if (!v || v->is_null()) return;
    if (!v->is_array()) jsonrecord::ThrowUnmarshal(*v, o.FieldName(key), "array");
    for (const auto& e : *v) out.push_back(e.template get<typename std::remove_reference_t<decltype(out)>::value_type>());
  };
  // Unlike the lists, a missing or null table leaves s.Table as it was, and the same holds for the
  // two tablespace fields below.
  if (const auto* t = o.Find("table"); t && !t->is_null()) from_json(*t, s.Table);
  list("fields", s.Fields);
  list("indexes", s.Indexes);
  list("foreignKeys", s.ForeignKeys);
  list("constraints", s.Constraints);
  list("uniqueConstraints", s.UniqueConstraints);
  list("triggers", s.Triggers);
  if (const auto* v = o.Find("tablespaces"); v && !v->is_null()) {
    std::vector<std::string> names;
    jsonrecord::BasicObject<nlohmann::ordered_json>::ReadValue(*v, o.FieldName("tablespaces"), names);
    s.Tablespaces = std::move(names);
  }
  if (const auto* v = o.Find("defaultTablespace"); v && !v->is_null()) {
    std::string name;
    jsonrecord::BasicObject<nlohmann::ordered_json>::ReadValue(*v, o.FieldName("defaultTablespace"), name);
    s.DefaultTablespace = std::move(name);
  }
}

namespace {

constexpr std::string_view kLineSpace = "\t\r\n ";

std::string_view TrimLine(std::string_view s) { return strutil::TrimSet(s, kLineSpace); }
std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Binds the two values under the names owner and tableName, which a statement passed here has to
// use, and converts each row to an R.
template <class R>
std::vector<R> SelectTable(sqlx::SqlxExecutor& ex, const char* sql, const std::string& owner,
                           const std::string& table) {
  auto [text, args] = ex.BindNamed(sql, {{"owner", owner}, {"tableName", table}});
  return common::SelectRecords<R>(ex, text, args);
}

// An index column's expression as a name: no ASC or DESC, no quotes around
// a name that is all one quoted identifier (Oracle's quoted names have no
// escapes, so the text between the quotes is the name).
std::string ExpressionColumn(const std::string& expression) {
  std::string e = Trim(expression);
  // The blank is part of the suffix, so a column such as BONUS_DESC keeps its name.
  if (EndsWith(e, " DESC")) e.resize(e.size() - 5);
  else if (EndsWith(e, " ASC")) e.resize(e.size() - 4);
  e = Trim(e);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') {
    // Quotes at both ends do not prove a single name: "A" || "B" leaves A" || "B inside, which
    // still has a quote, so the expression is returned whole.
    std::string_view inner = strutil::TrimSet(e, "\"");
    if (inner.find('"') == std::string_view::npos) return std::string(inner);
  }
  return e;
}

bool IsIdentChar(char c) {
  // Bytes from 0x80 up count as letters so that a multi-byte character does not end a word. The
  // cast is needed because char may be signed, and such bytes would then compare as negative.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#' || static_cast<unsigned char>(c) >= 0x80;
}

// The text without a last word (an identifier or a quoted name) and the
// blanks before it; nullopt when it does not end in one.
std::optional<std::string_view> DropLastWord(std::string_view s) {
  size_t end = s.size();
  if (end == 0) return std::nullopt;
  size_t at = end;
  if (s[end - 1] == '"') {
    if (end < 2) return std::nullopt;
    // The search starts one before the closing quote, otherwise it would find that quote itself.
    // For END "My Trg" it stops at the opening quote and the result is END, so a label with blanks
    // is dropped as one word.
    size_t open = s.rfind('"', end - 2);
    if (open == std::string_view::npos) return std::nullopt;
    at = open;
  } else {
    while (at > 0 && IsIdentChar(s[at - 1])) at--;
    if (at == end) return std::nullopt;
  }
  return strutil::TrimSpace(s.substr(0, at));
}

// Whether the text ends in the word END (not the end of a longer word).
bool EndsInEnd(std::string_view s) {
  // APPEND ends in the same three letters, but the P before them is an identifier character, so it
  // is refused.
  if (s.size() < 3 || strutil::AsciiUpper(s.substr(s.size() - 3)) != "END") return false;
  return s.size() == 3 || !IsIdentChar(s[s.size() - 4]);
}

}  // namespace

// Maps the catalogue's index type to the name used in the records: NORMAL becomes BTREE,
// FUNCTION-BASED NORMAL becomes FUNCTION and FUNCTION-BASED BITMAP becomes FUNCTION BITMAP. Other
// types pass unchanged.
std::string normalizeIndexType(const std::string& type) {
  if (type == "NORMAL") return "BTREE";
  if (type == "BITMAP") return "BITMAP";
  if (StartsWith(type, "FUNCTION-BASED"))
    return type.find("BITMAP") != std::string::npos ? "FUNCTION BITMAP" : "FUNCTION";
  return type;
}

// Tells a plain column from a computed expression. A descending column is stored as an expression
// too, so "CREATED" DESC must count as simple, while UPPER("NAME") is refused for its parenthesis.
// An unquoted word is not taken as a column either.
bool isSimpleColumnExpression(const std::string& expression) {
  std::string e = Trim(expression);
  if (e.size() >= 5 && EndsWith(e, " DESC")) e.resize(e.size() - 5);
  if (e.size() >= 4 && EndsWith(e, " ASC")) e.resize(e.size() - 4);
  e = Trim(e);
  if (e.find_first_of("()+-*/") != std::string::npos || e.find("||") != std::string::npos) return false;
  if (e.size() < 2 || e.front() != '"' || e.back() != '"') return false;
  return e.substr(1, e.size() - 2).find(' ') == std::string::npos;
}

// Strips the outer block so that just the statements remain; when the text is not clearly such a
// block, it is returned whole with its ends trimmed. For "BEGIN :new.a := 1; END trg;" the
// semicolon goes first, then the label trg, then END and BEGIN, which leaves ":new.a := 1;". A
// body starting with DECLARE is kept, since its declarations belong to the block.
std::string UnwrapTriggerBody(const std::string& body) {
  std::string_view t = TrimLine(body);
  std::string_view s = strutil::TrimSpace(t);
  if (s.size() < 5 || strutil::AsciiUpper(s.substr(0, 5)) != "BEGIN" || (s.size() > 5 && IsIdentChar(s[5])))
    return std::string(t);
  // The end: "END;", "END", or "END <label>;".
  std::string_view end = s;
  if (EndsWith(end, ";")) end = strutil::TrimSpace(end.substr(0, end.size() - 1));
  if (!EndsInEnd(end)) {
    auto rest = DropLastWord(end);
    if (!rest || !EndsInEnd(*rest)) return std::string(t);
    end = *rest;
  }
  // By now the text starts with the word BEGIN and ends in a separate END, so at least the five
  // characters of BEGIN remain and substr(5) stays in range.
  end = end.substr(0, end.size() - 3);
  std::string inner = Trim(end.substr(5));
  // "BEGIN BEGIN a; END; b; END;": the statements inside start a block of
  // their own, which the writers would not wrap again.
  if (TriggerBodyIsBlock(inner)) return std::string(t);
  return inner;
}

// Looks at the first word alone, in any case. BEGIN_X is not taken for BEGIN because the
// underscore continues the word, and a text that starts with a comment has no first word and gives
// false. UnwrapTriggerBody relies on this to decide whether stripping can be undone.
bool TriggerBodyIsBlock(std::string_view body) {
  std::string_view s = strutil::TrimSpace(body);
  size_t cut = 0;
  while (cut < s.size() && std::isalpha(static_cast<unsigned char>(s[cut]))) cut++;
  if (cut < s.size() && IsIdentChar(s[cut])) return false;
  std::string first = strutil::AsciiUpper(s.substr(0, cut));
  return first == "DECLARE" || first == "BEGIN" || first == "CALL";
}

std::vector<Index> GetIndexByTable(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& table) {
  auto items = SelectTable<IndexItem>(ex, statements::kIndexes, owner, table);
  // Expressions come from a query of their own and are matched by index name and column position,
  // the two values both results share.
  std::map<std::string, std::map<int64_t, std::string>> expressions;
  for (auto& e : SelectTable<IndexExpression>(ex, statements::kIndexExpressions, owner, table))
    expressions[e.IndexName][e.ColumnPosition] = e.ColumnExpression;
  auto expressionOf = [&](const IndexItem& r) -> const std::string* {
    // An expression is looked up just for columns with this prefix. For the others, and where no
    // expression or an empty one was read, the null result makes the caller use the column name as
    // it stands. The pointer refers into the map above, which must therefore not change
    // afterwards.
    if (!StartsWith(r.ColumnName, "SYS_NC")) return nullptr;
    auto i = expressions.find(r.Name);
    if (i == expressions.end()) return nullptr;
    auto p = i->second.find(r.Position);
    if (p == i->second.end() || p->second.empty()) return nullptr;
    return &p->second;
  };
  // Collected before the records are built, because the type is set at an index's first row, while
  // the computed column that decides it may come in a later one.
  std::set<std::string> functional;
  for (auto& r : items)
    if (auto e = expressionOf(r); e && !isSimpleColumnExpression(*e)) functional.insert(r.Name);

  std::vector<Index> out;
  // Holds positions and not pointers, since growing the vector may move its elements.
  std::map<std::string, size_t> at;
  for (auto& r : items) {
    auto [it, added] = at.emplace(r.Name, out.size());
    if (added) {
      Index x;
      x.OldName = x.Name = r.Name;
      x.IsUnique = r.Uniqueness == "UNIQUE";
      x.Tablespace = r.Tablespace;
      x.Status = r.Status;
      // A function-based index whose expressions are all plain columns, such as one on "CREATED"
      // DESC, is reported as an ordinary BTREE or BITMAP index.
      if (functional.count(r.Name)) x.Type = normalizeIndexType(r.IndexType);
      else if (r.IndexType == "NORMAL" || r.IndexType == "FUNCTION-BASED NORMAL") x.Type = "BTREE";
      else if (r.IndexType == "FUNCTION-BASED BITMAP") x.Type = "BITMAP";
      else x.Type = normalizeIndexType(r.IndexType);
      out.push_back(std::move(x));
    }
    auto& x = out[it->second];
    std::string order = r.Descend == "DESC" ? "DESC" : "ASC";
    const std::string* e = expressionOf(r);
    std::string column = e ? ExpressionColumn(*e) : r.ColumnName;
    // In a function index the expressions are joined with ", " into one text, and its plain
    // columns still go to Fields. In an ordinary index a descending column lands in Fields under
    // its real name, for example CREATED with DESC, instead of the hidden SYS_NC name.
    if (e && (x.Type == "FUNCTION" || x.Type == "FUNCTION BITMAP")) {
      if (!x.Expression.empty()) x.Expression += ", ";
      x.Expression += column;
    } else {
      x.Fields.push_back(IndexField{column, order, r.Position});
    }
  }
  // Sorting moves the records and makes the positions in the map stale, so it has to wait until
  // the last row is folded in.
  std::stable_sort(out.begin(), out.end(), [](const Index& a, const Index& b) { return a.Name < b.Name; });
  return out;
}

std::vector<ForeignKey> GetForeignKeyByTable(sqlx::SqlxExecutor& ex, const std::string& owner,
                                             const std::string& table) {
  auto rows = SelectTable<ForeignKeyItem>(ex, statements::kForeignKeys, owner, table);
  // A key to a table the user cannot see has no referenced side to write.
  std::set<std::string> hidden;
  // A first pass over all rows, because one row without its referenced side excludes the whole
  // key. Deciding row by row could leave a composite key with only some of its columns. The set
  // also gives one warning per key and not one per row.
  for (auto& r : rows)
    if (!r.RefOwner || !r.RefTableName || !r.RefColumnName) hidden.insert(r.Name);
  for (auto& name : hidden)
    log::Warn("[Oracle] foreign key {} of {}.{} left out: its referenced key is not visible", name, owner, table);
  std::vector<ForeignKey> out;
  std::map<std::string, size_t> at;
  for (auto& r : rows) {
    if (hidden.count(r.Name)) continue;
    auto [it, added] = at.emplace(r.Name, out.size());
    if (added) {
      ForeignKey k;
      k.OldName = k.Name = r.Name;
      k.ReferencedSchema = *r.RefOwner;
      k.ReferencedTable = *r.RefTableName;
      // NO ACTION and a missing rule both become blank, so they compare as equal.
      k.DeleteRule = !r.DeleteRule || *r.DeleteRule == "NO ACTION" ? std::string() : *r.DeleteRule;
      k.Deferrable = r.Deferrable == "DEFERRABLE";
      k.InitiallyDeferred = r.Deferred == "DEFERRED";
      // Counted from 1 in the order the keys first appear; keys left out do not leave a gap.
      k.Order = static_cast<int64_t>(out.size()) + 1;
      out.push_back(std::move(k));
    }
    // The reference is taken after the push_back, which may reallocate the vector and would
    // invalidate an earlier one.
    auto& k = out[it->second];
    // Both lists grow together, so the entry at one index of Columns always pairs with the same
    // index of ReferencedColumns.
    k.Columns.push_back(r.Column);
    k.ReferencedColumns.push_back(*r.RefColumnName);
  }
  return out;
}

std::vector<TriggerItem> GetTriggerByTable(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& table,
                                           common::DBType dbType) {
  // DM has a trigger statement of its own; the rows of both are handled alike below.
  auto out = SelectTable<TriggerItem>(
      ex, dbType == common::DBType::Dameng ? statements::kTriggersDm : statements::kTriggers, owner, table);
  for (auto& t : out) {
    t.OldName = t.Name;
    t.Enabled = t.Status == "ENABLED";
    t.TriggerBody = UnwrapTriggerBody(t.TriggerBody);
  }
  return out;
}

std::vector<CheckConstraint> GetCheckConstraintsByTable(sqlx::SqlxExecutor& ex, const std::string& owner,
                                                        const std::string& table) {
  std::vector<CheckConstraint> out;
  for (auto& r : SelectTable<CheckConstraintItem>(ex, statements::kChecks, owner, table)) {
    std::string clause(TrimLine(r.CheckClause.value_or("")));
    bool generated = r.Generated == "GENERATED NAME";
    // The server's own NOT NULL constraints belong to their columns.
    if (generated && clause.size() > 14 && clause.front() == '"' && EndsWith(clause, "\" IS NOT NULL") &&
        clause.find('"', 1) == clause.size() - 13)
      continue;
    CheckConstraint c;
    c.Schema = r.Schema;
    c.TableName = r.TableName;
    c.OldName = c.Name = r.Name;
    c.CheckClause = std::move(clause);
    c.Enabled = r.Status == "ENABLED";
    c.Deferrable = r.Deferrable == "DEFERRABLE";
    c.InitiallyDeferred = r.Deferred == "DEFERRED";
    c.Validated = r.Validated == "VALIDATED";
    c.GeneratedName = generated;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<UniqueConstraint> GetUniqueConstraintsByTable(sqlx::SqlxExecutor& ex, const std::string& owner,
                                                          const std::string& table) {
  std::vector<UniqueConstraint> out;
  std::map<std::string, size_t> at;
  for (auto& r : SelectTable<UniqueConstraintItem>(ex, statements::kUniques, owner, table)) {
    // The first row of a name supplies the constraint's own properties; later rows add just their
    // column.
    auto [it, added] = at.emplace(r.Name, out.size());
    if (added) {
      UniqueConstraint u;
      u.Schema = r.Schema;
      u.TableName = r.TableName;
      u.OldName = u.Name = r.Name;
      u.Tablespace = r.Tablespace;
      u.Enabled = r.Status == "ENABLED";
      u.Deferrable = r.Deferrable == "DEFERRABLE";
      u.InitiallyDeferred = r.Deferred == "DEFERRED";
      u.Validated = r.Validated == "VALIDATED";
      u.Order = static_cast<int64_t>(out.size()) + 1;
      out.push_back(std::move(u));
    }
    out[it->second].Columns.push_back(r.ColumnName);
  }
  return out;
}

TableStructure GetTableStructure(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                                 common::DBType dbType, const common::Version& version) {
  TableStructure s;
  // With a blank table name, as for a table yet to be created, just the schema is filled in and
  // the lists stay empty. For a named table an error in any of these reads ends the whole call.
  if (!table.empty()) {
    s.Table = GetTableSummary(ex, schema, table);
    s.Fields = GetFieldsByTable(ex, schema, table, dbType, version);
    s.Triggers = GetTriggerByTable(ex, schema, table, dbType);
    s.ForeignKeys = GetForeignKeyByTable(ex, schema, table);
    s.Indexes = GetIndexByTable(ex, schema, table);
    s.Constraints = GetCheckConstraintsByTable(ex, schema, table);
    s.UniqueConstraints = GetUniqueConstraintsByTable(ex, schema, table);
  } else {
    s.Table.Schema = schema;
  }
  // Tablespaces are an extra: a failure is logged, the field stays absent and the structure is
  // still returned. The default tablespace has its own try block, so one failing does not prevent
  // the other.
  try {
    s.Tablespaces = GetTablespaceNames(ex);
  } catch (const std::exception& e) {
    log::Debug("[Oracle] tablespace names not read: {}", e.what());
  }
  try {
    auto [text, args] = ex.BindNamed(statements::kDefaultTablespace, {{"owner", schema}});
    auto row = ex.QueryRowx(text, args);
    // A NULL or an empty name leaves the field unset, and to_json then writes no key for it.
    if (!(*row)[0].IsNull())
      if (auto v = (*row)[0].ToString(); !v.empty()) s.DefaultTablespace = v;
  } catch (const std::exception& e) {
    log::Debug("[Oracle] default tablespace of {} not read: {}", schema, e.what());
  }
  return s;
}

}  // namespace tolvan::oracle::schema
