// The ALTER script of the PostgreSQL family: the edited structure against
// the stored one, columns and key first, then everything around them.
//
// An edited item continues a stored one by its OldName, or, with a blank
// OldName, by its Name. A stored item is dropped only when no edited item
// continues it, so removing a column (check, index) and adding one of the
// same name in one edit alters it in place instead of dropping it after.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"

namespace tolvan::postgresql::schema {

using ddltext::Blank;
using ddltext::FormatOf;
using ddltext::Given;
using ddltext::IsIdentity;
using ddltext::Joined;
using ddltext::Literal;
using ddltext::Quoted;
using ddltext::QuotedList;
using ddltext::SchemaPrefix;
using ddltext::TableName;
using F = mapper::FieldFormatType;

namespace {

// Which stored item each edited one continues.
template <class Item>
class Matching {
 public:
  // Stored items are indexed by Name first, since Index needs the finished map to mark what is
  // continued. With duplicate stored names emplace keeps the first. Only a reference to before is
  // held, so that vector must outlive this object and stay unmodified, as must the pointers Find
  // returns.
  Matching(const std::vector<Item>& before, const std::vector<Item>& now) : before_(before), continued_(before.size()) {
    for (size_t i = 0; i < before.size(); i++) byName_.emplace(before[i].Name, i);
    for (const auto& n : now)
      if (auto i = Index(n)) continued_[*i] = true;
  }
  // The stored item n continues, or null.
  const Item* Find(const Item& n) const {
    auto i = Index(n);
    return i ? &before_[*i] : nullptr;
  }
  bool Continued(size_t i) const { return continued_[i]; }

