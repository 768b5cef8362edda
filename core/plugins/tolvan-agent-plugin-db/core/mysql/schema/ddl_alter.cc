// The alter half of the DDL generator: what turns the table as the server
// has it (old) into the structure the page or a synchronisation wants
// (new). New items are tied to old ones by their OldName.
#include <algorithm>
#include <map>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql::schema {

using namespace ddl;
using F = mapper::FieldFormatType;

namespace {

// The map points into items, so the vector must outlive it and must not be resized meanwhile. With
// duplicate names emplace keeps the first entry.
template <class T>
std::map<std::string, const T*> ByName(const std::vector<T>& items) {
  std::map<std::string, const T*> m;
  for (auto& i : items) m.emplace(i.Name, &i);
  return m;
}

// The old item a new one names, or nullptr.
template <class T>
const T* Named(const std::map<std::string, const T*>& old, const std::string& oldName) {
  // A blank OldName marks an item as new. An OldName the old table does not hold gives nullptr as
  // well, so the callers add such an item instead of altering it.
  if (Blank(oldName)) return nullptr;
  auto it = old.find(oldName);
  return it == old.end() ? nullptr : it->second;
}

// Old items that no new item names any more.
template <class T>
std::vector<const T*> Gone(const std::vector<T>& old, const std::vector<T>& wanted) {
  std::vector<const T*> out;
  for (auto& o : old) {
    // An old item without an OldName is never reported, because the callers build their DROP
    // clause from that field.
    if (Blank(o.OldName)) continue;
    // The match is on the new item's OldName, not its Name, so a renamed item still counts as kept
    // and is not dropped.
    bool named = std::any_of(wanted.begin(), wanted.end(), [&](const T& n) { return n.OldName == o.Name; });
    if (!named) out.push_back(&o);
  }
  return out;
}

// Names of the key columns in key order, which may differ from column order: b at position 1 and a
// at position 2 give (b, a) even if a is declared first. A field without a PriPosition is not part
// of the key.
std::vector<std::string> PrimaryKeyNames(const TableStructure& s) {
  std::vector<const TableField*> pk;
  for (auto& f : s.Fields)
    if (f.PriPosition) pk.push_back(&f);
  std::stable_sort(pk.begin(), pk.end(), [](auto* a, auto* b) { return *a->PriPosition < *b->PriPosition; });
  std::vector<std::string> names;
  for (auto* f : pk) names.push_back(f->Name);
  return names;
}

// Lets isTriggerChanged ignore layout, so re-indenting a body does not recreate the trigger.
// Letter case still counts.
std::string WithoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\t' && c != '\r' && c != '\n' && c != ' ') out.push_back(c);
  return out;
}

// Clauses of one ALTER TABLE are separated by commas; skipping empty parts keeps a stray comma out
// of the statement.
void Append(std::string& text, const std::string& part) {
  if (part.empty()) return;
  if (!text.empty()) text += ",\n";
  text += part;
}

int IndexOfOldName(const std::vector<TableField>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].OldName == name) return static_cast<int>(i);
  return -1;
}

// Whether a field that moved (its Order changed) also moved among its neighbours.
bool NeighbourhoodChanged(const std::vector<TableField>& oldFields, const std::vector<TableField>& newFields,
                          const TableField& o, const TableField& n) {
  int j = IndexOfOldName(oldFields, o.Name), i = IndexOfOldName(newFields, n.Name);
  // A column that cannot be found by OldName in either list counts as moved, so its definition is
  // written again with a position.
  if (j < 0 || i < 0) return true;
  int oLast = static_cast<int>(oldFields.size()) - 1, nLast = static_cast<int>(newFields.size()) - 1;
  if ((j == 0) != (i == 0)) return true;
  // The check above made j and i both zero or both positive, so i - 1 stays inside the list. The
  // last-column check does the same for i + 1 below.
  if (j > 0 && oldFields[j - 1].Name != newFields[i - 1].Name) return true;
  if ((j == oLast) != (i == nLast)) return true;
  if (j < oLast && oldFields[j + 1].Name != newFields[i + 1].Name) return true;
  // Compares up to two columns on each side, cut off at the ends of the lists. Example: a, b, c,
  // d, e becomes x, a, b, c, d, e. Column a is no longer first, and the window of b grows from
  // 0..3 to 0..4, so both count as moved. Column c still has a, b before it and d, e after it, so
  // it is left alone although its Order went from one value to another.
  int oFrom = std::max(0, j - 2), oTo = std::min(oLast, j + 2), nFrom = std::max(0, i - 2), nTo = std::min(nLast, i + 2);
  if (oTo - oFrom != nTo - nFrom) return true;
  for (int d = 0; d <= 2; d++) {
    if (j - d >= oFrom && i - d >= nFrom && oldFields[j - d].Name != newFields[i - d].Name) return true;
    if (j + d <= oTo && i + d <= nTo && oldFields[j + d].Name != newFields[i + d].Name) return true;
  }
  return false;
}

}  // namespace

