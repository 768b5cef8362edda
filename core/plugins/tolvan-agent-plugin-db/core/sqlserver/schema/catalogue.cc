// Tables and columns.
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

#include <nlohmann/json.hpp>

#include <set>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/natural_order.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"

namespace tolvan::sqlserver::schema {

namespace {

using F = mapper::FieldFormatType;

// The SQL Server quoting rules, shared by the statements below that have to write names into their
// text.
const sqlutil::dbUtil& Quoting() { return sqlutil::GetInstance(DBType::SqlServer)->Dialect(); }

// Takes the fields by value and moves each into a shared pointer to const, so holders of the
// column list can share it without copying and can't change it.
sqlutil::Columns AsColumns(std::vector<TableField> fields) {
  sqlutil::Columns out;
  out.reserve(fields.size());
  for (auto& f : fields) out.push_back(std::make_shared<const TableField>(std::move(f)));
  return out;
}

}  // namespace

std::optional<std::string> ExtPropsText(const std::vector<ExtProp>& props) {
  // No properties gives nullopt and not the text "{}", so a caller can tell "none" from an object.
  if (props.empty()) return std::nullopt;
  // std::map: keys ascending; a later row of a name wins.
  std::map<std::string, std::string> m;
  for (const auto& p : props) m[p.Name] = p.Value;
  try {
    // dump throws on text that is not valid UTF-8. One bad property value then costs the
    // properties, not the whole read.
    return nlohmann::json(m).dump();
  } catch (const std::exception& e) {
    log::Warn("sqlserver: extended properties not written: {}", e.what());
    return std::nullopt;
  }
}

std::vector<TableSummary> GetTableSummaryList(Executor& ex, const std::string& db, const std::string& schema,
                                              DBType, const Version&) {
  auto list = SelectRecords<TableSummary>(ex, kTableSummaryListSql, {schema});
  // The rows carry no database name, so the caller's is filled in.
  for (auto& t : list) t.Db = db;
  // Natural order compares runs of digits as numbers: t2 comes before t10, which plain text order
  // would turn round.
  indexcache::NaturalSort(list, [](const TableSummary& t) -> std::string_view { return t.Name; });
  return list;
}

TableSummary GetTableSummary(Executor& ex, const std::string& db, const std::string& schema, const std::string& table,
                             DBType, const Version&) {
  // Outside the try below on purpose: a missing table must reach the caller as the no-rows error,
  // while a failed property read must not.
  TableSummary t = GetRecord<TableSummary>(ex, kTableSummarySql, {schema, table});
  t.Db = db;
  // The old names start equal to the current ones, so a later edit of Name or Schema still tells
  // which table was meant. The list read leaves them empty.
  t.OldName = t.Name;
  t.OldSchema = t.Schema;
  try {
    t.ExtendedProperties = ExtPropsText(SelectRecords<ExtProp>(ex, kTableExtPropsSql, {schema, table}));
  } catch (const std::exception& e) {
    // Only an enrichment: the summary stands without it.
    log::Warn("sqlserver: extended properties of {}.{}: {}", schema, table, e.what());
  }
  return t;
}

std::optional<std::vector<std::string>> GetAllTable(Executor& ex, const std::string& schema, DBType, const Version&) {
  std::vector<std::string> names;
  auto rows = ex.Query(kAllTableSql, {schema});
  while (rows->Next()) names.push_back((*rows)[0].ToString());
  rows->Close();
  // No tables is nullopt, not an empty list; callers have to test for it before they use the
  // names.
  if (names.empty()) return std::nullopt;
  indexcache::NaturalSort(names, [](const std::string& n) -> std::string_view { return n; });
  return names;
}

bool IsTableExist(Executor& ex, const std::string& schema, const std::string& table) {
  auto rows = ex.Query(kTableExistSql, {schema, table});
  // Whether a row comes back is the whole answer; its value isn't looked at.
  bool found = rows->Next();
  rows->Close();
  return found;
}

std::string IdentityCurrentSql(const std::string& schema, const std::string& table) {
  // The name quoted inside the literal: a schema or table holding "." or
  // "]" is read as itself, not as another object.
  const auto& q = Quoting();
  // Two layers of quoting, the inner one first: schema a]b and table c.d become [a]]b].[c.d], and
  // the string literal around that doubles single quotes. The cast to text carries values wider
  // than a 64-bit integer unchanged.
  return "SELECT CAST(IDENT_CURRENT(" + q.EscapeStrValue(q.EscapeFieldName(schema) + "." + q.EscapeFieldName(table)) +
         ") AS VARCHAR(50)) AS current_value";
}

// Turns the catalogue's raw sizes into the length and scale a column's DDL would show. The value
// class picks the branch and the lower-cased type name decides within it.
void doFillField(TableField& f) {
  f.OldName = f.Name;
  f.FormatType = mapper::SqlServerMapperApi().FieldTypeMapper(f.FieldType).GetFormatType();
  // Computed is tested first, so it wins if both flags are set.
  if (f.IsComputed) f.GeneratedType = "AS COMPUTED";
  else if (f.IsIdentity) f.GeneratedType = "IDENTITY";
  std::string type = strutil::AsciiLower(f.FieldType);
  // The catalogue gives -1 for the (max) types. The text and binary branches then leave Length as
  // it was read, so nvarchar(max) doesn't turn into a length of -1.
  bool positiveLength = f.CharMaxLength && *f.CharMaxLength > 0;
  switch (f.FormatType) {
    case F::Number:
      // decimal(10,2) gives Length 10 and Scala 2. A float shows its precision only when it isn't
      // 53, the default: float(24) gives 24, a plain float nothing.
      if (type == "decimal" || type == "numeric") {
        f.Length = f.NumericPrecision;
        f.Scala = f.NumericScale;
      } else if (type == "float" && f.NumericPrecision && *f.NumericPrecision != 53) {
        f.Length = f.NumericPrecision;
      } else {
        // The catalogue reports a precision for int or money too, 10 and 19, but their DDL takes
        // none.
        f.Length.reset();
      }
      break;
    case F::Text:
      if (type == "char" || type == "varchar") {
        if (positiveLength) f.Length = f.CharMaxLength;
      } else if (type == "nchar" || type == "nvarchar") {
        // The size is in bytes and these types use two per character: 100 bytes is nvarchar(50).
        if (positiveLength) f.Length = *f.CharMaxLength / 2;
      } else {
        f.Length.reset();
      }
      break;
    case F::Binary:
      if (type == "binary" || type == "varbinary") {
        if (positiveLength) f.Length = f.CharMaxLength;
      } else {
        f.Length.reset();
      }
      break;
    case F::Time: f.Length = f.DatetimePrecision; break;
    case F::DateTime:
      // These two types take a precision in their DDL; datetime doesn't, although the catalogue
      // may report one.
      if (type == "datetime2" || type == "datetimeoffset") f.Length = f.DatetimePrecision;
      else f.Length.reset();
      break;
    default: f.Length.reset(); break;
  }
  if (f.Default && !f.Default->empty()) {
    std::string_view d = strutil::TrimSpace(*f.Default);
    // One pair is removed: ((0)) becomes (0). Text without the pair stays as read, outer blanks
    // included. The new string is built before the assignment because d points into the old one.
    if (d.size() >= 2 && d.front() == '(' && d.back() == ')') f.Default = std::string(d.substr(1, d.size() - 2));
  }
}

std::vector<TableField> GetFieldsByTable(Executor& ex, const std::string& schema, const std::string& table, DBType,
                                         const Version&) {
  auto fields = SelectRecords<TableField>(ex, kFieldsSql, {schema, table});
  bool identity = false;
  // The extra statement for the current value is sent only when some column is an identity.
  for (const auto& f : fields) identity = identity || f.IsIdentity;
  std::optional<std::string> current;
  if (identity) {
    try {
      auto rows = ex.Query(IdentityCurrentSql(schema, table), {});
      // A table that never had a row reports NULL (or its text): "0".
      if (rows->Next()) {
        std::string v = (*rows)[0].IsNull() ? "" : (*rows)[0].ToString();
        std::string upper = strutil::AsciiUpper(strutil::TrimSpace(v));
        // A present value is kept as the server wrote it, so "17" stays "17", while an empty text
        // or " null " in any letter case becomes "0".
        current = v.empty() || upper == "NULL" ? "0" : v;
      }
      rows->Close();
    } catch (const std::exception& e) {
      // current stays unset here, so the columns are still returned and just lack the identity
      // value.
      log::Warn("sqlserver: identity value of {}.{}: {}", schema, table, e.what());
    }
  }
  for (auto& f : fields) {
    doFillField(f);
    if (f.IsIdentity && current) f.IdentityCurrentValue = current;
  }
  return fields;
}

std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& ex, const std::string& schema,
                                                                 const std::vector<std::string>& tables,
                                                                 DBType dialect, const Version& version) {
  std::map<std::string, std::vector<TableField>> out;
  // Tables are read one at a time, with one or two statements each. A missing table still gets an
  // entry, with an empty list.
  for (const auto& t : tables) out[t] = GetFieldsByTable(ex, schema, t, dialect, version);
  return out;
}

