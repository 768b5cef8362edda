/*
 * Compares two descriptions of one table, old and edited, and writes the SQL text that leads from
 * the first to the second. Objects are paired by name through position maps, a comparison per kind
 * decides whether a pair differs, and each difference becomes a statement in one of several lists.
 * The main half joins those lists in a fixed order, drops first. The extra half adds foreign keys
 * and triggers, and must run after the main half, which has dropped the changed keys. Nothing is
 * executed here: the database is touched just once, to read the old structure when the caller
 * gives only the edited one.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl_alter.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

namespace tolvan::oracle::schema {

namespace {

// A slash on its own line ends a statement. This constant stands between statements only, so
// whoever joins with it decides whether the last one gets its own slash.
constexpr const char* kSeparator = "\n/\n";

bool Blank(std::string_view s) { return strutil::IsBlank(s); }
bool BlankOpt(const OptText& s) { return !s || strutil::IsBlank(*s); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return strutil::MapWithJoin(parts, sep, [](size_t, const std::string& p) { return p; });
}

// Name -> position in the list; the later of two records of one name wins.
template <typename T, typename Key>
std::map<std::string, size_t> IndexBy(const std::vector<T>& items, Key key) {
  std::map<std::string, size_t> out;
  for (size_t i = 0; i < items.size(); i++) out[key(items[i])] = i;
  return out;
}
template <typename T>
const T* Find(const std::vector<T>& items, const std::map<std::string, size_t>& by, const std::string& name) {
  // The map holds positions, so it must have been built from this same vector. The pointer
  // returned points into the vector and lasts only as long as it does.
  auto it = by.find(name);
  return it == by.end() ? nullptr : &items[it->second];
}
// The old object an edited one stands for, or none for a new object.
template <typename T>
const T* Existing(const std::vector<T>& old, const std::map<std::string, size_t>& byName, const std::string& oldName) {
  // An OldName that names no old object gives null as well, so callers treat such an object as new
  // and create it without a drop.
  return Blank(oldName) ? nullptr : Find(old, byName, oldName);
}
// The names the edited objects stand for.
template <typename T>
std::set<std::string> OldNames(const std::vector<T>& edited) {
  std::set<std::string> out;
  // New objects put their blank OldName in the set too. That does no harm, as lookups are made
  // with the names of old objects.
  for (auto& x : edited) out.insert(x.OldName);
  return out;
}

// The old objects no edited one stands for.
template <typename T>
std::vector<const T*> Removed(const std::vector<T>& old, const std::vector<T>& edited) {
  auto byName = IndexBy(old, [](const T& x) { return x.Name; });
  auto kept = OldNames(edited);
  std::vector<const T*> out;
  // The result keeps the order of the old list, and so do the drops made from it. An old record
  // counts only when its own OldName is filled in and names a record of the list, because callers
  // write the DROP with OldName.
  for (auto& x : old)
    if (!Blank(x.OldName) && byName.count(x.OldName) && !kept.count(x.Name)) out.push_back(&x);
  return out;
}

// Ends in a blank, so that callers can append their clause directly.
std::string Alter(const TableSummary& t) { return "ALTER TABLE " + QuoteTable(t.Schema, t.Name) + " "; }
std::string DropConstraint(const TableSummary& t, const std::string& name) {
  return Alter(t) + "DROP CONSTRAINT " + QuoteName(name);
}

std::vector<std::string> KeyList(const std::vector<TableField>& fields) {
  std::vector<const TableField*> keys;
  for (auto& f : fields)
    if (f.PriPosition) keys.push_back(&f);
  // Key order is that of PriPosition, not of the columns: A at 2 and B at 1 give (B, A). The sort
  // is stable, so equal positions stay in column order. Only fields with a position were
  // collected, which makes the dereference valid.
  std::stable_sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a->PriPosition < *b->PriPosition; });
  std::vector<std::string> out;
  for (auto* f : keys) out.push_back(f->Name);
  return out;
}

// A comment statement when the comment changed: the new text, or '' for a
// comment cleared (no statement leaves the old one standing).
void Comment(std::vector<std::string>& out, const std::string& target, const OptText* old, const OptText& now) {
  // An absent comment and an empty one differ here, yet going from one to the other writes
  // nothing: the new text is blank, so the first branch is skipped, and the old one is blank too,
  // so the second is skipped.
  bool changed = !old || *old != now;
  if (!changed) return;
  if (!BlankOpt(now)) out.push_back("COMMENT ON " + target + " IS " + QuoteText(*now));
  else if (old && !BlankOpt(*old)) out.push_back("COMMENT ON " + target + " IS ''");
}

// The column clause of a MODIFY: NULL or NOT NULL only when nullability
// changed, since the server refuses NOT NULL on a column that already is.
std::string ModifyClause(common::DBType dialect, const TableField& old, const TableField& now) {
  TableField f = now;
  // The field is rendered as nullable so that the column text carries no NOT NULL of its own; the
  // suffix is then chosen from the two original flags. A NOT NULL column widened from 20 to 30
  // gives just VARCHAR2(30).
  f.Nullable = true;
  std::string sql = getFieldSql(dialect, f);
  if (old.Nullable && !now.Nullable) sql += " NOT NULL";
  else if (!old.Nullable && now.Nullable) sql += " NULL";
  return sql;
}

// The edited checks with the server's generated names matched: a generated
// check no old check is named after stands for an old generated check of the
// same condition (system names differ between schemas).
std::vector<CheckConstraint> MatchGeneratedChecks(const std::vector<CheckConstraint>& old,
                                                  std::vector<CheckConstraint> edited) {
  auto byName = IndexBy(old, [](const CheckConstraint& c) { return c.Name; });
  // Old checks already claimed through an OldName cannot be given away again. Each match is added
  // below, so two edited checks with one condition pair with two different old checks.
  std::set<std::string> taken = OldNames(edited);
  for (auto& c : edited) {
    // A check that finds its old record by either name keeps it; only generated names unknown to
    // the old table go on to the search by condition.
    if (!c.GeneratedName || Find(old, byName, c.OldName) || Find(old, byName, c.Name)) continue;
    for (auto& o : old) {
      if (!o.GeneratedName || o.CheckClause != c.CheckClause || taken.count(o.Name)) continue;
      // Both names are set, since a differing Name alone would count as a change and cause a drop
      // and an add. SYS_C999 with "A > 0" becomes SYS_C001 when that is the old check with this
      // condition. The list is a copy, so the caller's records keep their names.
      c.OldName = c.Name = o.Name;
      taken.insert(o.Name);
      break;
    }
  }
  return edited;
}

}  // namespace

// Callers that handle a rename separately must pass an old record already carrying the new name,
// or the rename is reported as a change here.
bool isFieldChanged(const TableField& old, const TableField& now) {
  if (old.Name != now.Name) return true;
  std::string type = strutil::AsciiUpper(now.FieldType);
  if (strutil::AsciiUpper(old.FieldType) != type) return true;
  // Looked up on the first call and kept for the life of the process. The Oracle mapper serves DM
  // tables too, as no dialect is passed in.
  static const auto util = sqlutil::GetInstance(common::DBType::Oracle);
  using F = ::tolvan::mapper::FieldFormatType;
  // The type family decides which size attributes count. NUMBER(10,2) against NUMBER(10,4) differs
  // by scale, while a differing length on a JSON column is ignored because that type falls to the
  // default branch.
  switch (util->GetMapper()->FieldTypeMapper(type).GetFormatType()) {
    case F::Number:
      if (old.Length != now.Length || old.Scala != now.Scala) return true;
      break;
    // A TIMESTAMP precision or a RAW length is a length too.
    case F::Integer:
    case F::Text:
    case F::DateTime:
    case F::Binary:
      if (old.Length != now.Length) return true;
      break;
    default: break;
  }
  // These are plain comparisons, so an absent default and an empty one count as different.
  // Comments are left out because they get statements of their own.
  return old.Nullable != now.Nullable || old.Default != now.Default || old.Identity != now.Identity ||
         old.IdentityType != now.IdentityType || old.IdentityStart != now.IdentityStart ||
         old.IdentityIncrement != now.IdentityIncrement || old.IdentityMinValue != now.IdentityMinValue ||
         old.IdentityMaxValue != now.IdentityMaxValue || old.IdentityCycle != now.IdentityCycle ||
         old.IdentityCache != now.IdentityCache || old.Virtual != now.Virtual ||
         old.VirtualExpression != now.VirtualExpression;
}

bool isIndexChanged(const Index& old, const Index& now) {
  // The field counts are compared here, before the loop below, which indexes both lists by the
  // size of the old one.
  if (old.Name != now.Name || old.IsUnique != now.IsUnique || old.Type != now.Type ||
      old.Tablespace != now.Tablespace || old.Expression != now.Expression || old.Fields.size() != now.Fields.size())
    return true;
  // Columns are compared position by position, so a reordering is a change. Status takes no part:
  // an index that differs only in that is not rebuilt.
  for (size_t i = 0; i < old.Fields.size(); i++)
    if (old.Fields[i].Name != now.Fields[i].Name || old.Fields[i].OrderType != now.Fields[i].OrderType) return true;
  return false;
}

// The condition is compared as raw text, so one more blank or another letter case is enough to
// have the check dropped and added again.
bool isCheckConstraintChanged(const CheckConstraint& old, const CheckConstraint& now) {
  return old.Name != now.Name || old.CheckClause != now.CheckClause || old.Enabled != now.Enabled ||
         old.Deferrable != now.Deferrable || old.InitiallyDeferred != now.InitiallyDeferred ||
         old.Validated != now.Validated;
}

bool isUniqueConstraintChanged(const UniqueConstraint& old, const UniqueConstraint& now) {
  // Columns are compared in order: (A, B) against (B, A) is a change.
  return old.Name != now.Name || old.Columns != now.Columns || old.Tablespace != now.Tablespace ||
         old.Enabled != now.Enabled || old.Deferrable != now.Deferrable ||
         old.InitiallyDeferred != now.InitiallyDeferred || old.Validated != now.Validated;
}

// Both halves ask this same question: the main one to drop a key, the extra one to add it back. If
// they used different tests, a key could be dropped and not restored, or added while it still
// stands.
bool isForeignKeyChanged(const ForeignKey& old, const ForeignKey& now) {
  return old.Name != now.Name || old.ReferencedSchema != now.ReferencedSchema ||
         old.ReferencedTable != now.ReferencedTable || old.DeleteRule != now.DeleteRule ||
         old.Deferrable != now.Deferrable || old.InitiallyDeferred != now.InitiallyDeferred ||
         old.Columns != now.Columns || old.ReferencedColumns != now.ReferencedColumns;
}

bool isTriggerChanged(const TriggerItem& old, const TriggerItem& now) {
  static constexpr std::u32string_view kBlanks = U"\t\r\n ";
  return old.Name != now.Name || old.TriggerType != now.TriggerType || old.TriggeringEvent != now.TriggeringEvent ||
         old.Enabled != now.Enabled ||
         strutil::ReplaceAny(old.TriggerBody, kBlanks, 0) != strutil::ReplaceAny(now.TriggerBody, kBlanks, 0) ||
         old.WhenClause != now.WhenClause;
}

std::string GetUpdateTableMainDDL(common::DBType dialect, const common::Version& version, const TableStructure& old,
                                  const TableStructure& edited) {
  // Removed foreign keys, indexes, checks and unique constraints are dropped from the table as
  // read (ot); the other statements address the edited table (nt).
  const TableSummary &ot = old.Table, &nt = edited.Table;
  std::vector<std::string> drops, columns, creates;

  // Foreign keys: the removed and the changed ones go first; the extra half
  // adds the changed ones back.
  {
    auto byName = IndexBy(old.ForeignKeys, [](const ForeignKey& k) { return k.Name; });
    for (auto& k : edited.ForeignKeys)
      if (auto* o = Existing(old.ForeignKeys, byName, k.OldName); o && isForeignKeyChanged(*o, k))
        drops.push_back(DropConstraint(nt, k.OldName));
    for (auto* k : Removed(old.ForeignKeys, edited.ForeignKeys)) drops.push_back(DropConstraint(ot, k->OldName));
  }

  // Indexes. One named as an old unique constraint is that constraint's
  // index: it is rebuilt, or dropped, with the constraint.
  auto uniqueByName = IndexBy(old.UniqueConstraints, [](const UniqueConstraint& u) { return u.Name; });
  // Names of unique constraints already dealt with through their index. The unique block further
  // down reads both sets, so the index block has to run before it.
  std::set<std::string> rebuilt, droppedWithIndex;
  {
    size_t limit = NameLimit(dialect, version);
    auto byName = IndexBy(old.Indexes, [](const Index& x) { return x.Name; });
    // A copy, because the next call may fill in a missing name and the caller's record must stay
    // as it was. The name has to be settled before the text is made and the comparison is done.
    for (auto x : edited.Indexes) {
      autoGenerateIndexName(x, nt.Name, limit);
      std::string create = getCreateIndexSql(nt.Schema, nt.Name, x);
      auto* o = Existing(old.Indexes, byName, x.OldName);
      if (o && !isIndexChanged(*o, x)) continue;
      if (!o) {
        creates.push_back(create);
      } else if (auto* u = Find(old.UniqueConstraints, uniqueByName, x.OldName)) {
        // The edited definition is preferred, so a change to the constraint itself, such as
        // DEFERRABLE, lands in the same rebuild.
        const UniqueConstraint* c = u;
        for (auto& n : edited.UniqueConstraints)
          if (n.OldName == u->Name) {
            c = &n;
            break;
          }
        // Oracle refuses to drop an index that enforces a unique constraint, so the constraint is
        // dropped instead. The index is then created before the ADD, whose USING INDEX names it.
        drops.push_back(DropConstraint(nt, u->Name));
        creates.push_back(create);
        creates.push_back(Alter(nt) + "ADD " + getUniqueConstraintSqlWithIndex(x.Name, *c));
        rebuilt.insert(x.OldName);
      } else {
        drops.push_back("DROP INDEX " + QuoteTable(nt.Schema, x.OldName));
        creates.push_back(create);
      }
    }
    for (auto* x : Removed(old.Indexes, edited.Indexes)) {
      if (auto* u = Find(old.UniqueConstraints, uniqueByName, x->OldName)) {
        drops.push_back(DropConstraint(ot, u->Name));
        // Recorded so that the unique block neither drops the constraint a second time nor takes
        // it as still standing.
        droppedWithIndex.insert(u->Name);
      } else {
        drops.push_back("DROP INDEX " + QuoteTable(ot.Schema, x->OldName));
      }
    }
  }

  // Check constraints.
  std::vector<std::string> checkCreates, uniqueCreates;
  {
    // The matched list is used for the adds and for the removals below. With the raw edited list,
    // a paired generated check would look removed and be dropped.
    auto checks = MatchGeneratedChecks(old.Constraints, edited.Constraints);
    auto byName = IndexBy(old.Constraints, [](const CheckConstraint& c) { return c.Name; });
    for (auto& c : checks) {
      auto* o = Existing(old.Constraints, byName, c.OldName);
      if (o && !isCheckConstraintChanged(*o, c)) continue;
      // The drop uses the old name and the ADD the new one, which is how a rename is carried out.
      if (o) drops.push_back(DropConstraint(nt, c.OldName));
      checkCreates.push_back(Alter(nt) + "ADD " + getCheckConstraintSql(c));
    }
    for (auto* c : Removed(old.Constraints, checks)) drops.push_back(DropConstraint(ot, c->OldName));
  }

  // Unique constraints, but those rebuilt or dropped with their index: a
  // dropped one still wanted is added back.
  for (auto& u : edited.UniqueConstraints) {
    if (rebuilt.count(u.OldName)) continue;
    auto* o = Existing(old.UniqueConstraints, uniqueByName, u.OldName);
    // The constraint went with its index but is still wanted. It is therefore added back even if
    // unchanged, and without another drop.
    bool gone = o && droppedWithIndex.count(u.OldName);
    if (o && !gone && !isUniqueConstraintChanged(*o, u)) continue;
    if (o && !gone) drops.push_back(DropConstraint(nt, u.OldName));
    uniqueCreates.push_back(Alter(nt) + "ADD " + getUniqueConstraintSql(u));
  }
  for (auto* u : Removed(old.UniqueConstraints, edited.UniqueConstraints))
    if (!rebuilt.count(u->Name) && !droppedWithIndex.count(u->Name)) drops.push_back(DropConstraint(ot, u->OldName));

  // The primary key.
  auto oldKey = KeyList(old.Fields), newKey = KeyList(edited.Fields);
  // Held back until the column statements are complete, since the new key may name a column that
  // is only then renamed or added.
  std::string addKey;
  if (oldKey != newKey) {
    if (!oldKey.empty()) drops.push_back(Alter(nt) + "DROP PRIMARY KEY");
    if (!newKey.empty()) addKey = Alter(nt) + "ADD PRIMARY KEY (" + strutil::MapWithJoin(newKey, ",", [](size_t, const std::string& n) { return QuoteName(n); }) + ")";
  }

  // The columns.
  auto fieldByName = IndexBy(old.Fields, [](const TableField& f) { return f.Name; });
  std::vector<fieldChange> changes;
  for (auto& f : edited.Fields) {
    auto* o = Existing(old.Fields, fieldByName, f.OldName);
    if (!o) {
      changes.push_back({"ADD", getFieldSql(dialect, f), ""});
      continue;
    }
    // The old field under its new name, so that a pure rename does not also yield a MODIFY.
    TableField underNewName = *o;
    if (f.Name != f.OldName) {
      changes.push_back({"RENAME", "RENAME COLUMN " + QuoteName(f.OldName) + " TO " + QuoteName(f.Name), f.OldName});
      underNewName.Name = f.Name;
    }
    if (isFieldChanged(underNewName, f)) changes.push_back({"MODIFY", ModifyClause(dialect, *o, f), f.OldName});
  }
  // A blank clause would leave a stray comma in the joined lists below.
  std::erase_if(changes, [](const fieldChange& c) { return Blank(c.sql); });
  std::vector<std::string> modify, add;
  for (auto& c : changes) {
    // Each rename is a statement of its own and goes first, because the MODIFY clauses already use
    // the new names.
    if (c.changeType == "RENAME") columns.push_back(Alter(nt) + c.sql);
    else (c.changeType == "MODIFY" ? modify : add).push_back(c.sql);
  }
  {
    auto kept = OldNames(edited.Fields);
    std::vector<std::string> dropped;
    for (auto& f : old.Fields) {
      // Unlike in Removed, an old field without an OldName is still considered, under its Name.
      const std::string& name = Blank(f.OldName) ? f.Name : f.OldName;
      if (!kept.count(name)) dropped.push_back(QuoteName(name));
    }
    // Placed before the ADD, so that a new column can take the name of a removed one.
    if (!dropped.empty()) columns.push_back(Alter(nt) + "DROP (" + Join(dropped, ", ") + ")");
  }
  if (!modify.empty()) columns.push_back(Alter(nt) + "MODIFY (\n" + Join(modify, ",\n") + "\n)");
  if (!add.empty()) {
    std::string joined = Join(add, ",\n");
    // A comma anywhere asks for parentheses, be it between two columns or inside NUMBER(10,2). For
    // a single column they are merely superfluous.
    columns.push_back(Alter(nt) + (joined.find(',') == std::string::npos ? "ADD " + joined : "ADD (\n" + joined + "\n)"));
  }
  if (!addKey.empty()) columns.push_back(addKey);

  // Comments, under the new column names.
  std::vector<std::string> comments;
  Comment(comments, "TABLE " + QuoteTable(nt.Schema, nt.Name), &ot.Comment, nt.Comment);
  for (auto& f : edited.Fields) {
    // With a blank OldName the Name is tried. A column found under neither has no old comment, so
    // any non-blank comment is written.
    auto* o = Find(old.Fields, fieldByName, Blank(f.OldName) ? f.Name : f.OldName);
    Comment(comments, "COLUMN " + QuoteTable(nt.Schema, nt.Name) + "." + QuoteName(f.Name), o ? &o->Comment : nullptr,
            f.Comment);
  }

  std::vector<std::string> all = drops;
  // The order of this list is the order of execution: comments need the final column names, and
  // new indexes and constraints need the final columns.
  for (auto* part : {&columns, &comments, &creates, &checkCreates, &uniqueCreates})
    all.insert(all.end(), part->begin(), part->end());
  if (ot.Tablespace != nt.Tablespace && !BlankOpt(nt.Tablespace))
    all.push_back(Alter(nt) + "MOVE TABLESPACE " + PlainOrQuoted(*nt.Tablespace));
  if (ot.OldTableLock != nt.TableLock && nt.TableLock)
    all.push_back(Alter(nt) + (*nt.TableLock ? "ENABLE TABLE LOCK" : "DISABLE TABLE LOCK"));
  // Returns before the closing slash is added, so that no changes give no text at all.
  if (all.empty()) return "";
  return Join(all, kSeparator) + "\n/";
}

std::string GetUpdateTableExtraDDL(const TableStructure& old, const TableStructure& edited) {
  const TableSummary &ot = old.Table, &nt = edited.Table;
  std::vector<std::string> blocks;

  std::vector<std::string> keys;
  auto keyByName = IndexBy(old.ForeignKeys, [](const ForeignKey& k) { return k.Name; });
  for (auto& k : edited.ForeignKeys) {
    auto* o = Existing(old.ForeignKeys, keyByName, k.OldName);
    // A changed key can be added under its old name only because the main half has dropped it
    // already.
    if (!o || isForeignKeyChanged(*o, k)) keys.push_back(Alter(nt) + "ADD " + getForeignKeySql(k, nt));
  }
  if (!keys.empty()) blocks.push_back(Join(keys, kSeparator));

  std::vector<std::string> drops;
  for (auto* t : Removed(old.Triggers, edited.Triggers))
    drops.push_back("DROP TRIGGER " + QuoteTable(t->Schema, t->OldName));
  if (!drops.empty()) blocks.push_back(Join(drops, kSeparator));

  std::vector<std::string> triggers;
  auto triggerByName = IndexBy(old.Triggers, [](const TriggerItem& t) { return t.Name; });
  for (auto& t : edited.Triggers) {
    auto* o = Existing(old.Triggers, triggerByName, t.OldName);
    if (o && !isTriggerChanged(*o, t)) continue;
    std::string create = getTriggerSql(true, nt, t);
    // The drop is explicit because CREATE OR REPLACE under a new name would leave the old trigger
    // standing beside it.
    triggers.push_back(o ? "DROP TRIGGER " + QuoteTable(ot.Schema, t.OldName) + kSeparator + create : create);
  }
  // Joined by a line feed alone: each trigger text already ends in its slash line, and kSeparator
  // would put a second one after it.
  if (!triggers.empty()) blocks.push_back(Join(triggers, "\n"));
  return Join(blocks, kSeparator);
}

std::string GetUpdateTableDDL(common::DBType dialect, const common::Version& version, const TableStructure& old,
                              const TableStructure& edited) {
  std::string main = GetUpdateTableMainDDL(dialect, version, old, edited);
  std::string extra = GetUpdateTableExtraDDL(old, edited);
  if (Blank(main)) return Blank(extra) ? "" : extra;
  // The main half already ends in a slash line, so one line feed is enough to begin the extra
  // half.
  return Blank(extra) ? main : main + "\n" + extra;
}

std::string GetTableDDL(sqlx::SqlxExecutor& ex, common::DBType dialect, const common::Version& version,
                        const TableStructure& edited) {
  const auto& t = edited.Table;
  // A table without an OldName is created and the executor is not used. Otherwise the old
  // structure is read from the edited table's schema.
  if (Blank(t.OldName)) return GetCreateTableDDL(true, dialect, edited, version);
  return GetUpdateTableDDL(dialect, version, GetTableStructure(ex, t.Schema, t.OldName, dialect, version), edited);
}

}  // namespace tolvan::oracle::schema
