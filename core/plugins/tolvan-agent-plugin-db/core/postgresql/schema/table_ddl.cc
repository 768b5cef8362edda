// CREATE TABLE text of the PostgreSQL family, its builders and change tests.
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"

namespace tolvan::postgresql::schema {

using ddltext::Blank;
using ddltext::FormatOf;
using ddltext::Given;
using ddltext::Invalid;
using ddltext::IsIdentity;
using ddltext::IsInteger;
using ddltext::Joined;
using ddltext::Literal;
using ddltext::Quoted;
using ddltext::QuotedList;
using ddltext::SchemaPrefix;
using ddltext::TableName;
using F = mapper::FieldFormatType;

namespace {

// Unlike the server's own rule, only ASCII letters and the underscore may start a word here;
// digits and "$" are accepted from the second character on.
bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsWordChar(char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// One word or several separated by single blanks ("double precision"), then
// any number of "[]".
bool IsTypeName(std::string_view s) {
  // Checks the text that getFieldSql later writes unquoted after the column name. "double
  // precision[]" passes: two words, then one bracket pair brings i to the end.
  size_t i = 0;
  for (;;) {
    // Runs again after each blank, so a double blank, a trailing blank and an empty string all
    // fail here.
    if (i >= s.size() || !IsWordStart(s[i])) return false;
    while (i < s.size() && IsWordChar(s[i])) i++;
    if (i < s.size() && s[i] == ' ') {
      i++;
      continue;
    }
    break;
  }
  while (i + 1 < s.size() && s[i] == '[' && s[i + 1] == ']') i += 2;
  // Anything left over refuses the type. In "varchar(20)" the scan stops at "(", so a length has
  // to come through the field's Length and not inside the type text.
  return i == s.size();
}

// Stricter than IsTypeName: no blanks and no brackets. CheckStructure uses it for an index method,
// which getIndexSql writes unquoted after USING.
bool IsWord(std::string_view s) {
  if (s.empty() || !IsWordStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), IsWordChar);
}

// Compares in upper case, so "desc" matches "DESC"; the listed words must therefore be upper case
// themselves. The value is only tested, not rewritten, so a builder that doesn't fold it writes it
// in the caller's case.
void CheckOneOf(const std::string& field, const std::string& value, std::initializer_list<const char*> words) {
  const std::string upper = strutil::AsciiUpper(value);
  for (auto w : words)
    if (upper == w) return;
  Invalid(field, value);
}

// Tests a number only when Given accepts it, the same condition under which getGeneratedSql writes
// one.
void CheckNumber(const std::string& field, const OptText& s) {
  if (Given(s) && !IsInteger(*s)) Invalid(field, *s);
}

// ---- nextval defaults ----

// One nextval('<name>'::regclass) of a default: where it stands, and the
// sequence it names.
struct NextvalRef {
  // Offsets into the default's text, end being one past the closing parenthesis, so that
  // RetargetDefault can copy the text between two references untouched. The schema stays empty
  // when the name is unqualified.
  size_t begin = 0, end = 0;
  std::string schema, name;
};

// The parts of a qualified name as regclass reads it: double-quoted parts
// as written, bare ones folded to lower case. Empty when it is no name.
std::vector<std::string> NameParts(std::string_view s) {
  // Takes one part per round, each followed by a dot or the end. Sales."Order ""A""" gives two
  // parts, sales and Order "A": the first is folded, the second keeps its case and its inner
  // quotes.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    std::string part;
    if (s[i] == '"') {
      i++;
      for (;;) {
        // A quoted part that is not closed makes the whole text no name, rather than a shorter
        // one.
        if (i >= s.size()) return {};
        if (s[i] == '"') {
          // A doubled quote stands for one quote inside the part; a single one ends it. Testing
          // the next character first is what tells them apart.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            part += '"';
            i += 2;
            continue;
          }
          i++;
          break;
        }
        part += s[i++];
      }
    } else {
      while (i < s.size() && s[i] != '.' && s[i] != '"') part += s[i++];
      // Blanks around a bare part are dropped before folding, while those inside double quotes
      // belong to the name and stay.
      part = strutil::AsciiLower(strutil::TrimBlanks(part));
    }
    // Refuses "a..b" as well as a quoted part with nothing in it.
    if (part.empty()) return {};
    parts.push_back(std::move(part));
    if (i < s.size()) {
      // Only a dot may follow a part. A quote directly after a bare part, as in a"b", ends up here
      // and is refused.
      if (s[i] != '.') return {};
      i++;
      // Without this test the loop would simply end after "a." and return it as the complete name
      // a.
      if (i == s.size()) return {};
    }
  }
  return parts;
}

