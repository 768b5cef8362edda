/*
 * Turns the table editor's records into DDL for the MySQL family, runs the database-level
 * statements and reads the server's own CREATE TABLE text. Column, index and key builders each
 * return a fragment; the main table statement joins columns, indexes and primary key, while
 * foreign keys and triggers go into a second script. Charsets, types, rules and similar words are
 * written as given, so CheckStructure, which throws on malformed ones, has to run before the
 * builders. How literals treat backslashes depends on a per-thread flag that QuotingScope sets, so
 * text must be built while the scope lives and on its thread.
 */
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl.h"

#include <algorithm>
#include <regex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/mysql_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql::schema {

namespace ddl {

using F = mapper::FieldFormatType;

std::string Q(const std::string& name) { return sqlutil::QuoteWith(name, '`'); }

// The static shared_ptr keeps the instance alive for the whole process, so the returned reference
// stays valid.
const sqlutil::Util& MySqlUtil() {
  static std::shared_ptr<const sqlutil::Util> util = sqlutil::GetInstance(DBType::MySQL);
  return *util;
}

namespace {
// Per thread, so that scripts built at the same time for connections with different sql_modes
// don't change each other's literals.
thread_local bool tNoBackslashEscapes = false;
}

// Remembers the previous flag, so scopes can nest: the inner one restores the outer one's setting,
// also when an exception unwinds it.
QuotingScope::QuotingScope(bool noBackslashEscapes) : saved_(tNoBackslashEscapes) {
  tNoBackslashEscapes = noBackslashEscapes;
}
QuotingScope::~QuotingScope() { tNoBackslashEscapes = saved_; }

// The flag is read at the time of the call, so a literal built before a QuotingScope opens is not
// adapted to it.
std::string Lit(const std::string& text) { return sqlutil::MysqlQuoted(text, {tNoBackslashEscapes}); }

std::string ValueLit(const std::string& value, F c, const std::string& type) {
  return sqlutil::MysqlValueLiteral(value, mapper::FieldTypeInfoImpl(c, type), {tNoBackslashEscapes});
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }
bool Blank(const OptText& s) { return !s || Blank(*s); }

// Changes ASCII letters only, independent of the locale, so bytes of multi-byte characters pass
// unchanged.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  return s;
}

// Looks the class up in the MySQL mapper whatever the dialect; callers pass the type already
// upper-cased.
F ClassOf(const std::string& upperType) { return MySqlUtil().GetMapper()->FieldTypeMapper(upperType).FormatType; }

// The text goes between BEGIN and END, where the last statement needs its semicolon: "SET NEW.a =
// 1 " becomes "SET NEW.a = 1;", and one that is already there is not doubled.
std::string Body(const std::string& statement) {
  std::string b(strutil::TrimBlanks(statement));
  if (b.empty() || b.back() != ';') b += ";";
  return b;
}

std::string Expression(DBType dialect, const std::string& text) {
  // MariaDB reports expressions as plain SQL; MySQL 8 as a quoted literal.
  return dialect == DBType::MariaDB ? text : sqlutil::UnEscapeStrSingleQuoteParam(text);
}