// Compares the attributes that matter for the type's class, and looks at position last. Types are
// compared in upper case, so int and INT are equal.
bool isFieldChanged(const std::vector<TableField>& oldFields, const std::vector<TableField>& newFields, bool v8,
                    const TableField& o, const TableField& n) {
  std::string T = Upper(n.FieldType);
  F c = ClassOf(T);
  bool changed = o.Name != n.Name || o.AutoUpdate != n.AutoUpdate || Upper(o.FieldType) != T;
  // The length of a YEAR is ignored, so YEAR(4) against YEAR is no change by itself.
  if (T != "YEAR") {
    if (T == "VARBINARY" || T == "BINARY") changed = changed || o.Length != n.Length;
    else if (c == F::Number) changed = changed || o.Scala != n.Scala || o.Length != n.Length;
    else if (c == F::Integer || c == F::Text || c == F::Time || c == F::DateTime || c == F::Enum || c == F::Bit)
      changed = changed || o.Length != n.Length;
  }
  if (c == F::Number || c == F::Integer)
    changed = changed || o.ZeroFill != n.ZeroFill || o.AutoIncrement != n.AutoIncrement || o.Unsigned != n.Unsigned;
  if (c == F::Text || c == F::Enum) changed = changed || o.Charset != n.Charset || o.Collation != n.Collation;
  if (c == F::Enum) changed = changed || o.Enums != n.Enums;
  changed = changed || o.Nullable != n.Nullable || o.Comment != n.Comment || o.AutoGen != n.AutoGen ||
            o.AutoGenType != n.AutoGenType || o.Default != n.Default;
  // The expression of a generated column is compared only when v8 is set; otherwise a difference
  // in it alone produces no clause.
  if (v8) changed = changed || o.AutoGenExp != n.AutoGenExp;
  // An equal Order settles the matter. A different one may just come from columns added or dropped
  // elsewhere, so the neighbours decide whether this column really has to move.
  if (changed || o.Order == n.Order) return changed;
  return NeighbourhoodChanged(oldFields, newFields, o, n);
}

bool isIndexChanged(const Index& o, const Index& n) {
  if (o.Name != n.Name || o.Nullable != n.Nullable || o.IsUnique != n.IsUnique || o.Type != n.Type ||
      o.Comment != n.Comment || o.Fields.size() != n.Fields.size())
    return true;
  // Columns are compared pairwise, since their order is part of the index: (a, b) and (b, a)
  // differ. The size check above keeps n.Fields[i] in range.
  for (size_t i = 0; i < o.Fields.size(); i++) {
    auto &a = o.Fields[i], &b = n.Fields[i];
    // A prefix or expression change needs the index rebuilt like any other.
    if (a.Name != b.Name || a.OrderType != b.OrderType || a.SubPart != b.SubPart || a.IsExpression != b.IsExpression)
      return true;
  }
  return false;
}

bool isForeignKeyChanged(const ForeignKey& o, const ForeignKey& n) {
  return o.Name != n.Name || o.UpdateRule != n.UpdateRule || o.DeleteRule != n.DeleteRule ||
         o.ReferencedTable != n.ReferencedTable || o.ReferencedSchema != n.ReferencedSchema || o.Columns != n.Columns ||
         o.ReferencedColumns != n.ReferencedColumns;
}

bool isTriggerChanged(const TriggerItem& o, const TriggerItem& n) {
  return o.Name != n.Name || o.Timing != n.Timing || o.Manipulation != n.Manipulation ||
         WithoutBlanks(o.Statement) != WithoutBlanks(n.Statement);
}