// Finds references by their exact spelling, so other casing or blanks inside the call are not
// matched. In nextval('s.t_id_seq'::regclass) the name starts at offset 9, its closing quote is at
// 19, and the 11 characters of the cast end at 31: begin is 0, end is 31. The results come out in
// ascending order without overlap, which RetargetDefault relies on.
std::vector<NextvalRef> FindNextvals(const std::string& def) {
  static constexpr std::string_view kOpen = "nextval('", kClose = "::regclass)";
  std::vector<NextvalRef> refs;
  size_t at = 0;
  while ((at = def.find(kOpen, at)) != std::string::npos) {
    size_t i = at + kOpen.size();
    std::string text;
    bool closed = false;
    while (i < def.size()) {
      if (def[i] == '\'') {
        // Two single quotes are one quote of the literal, so the sequence's name is unescaped
        // before NameParts sees it.
        if (i + 1 < def.size() && def[i + 1] == '\'') {
          text += '\'';
          i += 2;
          continue;
        }
        closed = true;
        i++;
        break;
      }
      text += def[i++];
    }
    // An unclosed literal or another cast is no reference. The search goes on just behind the
    // opening text, so a later reference in the same default is still found.
    if (!closed || def.compare(i, kClose.size(), kClose) != 0) {
      at += kOpen.size();
      continue;
    }
    auto parts = NameParts(text);
    // A regclass name has at most three parts: database, schema and sequence. The last is the name
    // and the one before it the schema; a database part is not kept. Text that is no name is
    // passed over, and its default stays as written there.
    if (!parts.empty() && parts.size() <= 3) {
      NextvalRef r;
      r.begin = at;
      r.end = i + kClose.size();
      r.name = parts.back();
      if (parts.size() >= 2) r.schema = parts[parts.size() - 2];
      refs.push_back(std::move(r));
    }
    at = i;
  }
  return refs;
}

// A name as regclass text writes it: bare when it reads back as itself.
std::string RegclassPart(const std::string& name) {
  // Upper case must be quoted because regclass folds bare names: order_seq stays bare, but
  // OrderSeq would be read as orderseq. A leading digit or "$" and an empty name also lead to
  // quoting.
  bool bare = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (char c : name) bare = bare && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$');
  return bare ? name : Quoted(name);
}

// The default with each nextval naming its sequence in the table's schema
// (qualified with qualify), in the form the server prints.
std::string RetargetDefault(bool qualify, const TableSummary& t, const std::string& def,
                            const std::vector<NextvalRef>& refs) {
  // Copies the text between references and replaces each reference whole. With qualify and the
  // table schema sales, nextval('public.t_id_seq'::regclass) + 1 becomes
  // nextval('sales.t_id_seq'::regclass) + 1. Without qualify the old schema is dropped too,
  // leaving the sequence to be found through the search path.
  std::string out;
  size_t from = 0;
  for (const auto& r : refs) {
    out.append(def, from, r.begin - from);
    std::string name = RegclassPart(r.name);
    if (qualify && !t.Schema.empty()) name = RegclassPart(t.Schema) + "." + name;
    out += "nextval(" + Literal(name) + "::regclass)";
    from = r.end;
  }
  out.append(def, from, std::string::npos);
  return out;
}