// Empty parts are dropped together with their separator: {"a", "", "b"} with "," gives "a,b".
std::string JoinWith(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace ddl

using namespace ddl;

namespace {

// True for MySQL itself only; other family members are never old here, whatever version number
// they report.
bool OldMySql(DBType dialect, const Version& version) { return dialect == DBType::MySQL && version < mysqlV56; }

// Also covers engine and row format names. These words stand unquoted in the DDL, so no blank,
// quote or semicolon may pass.
const std::regex& CharsetRe() {
  static const std::regex re("^[A-Za-z0-9_]+$");
  return re;
}
// Blanks are allowed after the first letter for types of several words, such as DOUBLE PRECISION.
const std::regex& TypeRe() {
  static const std::regex re("^[A-Za-z][A-Za-z0-9_ ]*$");
  return re;
}
const std::regex& DigitsRe() {
  static const std::regex re("^[0-9]+$");
  return re;
}

[[noreturn]] void Invalid(const std::string& field, const std::string& value) {
  throw Error("invalid " + field + ": " + value);
}

// The limit is 64 characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are not counted, so a
// three-byte character counts once. Other characters may appear because names are written through
// Q.
void CheckIdentifier(const std::string& field, const std::string& name) {
  size_t chars = 0;
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) chars++;
  if (name.empty() || chars > 64 || name.find('\0') != std::string::npos) Invalid(field, name);
}
void CheckIdentifierIfSet(const std::string& field, const std::string& name) {
  if (!name.empty()) CheckIdentifier(field, name);
}
// The whole value has to match, not a part of it.
void CheckMatch(const std::string& field, const std::string& value, const std::regex& re) {
  if (!std::regex_match(value, re)) Invalid(field, value);
}
void CheckMatchIfSet(const std::string& field, const OptText& value, const std::regex& re) {
  if (!Blank(value)) CheckMatch(field, *value, re);
}
// The words must be given in upper case, because only the value is folded before the comparison.
// It is not changed for the caller, so "cascade" passes and is written in lower case.
void CheckOneOf(const std::string& field, const std::string& value, std::initializer_list<const char*> words,
                bool blankOk) {
  if (blankOk && Blank(value)) return;
  for (auto w : words)
    if (Upper(value) == w) return;
  Invalid(field, value);
}

// The "(n)" of a full type such as bit(3); empty when there is none.
std::string WidthOf(const std::string& fullType) {
  // For bit(3) the parentheses are at 3 and 5, which gives "(3)". The test for close < open + 2
  // drops "()" and a closing parenthesis ahead of the opening one, which would break the length
  // passed to substr; "(10,2)" fails the digit test.
  auto open = fullType.find('('), close = fullType.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return "";
  std::string n = fullType.substr(open + 1, close - open - 1);
  return std::regex_match(n, DigitsRe()) ? "(" + n + ")" : "";
}

// Whether a "(...)" text is one expression read with (or without) backslash
// escapes in quotes: the opening parenthesis closes only at the end, and
// nothing outside quotes ends the statement or starts a comment.
bool OneExpression(std::string_view t, bool backslashEscapes) {
  // For "(1 + 1)" the depth falls to 0 on the last character, so it passes. "(1) + (2)" reaches 0
  // at the third character with text still following and is refused, as is a text whose quote or
  // parenthesis stays open.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < t.size(); i++) {
    const char c = t[i];
    if (quote) {
      // The escaped character is skipped, so a quote after a backslash doesn't end the text in
      // this reading.
      if (backslashEscapes && c == '\\') {
        i++;
      } else if (c == quote) {
        if (i + 1 < t.size() && t[i + 1] == quote) {
          i++;  // a doubled quote stands for itself
        } else {
          quote = 0;
        }
      }
      continue;
    }
    // Two dashes start a comment only before a blank or control character; "1--1" is arithmetic
    // and passes.
    const bool dashComment = c == '-' && i + 2 < t.size() && t[i + 1] == '-' && static_cast<unsigned char>(t[i + 2]) <= ' ';
    if (c == ';' || c == '#' || dashComment || (c == '/' && i + 1 < t.size() && t[i + 1] == '*')) return false;
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      depth++;
    } else if (c == ')' && (--depth < 0 || (depth == 0 && i + 1 != t.size()))) {
      return false;
    }
  }
  return quote == 0 && depth == 0;
}

// A default in parentheses is an expression written as it stands; it must be
// one expression however the connection's sql_mode reads backslashes.
bool IsExpressionDefault(std::string_view t) { return t.size() >= 2 && t.front() == '(' && t.back() == ')'; }

// Both readings must agree: ('a\') is complete without backslash escapes, but with them the quote
// is escaped and stays open, so the default is refused. Text not in parentheses needs no test
// here, as it is written as a literal.
void CheckDefault(const OptText& value) {
  if (!value) return;
  std::string_view t = strutil::TrimBlanks(*value);
  if (IsExpressionDefault(t) && !(OneExpression(t, true) && OneExpression(t, false))) Invalid("default", *value);
}

