/*
 * Turns a TableStructure held in memory into SQL text for Oracle and DM. GetCreateTableDDL asks
 * for the main statement first and the extra ones second, because comments, indexes, foreign keys
 * and triggers name a table that must exist by then. Both halves are put together from the small
 * generators, which each return one clause or statement, and share NameLimit for the names they
 * make up. ShowCreateTableSql is the one entry that uses a connection, to read the structure
 * before the same path runs.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"

#include <algorithm>
#include <cctype>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

namespace tolvan::oracle::schema {

namespace {

constexpr const char* kSeparator = "\n/\n";

bool Blank(std::string_view s) { return strutil::IsBlank(s); }
// A missing text and one of only white space are treated alike.
bool BlankOpt(const OptText& s) { return !s || strutil::IsBlank(*s); }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The text cut to at most n bytes, between UTF-8 characters.
std::string CutBytes(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[at] is in range. Bytes of the form 10xxxxxx continue a character
  // and are stepped back over: "aé" is 3 bytes, and a cut at 2 lands inside the é, moves to 1 and
  // leaves "a".
  size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
  return s.substr(0, at);
}

// The search resumes where the text was cut out. part must not be empty, since find would then
// match the same spot for ever.
void RemoveAll(std::string& s, std::string_view part) {
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at)) s.erase(at, part.size());
}
// Leaves s as it is when from does not occur.
void ReplaceFirst(std::string& s, std::string_view from, const std::string& to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

std::string Tablespace(const std::string& name) { return PlainOrQuoted(name); }

std::string Named(bool qualify, const std::string& schema, const std::string& name) {
  return qualify ? QuoteTable(schema, name) : QuoteName(name);
}

std::string QuotedList(const std::vector<std::string>& names, std::string_view sep) {
  return strutil::MapWithJoin(names, sep, [](size_t, const std::string& n) { return QuoteName(n); });
}

// Only departures from the default state are written, each with its leading space, so an enabled,
// validated, non-deferrable constraint adds nothing. With all of them set apart it reads " DISABLE
// DEFERRABLE INITIALLY DEFERRED NOVALIDATE". A deferred flag without deferrable is ignored.
std::string StateWords(bool enabled, bool deferrable, bool deferred, bool validated) {
  std::string out;
  if (!enabled) out += " DISABLE";
  if (deferrable) {
    out += " DEFERRABLE";
    if (deferred) out += " INITIALLY DEFERRED";
  }
  if (!validated) out += " NOVALIDATE";
  return out;
}

// The first clause gets no comma before it, so a table without columns does not begin its list
// with one.
void AddClause(std::string& body, const std::string& clause) {
  body = Blank(body) ? clause : body + ",\n" + clause;
}

// Runs of white space part the words and produce no empty ones. The casts to unsigned char matter
// because isspace is undefined for negative values, which bytes above 127 can be as plain char.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The version counts for Oracle alone; DM returns before it is compared.
size_t NameLimit(common::DBType dialect, const common::Version& version) {
  if (dialect == common::DBType::Dameng) return 128;
  return version < oracle122c ? 30 : 128;
}

// The 3 is the length of "_pk": with a limit of 30, a table name of 30 bytes is cut to 27. The
// test on limit keeps the unsigned subtraction from wrapping, and a limit of 3 or less leaves just
// "_pk".
std::string PrimaryKeyName(const std::string& table, size_t limit) {
  return CutBytes(table, limit > 3 ? limit - 3 : 0) + "_pk";
}

std::string getFieldSql(common::DBType dialect, const TableField& f) {
  std::string type = strutil::AsciiUpper(strutil::TrimSpace(f.FieldType));
  bool usedFull = false;
  // FullType steps in when FieldType is blank. It may already hold its length in parentheses,
  // which usedFull remembers for the test further down.
  if (Blank(type)) {
    type = strutil::AsciiUpper(strutil::TrimSpace(f.FullType));
    usedFull = true;
  }
  // Nullability is written from f.Nullable at the end, so it must not stay in the type as well.
  // "NOT NULL" has to go before "NULL"; the other way round "NUMBER NOT NULL" would leave "NUMBER
  // NOT".
  RemoveAll(type, "NOT NULL");
  type = Trim(type);
  RemoveAll(type, "NULL");
  type = Trim(type);

  // The Oracle mapper sorts the types for DM as well, and is looked up once and kept for later
  // calls.
  static const auto util = sqlutil::GetInstance(common::DBType::Oracle);
  auto cls = util->GetMapper()->FieldTypeMapper(type).GetFormatType();
  bool identity = f.Identity == "YES", isVirtual = f.Virtual == "YES";
  using F = ::tolvan::mapper::FieldFormatType;
  // Identity columns are written without a length. A full type such as "VARCHAR2(20)" already has
  // one, and adding Length would give "VARCHAR2(20)(20)".
  if (!identity && !(usedFull && Contains(type, "(")) && f.Length && !f.Length->empty()) {
    const std::string& len = *f.Length;
    switch (cls) {
      case F::Number:
        // Length 10 with scale 2 gives NUMBER(10,2); a missing or zero scale gives NUMBER(10).
        if (f.Scala && *f.Scala != 0) type += "(" + len + "," + std::to_string(*f.Scala) + ")";
        else type += "(" + len + ")";
        break;
      case F::Integer: type += "(" + len + ")"; break;
      case F::Text:
        if (Contains(type, "INTERVAL")) {
          if (Contains(type, "YEAR") && Contains(type, "MONTH")) {
            ReplaceFirst(type, "INTERVAL YEAR", "INTERVAL YEAR(" + len + ")");
          } else if (Contains(type, "DAY") && Contains(type, "SECOND")) {
            // A length of "2,6" turns INTERVAL DAY TO SECOND into INTERVAL DAY(2) TO SECOND(6),
            // and "2" alone sets the day part only. With more than two parts the type stays as it
            // was.
            auto parts = strutil::SplitAll(len, ",");
            if (parts.size() == 1) {
              ReplaceFirst(type, "INTERVAL DAY", "INTERVAL DAY(" + len + ")");
            } else if (parts.size() == 2) {
              ReplaceFirst(type, "INTERVAL DAY", "INTERVAL DAY(" + parts[0] + ")");
              ReplaceFirst(type, "TO SECOND", "TO SECOND(" + parts[1] + ")");
            }
          }
        } else if (!Contains(type, "ROWID")) {
          // The length goes in as text, so "20 CHAR" gives VARCHAR2(20 CHAR) with its unit. ROWID
          // types are kept out of this branch.
          type += "(" + len + ")";
        }
        break;
      case F::DateTime:
        if (Contains(type, "TIMESTAMP")) type += "(" + len + ")";
        break;
      case F::Binary:
        // RAW needs a size, while LONG RAW and BLOB take none.
        if (Contains(type, "RAW") && !Contains(type, "LONG")) type += "(" + len + ")";
        break;
      default: break;
    }
  }
  std::string sql = QuoteName(f.Name) + " " + type;
  if (identity) {
    // DM's IDENTITY takes both numbers, so a missing or empty one becomes 1.
    auto orOne = [](const OptText& v) { return v && !v->empty() ? *v : std::string("1"); };
    if (dialect == common::DBType::Dameng) {
      sql += " IDENTITY(" + orOne(f.IdentityStart) + ", " + orOne(f.IdentityIncrement) + ")";
    } else {
      sql += " GENERATED " + (f.IdentityType && !f.IdentityType->empty() ? *f.IdentityType : "ALWAYS") +
             " AS IDENTITY";
      std::vector<std::string> options;
      // Options without a value are left out, and with none at all the parentheses go too. A start
      // of 1 and cycle "N" give (START WITH 1 NOCYCLE).
      auto option = [&](const char* word, const OptText& v) {
        if (v && !v->empty()) options.push_back(std::string(word) + " " + *v);
      };
      option("START WITH", f.IdentityStart);
      option("INCREMENT BY", f.IdentityIncrement);
      option("MINVALUE", f.IdentityMinValue);
      option("MAXVALUE", f.IdentityMaxValue);
      if (f.IdentityCycle == "Y") options.push_back("CYCLE");
      else if (f.IdentityCycle == "N") options.push_back("NOCYCLE");
      option("CACHE", f.IdentityCache);
      if (!options.empty()) sql += " (" + strutil::MapWithJoin(options, " ", [](size_t, const std::string& o) { return o; }) + ")";
    }
  }
  // Identity and virtual columns get their values from their own clauses, and Oracle takes no
  // DEFAULT beside those. For the rest, DEFAULT has to stand before NOT NULL.
  if (!identity && !isVirtual && !BlankOpt(f.Default)) sql += " DEFAULT " + Trim(*f.Default);
  if (isVirtual && f.VirtualExpression && !f.VirtualExpression->empty()) sql += " AS (" + *f.VirtualExpression + ")";
  if (!f.Nullable) sql += " NOT NULL";
  return sql;
}

// There is no comma before CONSTRAINT, because an inline key belongs to its column's clause.
std::string getFieldSqlWithPK(const std::string& keyName, common::DBType dialect, const TableField& f) {
  return getFieldSql(dialect, f) + "\n        CONSTRAINT " + PlainOrQuoted(keyName) + "\n            PRIMARY KEY";
}

// CheckClause is copied in unquoted, so it must be a condition without its outer parentheses.
std::string getCheckConstraintSql(const CheckConstraint& c) {
  std::string head = c.GeneratedName ? "CHECK (" : "CONSTRAINT " + QuoteName(c.Name) + " CHECK (";
  return head + c.CheckClause + ")" + StateWords(c.Enabled, c.Deferrable, c.InitiallyDeferred, c.Validated);
}

std::string getUniqueConstraintSql(const UniqueConstraint& u) {
  std::string sql = "CONSTRAINT " + QuoteName(u.Name) + " UNIQUE (" + QuotedList(u.Columns, ", ") + ")";
  // The index clause comes before the state words; a blank tablespace leaves the choice to the
  // server.
  if (!BlankOpt(u.Tablespace)) sql += " USING INDEX TABLESPACE " + Tablespace(*u.Tablespace);
  return sql + StateWords(u.Enabled, u.Deferrable, u.InitiallyDeferred, u.Validated);
}

// Ties the constraint to a named index in place of a tablespace. The index name is written without
// a schema.
std::string getUniqueConstraintSqlWithIndex(const std::string& index, const UniqueConstraint& u) {
  return "CONSTRAINT " + QuoteName(u.Name) + " UNIQUE (" + QuotedList(u.Columns, ", ") + ") USING INDEX " +
         QuoteName(index) + StateWords(u.Enabled, u.Deferrable, u.InitiallyDeferred, u.Validated);
}

std::string getForeignKeySql(const ForeignKey& k, const TableSummary& owner) {
  // Schemas are compared exactly, case included, and without regard to the qualify flag of the
  // callers.
  std::string ref = k.ReferencedSchema == owner.Schema ? QuoteName(k.ReferencedTable)
                                                       : QuoteTable(k.ReferencedSchema, k.ReferencedTable);
  std::string sql = "CONSTRAINT " + QuoteName(k.Name) + " FOREIGN KEY (" + QuotedList(k.Columns, ",") +
                    ") REFERENCES " + ref + " (" + QuotedList(k.ReferencedColumns, ",") + ")";
  // The rule is written as given, so an empty one is what leaves the clause out.
  if (!k.DeleteRule.empty()) sql += " ON DELETE " + k.DeleteRule;
  if (k.Deferrable) {
    sql += " DEFERRABLE";
    if (k.InitiallyDeferred) sql += " INITIALLY DEFERRED";
  }
  return sql;
}

std::string autoGenerateIndexName(Index& x, const std::string& table, size_t limit) {
  // A given name is trimmed but not cut to limit.
  if (!Blank(x.Name)) {
    x.Name = Trim(x.Name);
    return x.Name;
  }
  // The first match wins, so a unique function index is named FN and not UK.
  std::string prefix = x.Type == "FUNCTION BITMAP" ? "FBM"
                       : x.Type == "FUNCTION"      ? "FN"
                       : x.Type == "BITMAP"        ? "BM"
                       : x.IsUnique                ? "UK"
                                                   : "IDX";
  std::string part;
  if ((x.Type == "FUNCTION" || x.Type == "FUNCTION BITMAP") && !Blank(x.Expression)) {
    for (char c : x.Expression) {
      // UPPER("NAME") -> UPPER_NAME: the call's parenthesis parts its words.
      if (c == '"' || c == ')') continue;
      part.push_back(c == '(' || c == ' ' || c == ',' || c == '.' ? '_' : c);
    }
    // Quotes are gone by now, so an expression "A"||"B" has become A||B and ends as A_B.
    for (size_t at = part.find("||"); at != std::string::npos; at = part.find("||", at)) part.replace(at, 2, "_");
  } else {
    part = strutil::MapWithJoin(x.Fields, "_", [](size_t, const IndexField& f) { return f.Name; });
  }
  // The cut can end on an underscore, and an index without fields gives "IDX_EMP_"; the trailing
  // underscores are dropped afterwards.
  std::string name = CutBytes(prefix + "_" + table + "_" + part, limit);
  while (!name.empty() && name.back() == '_') name.pop_back();
  x.Name = name;
  return name;
}

std::string getCreateIndexSql(const std::string& schema, const std::string& table, const Index& x) {
  std::string columns;
  // The expression is SQL and goes in unquoted, whereas field names are quoted one by one. A
  // function index with a blank expression falls back to its fields. x.Name must be set
  // beforehand, as autoGenerateIndexName does.
  if ((x.Type == "FUNCTION" || x.Type == "FUNCTION BITMAP") && !Blank(x.Expression)) {
    columns = x.Expression;
  } else {
    columns = strutil::MapWithJoin(x.Fields, ", ", [](size_t, const IndexField& f) {
      return Blank(f.OrderType) ? QuoteName(f.Name) : QuoteName(f.Name) + " " + f.OrderType;
    });
  }
  std::string unique = x.IsUnique ? "UNIQUE " : "";
  std::string sql = schema.empty() ? "CREATE " + unique + "INDEX " + QuoteName(x.Name) + " ON " + QuoteName(table) +
                                         " (" + columns + ")"
                                   : "CREATE " + unique + "INDEX " + QuoteTable(schema, x.Name) + " ON " +
                                         QuoteTable(schema, table) + " (" + columns + ")";
  if (!BlankOpt(x.Tablespace)) sql += " TABLESPACE " + Tablespace(*x.Tablespace);
  return sql;
}

std::string getTriggerSql(bool qualify, const TableSummary& table, const TriggerItem& t) {
  auto words = Words(t.TriggerType);
  // words[0] is read below, so a blank type has to stop here.
  if (words.empty()) throw Error("trigger " + t.Name + " has no trigger type");
  std::string when = t.WhenClause && !t.WhenClause->empty() ? "\nWHEN (" + *t.WhenClause + ")" : "";
  // "BEFORE EACH ROW" gives the timing BEFORE from its first word and FOR EACH ROW from its last.
  std::string row = words.size() >= 2 && words.back() == "ROW" ? "\nFOR EACH ROW" : "";
  // The "/" line closes the CREATE first, so the ALTER is cut off as a statement of its own.
  std::string disable = t.Enabled ? "" : "\n/\nALTER TRIGGER " + Named(qualify, table.Schema, t.Name) + " DISABLE";
  std::string body = TriggerBodyIsBlock(t.TriggerBody) ? t.TriggerBody : "BEGIN\n  " + t.TriggerBody + "\nEND;";
  return "CREATE OR REPLACE TRIGGER " + Named(qualify, table.Schema, t.Name) + "\n" + words[0] + " " +
         t.TriggeringEvent + " ON " + Named(qualify, table.Schema, table.Name) + row + when + "\n" + body + disable +
         "\n/";
}

std::string GetCreateTableMainDDL(bool qualify, common::DBType dialect, const TableStructure& s,
                                  const common::Version& version) {
  const auto& t = s.Table;
  // These point into s.Fields, so the two orders can be sorted without copying fields or touching
  // s.
  std::vector<const TableField*> keys, fields;
  for (auto& f : s.Fields) {
    fields.push_back(&f);
    if (f.PriPosition) keys.push_back(&f);
  }
  // The key follows its own positions, not the column order: B at 1 and A at 2 give ("B","A") even
  // when A is the first column.
  std::stable_sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a->PriPosition < *b->PriPosition; });
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  std::string keyName = keys.empty() ? "" : PrimaryKeyName(t.Name, NameLimit(dialect, version));

  std::vector<std::string> clauses;
  for (auto* f : fields)
    clauses.push_back(keys.size() == 1 && f == keys[0] ? getFieldSqlWithPK(keyName, dialect, *f)
                                                       : getFieldSql(dialect, *f));
  std::string body = strutil::MapWithJoin(clauses, ",\n", [](size_t, const std::string& c) { return c; });
  // One key column carries the constraint inline above; two or more need this clause at table
  // level, so the key is never written twice.
  if (keys.size() >= 2) {
    std::string cols = strutil::MapWithJoin(keys, ",", [](size_t, const TableField* f) { return QuoteName(f->Name); });
    AddClause(body, "CONSTRAINT " + QuoteName(keyName) + " PRIMARY KEY (" + cols + ")");
  }
  for (auto& c : s.Constraints) AddClause(body, getCheckConstraintSql(c));
  for (auto& u : s.UniqueConstraints) AddClause(body, getUniqueConstraintSql(u));

  std::string head = std::string("CREATE ") + (t.Temporary ? "GLOBAL TEMPORARY " : "") + "TABLE " +
                     Named(qualify, t.Schema, t.Name);
  std::string tail;
  if (!BlankOpt(t.Tablespace)) {
    // The default tablespace is not spelled out, compared without regard to ASCII case.
    bool isDefault = !BlankOpt(s.DefaultTablespace) &&
                     strutil::AsciiUpper(*s.DefaultTablespace) == strutil::AsciiUpper(*t.Tablespace);
    if (!isDefault) tail += " TABLESPACE " + Tablespace(*t.Tablespace);
  }
  if (!BlankOpt(t.ClusterName))
    tail += " CLUSTER " + (BlankOpt(t.ClusterOwner) ? QuoteName(*t.ClusterName) : QuoteTable(*t.ClusterOwner, *t.ClusterName));
  // A blank duration counts as transaction scope, so rows go at commit; other durations keep them.
  if (t.Temporary)
    tail += BlankOpt(t.Duration) || *t.Duration == "SYS$TRANSACTION" ? " ON COMMIT DELETE ROWS" : " ON COMMIT PRESERVE ROWS";
  if (Blank(body)) return head + tail;
  return head + "\n(\n" + body + "\n)" + tail;
}

std::string GetCreateTableExtraDDL(bool qualify, const TableStructure& s, const common::Version& version,
                                   common::DBType dialect) {
  const auto& t = s.Table;
  std::vector<std::string> pieces;
  if (!BlankOpt(t.Comment))
    pieces.push_back("COMMENT ON TABLE " + Named(qualify, t.Schema, t.Name) + " IS " + QuoteText(*t.Comment));
  for (auto& f : s.Fields)
    if (!BlankOpt(f.Comment))
      pieces.push_back("COMMENT ON COLUMN " + Named(qualify, t.Schema, t.Name) + "." + QuoteName(f.Name) + " IS " +
                       QuoteText(*f.Comment));
  size_t limit = NameLimit(dialect, version);
  // Taken by value, because autoGenerateIndexName stores the name it makes and s is const.
  for (auto x : s.Indexes) {
    autoGenerateIndexName(x, t.Name, limit);
    pieces.push_back(getCreateIndexSql(qualify ? t.Schema : "", t.Name, x));
  }
  // Without this test an empty piece would be joined in and leave a "/" line with no statement
  // before it.
  if (!s.ForeignKeys.empty())
    pieces.push_back(strutil::MapWithJoin(s.ForeignKeys, kSeparator, [&](size_t, const ForeignKey& k) {
      return "ALTER TABLE " + Named(qualify, t.Schema, t.Name) + " ADD " + getForeignKeySql(k, t);
    }));
  // A plain line break is enough here, since each trigger text brings its closing "/".
  std::string triggers =
      strutil::MapWithJoin(s.Triggers, "\n", [&](size_t, const TriggerItem& tr) { return getTriggerSql(qualify, t, tr); });
  // An unknown lock state writes nothing; the value must be present and false.
  std::string lock = t.TableLock && !*t.TableLock
                         ? "ALTER TABLE " + Named(qualify, t.Schema, t.Name) + " DISABLE TABLE LOCK"
                         : "";
  // Each trigger text ends in its own "/" line: what follows them needs no
  // second one (an empty statement between two "/" lines).
  if (!triggers.empty()) pieces.push_back(lock.empty() ? triggers : triggers + "\n" + lock);
  else if (!lock.empty()) pieces.push_back(lock);
  return strutil::MapWithJoin(pieces, kSeparator, [](size_t, const std::string& p) { return p; });
}

std::string GetCreateTableDDL(bool qualify, common::DBType dialect, const TableStructure& s,
                              const common::Version& version) {
  std::string main = GetCreateTableMainDDL(qualify, dialect, s, version);
  std::string extra = GetCreateTableExtraDDL(qualify, s, version, dialect);
  if (Blank(main)) return extra;
  if (Blank(extra)) return main;
  return main + kSeparator + extra;
}

// Leaves the owner out of the table's own name, but a foreign key into another schema still names
// that schema.
std::string ShowCreateTableSql(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& table,
                               common::DBType dbType, const common::Version& version) {
  return GetCreateTableDDL(false, dbType, GetTableStructure(ex, owner, table, dbType, version), version);
}

}  // namespace tolvan::oracle::schema