sqlutil::Columns GetColumns(Executor& ex, const std::string& schema, const std::string& table, DBType dialect,
                            const Version& version) {
  return AsColumns(GetFieldsByTable(ex, schema, table, dialect, version));
}

std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& ex, const std::string& schema,
                                                           const std::vector<std::string>& tables, DBType dialect,
                                                           const Version& version) {
  std::map<std::string, sqlutil::Columns> out;
  // The loop keeps the returned map alive until it ends, so each field list can be moved out of it
  // instead of copied.
  for (auto& [t, fields] : GetFieldsByTables(ex, schema, tables, dialect, version))
    out[t] = AsColumns(std::move(fields));
  return out;
}

bool HasFullKey(Executor& ex, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& columns, DBType dialect, const Version& version) {
  try {
    // No list and an empty list differ: nullopt only asks whether the table exists, while an empty
    // list covers no key and gives false.
    if (!columns) return IsTableExist(ex, schema, table);
    auto fields = GetFieldsByTable(ex, schema, table, dialect, version);
    if (fields.empty()) return false;
    std::set<std::string> given;
    for (const auto& c : *columns) given.insert(strutil::AsciiLower(c));
    auto covered = [&](const std::string& name) { return given.count(strutil::AsciiLower(name)) > 0; };
    bool hasKey = false;
    for (const auto& f : fields) {
      if (!f.PriPosition) continue;
      hasKey = true;
      // One uncovered part of a composite key is enough to fail: for a key of (a, b), the names a
      // and c do not do.
      if (!covered(f.Name)) return false;
    }
    if (hasKey) return true;
    // Without a primary key: a unique index over NOT NULL columns, without
    // a filter, tells rows apart just as well.
    std::map<std::string, bool, std::less<>> notNull;
    for (const auto& f : fields) notNull[strutil::AsciiLower(f.Name)] = !f.Nullable;
    for (const auto& idx : GetTableIndexList(ex, schema, table, dialect, version)) {
      if (!idx.IsUnique || idx.IsDisabled || (idx.FilterDefinition && !idx.FilterDefinition->empty())) continue;
      // Starts as false so that an index for which no key column was read can't pass.
      bool ok = false;
      for (const auto& c : idx.Columns) {
        // Included columns are only stored with the index and take no part in its uniqueness, so
        // they need not be covered.
        if (c.IsIncluded) continue;
        auto it = notNull.find(strutil::AsciiLower(c.Name));
        // A column missing from the map counts as nullable. One bad column ends the loop with ok
        // false, and the next index is tried.
        ok = it != notNull.end() && it->second && covered(c.Name);
        if (!ok) break;
      }
      if (ok) return true;
    }
    return false;
  } catch (const std::exception& e) {
    log::Warn("sqlserver: key check of {}.{}: {}", schema, table, e.what());
    return false;
  }
}

bool HasIdentityColumn(Executor& ex, const std::string& schema, const std::string& table) {
  auto rows = ex.Query(kHasIdentitySql, {schema, table});
  // The order of the tests matters: the cell may be read only after Next has found a row and the
  // value is known not to be NULL. No row or NULL means no identity column.
  bool yes = rows->Next() && !(*rows)[0].IsNull() && (*rows)[0].AsInt() == 1;
  rows->Close();
  return yes;
}

void OptimizeTable(Executor& ex, const std::string& schema, const std::string& table) {
  const auto& q = Quoting();
  // Names can't be bound as parameters in this statement, so both are quoted into the text. Errors
  // go to the caller, unlike in HasFullKey.
  ex.Exec("ALTER INDEX ALL ON " + q.EscapeFieldName(schema) + "." + q.EscapeFieldName(table) + " REBUILD", {});
}

}  // namespace tolvan::sqlserver::schema