// Needs f.Default to be set. The class c and the upper-case type select how ValueLit writes the
// value.
std::string DefaultLiteral(const TableField& f, F c, const std::string& type) {
  const std::string& d = *f.Default;
  std::string t(strutil::TrimBlanks(d));
  // MariaDB's expression defaults, "(1 + 1)", are SQL as the server wrote them.
  if (IsExpressionDefault(t)) {
    // Checked again at the point of use, as this text goes into the statement unquoted and a
    // caller may not have run CheckStructure.
    CheckDefault(f.Default);
    return t;
  }
  // A binary column's default is the catalogue's text, not base64.
  if (c == F::Binary) return Lit(d);
  return ValueLit(d, c, type);
}

// Matches INVISIBLE as a whole word in the Extra text, alone or next to other entries parted by
// blanks or commas.
const std::regex& InvisibleRe() {
  static const std::regex re("(^|[ ,])INVISIBLE($|[ ,])", std::regex::icase);
  return re;
}

}  // namespace

// Wraps a script so that it runs under the given mode and the session gets its former mode back.
// The saved value lives in a session variable, so the whole text has to run on one connection; if
// a statement stops the script halfway, the restoring line is not reached.
std::string UnderSqlMode(const std::string& mode, const std::string& script) {
  if (script.empty()) return script;
  // The mode is placed between quotes as it is, so only letters, digits, commas and underscores
  // are let through; an empty mode is valid.
  for (char c : mode)
    if (!(c == ',' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      Invalid("sql_mode", mode);
  return "SET @saved_sql_mode = @@SESSION.sql_mode;\nSET SESSION sql_mode = '" + mode + "';\n" + script +
         "\nSET SESSION sql_mode = @saved_sql_mode;";
}

// Tells the row start and end columns of a system-versioned table, whose generation expression is
// ROW START or ROW END, from ordinary generated columns, which give "".
std::string PeriodEnd(const TableField& f) {
  if (!f.AutoGen || !f.AutoGenExp) return "";
  const std::string e = Upper(std::string(strutil::TrimBlanks(*f.AutoGenExp)));
  return e == "ROW START" ? "START" : e == "ROW END" ? "END" : "";
}

void CheckCharsetName(const std::string& field, const std::string& value) { CheckMatch(field, value, CharsetRe()); }

// Throws on the first value that doesn't fit, naming the field. Names must fit the identifier
// limit, and words that the builders write unquoted must match a pattern or a fixed list. Old
// names are optional, as new objects have none.
void CheckStructure(const TableStructure& s) {
  auto& t = s.Table;
  CheckIdentifier("table name", t.Name);
  CheckIdentifierIfSet("table oldName", t.OldName);
  CheckIdentifierIfSet("schema", t.Schema);
  CheckMatchIfSet("engine", t.Engine, CharsetRe());
  CheckMatchIfSet("rowFormat", t.RowFormat, CharsetRe());
  CheckMatchIfSet("charset", t.Charset, CharsetRe());
  CheckMatchIfSet("collation", t.Collation, CharsetRe());
  CheckMatchIfSet("autoIncrement", t.AutoIncrement, DigitsRe());
  CheckMatchIfSet("newAutoIncrement", t.NewAutoIncrement, DigitsRe());
  for (auto& f : s.Fields) {
    CheckIdentifier("field name", f.Name);
    CheckIdentifierIfSet("field oldName", f.OldName);
    CheckMatch("fieldType", f.FieldType, TypeRe());
    CheckMatchIfSet("charset", f.Charset, CharsetRe());
    CheckMatchIfSet("collation", f.Collation, CharsetRe());
    CheckDefault(f.Default);
    // Looked at only for generated columns, since the builder writes the type for no others.
    if (f.AutoGen && !Blank(f.AutoGenType)) CheckOneOf("autoGenType", *f.AutoGenType, {"VIRTUAL", "STORED", "PERSISTENT"}, false);
  }
  for (auto& i : s.Indexes) {
    CheckIdentifierIfSet("index name", i.Name);
    CheckIdentifierIfSet("index oldName", i.OldName);
    if (!Blank(i.Type)) CheckMatch("index type", i.Type, TypeRe());
    for (auto& p : i.Fields) {
      // An expression part holds SQL instead of a column name, so the identifier limits don't
      // apply to it.
      if (!p.IsExpression) CheckIdentifier("index field", p.Name);
      CheckMatchIfSet("subPart", p.SubPart, DigitsRe());
      CheckOneOf("orderType", p.OrderType, {"ASC", "DESC"}, true);
    }
  }
  for (auto& k : s.ForeignKeys) {
    CheckIdentifier("foreign key name", k.Name);
    CheckIdentifierIfSet("foreign key oldName", k.OldName);
    CheckIdentifierIfSet("referencedSchema", k.ReferencedSchema);
    CheckIdentifier("referencedTable", k.ReferencedTable);
    for (auto& c : k.Columns) CheckIdentifier("foreign key column", c);
    for (auto& c : k.ReferencedColumns) CheckIdentifier("referenced column", c);
    // The loop goes over addresses, so that the pointer also tells which field name to report. A
    // blank rule is refused, because the foreign key text always writes both.
    for (auto* rule : {&k.UpdateRule, &k.DeleteRule})
      CheckOneOf(rule == &k.UpdateRule ? "updateRule" : "deleteRule", *rule,
                 {"RESTRICT", "CASCADE", "SET NULL", "NO ACTION", "SET DEFAULT"}, false);
  }
  for (auto& tr : s.Triggers) {
    CheckIdentifier("trigger name", tr.Name);
    CheckIdentifierIfSet("trigger oldName", tr.OldName);
    CheckOneOf("timing", tr.Timing, {"BEFORE", "AFTER"}, false);
    CheckOneOf("manipulation", tr.Manipulation, {"INSERT", "UPDATE", "DELETE"}, false);
  }
}

std::string CreateDbSql(const std::string& name, const std::string& charset, const std::string& collation) {
  CheckIdentifier("name", name);
  CheckCharsetName("charset", charset);
  CheckCharsetName("collation", collation);
  return "CREATE DATABASE " + Q(name) + "\nCHARACTER SET " + charset + "\nCOLLATE " + collation + ";";
}

std::string UpdateDbSql(const std::string& name, const std::string& charset, const std::string& collation) {
  CheckIdentifier("name", name);
  CheckCharsetName("charset", charset);
  CheckCharsetName("collation", collation);
  return "ALTER DATABASE " + Q(name) + "\nCHARACTER SET " + charset + "\nCOLLATE " + collation + ";";
}

// The statement is checked while it is built, so a bad name or charset throws before anything is
// sent.
std::string CreateDb(Executor& db, const std::string& name, const std::string& charset, const std::string& collation) {
  db.Exec(CreateDbSql(name, charset, collation), {});
  return "";
}

std::string UpdateDb(Executor& db, const std::string& name, const std::string& charset, const std::string& collation) {
  db.Exec(UpdateDbSql(name, charset, collation), {});
  return "";
}

std::string DeleteDb(const CacheScope& scope, Executor& db, const std::string& name) {
  CheckIdentifier("name", name);
  // The caches are cleared only after the DROP has succeeded; if Exec throws, they remain and
  // still describe the existing schema.
  std::string sql = "DROP DATABASE " + Q(name);
  db.Exec(sql, {});
  DropSchemaCaches(scope, name);
  // The tab's table lists of this schema, whatever db they were asked under.
  const std::string prefix = "tableListCache-", suffix = "-" + name;
  // Matching keys are collected first and deleted after the walk, so the session map isn't changed
  // while Range goes over it. The size test keeps prefix and suffix from overlapping within a
  // short key.
  std::vector<std::string> keys;
  scope.session->Range([&](const std::string& k, const std::any&) {
    if (k.size() >= prefix.size() + suffix.size() && k.compare(0, prefix.size(), prefix) == 0 &&
        k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0)
      keys.push_back(k);
    return true;
  });
  for (auto& k : keys) scope.session->Delete(k);
  return sql;
}

// Writes one column definition. With a blank newName it starts with the name, as in CREATE TABLE;
// otherwise with old and new name, as CHANGE COLUMN wants: `a` `b` INT. The clauses follow in a
// fixed order: type, sign, charset, generation, nullability, default, comment.
std::string getFieldSql(const std::string& newName, DBType dialect, const Version& version, const TableField& f) {
  std::string T = Upper(f.FieldType);
  F c = ClassOf(T);
  std::string out;
  if (Blank(newName)) out = Q(f.Name) + " " + T;
  else out = Q(f.OldName.empty() ? f.Name : f.OldName) + " " + Q(newName) + " " + T;

  int64_t len = f.Length.value_or(0);
  static const std::string kNoWidth = "TINYTEXT TEXT MEDIUMTEXT LONGTEXT TINYBLOB BLOB MEDIUMBLOB LONGBLOB YEAR";
  // Whether Length may be written at all. A length of 0 counts as none, an enum takes its value
  // list instead, and the text and blob types report a capacity that isn't part of their
  // declaration.
  bool width = f.Length && len != 0 && T != "YEAR" && c != F::Enum && kNoWidth.find(T) == std::string::npos;
  if (c == F::Bit) {
    // The declared width: BIT without one is BIT(1), where a wider default fails.
    out += len > 0 ? "(" + std::to_string(len) + ")" : WidthOf(f.FullType);
  } else if (!width) {
    if (c == F::Enum && !f.Enums.empty()) {
      std::vector<std::string> values;
      for (auto& e : f.Enums) values.push_back(Lit(e));
      out += "(" + JoinWith(values, ",") + ")";
    }
  } else if (c == F::Integer || T == "VARBINARY" || T == "BINARY" || c == F::Text ||
             (c == F::DateTime && !OldMySql(dialect, version)) || c == F::Time) {
    // For dates and times this is the number of fractional digits, as in DATETIME(3); MySQL before
    // 5.6 doesn't know it for DATETIME, which is why such servers are left out above.
    out += "(" + std::to_string(len) + ")";
  } else if (c == F::Number && f.Scala) {
    // Length 10 with scale 2 gives "(10,2)". Scale 0 writes nothing for types such as DOUBLE.
    if (*f.Scala != 0) out += "(" + std::to_string(len) + "," + std::to_string(*f.Scala) + ")";
    // DECIMAL(p,0) keeps its precision (the server's default is 10).
    else if (T == "DECIMAL" || T == "NUMERIC" || T == "DEC" || T == "FIXED") out += "(" + std::to_string(len) + ")";
  }
  if (c == F::Number || c == F::Integer) {
    if (f.Unsigned) out += " UNSIGNED";
    if (f.ZeroFill) out += " ZEROFILL";
  }
  // COLLATE is written only along with a charset; a collation on its own is left out.
  if ((c == F::Text || c == F::Enum) && !Blank(f.Charset)) {
    out += " CHARACTER SET " + *f.Charset;
    if (!Blank(f.Collation)) out += " COLLATE " + *f.Collation;
  }
  const std::string period = PeriodEnd(f);
  // Type and expression must both be present, or the column is written as a plain one.
  bool generated = f.AutoGen && f.AutoGenType && f.AutoGenExp && (IsV576(dialect, version) || dialect == DBType::OceanBase);
  // A period column takes precedence over the ordinary form: its expression is a keyword pair that
  // can't stand in parentheses.
  if (!period.empty()) out += " GENERATED ALWAYS AS ROW " + period;
  else if (generated) out += " GENERATED ALWAYS AS (" + Expression(dialect, *f.AutoGenExp) + ") " + *f.AutoGenType;
  // MariaDB takes neither NULL nor a default on a generated column.
  bool mariaGenerated = (generated || !period.empty()) && dialect == DBType::MariaDB;
  if (!mariaGenerated) out += f.Nullable ? " NULL" : " NOT NULL";
  if ((c == F::Number || c == F::Integer) && f.AutoIncrement) out += " AUTO_INCREMENT";
  if (f.Default && !mariaGenerated) out += " DEFAULT " + DefaultLiteral(f, c, T);
  // The server wants the same precision here as on the column, so DATETIME(3) gets
  // CURRENT_TIMESTAMP(3).
  if (f.AutoUpdate && c == F::DateTime)
    out += f.Length ? " ON UPDATE CURRENT_TIMESTAMP(" + std::to_string(len) + ")" : " ON UPDATE CURRENT_TIMESTAMP";
  // A column that SELECT * leaves out stays so in the copy.
  if (f.Extra && std::regex_search(*f.Extra, InvisibleRe())) out += " INVISIBLE";
  if (!Blank(f.Comment)) out += " Comment " + Lit(*f.Comment);
  return out;
}

// Gives the index clause shared by CREATE TABLE and ALTER TABLE. UNIQUE is written for all kinds
// but SPATIAL and FULLTEXT, which can't be unique, and an unknown type falls back to a plain index
// without USING.
std::string getIndexSql(const Index& index) {
  std::string U = Upper(index.Type);
  std::string name = Blank(index.Name) ? "" : Q(index.Name);
  std::vector<std::string> parts;
  for (auto& p : index.Fields) {
    std::string part = p.IsExpression ? "(" + sqlutil::UnEscapeStrSingleQuoteParam(p.Name) + ")" : Q(p.Name);
    // A prefix length belongs to a column only, and "0" stands for the whole column: SubPart 10
    // gives `a` (10), 0 gives `a`.
    if (!p.IsExpression && !Blank(p.SubPart) && *p.SubPart != "0") part += " (" + *p.SubPart + ")";
    // Direction is kept for BTREE or an unstated type; the other kinds have no order to state.
    if (!Blank(p.OrderType) && (U == "BTREE" || Blank(U))) part += " " + p.OrderType;
    parts.push_back(part);
  }
  std::string cols = JoinWith(parts, ",");
  std::string unique = index.IsUnique ? "UNIQUE " : "";
  std::string out;
  if (U == "HASH") out = unique + "INDEX " + name + "(" + cols + ") USING HASH";
  else if (U == "BTREE") out = unique + "INDEX " + name + "(" + cols + ") USING BTREE";
  else if (U == "SPATIAL") out = "SPATIAL INDEX " + name + "(" + cols + ")";
  else if (U == "FULLTEXT") out = "FULLTEXT INDEX " + name + "(" + cols + ")";
  else out = unique + "INDEX " + name + "(" + cols + ")";
  if (!Blank(index.Comment)) out += " comment " + Lit(*index.Comment);
  return out;
}

std::string getForeignKeySql(const ForeignKey& key, const TableSummary& table) {
  std::vector<std::string> cols, refs;
  for (auto& c : key.Columns) cols.push_back(Q(c));
  for (auto& c : key.ReferencedColumns) refs.push_back(Q(c));
  std::string refSchema = key.ReferencedSchema;
  // When a table is copied to another schema, references within the old schema follow it. With
  // OldSchema a, Schema b and a key into a, the target becomes b and is then written without a
  // schema; a key into a third schema c keeps its `c`. prefix.
  if (!table.OldSchema.empty() && refSchema == table.OldSchema) refSchema = table.Schema;
  std::string target = refSchema == table.Schema ? Q(key.ReferencedTable) : Q(refSchema) + "." + Q(key.ReferencedTable);
  return "CONSTRAINT " + Q(key.Name) + " FOREIGN KEY (" + JoinWith(cols, ",") + ") REFERENCES " + target + " (" +
         JoinWith(refs, ",") + ") ON DELETE " + key.DeleteRule + " ON UPDATE " + key.UpdateRule;
}

namespace {

std::string TableName(bool withSchema, const TableSummary& t) {
  return withSchema ? Q(t.Schema) + "." + Q(t.Name) : Q(t.Name);
}

}  // namespace

// Builds the table without foreign keys and triggers. Columns are sorted by Order on pointers, so
// the caller's structure isn't touched, and serverOptions, if given, replaces the whole option
// text built from the record.
std::string GetCreateTableMainDDL(bool withSchema, DBType dialect, const Version& version, const TableStructure& s,
                                  const std::optional<std::string>& serverOptions) {
  std::vector<const TableField*> fields;
  for (auto& f : s.Fields) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->Order < b->Order; });
  std::vector<std::string> cols, idx;
  for (auto* f : fields) cols.push_back(getFieldSql("", dialect, version, *f));
  for (auto& i : s.Indexes) idx.push_back(getIndexSql(i));
  std::vector<const TableField*> pk;
  for (auto* f : fields)
    if (f->PriPosition) pk.push_back(f);
  // Key order can differ from column order and matters to the index: with a at place 2 and b at
  // place 1 the result is PRIMARY KEY (b, a).
  std::stable_sort(pk.begin(), pk.end(), [](auto* a, auto* b) { return *a->PriPosition < *b->PriPosition; });
  std::vector<std::string> pkNames;
  for (auto* f : pk) pkNames.push_back(Q(f->Name));

  std::string body = JoinWith(cols, ",\n");
  std::string indexes = JoinWith(idx, ",\n");
  if (!indexes.empty()) body += (body.empty() ? "" : ",\n") + indexes;
  if (!pkNames.empty()) body += std::string(body.empty() ? "" : ",\n") + "PRIMARY KEY (" + JoinWith(pkNames, ",\n") + ")";
  // Row start and end columns of a versioned table name its period.
  std::string rowStart, rowEnd;
  for (auto* f : fields) {
    const std::string end = PeriodEnd(*f);
    if (end == "START") rowStart = Q(f->Name);
    if (end == "END") rowEnd = Q(f->Name);
  }
  // Both ends are needed; with just one, no period is written.
  if (!rowStart.empty() && !rowEnd.empty())
    body += std::string(body.empty() ? "" : ",\n") + "PERIOD FOR SYSTEM_TIME (" + rowStart + ", " + rowEnd + ")";

  auto& t = s.Table;
  std::string options;
  if (t.Engine && !t.Engine->empty()) options += "ENGINE = " + *t.Engine;
  if (!Blank(t.Charset)) {
    options += " CHARACTER SET = " + *t.Charset;
    if (!Blank(t.Collation)) options += " COLLATE = " + *t.Collation;
  }
  if (!Blank(t.AutoIncrement)) options += " AUTO_INCREMENT = " + *t.AutoIncrement;
  if (!Blank(t.RowFormat)) options += " ROW_FORMAT = " + *t.RowFormat;
  if (!Blank(t.Comment)) options += " COMMENT = " + Lit(*t.Comment);
  // Replaces and doesn't append, since the server's text already names engine, charset and the
  // rest, which would otherwise appear twice.
  if (serverOptions) options = *serverOptions;

  std::string name = TableName(withSchema, t);
  if (Blank(body)) return "CREATE TABLE " + name + " " + options + ";";
  if (options.empty()) return "CREATE TABLE " + name + " (" + body + ");";
  return "CREATE TABLE " + name + " (" + body + ") " + options + ";";
}