// Reads the settings of the sequence that the default names and writes a statement creating one of
// the same name in the table's own schema. The lookup and the new sequence can therefore concern
// different schemas.
std::string SequenceSql(Executor& db, bool qualify, const TableSummary& t, const NextvalRef& r) {
  const std::string head = "CREATE SEQUENCE IF NOT EXISTS " + SchemaPrefix(qualify, t) + Quoted(r.name);
  // Where the existing sequence is looked up: the schema written in the default, else the table's
  // former schema, else its present one. Using the new schema first could miss the sequence when a
  // table is being copied elsewhere.
  const std::string from = !r.schema.empty() ? r.schema : !Blank(t.OldSchema) ? t.OldSchema : t.Schema;
  TableSequence seq;
  try {
    seq = FindTableSequence(db, from, r.name);
  } catch (const std::exception&) {
    // Without its settings the sequence is made with the server's defaults.
    return head;
  }
  // An empty name means that no sequence was found; the bare statement is then used, as after a
  // failed lookup.
  if (seq.Name.empty()) return head;
  // The options are written unquoted, so each must be an integer. This runs outside the try block,
  // so a bad setting is not turned into the server's defaults.
  auto number = [](const char* what, const std::string& value) {
    if (!IsInteger(value)) Invalid(std::string("sequence ") + what, value);
    return value;
  };
  // Counts an empty text and "0" as not set. INCREMENT 0 and CACHE 0 would be refused by the
  // server, whereas MINVALUE is written without this test because 0 is a valid lower bound.
  auto set = [](const std::string& s) { return !s.empty() && s != "0"; };
  std::vector<std::string> options;
  if (set(seq.IncrementBy)) options.push_back("INCREMENT " + number("increment", seq.IncrementBy));
  options.push_back("MINVALUE " + number("minValue", seq.MinValue));
  if (set(seq.MaxValue)) options.push_back("MAXVALUE " + number("maxValue", seq.MaxValue));
  options.push_back("START " + number("startValue", seq.StartValue));
  if (set(seq.CacheValue)) options.push_back("CACHE " + number("cacheValue", seq.CacheValue));
  if (seq.Cycle) options.push_back("CYCLE");
  return head + " \n " + Joined(options, " ");
}

// A field with its default's sequences moved into the table's schema.
TableField Retargeted(bool qualify, const TableSummary& t, const TableField& f) {
  TableField out = f;
  if (!Blank(f.Default)) {
    // Only the default changes, and only when it holds a reference; otherwise the copy keeps the
    // original text exactly.
    auto refs = FindNextvals(*f.Default);
    if (!refs.empty()) out.Default = RetargetDefault(qualify, t, *f.Default, refs);
  }
  return out;
}

// The fields the table declares itself, in column order.
std::vector<TableField> OwnFields(const TableStructure& s) {
  // Inherited columns are left out because the INHERITS clause brings them in. The stable sort
  // keeps fields of equal Order as they were listed.
  std::vector<TableField> own;
  for (const auto& f : s.Fields)
    if (f.ParentTable.empty()) own.push_back(f);
  std::stable_sort(own.begin(), own.end(), [](const TableField& a, const TableField& b) { return a.Order < b.Order; });
  return own;
}

// The key columns: the table's own, and with a key of its own also the
// inherited ones (a primary key is not inherited, so a child's key over an
// inherited column is the child's).
std::vector<std::string> KeyColumns(const TableStructure& s) {
  // Holds pointers into s.Fields, which stays unchanged while they are used. Only fields with a
  // PriPosition get in, so the sort below may read it without testing again.
  std::vector<const TableField*> key;
  for (const auto& f : s.Fields)
    if (f.PriPosition && (f.ParentTable.empty() || !Blank(s.PriKeyName))) key.push_back(&f);
  // The key's order is its own and may differ from the column order: with a at position 2 and b at
  // position 1 the key is (b, a).
  std::stable_sort(key.begin(), key.end(),
                   [](const TableField* a, const TableField* b) { return *a->PriPosition < *b->PriPosition; });
  std::vector<std::string> names;
  for (auto* f : key) names.push_back(f->Name);
  return names;
}

// A direct parent's name: in the table's own schema it follows the table
// (written as the table is), else it is written with its schema.
std::string ParentName(bool qualify, const TableSummary& t, const TableInherits& p) {
  // The former schema counts as own too. A table moved from public to copy whose parent is
  // public.base gets copy.base as parent, while a parent in a third schema keeps that schema even
  // when qualify is false.
  bool own = p.ParentSchema == t.Schema || (!t.OldSchema.empty() && p.ParentSchema == t.OldSchema);
  if (own) return qualify && !t.Schema.empty() ? Quoted(t.Schema) + "." + Quoted(p.ParentTable) : Quoted(p.ParentTable);
  return Quoted(p.ParentSchema) + "." + Quoted(p.ParentTable);
}