// Collects the clauses for columns, indexes, table options and primary key into a single ALTER
// TABLE, or returns "" when nothing differs. Foreign keys and triggers are left to
// GetUpdateTableExtraDDL.
std::string GetUpdateTableMainDDL(bool skipAutoIncrement, DBType dialect, const Version& version,
                                  const TableStructure& old, const TableStructure& wanted) {
  bool v8 = IsV8(dialect, version);
  auto oldFields = ByName(old.Fields);
  std::vector<std::string> changes;
  auto& nf = wanted.Fields;
  for (size_t k = 0; k < nf.size(); k++) {
    auto& n = nf[k];
    const TableField* o = Named(oldFields, n.OldName);
    if (o && !isFieldChanged(old.Fields, nf, v8, *o, n)) continue;
    // The position is left out only for new columns at the tail, which MySQL appends anyway. With
    // existing a and b, the list a, x, b gives x "AFTER a", while a, b, x gives x no position.
    // AFTER takes the previous column's wanted name, not its old one.
    std::string pos;
    if (k == 0) {
      pos = " FIRST";
    } else if (std::any_of(nf.begin() + static_cast<long>(k), nf.end(), [](auto& f) { return !f.OldName.empty(); })) {
      pos = " AFTER " + Q(nf[k - 1].Name);
    }
    if (!o) changes.push_back("ADD COLUMN " + getFieldSql("", dialect, version, n) + pos);
    else if (!Blank(n.Name) && n.Name != n.OldName)
      changes.push_back("CHANGE COLUMN " + getFieldSql(n.Name, dialect, version, n) + pos);
    else changes.push_back("MODIFY COLUMN " + getFieldSql("", dialect, version, n) + pos);
  }
  std::vector<std::string> drops;
  for (auto* o : Gone(old.Fields, nf)) drops.push_back("DROP COLUMN " + Q(o->OldName));

  auto oldIndexes = ByName(old.Indexes);
  std::vector<std::string> indexChanges, indexDrops;
  for (auto& i : wanted.Indexes) {
    const Index* o = Named(oldIndexes, i.OldName);
    // A changed index has no in-place form here: it is dropped under its old name and added again
    // within the same statement.
    if (!o) indexChanges.push_back("ADD " + getIndexSql(i));
    else if (isIndexChanged(*o, i)) indexChanges.push_back("DROP INDEX " + Q(i.OldName) + ",\nADD " + getIndexSql(i));
  }
  for (auto* o : Gone(old.Indexes, wanted.Indexes)) indexDrops.push_back("DROP INDEX " + Q(o->OldName));

  auto &ot = old.Table, &nt = wanted.Table;
  std::string options;
  if (ot.Engine != nt.Engine && !Blank(nt.Engine)) options += "ENGINE = " + *nt.Engine;
  // Both are written even if just one differs, because MySQL falls back to the character set's
  // default collation when CHARACTER SET stands alone. These clauses set the table's defaults and
  // do not convert existing columns.
  if (ot.Charset != nt.Charset || ot.Collation != nt.Collation) {
    if (!Blank(nt.Charset)) options += " CHARACTER SET = " + *nt.Charset;
    if (!Blank(nt.Collation)) options += " COLLATE = " + *nt.Collation;
  }
  // The page's new value against the table's present one.
  if (!skipAutoIncrement && !Blank(nt.NewAutoIncrement) && nt.NewAutoIncrement != ot.AutoIncrement)
    options += " AUTO_INCREMENT = " + *nt.NewAutoIncrement;
  // As with the engine, a blank wanted value means "leave as it is" and writes nothing.
  if (ot.RowFormat != nt.RowFormat && !Blank(nt.RowFormat)) options += " ROW_FORMAT = " + *nt.RowFormat;
  // Unlike the other options, a missing comment is written as an empty literal, since that is how
  // MySQL removes one.
  if (ot.Comment != nt.Comment) options += " COMMENT = " + Lit(nt.Comment.value_or(""));

  std::string text;
  Append(text, JoinWith(drops, ",\n"));
  Append(text, JoinWith(changes, ",\n"));
  Append(text, JoinWith(indexChanges, ",\n"));
  Append(text, JoinWith(indexDrops, ",\n"));
  Append(text, options);
  auto oldPk = PrimaryKeyNames(old), newPk = PrimaryKeyNames(wanted);
  // Names are compared, so renaming a key column also rebuilds the key: (id) against (uid) gives
  // DROP PRIMARY KEY and ADD PRIMARY KEY. Keeping this in the same statement as the columns
  // matters for AUTO_INCREMENT, as MySQL refuses such a column unless it is a key when the
  // statement ends.
  if (oldPk != newPk) {
    if (!oldPk.empty()) Append(text, "DROP PRIMARY KEY");
    std::vector<std::string> quoted;
    for (auto& n : newPk) quoted.push_back(Q(n));
    if (!newPk.empty()) Append(text, "ADD PRIMARY KEY (" + JoinWith(quoted, ",\n") + ")");
  }
  if (Blank(text)) return "";
  return "ALTER TABLE " + Q(nt.Name) + " \n " + text + ";";
}

