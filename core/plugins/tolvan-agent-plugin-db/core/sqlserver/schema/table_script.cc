// The CREATE TABLE script and the alteration script.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/sql_text.h"

namespace tolvan::sqlserver::schema {

namespace {

using Statements = std::vector<std::string>;

// Absent and empty text become the same here, so comparisons made through it see no change between
// the two.
std::string Text(const OptText& s) { return s.value_or(""); }

// An optionally signed run of digits as a whole number; nullopt otherwise.
std::optional<int64_t> WholeNumber(const std::string& s) {
  // A sign alone leaves no digits: "" and "-" both end with i equal to the size and give nullopt,
  // while "+5" gives 5.
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
  // reject a good number. Digits beyond the 64-bit range give nullopt rather than the clamped
  // value.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// [s].[t] with the schema when asked for and not blank, else [t].
std::string TableRef(bool withSchema, const TableSummary& t) {
  return withSchema && !Blank(t.Schema) ? Quoted(t.Schema) + "." + Quoted(t.Name) : Quoted(t.Name);
}

// The N'...' of a name inside a procedure call.
std::string N(const std::string& s) { return "N" + Literal(s); }

// The arguments that locate the table for the extended property procedures. They name the schema
// whether or not the script qualifies its tables, so callers write no properties when the schema
// is blank.
std::string TableLevel(const TableSummary& t) {
  return "@level0type = N'SCHEMA', @level0name = " + N(t.Schema) + ", @level1type = N'TABLE', @level1name = " +
         N(t.Name);
}
// The type goes into the text unescaped, so it has to be one of the fixed words such as COLUMN or
// INDEX; the name is escaped by N.
std::string Level2(const TableSummary& t, const char* type, const std::string& name) {
  return TableLevel(t) + ", @level2type = N'" + type + "', @level2name = " + N(name);
}

// The description (MS_Description) of the table (type null) or of one of
// its objects: added, updated or dropped.
enum class Act { Add, Update, Drop };
// For Drop the comment is not used, and callers pass an empty one.
std::string Description(Act act, const TableSummary& t, const char* type, const std::string& name,
                        const std::string& comment) {
  std::string where = type ? Level2(t, type, name) : TableLevel(t);
  switch (act) {
    case Act::Add:
      return "EXEC sp_addextendedproperty @name = N'MS_Description', @value = N" + Literal(comment) + ", " + where;
    case Act::Update:
      return "EXEC sp_updateextendedproperty @name = N'MS_Description', @value = N" + Literal(comment) + ", " + where;
    case Act::Drop: break;
  }
  return "EXEC sp_dropextendedproperty @name = N'MS_Description', " + where;
}

// Another extended property of the table (no constraint) or of a CHECK constraint.
std::string Property(Act act, const TableSummary& t, const std::string* constraint, const std::string& name,
                     const std::string& value) {
  std::string where = constraint ? Level2(t, "CONSTRAINT", *constraint) : TableLevel(t);
  switch (act) {
    case Act::Add:
      return "EXEC sp_addextendedproperty @name = N" + Literal(name) + ", @value = N" + Literal(value) + ", " + where;
    case Act::Update:
      return "EXEC sp_updateextendedproperty @name = N" + Literal(name) + ", @value = N" + Literal(value) + ", " +
             where;
    case Act::Drop: break;
  }
  return "EXEC sp_dropextendedproperty @name = N" + Literal(name) + ", " + where;
}

// The statements that turn one set of properties into another: drops of
// the names gone, then updates and adds.
void PropertyChanges(Statements& out, const TableSummary& t, const std::string* constraint, const OptText& before,
                     const OptText& now) {
  // With {x: 1, y: 2} before and {x: 3, z: 4} now, this drops y, updates x to 3 and adds z. A
  // property that stays equal writes nothing.
  auto a = parseExtendedProperties(before), b = parseExtendedProperties(now);
  for (const auto& [k, v] : a)
    if (!b.count(k)) out.push_back(Property(Act::Drop, t, constraint, k, v));
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if (it != a.end()) {
      // A property that exists may be updated to a blank value, whereas a new one with a blank
      // value is not added.
      if (it->second != v) out.push_back(Property(Act::Update, t, constraint, k, v));
    } else if (!Blank(v)) {
      out.push_back(Property(Act::Add, t, constraint, k, v));
    }
  }
}

// A description that went from one text to another (absent = empty).
void DescriptionChange(Statements& out, const TableSummary& t, const char* type, const std::string& name,
                       const std::string& before, const std::string& now) {
  // A change between two texts is written as a drop followed by an add, so "a" to "b" gives two
  // statements. The drop has to come first, because adding a property that already exists fails.
  if (before == now) return;
  if (!before.empty()) out.push_back(Description(Act::Drop, t, type, name, ""));
  if (!now.empty()) out.push_back(Description(Act::Add, t, type, name, now));
}

// Falls back to PK_ and the table name, so an unnamed key on Orders becomes PK_Orders.
std::string PrimaryKeyName(const TableStructure& s) {
  return s.PriKeyName.empty() ? "PK_" + s.Table.Name : s.PriKeyName;
}

// The clause is put in as it stands, inside parentheses added here; only the constraint's name is
// quoted.
std::string CheckSql(const std::string& tableRef, const Constraint& c) {
  return "ALTER TABLE " + tableRef + (c.IsDisabled ? " WITH NOCHECK" : "") + " ADD CONSTRAINT " + Quoted(c.Name) +
         " CHECK (" + c.CheckClause + ")";
}

// Writes the generated names into the structure itself, because the extra half later addresses
// each index by the same name when it describes it. Names already present are kept, so a second
// call changes nothing.
void NameIndexes(TableStructure& s) {
  for (auto& i : s.Indexes)
    if (!i.IsPrimary && Blank(i.Name)) i.Name = generateIndexName(s.Table.Name, i);
}

// Builds the half that makes the table usable: columns and primary key in one CREATE TABLE, then
// one statement for each other index. It fills in blank index names in s, which CreateExtra relies
// on.
Statements CreateMain(bool withSchema, TableStructure& s) {
  Statements lines;
  for (const auto& f : s.Fields) lines.push_back("    " + getFieldDefinition(f));
  // The key's column order comes from sortPriKeyFields, not from the order of the fields. A table
  // without key columns gets no constraint line.
  auto keys = sortPriKeyFields(s.Fields);
  if (!keys.empty()) {
    Statements quoted;
    for (const auto& k : keys) quoted.push_back(Quoted(k));
    lines.push_back("    CONSTRAINT " + Quoted(PrimaryKeyName(s)) + " PRIMARY KEY (" +
                    sqlutil::JoinTexts(quoted, ", ") + ")");
  }
  std::string create = "CREATE TABLE " + TableRef(withSchema, s.Table) + " (\n" + sqlutil::JoinTexts(lines, ",\n") +
                       "\n)";
  if (!Blank(s.Table.FileGroup)) create += " ON " + Quoted(*s.Table.FileGroup);
  Statements out{create};
  NameIndexes(s);
  // The primary index is left out because the PRIMARY KEY constraint above already creates it.
  for (const auto& i : s.Indexes)
    if (!i.IsPrimary) out.push_back(getCreateIndexSql(s.Table.Schema, s.Table.Name, i));
  return out;
}

// The trigger's statement, and its DISABLE when it is disabled.
void CreateTrigger(Statements& out, const TableStructure& s, bool withSchema, const std::string& tableRef,
                   const Trigger& tr) {
  out.push_back(getCreateTriggerSql(s.Table.Schema, s.Table.Name, withSchema, tr));
  if (tr.IsDisabled) out.push_back("DISABLE TRIGGER " + Quoted(tr.Name) + " ON " + tableRef);
}

// Adds foreign keys, checks and triggers first, then descriptions and properties, since a
// description can only be attached to an object that exists. Blank names are filled in s on the
// way, and the description loops below read them. Index names are not generated here, so
// CreateMain has to have run on the same s.
Statements CreateExtra(bool withSchema, TableStructure& s) {
  const TableSummary& t = s.Table;
  const std::string ref = TableRef(withSchema, t);
  Statements out;
  for (auto& k : s.ForeignKeys) {
    if (Blank(k.Name)) k.Name = generateForeignKeyName(t.Name, k);
    out.push_back(getCreateForeignKeySql(t.Schema, t.Name, k));
  }
  for (size_t i = 0; i < s.Constraints.size(); i++) {
    auto& c = s.Constraints[i];
    // The number is the position among all checks, named or not: an unnamed second check on Orders
    // becomes CK_Orders_2 even when the first has its own name. Triggers below are numbered the
    // same way.
    if (Blank(c.Name)) c.Name = "CK_" + t.Name + "_" + std::to_string(i + 1);
    out.push_back(CheckSql(ref, c));
  }
  for (size_t i = 0; i < s.Triggers.size(); i++) {
    auto& tr = s.Triggers[i];
    if (Blank(tr.Name)) tr.Name = "TR_" + t.Name + "_" + std::to_string(i + 1);
    CreateTrigger(out, s, withSchema, ref, tr);
  }
  // Extended properties are addressed through the schema, so without one the script ends here and
  // carries no descriptions.
  if (Blank(t.Schema)) return out;
  if (!Blank(t.Comment)) out.push_back(Description(Act::Add, t, nullptr, "", *t.Comment));
  for (const auto& [k, v] : parseExtendedProperties(t.ExtendedProperties)) {
    // The description written above wins over a property of its name.
    if (Blank(v) || (k == "MS_Description" && !Blank(t.Comment))) continue;
    out.push_back(Property(Act::Add, t, nullptr, k, v));
  }
  for (const auto& f : s.Fields)
    if (!Blank(f.Comment)) out.push_back(Description(Act::Add, t, "COLUMN", f.Name, *f.Comment));
  for (const auto& i : s.Indexes)
    if (!i.IsPrimary && !Blank(i.Comment)) out.push_back(Description(Act::Add, t, "INDEX", i.Name, *i.Comment));
  for (const auto& k : s.ForeignKeys)
    if (!Blank(k.Comment)) out.push_back(Description(Act::Add, t, "CONSTRAINT", k.Name, k.Comment));
  for (const auto& c : s.Constraints) {
    if (!Blank(c.Comment)) out.push_back(Description(Act::Add, t, "CONSTRAINT", c.Name, *c.Comment));
    for (const auto& [k, v] : parseExtendedProperties(c.ExtendedProperties))
      if (!Blank(v)) out.push_back(Property(Act::Add, t, &c.Name, k, v));
  }
  for (const auto& tr : s.Triggers)
    if (!Blank(tr.Comment)) out.push_back(Description(Act::Add, t, "TRIGGER", tr.Name, *tr.Comment));
  return out;
}

// Which old column each new field continues (by its OldName, each old
// column once), and what an alteration drops before it touches columns:
// the default constraints, the primary key and the indexes that hold an
// altered or dropped column.
struct Plan {
  std::vector<const TableField*> continues;  // per new field; null: added
  std::vector<const TableField*> dropped;    // old columns no new field continues
  std::set<std::string> defaultsDropped;     // old column names
  bool keyDropped = false;
  std::set<std::string> indexesDropped;      // old index names
  std::set<std::string> keysDropped;         // old foreign key names
};

// Compares the two structures without writing any SQL or changing them. With old columns a, b and
// c, and new fields continuing a and c plus one without OldName, continues is {a, c, null} and
// dropped is {b}. Both update halves call it, and must be given the same pair to agree on what was
// dropped.
Plan MakePlan(const TableStructure& before, const TableStructure& now) {
  Plan p;
  // Old columns not yet claimed. Claiming one erases it, so a second field with the same OldName
  // finds nothing and counts as added.
  std::map<std::string, const TableField*> open;
  for (const auto& f : before.Fields) open[f.Name] = &f;
  std::set<std::string> touched;
  for (const auto& f : now.Fields) {
    const TableField* old = nullptr;
    if (!f.OldName.empty())
      if (auto it = open.find(f.OldName); it != open.end()) {
        old = it->second;
        open.erase(it);
      }
    // Pushed for added fields too, as null, so that index n here matches index n in now.Fields.
    p.continues.push_back(old);
    if (old && isFieldChanged(*old, f)) touched.insert(old->Name);
  }
  // Walks the old fields rather than the map, so the drops follow the table's column order instead
  // of the alphabet.
  for (const auto& f : before.Fields)
    if (open.count(f.Name)) {
      p.dropped.push_back(&f);
      touched.insert(f.Name);
    }
  // DROP CONSTRAINT needs a name, so a default whose constraint name is unknown is not entered
  // here.
  for (const auto& f : before.Fields)
    if (touched.count(f.Name) && !Blank(f.Default) && !Blank(f.DefaultConstraintName))
      p.defaultsDropped.insert(f.Name);
  // One touched key column is enough to drop the whole key, for example only b in a key on (a, b).
  // The caller then rebuilds it after the column changes.
  if (!before.PriKeyName.empty())
    for (const auto& k : sortPriKeyFields(before.Fields)) p.keyDropped = p.keyDropped || touched.count(k) > 0;
  // The primary index is skipped because it goes with the key constraint, tracked by keyDropped.
  for (const auto& i : before.Indexes) {
    if (i.IsPrimary) continue;
    for (const auto& c : i.Columns)
      if (touched.count(c.Name)) p.indexesDropped.insert(i.Name);
  }
  // Only the columns on this table's side of a foreign key are looked at.
  for (const auto& k : before.ForeignKeys)
    for (const auto& c : k.Columns)
      if (touched.count(c)) p.keysDropped.insert(k.Name);
  return p;
}

// Finds the index that a new one continues. Null means there is none, and the caller then creates
// the index; the primary index is never returned.
const TableIndex* OldIndex(const TableStructure& before, const std::string& name) {
  if (Blank(name)) return nullptr;
  for (const auto& i : before.Indexes)
    if (!i.IsPrimary && i.Name == name) return &i;
  return nullptr;
}

// The same lookup by exact name for foreign keys, checks and triggers; a blank OldName marks a new
// object.
template <class T>
const T* Continued(const std::vector<T>& before, const std::string& oldName) {
  if (Blank(oldName)) return nullptr;
  for (const auto& o : before)
    if (o.Name == oldName) return &o;
  return nullptr;
}

// Looks at OldName rather than Name, so a renamed object still counts as continued and is not
// dropped as removed.
template <class T>
bool ContinuedByAny(const std::vector<T>& now, const std::string& name) {
  for (const auto& n : now)
    if (n.OldName == name) return true;
  return false;
}

// Order matters throughout: rename the table, release what depends on touched columns, change, add
// and drop columns, then rebuild the key and indexes. Blank index names are filled into now.
Statements UpdateMain(bool withSchema, bool skipIdentityReseed, const TableStructure& before, TableStructure& now) {
  const TableSummary& t = now.Table;
  const std::string ref = TableRef(withSchema, t);
  Statements out;
  // Names inside the procedures' literals are quoted: a name holding "."
  // or "]" names the object it is.
  if (!t.OldName.empty() && t.OldName != t.Name) {
    // The old name is quoted inside the literal, but the new name is passed bare, because
    // sp_rename takes it literally and brackets would become part of the name. The rename runs
    // first since every later statement uses the new table name.
    std::string from = Blank(t.OldSchema) ? Quoted(t.OldName) : Quoted(t.OldSchema) + "." + Quoted(t.OldName);
    out.push_back("EXEC sp_rename " + Literal(from) + ", " + Literal(t.Name) + ", 'OBJECT'");
  }
  Plan plan = MakePlan(before, now);
  // SQL Server refuses to alter or drop a column that a default constraint, key or index still
  // depends on, so these drops come before the column loop.
  for (const auto& f : before.Fields)
    if (plan.defaultsDropped.count(f.Name))
      out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(*f.DefaultConstraintName));
  if (plan.keyDropped) out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(before.PriKeyName));
  for (const auto& i : before.Indexes)
    if (plan.indexesDropped.count(i.Name)) out.push_back("DROP INDEX " + Quoted(i.Name) + " ON " + ref);
  for (const auto& k : before.ForeignKeys)
    if (plan.keysDropped.count(k.Name)) out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(k.Name));

  for (size_t n = 0; n < now.Fields.size(); n++) {
    const TableField& f = now.Fields[n];
    const TableField* old = plan.continues[n];
    if (!old) {
      out.push_back("ALTER TABLE " + ref + " ADD " + getFieldDefinition(f));
      continue;
    }
    if (f.OldName != f.Name) {
      // The path uses the table's new name, which the rename above has put in place by now,
      // together with the column's old name.
      std::string from = (Blank(t.Schema) ? "" : Quoted(t.Schema) + ".") + Quoted(t.Name) + "." + Quoted(f.OldName);
      out.push_back("EXEC sp_rename " + Literal(from) + ", " + Literal(f.Name) + ", 'COLUMN'");
    }
    // Comes after the column rename because the definition is built from the new field. A column
    // that is only renamed gets no ALTER COLUMN unless isFieldChanged reports a change.
    if (isFieldChanged(*old, f)) out.push_back("ALTER TABLE " + ref + " ALTER COLUMN " + getFieldDefinitionForAlter(f));
    const std::string oldDefault = Text(old->Default), newDefault = Text(f.Default);
    // The default was dropped above to free the column, so it has to be added again even when its
    // text is unchanged; comparing old and new alone would lose it.
    if (plan.defaultsDropped.count(old->Name)) {
      if (!newDefault.empty()) out.push_back("ALTER TABLE " + ref + " ADD DEFAULT " + newDefault + " FOR " + Quoted(f.Name));
    } else if (oldDefault != newDefault) {
      if (!oldDefault.empty() && !Blank(old->DefaultConstraintName))
        out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(*old->DefaultConstraintName));
      if (!newDefault.empty()) out.push_back("ALTER TABLE " + ref + " ADD DEFAULT " + newDefault + " FOR " + Quoted(f.Name));
    }
    // Reseeds only a column that is an identity both before and after; a changed counter from "50"
    // to "100" writes RESEED, 100.
    if (old->IsIdentity && f.IsIdentity && !skipIdentityReseed) {
      std::string was = Text(old->IdentityCurrentValue);
      std::string want = Blank(f.IdentityCurrentValue) ? "" : *f.IdentityCurrentValue;
      auto value = WholeNumber(want);
      // An empty or non-numeric wish is passed over without an error. The statement prints the
      // parsed number rather than the given text, so "+5" is written as 5.
      if (was != want && !want.empty() && value) {
        std::string name = Blank(t.Schema) ? Quoted(t.Name) : Quoted(t.Schema) + "." + Quoted(t.Name);
        out.push_back("DBCC CHECKIDENT (" + Literal(name) + ", RESEED, " + std::to_string(*value) + ")");
      }
    }
  }
  // Dropped after the new columns are added, because a table must keep at least one column:
  // replacing every column would otherwise fail.
  for (const TableField* f : plan.dropped) out.push_back("ALTER TABLE " + ref + " DROP COLUMN " + Quoted(f->Name));

  auto oldKeys = sortPriKeyFields(before.Fields), newKeys = sortPriKeyFields(now.Fields);
  // Either the key's columns differ, or the key was dropped above to free a column and must come
  // back. Going from (id) to (id, line) with no touched column drops the key here and adds it with
  // both; an unchanged key freed above is only added.
  if (oldKeys != newKeys || plan.keyDropped) {
    if (oldKeys != newKeys && !before.PriKeyName.empty() && !plan.keyDropped)
      out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(before.PriKeyName));
    // When no key columns remain, the key is dropped and nothing replaces it.
    if (!newKeys.empty()) {
      Statements quoted;
      for (const auto& k : newKeys) quoted.push_back(Quoted(k));
      out.push_back("ALTER TABLE " + ref + " ADD CONSTRAINT " + Quoted(PrimaryKeyName(now)) + " PRIMARY KEY (" +
                    sqlutil::JoinTexts(quoted, ", ") + ")");
    }
  }

  NameIndexes(now);
  for (const auto& i : now.Indexes) {
    if (i.IsPrimary) continue;
    // Four outcomes: a new index is created, a changed one is dropped and created, one already
    // dropped for its column is only created, and an unchanged one that still stands writes
    // nothing.
    const TableIndex* old = OldIndex(before, i.OldName);
    bool dropped = old && plan.indexesDropped.count(old->Name);
    if (!old) {
      out.push_back(getCreateIndexSql(t.Schema, t.Name, i));
    } else if (isIndexChanged(*old, i)) {
      if (!dropped) out.push_back("DROP INDEX " + Quoted(i.OldName) + " ON " + ref);
      out.push_back(getCreateIndexSql(t.Schema, t.Name, i));
    } else if (dropped) {
      out.push_back(getCreateIndexSql(t.Schema, t.Name, i));
    }
  }
  // Removes old indexes that no new one continues, leaving out those already dropped for their
  // column, since a second DROP INDEX would fail.
  for (const auto& i : before.Indexes)
    if (!i.IsPrimary && !ContinuedByAny(now.Indexes, i.Name) && !plan.indexesDropped.count(i.Name))
      out.push_back("DROP INDEX " + Quoted(i.Name) + " ON " + ref);
  return out;
}