// One entry of an index's key list.
std::string IndexKeyEntry(const TableStructure& s, const TableIndexColumn& c) {
  // A key entry is told from an expression only by looking for a field of that name, so s.Fields
  // must be filled before an index is built. An expression is returned as it stands, without
  // collation, operator class or sort order.
  auto field = std::find_if(s.Fields.begin(), s.Fields.end(), [&](const TableField& f) { return f.Name == c.Name; });
  if (field == s.Fields.end()) return c.Name;  // an expression
  std::string out = Quoted(c.Name);
  if (!Blank(c.Collation)) {
    if (FormatOf(field->FieldType) == F::Text)
      out += " COLLATE " + (Blank(c.CollationSchema) ? Quoted(c.Collation)
                                                     : Quoted(c.CollationSchema) + "." + Quoted(c.Collation));
    else
      out += " ";
  }
  // The server's grammar fixes the order of these parts: collation, operator class, sort order,
  // nulls order.
  if (!Blank(c.Opclass))
    out += " " + (Blank(c.OpclassSchema) ? Quoted(*c.Opclass) : Quoted(*c.OpclassSchema) + "." + Quoted(*c.Opclass));
  // Only methods that order their entries take a sort order, and only they
  // take a nulls order (the catalogue reports one for every method).
  if (!Blank(c.SortOrder)) {
    out += " " + *c.SortOrder;
    if (!Blank(c.NullsOrder)) out += " " + *c.NullsOrder;
  }
  return out;
}

std::string Upper(const OptText& s) { return strutil::AsciiUpper(s.value_or("")); }

}  // namespace

// Makes the retargeting of the create text available outside the unnamed namespace, so that other
// users of a field get the same default for the same table.
TableField RetargetedField(bool qualify, const TableSummary& t, const TableField& f) {
  return Retargeted(qualify, t, f);
}

// ---- default names ----

std::string DefaultIndexName(const std::string& table, const TableIndex& i) {
  // Joins the table, the key entries and a suffix: a unique index on a and b of orders is named
  // orders_a_b_key, a plain one orders_a_b_idx. An expression enters the name as its text.
  std::vector<std::string> names;
  for (const auto& c : i.Columns) names.push_back(c.Name);
  return fmt::format("{}_{}_{}", table, Joined(names, "_"), i.IsUnique ? "key" : "idx");
}

std::string DefaultForeignKeyName(const std::string& table, const ForeignKey& k) {
  // A key of orders over customer_id is named orders_customer_id_fk; the columns keep the key's
  // order.
  return fmt::format("{}_{}_fk", table, Joined(k.Columns, "_"));
}

std::string DefaultCheckName(const std::string& table, size_t position1) {
  // The position counts from 1, so the first unnamed check of orders is orders_1_ck. The create
  // text and the later COMMENT must pass the same position, or the comment would name a constraint
  // that does not exist.
  return fmt::format("{}_{}_ck", table, position1);
}

// ---- checks ----

void CheckStructure(const TableStructure& s) {
  // Tests the values that the builders write as bare words or numbers. The builders don't repeat
  // these tests, so a caller that uses one directly has to run this first.
  for (const auto& f : s.Fields) {
    if (!IsTypeName(f.FieldType)) Invalid("type", f.FieldType);
    // For other fields the identity settings are not looked at, since getGeneratedSql doesn't
    // write them either.
    if (IsIdentity(f.GeneratedType)) {
      CheckNumber("identityIncrement", f.IdentityIncrement);
      CheckNumber("identityMinimum", f.IdentityMinimum);
      CheckNumber("identityMaximum", f.IdentityMaximum);
      CheckNumber("identityStart", f.IdentityStart);
      CheckNumber("identityCache", f.IdentityCache);
    }
  }
  for (const auto& i : s.Indexes) {
    if (!Blank(i.IndexType) && !IsWord(i.IndexType)) Invalid("index type", i.IndexType);
    for (const auto& c : i.Columns) {
      if (!Blank(c.SortOrder)) CheckOneOf("sortOrder", *c.SortOrder, {"ASC", "DESC"});
      if (!Blank(c.NullsOrder)) CheckOneOf("nullsOrder", *c.NullsOrder, {"NULLS FIRST", "NULLS LAST"});
    }
  }
  for (const auto& k : s.ForeignKeys) {
    // The list's backing array lives as long as rules does, so it can be handed to both calls
    // within this round.
    const std::initializer_list<const char*> rules = {"CASCADE", "RESTRICT", "NO ACTION", "SET NULL", "SET DEFAULT"};
    if (!Blank(k.DeleteRule)) CheckOneOf("deleteRule", k.DeleteRule, rules);
    if (!Blank(k.UpdateRule)) CheckOneOf("updateRule", k.UpdateRule, rules);
  }
  for (const auto& t : s.Triggers) {
    // Lower case passes here because getTriggerSql folds both values to upper case when writing
    // them.
    if (!Blank(t.ActionTiming)) CheckOneOf("actionTiming", *t.ActionTiming, {"BEFORE", "AFTER", "INSTEAD OF"});
    if (!Blank(t.ActionOrientation)) CheckOneOf("actionOrientation", *t.ActionOrientation, {"ROW", "STATEMENT"});
  }
}