// Holds what depends on tables being there: as a separate ALTER TABLE, the keys of several tables
// can be added once all of them exist, even when they refer to each other.
std::string GetCreateTableExtraDDL(bool withSchema, const TableStructure& s) {
  std::vector<std::string> keys, triggers;
  for (auto& k : s.ForeignKeys) keys.push_back("ADD " + getForeignKeySql(k, s.Table));
  for (auto& tr : s.Triggers) {
    std::string body = Body(tr.Statement);
    if (!s.Table.OldSchema.empty()) {
      std::string from = Q(s.Table.OldSchema), to = Q(s.Table.Schema);
      // The search resumes behind the inserted name. Without that, equal old and new schema names
      // would find the same place forever.
      for (size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
        body.replace(at, from.size(), to);
    }
    triggers.push_back("CREATE TRIGGER " + (tr.Name.empty() ? "" : Q(tr.Name)) + " " + tr.Timing + " " +
                       tr.Manipulation + " ON " + Q(s.Table.Name) + " FOR EACH ROW BEGIN " + body + " END");
  }
  std::string name = TableName(withSchema, s.Table);
  std::string fk = JoinWith(keys, ",\n");
  std::string trig = triggers.empty() ? "" : sqlutil::Join(triggers);
  if (fk.empty()) return trig;
  if (trig.empty()) return "ALTER TABLE " + name + " \n " + fk + ";";
  return "ALTER TABLE " + name + " \n " + fk + ";\n" + trig + ";";
}

std::string GetCreateTableDDL(bool withSchema, DBType dialect, const Version& version, const TableStructure& s) {
  std::string main = GetCreateTableMainDDL(withSchema, dialect, version, s);
  std::string extra = GetCreateTableExtraDDL(withSchema, s);
  std::vector<std::string> parts;
  // A table without keys and triggers has a blank second part, which is left out so that no empty
  // line trails the script.
  for (auto* p : {&main, &extra})
    if (!Blank(*p)) parts.push_back(*p);
  return JoinWith(parts, "\n");
}

std::string GetCreateTableDDLByName(Executor& db, const std::string& schema, const std::string& table,
                                    bool withSchema, DBType dialect, const Version& version) {
  return GetCreateTableDDL(withSchema, dialect, version, GetTableStructure(db, schema, table, dialect, version));
}

namespace {

// The end of the quoted text that opens at t[i], or npos.
size_t QuotedEnd(std::string_view t, size_t i) {
  // Returns the position of the closing quote itself, so the caller's loop steps past it. A
  // doubled quote is content, and a backslash hides the next character except in backquoted names,
  // where it is an ordinary one.
  const char q = t[i];
  for (size_t j = i + 1; j < t.size(); j++) {
    if (t[j] == '\\' && q != '`') {
      j++;
    } else if (t[j] == q) {
      if (j + 1 < t.size() && t[j + 1] == q) {
        j++;
      } else {
        return j;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Returns what follows the column list. In "CREATE TABLE `t` (`a` decimal(10,2)) ENGINE=InnoDB"
// the depth runs 1, 2, 1, 0 and the text after the last parenthesis is ENGINE=InnoDB. Quoted text
// is jumped over, so a parenthesis in a comment doesn't count; an unclosed quote or list gives "".
std::string OptionsOfCreateTable(std::string_view createText) {
  int depth = 0;
  for (size_t i = 0; i < createText.size(); i++) {
    const char c = createText[i];
    if (c == '`' || c == '\'' || c == '"') {
      i = QuotedEnd(createText, i);
      if (i == std::string_view::npos) return "";
    } else if (c == '(') {
      depth++;
    } else if (c == ')' && --depth == 0) {
      return std::string(strutil::TrimBlanks(createText.substr(i + 1)));
    }
  }
  return "";
}

std::optional<std::string> ServerTableOptions(Executor& db, const std::string& schema, const std::string& table) {
  try {
    auto rows = db.Queryx("SHOW CREATE TABLE " + Q(schema) + "." + Q(table), {});
    std::optional<std::string> out;
    // The second column holds the statement, the first the table's name.
    if (rows->Next() && rows->Values().size() >= 2) out = OptionsOfCreateTable(rows->Values()[1].ToString());
    while (rows->Next()) {
    }
    rows->Close();
    // An empty text counts as no answer, because passing it on would wipe the options built from
    // the record.
    if (out && !out->empty()) return out;
  } catch (const std::exception& e) {
    // The server's own text only adds options: without it the generator's DDL stands.
    log::Warn("show create table {}.{}: {}", schema, table, e.what());
  }
  return std::nullopt;
}

// Prefers the server's own text and builds the DDL from the catalogue when that query throws or
// has no row. If the fallback fails too, the result is empty; failures of either step don't reach
// the caller.
std::string ShowCreateTableSql(Executor& db, const std::string& schema, const std::string& table, DBType dialect,
                               const Version& version) {
  try {
    auto rows = db.Queryx("SHOW CREATE TABLE " + Q(schema) + "." + Q(table), {});
    // The statement is taken as the longest value of the row, so its column position needn't be
    // known; names and charset columns are shorter.
    std::string longest;
    bool found = rows->Next();
    if (found)
      for (auto& v : rows->Values())
        if (!v.IsNull() && v.ToString().size() > longest.size()) longest = v.ToString();
    while (rows->Next()) {
    }
    rows->Close();
    if (found) return longest;
  } catch (const std::exception&) {
    // Best effort: the caller falls back below.
  }
  try {
    // Written without the schema name.
    return GetCreateTableDDLByName(db, schema, table, false, dialect, version);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace tolvan::mysql::schema