// Brings foreign keys, checks, triggers and descriptions in line, and is meant to run after the
// UpdateMain script: it assumes renamed columns and rebuilt indexes are in place. It fills blank
// names into now as it goes.
Statements UpdateExtra(bool withSchema, const TableStructure& before, TableStructure& now) {
  const TableSummary& t = now.Table;
  const std::string ref = TableRef(withSchema, t);
  const bool described = !Blank(t.Schema);
  Statements out;
  // Worked out again instead of being passed in, as this half can be requested alone. Names that
  // UpdateMain generated do not affect the result.
  Plan plan = MakePlan(before, now);

  // Repeated for the same reason; it has no effect when UpdateMain has already named the indexes.
  NameIndexes(now);
  for (const auto& i : now.Indexes) {
    if (i.IsPrimary) continue;
    const TableIndex* old = OldIndex(before, i.OldName);
    // A created or re-created index has no description yet.
    if (!old || isIndexChanged(*old, i) || plan.indexesDropped.count(old->Name)) {
      if (described && !Blank(i.Comment)) out.push_back(Description(Act::Add, t, "INDEX", i.Name, *i.Comment));
    } else if (described) {
      DescriptionChange(out, t, "INDEX", i.Name, Text(old->Comment), Text(i.Comment));
    }
  }

  auto keyComment = [&](const ForeignKey& k) {
    if (described && !Blank(k.Comment)) out.push_back(Description(Act::Add, t, "CONSTRAINT", k.Name, k.Comment));
  };
  for (auto& k : now.ForeignKeys) {
    if (Blank(k.Name)) k.Name = generateForeignKeyName(t.Name, k);
    const ForeignKey* old = Continued(before.ForeignKeys, k.OldName);
    // A key the first half dropped for its column is created again.
    const bool recreate = old && plan.keysDropped.count(old->Name);
    // A key that can stay only has its enabled state and description adjusted, so its rows need no
    // new check by a rebuild.
    if (old && !recreate && !isForeignKeyChanged(*old, k)) {
      if (old->IsDisabled != k.IsDisabled)
        out.push_back("ALTER TABLE " + ref + (k.IsDisabled ? " NOCHECK CONSTRAINT " : " CHECK CONSTRAINT ") +
                      Quoted(k.Name));
      if (described && old->Comment != k.Comment) {
        if (!Blank(old->Comment)) out.push_back(Description(Act::Drop, t, "CONSTRAINT", k.Name, ""));
        keyComment(k);
      }
      continue;
    }
    // A recreated key has already been dropped by the first half, so dropping it here as well
    // would fail.
    if (old && !recreate) out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(k.OldName));
    out.push_back(getCreateForeignKeySql(t.Schema, t.Name, k));
    keyComment(k);
  }
  // Removed keys are dropped here unless the first half did so for a touched column.
  for (const auto& k : before.ForeignKeys)
    if (!ContinuedByAny(now.ForeignKeys, k.Name) && !plan.keysDropped.count(k.Name)) out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(k.Name));

  for (size_t n = 0; n < now.Constraints.size(); n++) {
    auto& c = now.Constraints[n];
    if (Blank(c.Name)) c.Name = "CK_" + t.Name + "_" + std::to_string(n + 1);
    const Constraint* old = Continued(before.Constraints, c.OldName);
    // An unchanged check is switched on or off in place; its description and properties are
    // compared only when a schema is there to address them.
    if (old && !isConstraintChanged(*old, c)) {
      if (old->IsDisabled != c.IsDisabled)
        out.push_back("ALTER TABLE " + ref + (c.IsDisabled ? " NOCHECK CONSTRAINT " : " CHECK CONSTRAINT ") +
                      Quoted(c.Name));
      if (described) {
        DescriptionChange(out, t, "CONSTRAINT", c.Name, Text(old->Comment), Text(c.Comment));
        if (Text(old->ExtendedProperties) != Text(c.ExtendedProperties))
          PropertyChanges(out, t, &c.Name, old->ExtendedProperties, c.ExtendedProperties);
      }
      continue;
    }
    // The drop uses the old name and comes before the add, so a changed check may keep its name.
    // Its properties go with it, which is why all of them are added afresh below.
    if (old) out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(c.OldName));
    out.push_back(CheckSql(ref, c));
    if (described) {
      if (!Blank(c.Comment)) out.push_back(Description(Act::Add, t, "CONSTRAINT", c.Name, *c.Comment));
      for (const auto& [k, v] : parseExtendedProperties(c.ExtendedProperties))
        if (!Blank(v)) out.push_back(Property(Act::Add, t, &c.Name, k, v));
    }
  }
  for (const auto& c : before.Constraints)
    if (!ContinuedByAny(now.Constraints, c.Name)) out.push_back("ALTER TABLE " + ref + " DROP CONSTRAINT " + Quoted(c.Name));

  // A trigger belongs to a schema, not to its table's name, so the drop is qualified by the schema
  // when there is one.
  auto dropTrigger = [&](const std::string& name) {
    out.push_back("DROP TRIGGER " + (described ? Quoted(t.Schema) + "." : std::string()) + Quoted(name));
  };
  for (size_t n = 0; n < now.Triggers.size(); n++) {
    auto& tr = now.Triggers[n];
    if (Blank(tr.Name)) tr.Name = "TR_" + t.Name + "_" + std::to_string(n + 1);
    const Trigger* old = Continued(before.Triggers, tr.OldName);
    if (old && !isTriggerChanged(*old, tr)) {
      if (old->IsDisabled != tr.IsDisabled)
        out.push_back((tr.IsDisabled ? "DISABLE TRIGGER " : "ENABLE TRIGGER ") + Quoted(tr.Name) + " ON " + ref);
      if (described) DescriptionChange(out, t, "TRIGGER", tr.Name, Text(old->Comment), Text(tr.Comment));
      continue;
    }
    if (old) dropTrigger(tr.OldName);
    // The schema's presence decides here whether the trigger's statement is qualified, not
    // withSchema.
    out.push_back(getCreateTriggerSql(t.Schema, t.Name, described, tr));
    if (described && !Blank(tr.Comment)) out.push_back(Description(Act::Add, t, "TRIGGER", tr.Name, *tr.Comment));
    // A newly created trigger is enabled, so a disabled one needs this extra statement.
    if (tr.IsDisabled) out.push_back("DISABLE TRIGGER " + Quoted(tr.Name) + " ON " + ref);
  }
  for (const auto& tr : before.Triggers)
    if (!ContinuedByAny(now.Triggers, tr.Name)) dropTrigger(tr.Name);

  if (described) {
    // Column descriptions follow the columns: added, changed or cleared.
    for (size_t n = 0; n < now.Fields.size(); n++) {
      const TableField& f = now.Fields[n];
      // An added column has no old field and so starts from an empty description.
      const TableField* old = plan.continues[n];
      std::string was = old ? Text(old->Comment) : "", want = Blank(f.Comment) ? "" : *f.Comment;
      if (was == want) continue;
      if (want.empty()) {
        if (!Blank(was)) out.push_back(Description(Act::Drop, t, "COLUMN", f.Name, ""));
      } else {
        // Unlike DescriptionChange, a text replacing a non-blank one becomes a single update; from
        // "id" to "key" gives one statement.
        out.push_back(Description(Blank(was) ? Act::Add : Act::Update, t, "COLUMN", f.Name, want));
      }
    }
    DescriptionChange(out, t, nullptr, "", Text(before.Table.Comment), Text(t.Comment));
    if (Text(before.Table.ExtendedProperties) != Text(t.ExtendedProperties))
      PropertyChanges(out, t, nullptr, before.Table.ExtendedProperties, t.ExtendedProperties);
  }
  // Only SQL comments are written for a new filegroup, so running the script does not move the
  // table. A cleared filegroup writes nothing.
  const std::string group = Text(t.FileGroup);
  if (Text(before.Table.FileGroup) != group && !group.empty())
    out.push_back("-- Note: moving a table to another filegroup requires rebuilding its clustered index or the "
                  "table\n-- Target filegroup: " +
                  group + "\n-- Example: CREATE CLUSTERED INDEX [PK_Name] ON " + ref +
                  " ([PrimaryKeyColumn]) WITH (DROP_EXISTING = ON) ON " + Quoted(group));
  return out;
}