// ---- builders ----

std::string getGeneratedSql(DBType, const Version& v, const TableField& f) {
  // The result is empty for a plain column, for a server below version 10 and for a kind that is
  // not recognised; getFieldSql then adds nothing.
  if (f.GeneratedType.empty() || v < pgV10) return "";
  if (f.GeneratedType == "ALWAYS AS STORED")
    return "GENERATED ALWAYS AS (" + f.GenerationExpression.value_or("") + ") STORED";
  if (!IsIdentity(f.GeneratedType)) return "";
  // Collects just the options that are set. With increment 5 and start 100 the column gets
  // GENERATED BY DEFAULT AS IDENTITY (INCREMENT 5 START 100).
  std::vector<std::string> options;
  if (Given(f.IdentityIncrement)) options.push_back("INCREMENT " + *f.IdentityIncrement);
  if (Given(f.IdentityMinimum)) options.push_back("MINVALUE " + *f.IdentityMinimum);
  if (Given(f.IdentityMaximum)) options.push_back("MAXVALUE " + *f.IdentityMaximum);
  if (Given(f.IdentityStart) && *f.IdentityStart != "0") options.push_back("START " + *f.IdentityStart);
  if (Given(f.IdentityCache) && *f.IdentityCache != "0") options.push_back("CACHE " + *f.IdentityCache);
  if (f.IdentityCycle.value_or(false)) options.push_back("CYCLE");
  // Only the exact text ALWAYS AS IDENTITY gives ALWAYS; whatever else IsIdentity accepts becomes
  // BY DEFAULT.
  std::string out = "GENERATED " + std::string(f.GeneratedType == "ALWAYS AS IDENTITY" ? "ALWAYS" : "BY DEFAULT") +
                    " AS IDENTITY";
  // The server refuses an empty option list.
  if (!options.empty()) out += "  (" + Joined(options, " ") + ")";
  return out;
}

// Writes one column definition and stores the computed FormatType in f, which is why f is not
// const and the create text passes a copy. A blank nameOverride means the field's own name.
std::string getFieldSql(const std::string& nameOverride, bool, DBType kind, const Version& v, TableField& f) {
  f.FormatType = FormatOf(f.FieldType);
  std::string out = Quoted(Blank(nameOverride) ? f.Name : nameOverride) + " " + f.FieldType;
  switch (f.FormatType) {
    case F::Number:
      // A numeric field with Length 10 and Scala 2 gives (10,2), with Length alone (10). Scala
      // without Length writes nothing, as a scale cannot stand without a precision.
      if (f.Length) out += f.Scala ? fmt::format("({},{})", *f.Length, *f.Scala) : fmt::format("({})", *f.Length);
      break;
    case F::Text:
    case F::Bit:  // bit(3) is no bit(1)
    case F::Time:
    case F::DateTime:
      if (f.Length) out += fmt::format("({})", *f.Length);
      break;
    default: break;
  }
  // Needs both the collation's schema and its name, and a text type, because the server refuses
  // COLLATE on types that have no collation.
  if (!Blank(f.CollationSchema) && !Blank(f.CollationName) && f.FormatType == F::Text)
    out += " COLLATE " + Quoted(*f.CollationSchema) + "." + Quoted(*f.CollationName);
  if (!f.Nullable) out += " NOT NULL";
  // The default is an SQL expression and is written as it stands, so a string default must already
  // carry its quotes.
  if (!Blank(f.Default)) out += " DEFAULT " + *f.Default;
  std::string generated = getGeneratedSql(kind, v, f);
  if (!generated.empty()) out += " " + generated;
  return out;
}

std::string getConstraintSql(size_t position, bool, const TableStructure& s, const Constraint& c) {
  // The position comes in counted from 0 and DefaultCheckName wants it from 1.
  const std::string name = Blank(c.Name) ? DefaultCheckName(s.Table.Name, position + 1) : c.Name;
  return "CONSTRAINT " + Quoted(name) + " CHECK(" + c.CheckClause + ") " + (c.NoInherit ? "NO INHERIT" : "");
}