// Foreign keys go into an ALTER TABLE of their own; triggers need separate statements, as ALTER
// TABLE cannot carry them.
std::string GetUpdateTableExtraDDL(const TableStructure& old, const TableStructure& wanted) {
  auto oldKeys = ByName(old.ForeignKeys);
  std::vector<std::string> keyChanges, keyDrops;
  for (auto& k : wanted.ForeignKeys) {
    const ForeignKey* o = Named(oldKeys, k.OldName);
    if (!o) {
      keyChanges.push_back("ADD " + getForeignKeySql(k, wanted.Table));
      continue;
    }
    // Works on a copy, because o points into old. When old has an OldSchema, a reference to its
    // own schema is compared under that name: with Schema b and OldSchema a, a key referencing b
    // is compared as referencing a, so the schema name alone does not force a rebuild. References
    // to other schemas stay as they are.
    ForeignKey mapped = *o;
    if (!old.Table.OldSchema.empty() && mapped.ReferencedSchema == old.Table.Schema)
      mapped.ReferencedSchema = old.Table.OldSchema;
    if (isForeignKeyChanged(mapped, k))
      keyChanges.push_back("DROP FOREIGN KEY " + Q(k.OldName) + ",\nADD " + getForeignKeySql(k, wanted.Table));
  }
  for (auto* o : Gone(old.ForeignKeys, wanted.ForeignKeys)) keyDrops.push_back("DROP FOREIGN KEY " + Q(o->OldName));
  std::string fk = JoinWith({JoinWith(keyChanges, ",\n"), JoinWith(keyDrops, ",\n")}, ",\n");

  auto oldTriggers = ByName(old.Triggers);
  const std::string schema = Q(old.Table.Schema);
  std::vector<std::string> triggerChanges, triggerDrops;
  for (auto& t : wanted.Triggers) {
    const TriggerItem* o = Named(oldTriggers, t.OldName);
    if (o && !isTriggerChanged(*o, t)) continue;
    std::string create = "CREATE TRIGGER " + schema + "." + Q(t.Name) + " " + t.Timing + " " + t.Manipulation +
                         " ON " + Q(wanted.Table.Name) + " FOR EACH ROW BEGIN " + Body(t.Statement) + " END;";
    // MySQL has no ALTER TRIGGER, so a changed trigger is dropped under its old name before being
    // created again.
    triggerChanges.push_back(o ? "DROP TRIGGER " + schema + "." + Q(t.OldName) + ";\n" + create : create);
  }
  for (auto* o : Gone(old.Triggers, wanted.Triggers))
    triggerDrops.push_back("DROP TRIGGER " + Q(o->Schema) + "." + Q(o->OldName));

  std::vector<std::string> parts;
  if (!Blank(fk)) parts.push_back("ALTER TABLE " + Q(wanted.Table.Name) + " \n " + fk + ";");
  if (!triggerChanges.empty()) parts.push_back(sqlutil::Join(triggerChanges));
  if (!triggerDrops.empty()) parts.push_back(sqlutil::Join(triggerDrops));
  return JoinWith(parts, "\n");
}

std::string GetUpdateTableDDL(bool skipAutoIncrement, DBType dialect, const Version& version,
                              const TableStructure& old, const TableStructure& wanted) {
  // The main script comes first, because a new foreign key may need columns and indexes that it
  // adds.
  std::vector<std::string> parts;
  for (auto p : {GetUpdateTableMainDDL(skipAutoIncrement, dialect, version, old, wanted),
                 GetUpdateTableExtraDDL(old, wanted)})
    if (!Blank(p)) parts.push_back(p);
  return JoinWith(parts, "\n");
}

namespace {

// Whether the connection reads backslashes as ordinary characters.
bool NoBackslashEscapes(Executor& db) {
  // No row or a NULL leaves mode empty, which is then read as a session without special quoting
  // rules.
  auto rows = db.Queryx("SELECT @@SESSION.sql_mode", {});
  std::string mode;
  if (rows->Next() && !rows->Values().empty() && !(*rows)[0].IsNull()) mode = (*rows)[0].ToString();
  // Reads the result to its end before GetTableDDL sends further queries over the same db.
  while (rows->Next()) {
  }
  return sqlutil::MysqlQuotingOf(mode).noBackslashEscapes;
}

}  // namespace

std::string GetTableDDL(Executor& db, bool skipAutoIncrement, DBType dialect, const Version& version,
                        const TableStructure& wanted) {
  // Runs before any query, so a refused structure never reaches the server or the generators.
  CheckStructure(wanted);
  // Has to be a named object that lives until the return: literals generated below depend on
  // whether the session treats a backslash as an escape, and the same text would be read
  // differently under NO_BACKSLASH_ESCAPES.
  QuotingScope quoting(NoBackslashEscapes(db));
  if (Blank(wanted.Table.OldName)) return GetCreateTableDDL(false, dialect, version, wanted);
  // The present structure is read under the old name, but in the wanted structure's schema.
  auto old = GetTableStructure(db, wanted.Table.Schema, wanted.Table.OldName, dialect, version);
  return GetUpdateTableDDL(skipAutoIncrement, dialect, version, old, wanted);
}

}  // namespace tolvan::mysql::schema