// The first list is taken by value so that callers can move theirs in; b follows it in order.
Statements Both(Statements a, const Statements& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The structure is not const because generated names stay in it; pass the same one on to
// GetCreateTableExtraDDL.
std::string GetCreateTableMainDDL(Executor&, bool withSchema, DBType, const Version&, TableStructure& s) {
  return JoinBatches(CreateMain(withSchema, s));
}

std::string GetCreateTableExtraDDL(Executor&, bool withSchema, TableStructure& s) {
  return JoinBatches(CreateExtra(withSchema, s));
}

std::string GetCreateTableDDL(Executor&, bool withSchema, DBType, const Version&, TableStructure& s) {
  // Built in its own statement because C++ leaves the order of argument evaluation open, and
  // CreateExtra needs the index names that CreateMain fills in.
  auto main = CreateMain(withSchema, s);
  return JoinBatches(Both(std::move(main), CreateExtra(withSchema, s)));
}

// Reads the table as it stands in the database and scripts it with schema-qualified names.
std::string ShowCreateTableSql(Executor& ex, const std::string& db, const std::string& schema,
                               const std::string& table, DBType dialect, const Version& version) {
  TableStructure s = GetTableStructure(ex, db, schema, table, dialect, version);
  return GetCreateTableDDL(ex, true, dialect, version, s);
}

std::string GetUpdateTableMainDDL(bool withSchema, bool skipIdentityReseed, DBType, const Version&,
                                  const TableStructure& before, TableStructure& now) {
  return JoinBatches(UpdateMain(withSchema, skipIdentityReseed, before, now));
}

std::string GetUpdateTableExtraDDL(bool withSchema, bool, DBType, const Version&, const TableStructure& before,
                                   TableStructure& now) {
  return JoinBatches(UpdateExtra(withSchema, before, now));
}

// Both halves get the same before and now, so their plans agree; the main half comes first in the
// script.
std::string GetUpdateTableDDL(bool withSchema, bool skipIdentityReseed, DBType, const Version&,
                              const TableStructure& before, TableStructure& now) {
  auto main = UpdateMain(withSchema, skipIdentityReseed, before, now);
  return JoinBatches(Both(std::move(main), UpdateExtra(withSchema, before, now)));
}

// A blank OldName means a new table. Otherwise the current state is read under the old schema and
// name, and s is treated as the wanted state.
std::string GetTableDDL(Executor& ex, bool skipIdentityReseed, bool withSchema, DBType dialect,
                        const Version& version, TableStructure& s) {
  // Checked before the branch, so creation and alteration go through the same check ahead of any
  // catalogue read here.
  CheckStructure(s);
  if (Blank(s.Table.OldName)) return GetCreateTableDDL(ex, withSchema, dialect, version, s);
  TableStructure before = GetTableStructure(ex, s.Table.Db, s.Table.OldSchema, s.Table.OldName, dialect, version);
  return GetUpdateTableDDL(withSchema, skipIdentityReseed, dialect, version, before, s);
}

}  // namespace tolvan::sqlserver::schema