// An index without a name is valid and gets one from the server. GetCreateTableExtraDDL fills the
// name in beforehand, because its COMMENT has to refer to it.
std::string getIndexSql(bool qualify, const TableStructure& s, const TableIndex& i) {
  std::string out = std::string("CREATE") + (i.IsUnique ? " UNIQUE" : "") + " INDEX";
  if (!Blank(i.Name)) out += " " + Quoted(i.Name);
  out += " ON " + TableName(qualify, s.Table);
  if (!Blank(i.IndexType)) out += " USING " + i.IndexType;
  std::vector<std::string> keys;
  for (const auto& c : i.Columns) keys.push_back(IndexKeyEntry(s, c));
  out += " (" + Joined(keys, ",") + ")";
  // A partial index keeps its predicate, else a copy would index (and for a
  // unique index, constrain) every row.
  if (!Blank(i.WhereCondition)) out += " WHERE " + *i.WhereCondition;
  return out;
}

std::string getForeignKeySql(bool qualify, const TableStructure& s, ForeignKey& k) {
  // Stores the default name in k, so the caller can use it for the key's COMMENT. This is the
  // reason k is not const.
  if (Blank(k.Name)) k.Name = DefaultForeignKeyName(s.Table.Name, k);
  // A key into its own table's schema follows the table into its schema.
  const bool own = !k.ForeignSchemaName.empty() && k.ForeignSchemaName == k.Schema;
  // Example: a key in public that refers to public.customers, built for a table now in copy,
  // refers to copy.customers. A key into another schema keeps its target.
  const std::string schema = own ? s.Table.Schema : k.ForeignSchemaName;
  const std::string target = schema.empty() ? Quoted(k.ForeignTableName) : Quoted(schema) + "." + Quoted(k.ForeignTableName);
  std::string out = "ALTER TABLE " + TableName(qualify, s.Table) + " ADD CONSTRAINT " + Quoted(k.Name) +
                    " FOREIGN KEY (" + QuotedList(k.Columns, ",") + ") REFERENCES " + target + " (" +
                    QuotedList(k.ForeignColumns, ",") + ")";
  // No blank is needed before ON, as the closing parenthesis already ends the token. The blank
  // after the rule separates it from a following ON UPDATE.
  if (!Blank(k.DeleteRule)) out += "ON DELETE " + k.DeleteRule + " ";
  if (!Blank(k.UpdateRule)) out += "ON UPDATE " + k.UpdateRule + " ";
  return out;
}

// Builds the trigger from its parts, folding timing and orientation to upper case and putting
// BEFORE and ROW where they are blank. A disabled trigger yields two statements in one string.
std::string getTriggerSql(bool qualify, const TableStructure& s, const Trigger& t) {
  const std::string table = TableName(qualify, s.Table);
  std::vector<std::string> events;
  if (t.InsertTrigger) events.push_back("INSERT");
  if (t.UpdateTrigger) events.push_back("UPDATE");
  if (t.DeleteTrigger) events.push_back("DELETE");
  if (t.TruncateTrigger) events.push_back("TRUNCATE");
  // The grammar requires at least one event, so a trigger with none set is written for INSERT.
  if (events.empty()) events.push_back("INSERT");
  std::string out = "CREATE TRIGGER " + Quoted(t.Name) + "\n";
  out += "    " + (Blank(t.ActionTiming) ? std::string("BEFORE") : Upper(t.ActionTiming)) + " " +
         Joined(events, " OR ") + "\n";
  out += "    ON " + table + "\n";
  out += "    FOR EACH " + (Blank(t.ActionOrientation) ? std::string("ROW") : Upper(t.ActionOrientation)) + "\n";
  if (t.ActionCondition && !t.ActionCondition->empty()) out += "    WHEN (" + *t.ActionCondition + ")\n";
  // The action needs an argument list even when it is empty: EXECUTE FUNCTION f becomes EXECUTE
  // FUNCTION f(), while text that already has a parenthesis is left alone.
  if (t.ActionStatement && !t.ActionStatement->empty())
    out += *t.ActionStatement + (t.ActionStatement->find('(') == std::string::npos ? "()" : "");
  else
    out += "trigger_function()";
  // CREATE TRIGGER has no way to create a trigger disabled, so a second statement switches it off.
  // The text ends without a semicolon in both cases.
  if (!t.Enabled) out += ";\n\nALTER TABLE " + table + " DISABLE TRIGGER " + Quoted(t.Name);
  return out;
}

// ---- change tests ----

