/*
 * Reads column descriptions from information_schema and turns them into the field records used by
 * the editor and the table-data handlers. The dialect and version first choose the select list,
 * then a second query supplies the primary key positions, and FillPrimaryKeys passes each field
 * through doFillField to derive lengths, flags, defaults and enum values. The single-table and
 * multi-table readers share these steps, and GetColumns and GetColumnsByTables only wrap their
 * results in shared pointers. HasFullKey builds on the same reader to decide whether a set of
 * columns identifies a row.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"

#include <algorithm>
#include <memory>
#include <regex>
#include <set>

#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql::schema {

namespace {

using F = mapper::FieldFormatType;

// ColumnSelectList cuts entries out by their exact text, including the comma and space that
// follow. Keep that spacing, and keep a removable entry away from the end, where no comma follows
// it.
constexpr const char* kSelectV8 =
    "c.TABLE_SCHEMA, c.TABLE_NAME, c.COLUMN_NAME, c.COLUMN_DEFAULT, IF ( c.IS_NULLABLE = 'YES', TRUE, FALSE ) AS "
    "IS_NULLABLE, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.CHARACTER_OCTET_LENGTH, c.NUMERIC_SCALE, "
    "c.NUMERIC_PRECISION, c.DATETIME_PRECISION, c.CHARACTER_SET_NAME, c.COLLATION_NAME, c.GENERATION_EXPRESSION, "
    "c.EXTRA, c.COLUMN_TYPE, c.COLUMN_KEY, c.PRIVILEGES, c.COLUMN_COMMENT, c.ORDINAL_POSITION";

// ORDINAL_POSITION is here the column's place within the key, not within the table. MySQL names
// every primary key constraint PRIMARY, so the name is enough to select it.
const std::string kPkByTable =
    "SELECT TABLE_NAME,COLUMN_NAME,ORDINAL_POSITION FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? "
    "AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY'";
const std::string kPkByTables =
    "SELECT TABLE_NAME,COLUMN_NAME,ORDINAL_POSITION FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? "
    "AND TABLE_NAME IN (?) AND CONSTRAINT_NAME = 'PRIMARY'";

// Removes the first occurrence only; a text without the part comes back unchanged.
std::string Remove(std::string s, std::string_view part) {
  if (auto p = s.find(part); p != std::string::npos) s.erase(p, part.size());
  return s;
}

// Only ASCII letters change, so the bytes of UTF-8 names pass through untouched whatever the
// locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  return s;
}
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <class R>
std::vector<R> Select(Executor& db, const std::string& sql, const std::vector<sqlx::Value>& args) {
  auto dest = MakeDest<R>();
  db.Select(dest, sql, args);
  return std::move(dest.rows);
}

// A MariaDB default as information_schema reports it: a quoted literal
// becomes its value; the bare word NULL means no default.
std::optional<std::string> MariaDbDefault(const std::string& d) {
  // Only the bare word counts: a quoted 'NULL' goes on to the unquoting below and stays the
  // four-letter text.
  if (d == "NULL") return std::nullopt;
  // The size test keeps a lone quote from being taken as both the opening and the closing one.
  if (d.size() < 2 || d.front() != '\'' || d.back() != '\'') return d;
  std::string out;
  for (size_t i = 1; i + 1 < d.size(); i++) {
    char c = d[i];
    // The bound i + 2 leaves the closing quote out of any pair. For 'it''s' the two inner quotes
    // become one, giving it's.
    if (c == '\'' && i + 2 < d.size() && d[i + 1] == '\'') {
      out.push_back('\'');
      i++;
    } else if (c == '\\' && i + 2 < d.size()) {
      char n = d[++i];
      switch (n) {
        case '0': out.push_back('\0'); break;
        case 'b': out.push_back('\b'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'Z': out.push_back('\x1a'); break;
        case '%':
        case '_':  // kept with their backslash, as the server does
          out.push_back('\\');
          out.push_back(n);
          break;
        default: out.push_back(n);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The key pairs table and column because a batch holds several tables that may share column names
// such as id. The map points into keys, which must stay unchanged meanwhile. Columns outside the
// primary key keep PriPosition unset, and HasFullKey relies on that.
void FillPrimaryKeys(std::vector<TableField>& fields, const std::vector<PrimaryKey>& keys, DBType dialect,
                     const Version& version) {
  std::map<std::pair<std::string, std::string>, const PrimaryKey*> lookup;
  for (auto& k : keys) lookup[{k.Table, k.Name}] = &k;
  for (auto& f : fields) {
    doFillField(f, dialect, version);
    if (auto it = lookup.find({f.Table, f.Name}); it != lookup.end()) f.PriPosition = it->second->PriPosition;
  }
}

sqlutil::Columns AsColumns(std::vector<TableField> fields) {
  sqlutil::Columns out;
  out.reserve(fields.size());
  for (auto& f : fields) out.push_back(std::make_shared<const TableField>(std::move(f)));
  return out;
}

// One row of a table's unique indexes: index, column, whether the column takes NULL.
struct UniquePart {
  std::string Index, Column, Nullable;
};

}  // namespace

}  // namespace tolvan::mysql::schema

namespace tolvan::jsonrecord {

// The description has to live in this namespace and come before HasFullKey, whose Select maps rows
// onto UniquePart by these column names; hence the namespace is closed and reopened around it.
TOLVAN_DESCRIBE_RECORD(mysql::schema, UniquePart, ColOnly(&T::Index, "INDEX_NAME"), ColOnly(&T::Column, "COLUMN_NAME"),
                       ColOnly(&T::Nullable, "NULLABLE"))

}  // namespace tolvan::jsonrecord

namespace tolvan::mysql::schema {

// Naming a column the server lacks would fail the whole query, so older servers get a shorter
// list. MySQL 8.0.0 gets the full one, MySQL 5.7.44 loses GENERATION_EXPRESSION, and MySQL below
// 5.6 loses DATETIME_PRECISION as well.
std::string ColumnSelectList(DBType dialect, const Version& version) {
  if (IsV8(dialect, version)) return kSelectV8;
  std::string list = Remove(kSelectV8, "c.GENERATION_EXPRESSION, ");
  if (dialect == DBType::MySQL && version < mysqlV56) list = Remove(list, "c.DATETIME_PRECISION, ");
  return list;
}

std::string ColumnsByTableSql(DBType dialect, const Version& version) {
  return "SELECT " + ColumnSelectList(dialect, version) +
         " FROM information_schema.COLUMNS AS c WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? ORDER BY "
         "c.ORDINAL_POSITION ASC";
}

std::string ColumnsByTablesSql(DBType dialect, const Version& version) {
  return "SELECT " + ColumnSelectList(dialect, version) +
         " FROM information_schema.COLUMNS AS c WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME IN (?) ORDER BY "
         "c.ORDINAL_POSITION ASC";
}

// There is no ordering, so when several tables qualify the server decides which one's column comes
// back.
std::string NormalIdFieldSql(DBType dialect, const Version& version) {
  return "SELECT " + ColumnSelectList(dialect, version) +
         " FROM information_schema.COLUMNS AS c WHERE c.TABLE_SCHEMA = ? AND c.COLUMN_NAME = 'id' AND c.COLUMN_KEY = "
         "'PRI' AND c.TABLE_SCHEMA NOT IN ('information_schema','mysql','sys','performance_schema') LIMIT 1";
}

// An unknown table is not an error: both queries return no rows and the result is empty.
std::vector<TableField> GetFieldsByTable(Executor& db, const std::string& schema, const std::string& table,
                                         DBType dialect, const Version& version) {
  auto fields = Select<TableField>(db, ColumnsByTableSql(dialect, version), {schema, table});
  auto keys = Select<PrimaryKey>(db, kPkByTable, {schema, table});
  FillPrimaryKeys(fields, keys, dialect, version);
  return fields;
}

// Two statements serve all the tables, however many there are, instead of two for each.
std::map<std::string, std::vector<TableField>> GetFieldsByTables(Executor& db, const std::string& schema,
                                                                 const std::vector<std::string>& tables,
                                                                 DBType dialect, const Version& version) {
  auto [sql, args] = ExpandIn(ColumnsByTablesSql(dialect, version), {schema}, tables);
  auto fields = Select<TableField>(db, sql, args);
  auto [pkSql, pkArgs] = ExpandIn(kPkByTables, {schema}, tables);
  auto keys = Select<PrimaryKey>(db, pkSql, pkArgs);
  FillPrimaryKeys(fields, keys, dialect, version);
  std::map<std::string, std::vector<TableField>> out;
  // Every requested table gets an entry up front, so one without columns appears with an empty
  // list rather than being absent.
  for (auto& t : tables) out[t];
  // The rows are ordered by position across all tables, and appending preserves that order within
  // each one.
  for (auto& f : fields) out[f.Table].push_back(std::move(f));
  return out;
}

sqlutil::Columns GetColumns(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                            const Version& version) {
  return AsColumns(GetFieldsByTable(db, schema, table, dialect, version));
}

std::map<std::string, sqlutil::Columns> GetColumnsByTables(Executor& db, const std::string& schema,
                                                           const std::vector<std::string>& tables, DBType dialect,
                                                           const Version& version) {
  std::map<std::string, sqlutil::Columns> out;
  for (auto& [t, fields] : GetFieldsByTables(db, schema, tables, dialect, version)) out[t] = AsColumns(std::move(fields));
  return out;
}

std::optional<TableField> GetNormalIdField(Executor& db, const std::string& schema, DBType dialect,
                                           const Version& version) {
  auto fields = Select<TableField>(db, NormalIdFieldSql(dialect, version), {schema});
  if (fields.empty()) return std::nullopt;
  TableField f = std::move(fields.front());
  doFillField(f, dialect, version);
  // The query already asked for a primary key column, so the position is set directly and the key
  // query is spared.
  f.PriPosition = 1;
  return f;
}

// Tells whether the given columns are enough to identify one row. Without a column list it only
// tests that the table exists. A failed query gives false, so callers cannot tell an error from a
// missing key.
bool HasFullKey(Executor& db, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& columns) {
  try {
    if (!columns || columns->empty()) {
      auto rows = db.Query("SELECT 1 FROM information_schema.TABLES AS t WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?",
                           {schema, table});
      bool found = rows->Next();
      rows->Close();
      return found;
    }
    std::set<std::string> listed;
    for (auto& c : *columns) listed.insert(Lower(c));
    // The fixed MySQL 5.6 version selects the list without GENERATION_EXPRESSION, so the real
    // dialect and version are not needed. Only names and key positions are used from the result.
    auto fields = GetFieldsByTable(db, schema, table, DBType::MySQL, mysqlV56);
    if (fields.empty()) return false;
    bool hasKey = false;
    for (auto& f : fields) {
      if (!f.PriPosition) continue;
      hasKey = true;
      // One missing key column decides the matter: with key (a, b) and only a listed, several rows
      // could match.
      if (!listed.count(Lower(f.Name))) return false;
    }
    if (hasKey) return true;
    // Without a primary key, a unique index of NOT NULL columns identifies rows.
    auto parts = Select<UniquePart>(
        db,
        "SELECT INDEX_NAME, COLUMN_NAME, NULLABLE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = ? AND NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX",
        {schema, table});
    std::map<std::string, bool> usable;
    // An index starts as usable, and one nullable or unlisted part rules it out for good, because
    // emplace leaves an existing entry alone. With a listed, a unique index on (a, b) fails while
    // one on a NOT NULL column a passes. No unique index at all gives false.
    for (auto& p : parts) {
      auto [it, fresh] = usable.emplace(p.Index, true);
      if (p.Nullable == "YES" || !listed.count(Lower(p.Column))) it->second = false;
    }
    return std::any_of(usable.begin(), usable.end(), [](auto& u) { return u.second; });
  } catch (const std::exception&) {
    return false;
  }
}

// Derives the remaining properties from the raw catalogue values. FormatType comes first because
// the later steps branch on it. Call this once per freshly read field: a second pass would take an
// already unquoted MariaDB text default such as abc for an expression and write it as (abc).
void doFillField(TableField& f, DBType dialect, const Version&) {
  f.OldName = f.Name;
  f.FormatType = sqlutil::GetInstance(dialect)->GetMapper()->FieldTypeMapper(f.FieldType).GetFormatType();
  f.ZeroFill = Contains(f.FullType, "zerofill");
  if (f.FormatType == F::Number || f.FormatType == F::Integer) f.Unsigned = Contains(Lower(f.FullType), "unsigned");
  if (f.Extra && !strutil::IsBlank(*f.Extra)) {
    const std::string& e = *f.Extra;
    f.AutoIncrement = Contains(e, "auto_increment");
    // An Extra of "STORED GENERATED" sets AutoGen with the type STORED; without either marker the
    // type is empty.
    bool virt = Contains(e, "VIRTUAL GENERATED"), stored = Contains(e, "STORED GENERATED");
    f.AutoGen = virt || stored;
    f.AutoGenType = virt ? "VIRTUAL" : stored ? "STORED" : "";
    // OceanBase reports a generated column's expression as its default.
    if (dialect == DBType::OceanBase && f.AutoGen && f.Default && !f.Default->empty()) {
      f.AutoGenExp = f.Default;
      f.Default.reset();
    }
  }
  if (dialect == DBType::MariaDB && f.Default) {
    // A text column's literal default is always quoted: a bare one, such
    // as uuid(), is an expression and is written as one, in parentheses.
    const bool bare = !f.Default->empty() && f.Default->front() != '\'' && f.Default->front() != '(';
    // Whether the default was bare has to be settled before this line strips the quotes. So uuid()
    // becomes (uuid()), while 'uuid()' becomes the plain text uuid(). A bare NULL leaves no
    // default, and nothing is wrapped.
    f.Default = MariaDbDefault(*f.Default);
    const bool text = f.FormatType == F::Text || f.FormatType == F::Enum || f.FormatType == F::Binary;
    if (bare && text && f.Default) f.Default = "(" + *f.Default + ")";
  }
  std::string upperType = Upper(f.FieldType);
  switch (f.FormatType) {
    case F::Number:
      // For decimal(10,2) this gives length 10 and scale 2.
      f.Length = f.NumPrecision;
      f.Scala = f.NumScale;
      break;
    case F::Integer: {
      // Takes the first number in parentheses, so int(11) unsigned gives 11. A type without a
      // width, such as plain int, leaves the length as it was. The pattern is static so that it is
      // compiled once, not for every field.
      static const std::regex digits(R"(\((\d+)\))");
      std::smatch m;
      if (std::regex_search(f.FullType, m, digits)) f.Length = std::stoll(m[1].str());
      break;
    }
    case F::Text:
      // The four TEXT types are declared without a length, so the server's maximum is not carried
      // over; varchar(40) gets 40.
      if (upperType != "TINYTEXT" && upperType != "TEXT" && upperType != "MEDIUMTEXT" && upperType != "LONGTEXT")
        f.Length = f.CharMaxLen;
      if (dialect != DBType::MySQL && dialect != DBType::MariaDB && f.Default) {
        auto& d = *f.Default;
        // Strips the quotes at both ends, so 'abc' becomes abc. A default made only of quotes has
        // no first other character and becomes the empty string.
        size_t a = d.find_first_not_of('\'');
        d = a == std::string::npos ? "" : d.substr(a, d.find_last_not_of('\'') - a + 1);
      }
      break;
    case F::Boolean:
      // Takes the digits out of a bit literal: b'1' has four characters, so one is kept from index
      // 2, giving 1. The minimum size of three keeps the computed count from going below zero.
      if (f.Default && f.Default->size() >= 3 && f.Default->rfind("b'", 0) == 0)
        f.Default = f.Default->substr(2, f.Default->size() - 3);
      break;
    case F::DateTime:
      // DATE shares this format type but has no fractional digits, so its length is left alone.
      if (upperType == "DATETIME" || upperType == "TIMESTAMP") f.Length = f.DatetimePrecision;
      if (f.Extra) f.AutoUpdate = Contains(Lower(*f.Extra), "on update current_timestamp");
      break;
    case F::Time:
      // The fractional digits: TIME(6) written back as TIME would drop them.
      f.Length = f.DatetimePrecision;
      break;
    case F::Enum:
      f.Length = f.CharMaxLen;
      f.Enums = parseEnumColumnTypeStr(f.FullType);
      break;
    case F::Binary:
      // Only these two types declare a length in bytes; the blob types keep theirs unset.
      if (f.FieldType == "varbinary" || f.FieldType == "binary") f.Length = f.CharByteLen;
      break;
    default: break;
  }
}

// Reads the values from a full column type: enum('a','it''s') gives a and it's. A type without an
// opening parenthesis gives an empty list.
std::vector<std::string> parseEnumColumnTypeStr(const std::string& fullType) {
  std::vector<std::string> out;
  auto open = fullType.find('(');
  if (open == std::string::npos) return out;
  // The values are SQL literals: read each quoted one, '' standing for '
  // and \\ for a backslash.
  size_t i = open + 1;
  const size_t n = fullType.size();
  while (i < n) {
    while (i < n && (fullType[i] == ' ' || fullType[i] == ',')) i++;
    // Whatever is not a quote ends the list, normally the closing parenthesis.
    if (i >= n || fullType[i] != '\'') break;
    std::string v;
    for (i++; i < n; i++) {
      // The server writes a backslash of a value doubled.
      if (fullType[i] == '\\' && i + 1 < n && fullType[i + 1] == '\\') {
        v.push_back('\\');
        i++;
        continue;
      }
      if (fullType[i] == '\'') {
        // A doubled quote belongs to the value and a single one ends it, so a comma or parenthesis
        // inside the quotes does not split the value.
        if (i + 1 < n && fullType[i + 1] == '\'') {
          v.push_back('\'');
          i++;
          continue;
        }
        i++;
        break;
      }
      v.push_back(fullType[i]);
    }
    // Control characters are spelled out as a backslash and a letter, so a value containing a line
    // break stays on one line.
    std::string escaped;
    for (char c : v) {
      switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        case '\a': escaped += "\\a"; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        case '\v': escaped += "\\v"; break;
        default: escaped.push_back(c);
      }
    }
    out.push_back(std::move(escaped));
  }
  return out;
}

}  // namespace tolvan::mysql::schema