 private:
  // With "a" stored, an edited item with OldName "a" and Name "b" continues it, and so does one
  // with a blank OldName and Name "a". An OldName that matches nothing gives no result, even when
  // the Name would match.
  std::optional<size_t> Index(const Item& n) const {
    const std::string& key = Blank(n.OldName) ? n.Name : n.OldName;
    auto it = byName_.find(key);
    if (it == byName_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<Item>& before_;
  std::map<std::string, size_t> byName_;
  std::vector<bool> continued_;
};

std::string GenerationError(const std::string& column) {
  return fmt::format(
      "the expression of generated column {} cannot be changed in place; drop the column and add it again", column);
}

// SET EXPRESSION AS exists from PostgreSQL 17 on.
const Version pgV17("17.0");

// The kind a field's GeneratedType names; an unknown text is none.
std::string KindOf(const TableField& f) {
  return f.GeneratedType == "ALWAYS AS STORED" || IsIdentity(f.GeneratedType) ? f.GeneratedType : std::string();
}

// Check a: the column's new type, in the USING form when the mapper
// classes the whole type text otherwise than the stored column.
void TypeClause(const TableField& now, const TableField& before, std::vector<std::string>& clauses) {
  if (now.FieldType == before.FieldType && now.Length == before.Length && now.Scala == before.Scala &&
      now.CollationName == before.CollationName)
    return;
  const std::string c = Quoted(now.Name);
  std::string type = now.FieldType;
  const F format = FormatOf(now.FieldType);
  switch (format) {
    // Length 10 with scale 2 adds "(10,2)", length 10 alone adds "(10)", and a scale without a
    // length is ignored.
    case F::Number:
      if (now.Length)
        type += now.Scala ? fmt::format("({},{})", *now.Length, *now.Scala) : fmt::format("({})", *now.Length);
      break;
    case F::Integer:
    case F::Text:
    case F::Bit:
    case F::Time:
    case F::DateTime:
      if (now.Length) type += fmt::format("({})", *now.Length);
      break;
    default: break;
  }
  // The collation is written only for text types and only when both its schema and its name are
  // known.
  if (format == F::Text && !Blank(now.CollationSchema) && !Blank(now.CollationName))
    type += " COLLATE " + Quoted(*now.CollationSchema) + "." + Quoted(*now.CollationName);
  if (FormatOf(type) == before.FormatType)
    clauses.push_back("ALTER COLUMN " + c + " TYPE " + type);
  else
    clauses.push_back("ALTER COLUMN " + c + " TYPE " + type + " USING " + c + "::" + type);
}

// Check d: generation and identity as the server alters them in place.
void GenerationClauses(DBType kind, const Version& v, const TableField& now, const TableField& before,
                       std::vector<std::string>& clauses) {
  // Identity details take part in this comparison, so a changed increment or cache alone is enough
  // to go on.
  if (now.GenerationExpression == before.GenerationExpression && now.GeneratedType == before.GeneratedType &&
      now.IdentityGeneration == before.IdentityGeneration && now.IsIdentity == before.IsIdentity &&
      now.IdentityCycle == before.IdentityCycle && now.IdentityMinimum == before.IdentityMinimum &&
      now.IdentityMaximum == before.IdentityMaximum && now.IdentityStart == before.IdentityStart &&
      now.IdentityIncrement == before.IdentityIncrement && now.IdentityCache == before.IdentityCache)
    return;
  // Servers before 10 have neither.
  if (v < pgV10) return;
  const std::string c = Quoted(now.Name), was = KindOf(before), is = KindOf(now);
  const std::string column = "ALTER COLUMN " + c;
  // A stored generated column can only have its expression replaced, and only from 17 on. Turning
  // a plain or identity column into one throws, which abandons the whole script rather than
  // emitting part of it.
  if (is == "ALWAYS AS STORED") {
    if (was == is && now.GenerationExpression == before.GenerationExpression) return;
    if (was != is || v < pgV17) throw Error(GenerationError(now.Name));
    clauses.push_back(column + " SET EXPRESSION AS (" + now.GenerationExpression.value_or("") + ")");
    return;
  }
  // The expression goes first, because the column may gain an identity further down and cannot
  // have both.
  if (was == "ALWAYS AS STORED") clauses.push_back(column + " DROP EXPRESSION");
  if (!IsIdentity(is)) {
    if (IsIdentity(was)) clauses.push_back(column + " DROP IDENTITY");
    return;
  }
  // A column without an identity has no sequence to alter, so the full definition is added instead
  // of single SET clauses.
  if (!IsIdentity(was)) {
    clauses.push_back(column + " ADD " + getGeneratedSql(kind, v, now));
    return;
  }
  // Identity to identity: the sequence is altered and keeps its position.
  if (is != was) clauses.push_back(column + (is == "ALWAYS AS IDENTITY" ? " SET GENERATED ALWAYS" : " SET GENERATED BY DEFAULT"));
  // Only an option that is given and differs is sent: increment "1" edited to "5" yields "SET
  // INCREMENT BY 5". Clearing an option sends nothing, and the sequence keeps its present value.
  auto option = [&](const char* words, const OptText& n, const OptText& b) {
    if (Given(n) && n != b) clauses.push_back(column + " SET " + words + " " + *n);
  };
  option("INCREMENT BY", now.IdentityIncrement, before.IdentityIncrement);
  option("MINVALUE", now.IdentityMinimum, before.IdentityMinimum);
  option("MAXVALUE", now.IdentityMaximum, before.IdentityMaximum);
  option("START WITH", now.IdentityStart, before.IdentityStart);
  option("CACHE", now.IdentityCache, before.IdentityCache);
  // An absent stored flag counts as no cycle, so going from absent to false yields no clause.
  if (now.IdentityCycle && *now.IdentityCycle != before.IdentityCycle.value_or(false))
    clauses.push_back(column + (*now.IdentityCycle ? " SET CYCLE" : " SET NO CYCLE"));
}

// The key's columns in key order.
std::vector<const TableField*> KeyOf(const std::vector<TableField>& fields) {
  // Columns without a PriPosition are not part of the key. Equal positions keep their table order
  // through the stable sort. The pointers refer into fields, which must outlive the result.
  std::vector<const TableField*> key;
  for (const auto& f : fields)
    if (f.PriPosition) key.push_back(&f);
  std::stable_sort(key.begin(), key.end(),
                   [](const TableField* a, const TableField* b) { return *a->PriPosition < *b->PriPosition; });
  return key;
}

}  // namespace

// Builds the script for columns and primary key in three groups: renames, one ALTER TABLE holding
// all other changes, then comments. Renames are separate statements and run first, so every later
// clause can use the new column names. Comments come last because an added column must exist
// before it can be commented. No differences give an empty text.
std::string GetUpdateTableMainDDL(bool qualify, bool, DBType kind, const Version& v, const TableStructure& before,
                                  const TableStructure& now) {
  CheckStructure(now);
  const std::string table = TableName(qualify, now.Table);
  Matching<TableField> match(before.Fields, now.Fields);
  std::vector<std::string> renames, clauses, trailing;
  for (TableField f : now.Fields) {
    const TableField* old = match.Find(f);
    const std::string c = Quoted(f.Name);
    if (!old) {
      clauses.push_back("ADD COLUMN " + getFieldSql("", false, kind, v, f));
      if (!Blank(f.Comment))
        trailing.push_back("COMMENT ON COLUMN " + table + "." + c + " IS " + Literal(*f.Comment));
      continue;
    }
    // An item with an empty OldName was matched by its Name, so there is nothing to rename.
    if (!f.OldName.empty() && f.OldName != f.Name)
      renames.push_back("ALTER TABLE " + table + " RENAME COLUMN " + Quoted(f.OldName) + " TO " + c);
    TypeClause(f, *old, clauses);
    if (f.Nullable != old->Nullable)
      clauses.push_back("ALTER COLUMN " + c + (f.Nullable ? " DROP NOT NULL" : " SET NOT NULL"));
    // Going from an absent default to an empty one differs here but yields no clause, as both mean
    // that the column has none.
    if (f.Default != old->Default) {
      if (!Blank(f.Default))
        clauses.push_back("ALTER COLUMN " + c + " SET DEFAULT " + *f.Default);
      else if (!Blank(old->Default))
        clauses.push_back("ALTER COLUMN " + c + " DROP DEFAULT");
    }
    GenerationClauses(kind, v, f, *old, clauses);
    // IS NULL removes the stored comment, which is how a cleared one is applied.
    if (f.Comment != old->Comment)
      trailing.push_back("COMMENT ON COLUMN " + table + "." + c + " IS " +
                         (Blank(f.Comment) ? std::string("NULL") : Literal(*f.Comment)));
  }
  for (size_t i = 0; i < before.Fields.size(); i++)
    if (!Blank(before.Fields[i].OldName) && !match.Continued(i))
      clauses.push_back("DROP COLUMN " + Quoted(before.Fields[i].OldName));
  // The key compares by the stored names, so renaming a key column keeps
  // the key (and the foreign keys of other tables that need it).
  std::vector<std::string> oldKey, newKey, newNames;
  // With key (id) and id renamed to uid, oldKey and newKey are both {id}, so the key is left
  // alone, while newNames holds uid for the SQL. The \x01 mark keeps a newly added column from
  // equalling a stored name. Order counts: (a, b) edited to (b, a) rebuilds the key.
  for (auto* f : KeyOf(before.Fields)) oldKey.push_back(f->Name);
  for (auto* f : KeyOf(now.Fields)) {
    const TableField* old = match.Find(*f);
    newKey.push_back(old ? old->Name : "\x01" + f->Name);
    newNames.push_back(f->Name);
  }
  // The old key is dropped before the new one is added, since a table has at most one primary key
  // and the new name may equal the old. An emptied key is only dropped.
  if (oldKey != newKey) {
    if (!before.PriKeyName.empty()) clauses.push_back("DROP CONSTRAINT " + Quoted(before.PriKeyName));
    if (!newNames.empty())
      clauses.push_back("ADD CONSTRAINT " + Quoted(now.Table.Name + "_pkey") + " PRIMARY KEY (" +
                        QuotedList(newNames, ",\n") + ")");
  }
  std::vector<std::string> out = renames;
  if (!clauses.empty()) out.push_back("ALTER TABLE " + table + "\n" + Joined(clauses, ",\n"));
  out.insert(out.end(), trailing.begin(), trailing.end());
  return Joined(out, ";\n");
}

// Covers what surrounds the columns: checks, indexes, foreign keys, triggers, the table comment
// and table options. Work is sorted into clauses, which share one ALTER TABLE at the top of the
// script, and statements, which follow in the order they were added. A change that must happen
// early therefore belongs in clauses, and one that relies on it in statements. Names come from the
// edited structure, so column renames must already have run.
std::string GetUpdateTableExtraDDL(bool qualify, bool skipTableOptions, const TableStructure& before,
                                   const TableStructure& in) {
  CheckStructure(in);
  // A copy is taken because nameless checks receive their names in it, and the SQL builders below
  // should see those names.
  TableStructure now = in;
  const std::string prefix = SchemaPrefix(qualify, now.Table), name = Quoted(now.Table.Name), table = prefix + name;
  std::vector<std::string> clauses, statements;
  // A blank comment is written either as NULL or as the empty text, as the caller chooses.
  auto commentOn = [&](const std::string& what, const OptText& comment, bool blankIsNull) {
    return "COMMENT ON " + what + " IS " + (Blank(comment) ? std::string(blankIsNull ? "NULL" : "''") : Literal(*comment));
  };

  // Check constraints: a nameless one is named before it is looked up.
  for (size_t i = 0; i < now.Constraints.size(); i++)
    if (Blank(now.Constraints[i].Name)) now.Constraints[i].Name = DefaultCheckName(now.Table.Name, i + 1);
  // As the names are already filled in, a nameless check whose default name equals a stored one
  // continues that check instead of being added beside it.
  Matching<Constraint> checks(before.Constraints, now.Constraints);
  for (size_t i = 0; i < now.Constraints.size(); i++) {
    const Constraint& c = now.Constraints[i];
    const Constraint* old = checks.Find(c);
    const std::string on = "CONSTRAINT " + Quoted(c.Name) + " ON " + table;
    // The server cannot edit a check's condition in place, so the check is dropped under its old
    // name and added under the new one. Its comment goes with the old constraint and is written
    // again even when unchanged.
    if (!old || old->NoInherit != c.NoInherit || old->CheckClause != c.CheckClause) {
      if (old) clauses.push_back("DROP CONSTRAINT " + Quoted(old->Name));
      clauses.push_back("ADD " + getConstraintSql(i, false, now, c));
      if (!Blank(c.Comment)) statements.push_back(commentOn(on, c.Comment, false));
      continue;
    }
    // The rename is queued before any comment, because the comment addresses the check by its new
    // name.
    if (old->Name != c.Name)
      statements.push_back("ALTER TABLE " + table + " RENAME CONSTRAINT " + Quoted(old->Name) + " TO " + Quoted(c.Name));
    // A comment edited together with the name is applied too.
    if (c.Comment != old->Comment) statements.push_back(commentOn(on, c.Comment, !c.Comment));
  }
  // Dropping a column drops the checks, indexes and keys over it: a removed
  // one may be gone already.
  for (size_t i = 0; i < before.Constraints.size(); i++)
    if (!Blank(before.Constraints[i].Name) && !checks.Continued(i))
      clauses.push_back("DROP CONSTRAINT IF EXISTS " + Quoted(before.Constraints[i].OldName));

  // Indexes: looked up first, named after.
  Matching<TableIndex> indexes(before.Indexes, now.Indexes);
  // Removed indexes go first, which frees their names for the indexes created below.
  for (size_t i = 0; i < before.Indexes.size(); i++)
    if (!Blank(before.Indexes[i].OldName) && !indexes.Continued(i))
      statements.push_back("DROP INDEX IF EXISTS " + prefix + Quoted(before.Indexes[i].Name));
  for (auto index : now.Indexes) {
    const TableIndex* old = indexes.Find(index);
    if (Blank(index.Name)) index.Name = DefaultIndexName(now.Table.Name, index);
    const std::string on = "INDEX " + prefix + Quoted(index.Name);
    // A changed index is dropped before it is created again, since both may carry the same name.
    // Its comment is lost with it and has to be restated.
    if (!old || isIndexChanged(*old, index)) {
      if (old) statements.push_back("DROP INDEX " + prefix + Quoted(old->Name));
      statements.push_back(getIndexSql(qualify, now, index));
      if (!Blank(index.Comment)) statements.push_back(commentOn(on, index.Comment, true));
      continue;
    }
    // The new name stands without a schema, because a rename cannot move an index to another
    // schema.
    if (old->Name != index.Name)
      statements.push_back("ALTER INDEX " + prefix + Quoted(old->Name) + " RENAME TO " + Quoted(index.Name));
    if (index.Comment != old->Comment) statements.push_back(commentOn(on, index.Comment, true));
  }

  // Foreign keys.
  Matching<ForeignKey> keys(before.ForeignKeys, now.ForeignKeys);
  for (size_t i = 0; i < before.ForeignKeys.size(); i++)
    if (!Blank(before.ForeignKeys[i].OldName) && !keys.Continued(i))
      clauses.push_back("DROP CONSTRAINT IF EXISTS " + Quoted(before.ForeignKeys[i].Name));
  for (auto key : now.ForeignKeys) {
    const ForeignKey* old = keys.Find(key);
    if (Blank(key.Name)) key.Name = DefaultForeignKeyName(now.Table.Name, key);
    // The drop is a clause and the new key a statement, so the old name is free when the key is
    // added. Adding it after the index statements also lets a key that refers to its own table
    // rely on a unique index created above.
    if (!old || isForeignKeyChanged(*old, key)) {
      if (old) clauses.push_back("DROP CONSTRAINT " + Quoted(old->Name));
      statements.push_back(getForeignKeySql(qualify, now, key));
      if (!Blank(key.Comment)) statements.push_back(commentOn("CONSTRAINT " + Quoted(key.Name) + " ON " + table, key.Comment, true));
      continue;
    }
    // RENAME CONSTRAINT is a statement of its own: the server takes it in
    // no list of other changes.
    if (old->Name != key.Name)
      statements.push_back("ALTER TABLE " + table + " RENAME CONSTRAINT " + Quoted(old->Name) + " TO " + Quoted(key.Name));
    if (key.Comment != old->Comment)
      statements.push_back(commentOn("CONSTRAINT " + Quoted(key.Name) + " ON " + table, key.Comment, true));
  }

  // Triggers.
  Matching<Trigger> triggers(before.Triggers, now.Triggers);
  for (size_t i = 0; i < before.Triggers.size(); i++)
    if (!Blank(before.Triggers[i].OldName) && !triggers.Continued(i))
      statements.push_back("DROP TRIGGER IF EXISTS " + Quoted(before.Triggers[i].Name) + " ON " + table);
  for (const auto& t : now.Triggers) {
    const Trigger* old = triggers.Find(t);
    const std::string on = "TRIGGER " + Quoted(t.Name) + " ON " + table;
    // A changed trigger is replaced by a drop and a create, and both work on the same table, so
    // the drop must come first when the name stays.
    if (!old || isTriggerChanged(*old, t)) {
      if (old) statements.push_back("DROP TRIGGER IF EXISTS " + Quoted(old->Name) + " ON " + table);
      statements.push_back(getTriggerSql(qualify, now, t));
      if (!Blank(t.Comment)) statements.push_back(commentOn(on, t.Comment, true));
      continue;
    }
    // The comment below uses the new name and so has to follow this rename.
    if (old->Name != t.Name)
      statements.push_back("ALTER TRIGGER " + Quoted(old->Name) + " ON " + table + " RENAME TO " + Quoted(t.Name));
    if (t.Comment != old->Comment) statements.push_back(commentOn(on, t.Comment, true));
  }

  // A cleared table comment becomes the empty text.
  if (now.Table.Comment != before.Table.Comment) statements.push_back(commentOn("TABLE " + table, now.Table.Comment, false));
  // A cleared tablespace or owner yields no clause and the table keeps what it has. These join the
  // shared ALTER TABLE although they are collected last.
  if (!skipTableOptions) {
    if (now.Table.TableSpace != before.Table.TableSpace && !Blank(now.Table.TableSpace))
      clauses.push_back("SET TABLESPACE " + Quoted(*now.Table.TableSpace));
    if (now.Table.Owner != before.Table.Owner && !Blank(now.Table.Owner))
      clauses.push_back("OWNER TO " + Quoted(*now.Table.Owner));
  }
  std::vector<std::string> out;
  if (!clauses.empty()) out.push_back("ALTER TABLE " + table + "\n" + Joined(clauses, ",\n"));
  out.insert(out.end(), statements.begin(), statements.end());
  return Joined(out, ";\n");
}

// Columns and key come first, because checks, indexes and foreign keys in the second part may use
// columns that the first adds or renames. Blank parts are left out, so no empty statement appears
// and two equal structures give an empty text.
std::string GetUpdateTableDDL(bool qualify, DBType kind, const Version& v, const TableStructure& before,
                              const TableStructure& now) {
  std::vector<std::string> parts;
  for (auto text : {GetUpdateTableMainDDL(qualify, false, kind, v, before, now),
                    GetUpdateTableExtraDDL(qualify, false, before, now)})
    if (!Blank(text)) parts.push_back(text);
  return Joined(parts, ";\n");
}

// A blank OldName marks a table that does not exist yet and leads to the CREATE script. Otherwise
// the stored structure is read now, under the old name, and the edit is compared with that state
// rather than with one the caller loaded earlier.
std::string GetTableDDL(Executor& db, bool qualify, DBType kind, const Version& v, const TableStructure& s) {
  if (Blank(s.Table.OldName)) return GetCreateTableDDL(db, false, kind, v, s);
  TableStructure stored = GetTableStructure(db, s.Table.Db, s.Table.Schema, s.Table.OldName, kind, v);
  return GetUpdateTableDDL(qualify, kind, v, stored, s);
}

}  // namespace tolvan::postgresql::schema