bool isIndexChanged(const TableIndex& a, const TableIndex& b) {
  // Compares what defines the index and leaves its name and comment out, so a caller must test
  // those separately. Texts are compared exactly, so asc and ASC count as a change.
  if (a.IndexType != b.IndexType || a.IsUnique != b.IsUnique || a.WhereCondition != b.WhereCondition) return true;
  // Must come before the loop, which uses the index of a.Columns on b.Columns as well. Columns are
  // compared by position, so reordering them is a change.
  if (a.Columns.size() != b.Columns.size()) return true;
  for (size_t i = 0; i < a.Columns.size(); i++) {
    const auto &x = a.Columns[i], &y = b.Columns[i];
    if (x.Name != y.Name || x.SortOrder != y.SortOrder || x.NullsOrder != y.NullsOrder || x.Opclass != y.Opclass ||
        x.Collation != y.Collation)
      return true;
  }
  return a.IndexExpression != b.IndexExpression;
}

bool isForeignKeyChanged(const ForeignKey& a, const ForeignKey& b) {
  // A key that points into its own table's schema still does so after both move: public to public
  // and copy to copy count as the same target schema. If only one side is of that kind, the key
  // has changed.
  if (a.ForeignSchemaName != b.ForeignSchemaName) {
    const bool ownA = a.ForeignSchemaName == a.Schema, ownB = b.ForeignSchemaName == b.Schema;
    if (ownA != ownB) return true;
  }
  return a.ForeignTableName != b.ForeignTableName || a.ForeignColumns != b.ForeignColumns || a.Columns != b.Columns ||
         a.DeleteRule != b.DeleteRule || a.UpdateRule != b.UpdateRule;
}

bool isTriggerChanged(const Trigger& a, const Trigger& b) {
  // The trigger's name and comment take no part. ActionOrder does, although getTriggerSql doesn't
  // write it.
  return a.InsertTrigger != b.InsertTrigger || a.UpdateTrigger != b.UpdateTrigger || a.DeleteTrigger != b.DeleteTrigger ||
         a.TruncateTrigger != b.TruncateTrigger || a.ActionOrder != b.ActionOrder ||
         a.ActionCondition != b.ActionCondition || a.ActionStatement != b.ActionStatement ||
         a.ActionOrientation != b.ActionOrientation || a.ActionTiming != b.ActionTiming || a.Enabled != b.Enabled;
}

// ---- the create text ----

std::string GetCreateTableMainDDL(Executor& db, bool qualify, DBType kind, const Version& v, const TableStructure& s) {
  // Comes before any lookup or text, so bad values are reported before the database is asked for
  // sequences.
  CheckStructure(s);
  const TableSummary& t = s.Table;
  std::vector<std::string> statements;
  auto own = OwnFields(s);
  // The sequences first, in field order.
  for (const auto& f : s.Fields) {
    // Inherited fields are skipped like their columns. The default is read before retargeting,
    // because SequenceSql needs the schema it originally names; the sequences must exist before
    // CREATE TABLE, whose regclass casts look them up.
    if (!f.ParentTable.empty() || Blank(f.Default)) continue;
    for (const auto& r : FindNextvals(*f.Default)) statements.push_back(SequenceSql(db, qualify, t, r));
  }
  std::vector<std::string> columns;
  for (const auto& f : own) {
    // A changed copy: the new default must name the sequence created above, and getFieldSql writes
    // into the field it gets.
    TableField field = Retargeted(qualify, t, f);
    columns.push_back(getFieldSql("", false, kind, v, field));
  }
  std::string body = Joined(columns, ",\n");
  auto key = KeyColumns(s);
  if (!key.empty()) {
    std::string clause = "PRIMARY KEY (" + QuotedList(key, ",\n") + ")";
    if (!Blank(s.PriKeyName)) clause = "CONSTRAINT " + Quoted(s.PriKeyName) + " " + clause;
    // The body is blank when the table declares no column itself; the clause must then start it
    // without a comma.
    body = Blank(body) ? clause : body + ",\n" + clause;
  }
  if (!s.Constraints.empty()) {
    std::vector<std::string> checks;
    // The index i gives unnamed checks their default names, so the order of s.Constraints must be
    // the same here and in GetCreateTableExtraDDL.
    for (size_t i = 0; i < s.Constraints.size(); i++) checks.push_back(getConstraintSql(i, false, s, s.Constraints[i]));
    std::string all = Joined(checks, ",\n");
    body = Blank(body) ? all : body + ",\n" + all;
  }
  std::string suffix;
  std::vector<std::string> parents;
  // Only direct parents are named; higher ancestors come in through them.
  for (const auto& p : s.Parents)
    if (p.Level <= 1) parents.push_back(ParentName(qualify, t, p));
  if (!parents.empty()) suffix = " INHERITS (" + Joined(parents, ",") + ")";
  if (!Blank(t.PartitionExpression))
    suffix = Blank(suffix) ? "PARTITION BY " + *t.PartitionExpression : suffix + ",\nPARTITION BY " + *t.PartitionExpression;
  if (!Blank(t.TableSpace))
    suffix = Blank(suffix) ? "TABLESPACE " + Quoted(*t.TableSpace) : suffix + " TABLESPACE " + Quoted(*t.TableSpace);
  const std::string name = TableName(qualify, t);
  if (Blank(body))
    statements.push_back("CREATE TABLE " + name + " " + suffix + ";");
  else if (Blank(suffix))
    statements.push_back("CREATE TABLE " + name + " (\n" + body + ");");
  else
    statements.push_back("CREATE TABLE " + name + " (\n" + body + ") " + suffix + ";");
  return sqlutil::Join(statements);
}

// Builds what can only be stated once the table exists: comments, indexes, foreign keys and
// triggers. Each COMMENT follows the statement that creates its object.
std::string GetCreateTableExtraDDL(Executor&, bool qualify, const TableStructure& s) {
  CheckStructure(s);
  const std::string table = TableName(qualify, s.Table);
  const std::string prefix = SchemaPrefix(qualify, s.Table);
  std::vector<std::string> out;
  if (!Blank(s.Table.Comment)) out.push_back("COMMENT ON TABLE " + table + " IS " + Literal(*s.Table.Comment));
  // Works on a copy so that a missing name can be filled in. Indexes come before foreign keys
  // because a key that refers to this same table may need one of its unique indexes.
  for (auto index : s.Indexes) {
    if (Blank(index.Name)) index.Name = DefaultIndexName(s.Table.Name, index);
    out.push_back(getIndexSql(qualify, s, index));
    if (!Blank(index.Comment))
      out.push_back("COMMENT ON INDEX " + prefix + Quoted(index.Name) + " IS " + Literal(*index.Comment));
  }
  // Also a copy: getForeignKeySql sets a missing name in it, and the COMMENT below then uses that
  // name.
  for (auto key : s.ForeignKeys) {
    out.push_back(getForeignKeySql(qualify, s, key));
    if (!Blank(key.Comment))
      out.push_back("COMMENT ON CONSTRAINT " + Quoted(key.Name) + " ON " + table + " IS " + Literal(*key.Comment));
  }
  // Goes through the inherited fields too, since a child table's columns carry comments of their
  // own, separate from the parent's.
  for (const auto& f : s.Fields)
    if (!Blank(f.Comment))
      out.push_back("COMMENT ON COLUMN " + table + "." + Quoted(f.Name) + " IS " + Literal(*f.Comment));
  for (size_t i = 0; i < s.Constraints.size(); i++) {
    const auto& c = s.Constraints[i];
    if (Blank(c.Comment)) continue;
    // Repeats the naming of getConstraintSql, as the constraint was created with the table and its
    // name is not handed over.
    const std::string name = Blank(c.Name) ? DefaultCheckName(s.Table.Name, i + 1) : c.Name;
    out.push_back("COMMENT ON CONSTRAINT " + Quoted(name) + " ON " + table + " IS " + Literal(*c.Comment));
  }
  for (const auto& tr : s.Triggers) {
    out.push_back(getTriggerSql(qualify, s, tr));
    if (!Blank(tr.Comment))
      out.push_back("COMMENT ON TRIGGER " + Quoted(tr.Name) + " ON " + table + " IS " + Literal(*tr.Comment));
  }
  return sqlutil::Join(out);
}

std::string GetCreateTableDDL(Executor& db, bool qualify, DBType kind, const Version& v, const TableStructure& s) {
  std::vector<std::string> parts;
  // The elements of a braced list are evaluated from left to right, so the main text is built
  // first. Blank text is dropped, so a table without extras gets no trailing line break.
  for (auto text : {GetCreateTableMainDDL(db, qualify, kind, v, s), GetCreateTableExtraDDL(db, qualify, s)})
    if (!Blank(text)) parts.push_back(text);
  return Joined(parts, "\n");
}

std::string ShowCreateTableSql(Executor& db, const std::string& dbName, const std::string& schema,
                               const std::string& table, DBType kind, const Version& v) {
  // Reads the table's present structure and builds its text with qualify on, so its name carries
  // the schema and doesn't depend on the search path.
  return GetCreateTableDDL(db, true, kind, v, GetTableStructure(db, dbName, schema, table, kind, v));
}

}  // namespace tolvan::postgresql::schema
