/*
 * Reads table columns from the Oracle or Dameng dictionary and turns them into completed
 * TableField records. A read runs a column statement chosen by server type and version, then a
 * primary-key statement, then gathers identity options; Complete joins the three by table and
 * column name. The raw rows carry no display length, value class or key position until doFillField
 * and Complete have run, so nothing should be handed out before that step. A failed column or key
 * statement reaches the caller as an exception, while failed identity reading only costs detail.
 * The JSON functions carry the completed record to the page and back, and HasFullKey judges from
 * the same records whether result rows can be told apart.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::oracle::schema {

const common::Version oracle11g("11.0.0");
// Both table readers compare against this one with >=, so from 12.0.0 on they use the 12c column
// statement and run the separate identity statement.
const common::Version oracle12c("12.0.0");
const common::Version oracle121c("12.1.0");
const common::Version oracle122c("12.2.0");

namespace {

using F = ::tolvan::mapper::FieldFormatType;
using Clock = std::chrono::steady_clock;

using statements::kInListMax;

int64_t Ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A column that the statement does not select and a NULL value both give nullopt. This lets
// FieldOf serve column statements that select different sets of columns.
std::optional<std::string> Text(const sqlx::Rows& r, const char* column) {
  int i = r.ColumnIndex(column);
  if (i < 0 || r[static_cast<size_t>(i)].IsNull()) return std::nullopt;
  return r[static_cast<size_t>(i)].ToString();
}
std::optional<int64_t> Int(const sqlx::Rows& r, const char* column) {
  int i = r.ColumnIndex(column);
  if (i < 0 || r[static_cast<size_t>(i)].IsNull()) return std::nullopt;
  return r[static_cast<size_t>(i)].AsInt();
}

// Copies the dictionary values as they are. Nullable, FieldType, FormatType, Length and Scala are
// still at their defaults here and are derived later by doFillField. A missing NULLABLE becomes 0,
// which later reads as NOT NULL.
TableField FieldOf(const sqlx::Rows& r) {
  TableField f;
  f.Schema = Text(r, "OWNER").value_or("");
  f.Table = Text(r, "TABLE_NAME").value_or("");
  f.Name = Text(r, "COLUMN_NAME").value_or("");
  f.Default = Text(r, "DATA_DEFAULT");
  f.NullableNum = Int(r, "NULLABLE").value_or(0);
  f.FullType = Text(r, "DATA_TYPE").value_or("");
  f.DataLength = Int(r, "DATA_LENGTH");
  f.DataPrecision = Int(r, "DATA_PRECISION");
  f.DataScale = Int(r, "DATA_SCALE");
  f.CharLength = Int(r, "CHAR_LENGTH");
  f.CharUsed = Text(r, "CHAR_USED");
  f.Order = Int(r, "COLUMN_ID").value_or(0);
  f.Comment = Text(r, "COMMENTS");
  f.Virtual = Text(r, "VIRTUAL_COLUMN");
  f.DefaultOnNull = Text(r, "DEFAULT_ON_NULL");
  f.Identity = Text(r, "IDENTITY_COLUMN");
  f.IdentityStart = Text(r, "IDENT_SEED_VAL");
  f.IdentityIncrement = Text(r, "IDENT_INCR_VAL");
  return f;
}

// Runs the statement and hands the current row to fn, one row at a time. Exceptions from the query
// or from fn pass through to the caller, which decides whether they matter. The template parameter
// F hides the FieldFormatType alias of the same name.
template <typename F>
void ForEachRow(sqlx::SqlxExecutor& ex, const std::string& sql, const sqlx::Args& args, F&& fn) {
  auto rows = ex.Query(sql, args);
  while (rows->Next()) fn(*rows);
  rows->Close();
}

// Binds by name, so a statement passed here must use exactly the parameters "owner" and
// "tableName".
std::pair<std::string, sqlx::Args> Named(sqlx::SqlxExecutor& ex, const char* sql,
                                                        const std::string& schema, const std::string& table) {
  return ex.BindNamed(sql, {{"owner", schema}, {"tableName", table}});
}

// The statement with every "%s" replaced by ":2, ..., :n+1", and its values.
std::pair<std::string, sqlx::Args> InList(const char* sql, const std::string& schema,
                                                         const std::vector<std::string>& names) {
  std::string marks;
  // The schema is value 1, which is why the name placeholders start at 2. For names {"A", "B"} the
  // marks are ":2, :3" and the values are schema, "A", "B". Each name is added once, however many
  // "%s" the statement has, because every "%s" receives the same numbers.
  sqlx::Args args{schema};
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) marks += ", ";
    marks += ":" + std::to_string(i + 2);
    args.emplace_back(names[i]);
  }
  std::string text = sql;
  // The search resumes behind the inserted marks, so replaced text is not scanned again. With no
  // names the marks would be empty and an IN list would be left as "()"; GetFieldsByTables never
  // passes an empty chunk.
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + marks.size()))
    text.replace(at, 2, marks);
  return {std::move(text), std::move(args)};
}

// Dameng's identity settings come with the column row itself, so no further statement is needed. A
// missing or empty seed or increment counts as "1", and the type is given as "BY DEFAULT", which
// keeps IsImmutable false for such a column.
IdentityOptions DmIdentity(const TableField& f) {
  auto orOne = [](const std::optional<std::string>& v) { return v && !v->empty() ? *v : std::string("1"); };
  return {{"generationType", "BY DEFAULT"}, {"start", orOne(f.IdentityStart)}, {"increment", orOne(f.IdentityIncrement)}};
}

// ALL_TAB_IDENTITY_COLS rows into options; a failed statement or row gives none.
void ReadIdentity(sqlx::SqlxExecutor& ex, const std::string& sql, const sqlx::Args& args,
                  IdentityMap& out) {
  // Two levels of catch: the inner one drops a single bad row and goes on, the outer one ends the
  // reading but keeps the rows already stored. Identity options are extra detail, so their failure
  // must not cost the caller the column list.
  try {
    ForEachRow(ex, sql, args, [&](const sqlx::Rows& r) {
      try {
        auto table = Text(r, "TABLE_NAME"), column = Text(r, "COLUMN_NAME");
        if (!table || !column) return;
        IdentityOptions o = parseIdentityOptions(Text(r, "IDENTITY_OPTIONS").value_or(""));
        auto gen = Text(r, "GENERATION_TYPE");
        // The type is never left empty here, so the DefaultOnNull fallback in doFillField serves
        // only columns that got no entry in this map.
        o["generationType"] = gen && !gen->empty() ? *gen : "ALWAYS";
        out[{*table, *column}] = std::move(o);
      } catch (const std::exception& e) {
        log::Debug("[Oracle] identity options row skipped: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    log::Debug("[Oracle] identity options not read: {}", e.what());
  }
}

// The maps are keyed by table and column without the owner, which is enough because one call reads
// a single schema. A field without an identity entry is still completed, with nullptr for its
// options, and a key entry without a matching field is ignored.
void Complete(std::vector<TableField>& fields, const IdentityMap& identity,
              const std::map<std::pair<std::string, std::string>, int64_t>& keys) {
  for (auto& f : fields) {
    auto id = identity.find({f.Table, f.Name});
    doFillField(f, id == identity.end() ? nullptr : &id->second);
    if (auto k = keys.find({f.Table, f.Name}); k != keys.end()) f.PriPosition = k->second;
  }
}

// Unlike ReadIdentity this lets failures through: a table whose key could not be read would
// otherwise look like one without a key. The count is an output parameter so that the caller can
// still log the rows seen when a later row throws; it includes rows skipped for a missing value.
void ReadKeys(sqlx::SqlxExecutor& ex, const std::string& sql, const sqlx::Args& args,
              std::map<std::pair<std::string, std::string>, int64_t>& keys, size_t& count) {
  ForEachRow(ex, sql, args, [&](const sqlx::Rows& r) {
    count++;
    auto table = Text(r, "TABLE_NAME"), column = Text(r, "COLUMN_NAME");
    auto pos = Int(r, "POSITION");
    if (table && column && pos) keys[{*table, *column}] = *pos;
  });
}

}  // namespace

// Returns 0 when the length is absent, blank or has no integer that PureInt accepts, so 0 means
// "no length known" as well.
int TableField::GetLength() const {
  if (!Length || strutil::TrimSpace(*Length).empty()) return 0;
  return static_cast<int>(strutil::PureInt(*Length).value_or(0));
}

// Relies on VirtualExpression and IdentityType as set by doFillField. An identity column of either
// "BY DEFAULT" kind stays mutable, since the server accepts explicit values for it; "ALWAYS" does
// not.
bool TableField::IsImmutable() const {
  if (VirtualExpression && !strutil::TrimSpace(*VirtualExpression).empty()) return true;
  return Identity == "YES" && IdentityType == "ALWAYS";
}

// The key names must stay in step with from_json below. NullableNum is left out, so a field that
// has been through JSON must not go to doFillField again: it would compute Nullable from the
// default 0 and turn every such column into NOT NULL.
void to_json(nlohmann::ordered_json& j, const TableField& f) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j = nlohmann::ordered_json{{"oldName", f.OldName},
                             {"schema", f.Schema},
                             {"table", f.Table},
                             {"name", f.Name},
                             {"default", opt(f.Default)},
                             {"nullable", f.Nullable},
                             {"formatType", static_cast<int>(f.FormatType)},
                             {"fullType", f.FullType},
                             {"fieldType", f.FieldType},
                             {"dataLength", opt(f.DataLength)},
                             {"dataPrecision", opt(f.DataPrecision)},
                             {"dataScale", opt(f.DataScale)},
                             {"charLength", opt(f.CharLength)},
                             {"charUsed", opt(f.CharUsed)},
                             {"comment", opt(f.Comment)},
                             {"priPosition", opt(f.PriPosition)},
                             {"order", f.Order},
                             {"virtual", opt(f.Virtual)},
                             {"defaultOnNull", opt(f.DefaultOnNull)},
                             {"identity", opt(f.Identity)},
                             {"generationType", opt(f.GenerationType)},
                             {"evaluationEdition", opt(f.EvaluationEdition)},
                             {"length", opt(f.Length)},
                             {"scala", opt(f.Scala)},
                             {"virtualExpression", opt(f.VirtualExpression)},
                             {"identityType", opt(f.IdentityType)},
                             {"identityStart", opt(f.IdentityStart)},
                             {"identityIncrement", opt(f.IdentityIncrement)},
                             {"identityMinValue", opt(f.IdentityMinValue)},
                             {"identityMaxValue", opt(f.IdentityMaxValue)},
                             {"identityCycle", opt(f.IdentityCycle)},
                             {"identityCache", opt(f.IdentityCache)},
                             {"identityOrder", opt(f.IdentityOrder)}};
}

void from_json(const nlohmann::ordered_json& j, TableField& f) {
  jsonrecord::BasicObject<nlohmann::ordered_json> o(j, "TableField");
  // An absent key and a null both clear the target, so no value survives from an earlier use of f.
  // Other values are read into a fresh object first and moved in afterwards, which leaves the old
  // value in place if reading throws.
  auto opt = [&](const char* key, auto& out) {
    const auto* v = o.Find(key);
    if (!v || v->is_null()) return out.reset();
    typename std::remove_reference_t<decltype(out)>::value_type inner{};
    jsonrecord::BasicObject<nlohmann::ordered_json>::ReadValue(*v, o.FieldName(key), inner);
    out = std::move(inner);
  };
  o.Read("oldName", f.OldName);
  o.Read("schema", f.Schema);
  o.Read("table", f.Table);
  o.Read("name", f.Name);
  opt("default", f.Default);
  o.Read("nullable", f.Nullable);
  o.Read("formatType", f.FormatType);
  o.Read("fullType", f.FullType);
  o.Read("fieldType", f.FieldType);
  opt("dataLength", f.DataLength);
  opt("dataPrecision", f.DataPrecision);
  opt("dataScale", f.DataScale);
  opt("charLength", f.CharLength);
  opt("charUsed", f.CharUsed);
  opt("comment", f.Comment);
  opt("priPosition", f.PriPosition);
  o.Read("order", f.Order);
  opt("virtual", f.Virtual);
  opt("defaultOnNull", f.DefaultOnNull);
  opt("identity", f.Identity);
  opt("generationType", f.GenerationType);
  opt("evaluationEdition", f.EvaluationEdition);
  opt("length", f.Length);
  opt("scala", f.Scala);
  opt("virtualExpression", f.VirtualExpression);
  opt("identityType", f.IdentityType);
  opt("identityStart", f.IdentityStart);
  opt("identityIncrement", f.IdentityIncrement);
  opt("identityMinValue", f.IdentityMinValue);
  opt("identityMaxValue", f.IdentityMaxValue);
  opt("identityCycle", f.IdentityCycle);
  opt("identityCache", f.IdentityCache);
  opt("identityOrder", f.IdentityOrder);
}

// Cuts the text at ", " and each piece at its first ": ". For example "START WITH: 1, CYCLE_FLAG:
// N" gives {"start": "1", "cycle": "N"}. Pieces without ": " and names outside the table are
// dropped, the names are matched case-sensitively, and the last of two equal names wins. Values
// stay text, so a maximum too large for a 64-bit integer is kept exactly.
IdentityOptions parseIdentityOptions(const std::string& text) {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"START WITH", "start"}, {"INCREMENT BY", "increment"}, {"MAX_VALUE", "maxValue"}, {"MIN_VALUE", "minValue"},
      {"CYCLE_FLAG", "cycle"}, {"CACHE_SIZE", "cache"},       {"ORDER_FLAG", "order"}};
  IdentityOptions out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t cut = rest.find(", ");
    std::string_view piece = rest.substr(0, cut);
    // Without a further separator the rest becomes empty, which ends the loop after this last
    // piece.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    size_t colon = piece.find(": ");
    if (colon == std::string_view::npos) continue;
    auto name = strutil::TrimSpace(piece.substr(0, colon));
    auto value = strutil::TrimSpace(piece.substr(colon + 2));
    if (auto k = keys.find(name); k != keys.end()) out[k->second] = std::string(value);
  }
  return out;
}

// Turns the raw values into the ones shown and edited. The type mapping comes first because the
// length rules depend on FormatType and FieldType, and the virtual expression must be copied
// before Default is trimmed or dropped at the end.
void doFillField(TableField& f, const IdentityOptions* options) {
  f.OldName = f.Name;
  // The Oracle mapper is fetched once and also classifies Dameng types, as no server type reaches
  // this function.
  static const auto util = sqlutil::GetInstance(common::DBType::Oracle);
  auto type = util->GetMapper()->FieldTypeMapper(f.FullType);
  f.FieldType = type.GetFieldType();
  f.FormatType = type.GetFormatType();
  f.Nullable = f.NullableNum == 1;
  if (f.Identity == "YES") {
    if (options) {
      // Overwrites only when the option is present, so a seed or increment that came with the
      // column row survives an options text that lacks it.
      auto take = [&](const char* key, std::optional<std::string>& into) {
        if (auto it = options->find(key); it != options->end()) into = it->second;
      };
      if (auto it = options->find("generationType"); it != options->end() && !it->second.empty())
        f.IdentityType = it->second;
      take("start", f.IdentityStart);
      take("increment", f.IdentityIncrement);
      take("maxValue", f.IdentityMaxValue);
      take("minValue", f.IdentityMinValue);
      take("cycle", f.IdentityCycle);
      take("cache", f.IdentityCache);
      take("order", f.IdentityOrder);
    }
    // Still empty when no options were found for the column. The type is then derived from
    // DEFAULT_ON_NULL, and a column without that value counts as "ALWAYS", which makes it
    // immutable.
    if (!f.IdentityType || f.IdentityType->empty()) {
      if (f.DefaultOnNull == "NO")
        f.IdentityType = "BY DEFAULT";
      else if (f.DefaultOnNull == "YES")
        f.IdentityType = "BY DEFAULT ON NULL";
      else
        f.IdentityType = "ALWAYS";
    }
  }
  // For a virtual column the dictionary gives the generating expression as the default. It is
  // copied, not moved, so Default keeps it too.
  if (f.Virtual == "YES" && f.Default) f.VirtualExpression = *f.Default;
  auto num = [](const std::optional<int64_t>& v) { return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt; };
  std::string upperField = strutil::AsciiUpper(f.FieldType);
  switch (f.FormatType) {
    case F::Number:
      // NUMBER(10,2) gives Length "10" and Scala 2. A NUMBER declared without precision has NULL
      // there and so gets no Length.
      f.Length = num(f.DataPrecision);
      f.Scala = f.DataScale;
      break;
    case F::Integer: f.Length = num(f.DataPrecision); break;
    case F::Text:
      if (upperField.find("CHAR") != std::string::npos) {
        // Character types use the declared length, not the byte size. With CHAR_LENGTH 20 the
        // result is "20 CHAR" when CHAR_USED is "C" and "20" otherwise, keeping character and byte
        // semantics apart.
        if (f.CharLength) f.Length = std::to_string(*f.CharLength) + (f.CharUsed == "C" ? " CHAR" : "");
      } else {
        f.Length = num(f.DataLength);
      }
      break;
    case F::DateTime:
      // For a timestamp the scale is the number of fractional-second digits, so TIMESTAMP(6) gives
      // "6". A plain DATE gets no length.
      if (upperField.find("TIMESTAMP") != std::string::npos && f.DataScale) f.Length = num(f.DataScale);
      break;
    case F::Binary: f.Length = num(f.DataLength); break;
    default: break;
  }
  // Intervals are recognised by the full type name, whatever class the mapper chose, so this has
  // to follow the switch in order to replace a Length set there. INTERVAL YEAR(2) TO MONTH gives
  // "2", and INTERVAL DAY(2) TO SECOND(6) gives "2,6" from precision 2 and scale 6.
  std::string upperFull = strutil::AsciiUpper(f.FullType);
  if (upperFull.find("INTERVAL") != std::string::npos) {
    if (upperFull.find("YEAR") != std::string::npos && upperFull.find("MONTH") != std::string::npos) {
      if (f.DataPrecision) f.Length = num(f.DataPrecision);
    } else if (upperFull.find("DAY") != std::string::npos && upperFull.find("SECOND") != std::string::npos &&
               f.DataPrecision) {
      f.Length = f.DataScale ? fmt::format("{},{}", *f.DataPrecision, *f.DataScale) : std::to_string(*f.DataPrecision);
    }
  }
  // The default is kept as expression text without surrounding blanks: " 0 " becomes "0". A blank
  // one becomes unset, so callers need not tell "no default" from an empty one.
  if (f.Default) {
    auto t = strutil::TrimSpace(*f.Default);
    if (t.empty())
      f.Default.reset();
    else
      f.Default = std::string(t);
  }
}

std::vector<TableField> GetFieldsByTable(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                                         common::DBType dbType, const common::Version& version) {
  auto start = Clock::now();
  bool dm = dbType == common::DBType::Dameng;
  // Dameng is ruled out before the version is looked at, because its version numbers do not follow
  // Oracle's.
  bool modern = !dm && version >= oracle12c;
  const char* sql = dm ? statements::kColumnsDm : modern ? statements::kColumns12 : statements::kColumns11;
  std::vector<TableField> fields;
  {
    auto [text, args] = Named(ex, sql, schema, table);
    auto t = Clock::now();
    // The exception is held back so that the time and the rows read so far are logged for a failed
    // statement too, and is then rethrown unchanged. The key statement below follows the same
    // pattern.
    std::exception_ptr err;
    try {
      ForEachRow(ex, text, args, [&](const sqlx::Rows& r) { fields.push_back(FieldOf(r)); });
    } catch (...) {
      err = std::current_exception();
    }
    log::Debug("[Oracle] GetFieldsByTable - Sql columns completed in {}ms, count={}", Ms(t), fields.size());
    if (err) std::rethrow_exception(err);
  }
  std::map<std::pair<std::string, std::string>, int64_t> keys;
  {
    auto [text, args] = Named(ex, statements::kKeys, schema, table);
    auto t = Clock::now();
    size_t count = 0;
    std::exception_ptr err;
    try {
      ReadKeys(ex, text, args, keys, count);
    } catch (...) {
      err = std::current_exception();
    }
    log::Debug("[Oracle] GetFieldsByTable - Sql primary keys completed in {}ms, count={}", Ms(t), count);
    if (err) std::rethrow_exception(err);
  }
  IdentityMap identity;
  if (dm) {
    for (const auto& f : fields)
      if (f.Identity == "YES") {
        identity[{f.Table, f.Name}] = DmIdentity(f);
        // One table is read here, and the search ends at its first identity column.
        // GetFieldsByTables cannot stop like this, since its field list spans several tables.
        break;
      }
  } else if (modern) {
    auto [text, args] = Named(ex, statements::kIdentity, schema, table);
    auto t = Clock::now();
    // No exception handling is needed around this call, as ReadIdentity logs standard exceptions
    // itself and leaves the map with what it has.
    ReadIdentity(ex, text, args, identity);
    log::Debug("[Oracle] GetFieldsByTable - Sql identity columns completed in {}ms, count={}", Ms(t), identity.size());
  }
  Complete(fields, identity, keys);
  log::Debug("[Oracle] GetFieldsByTable total completed in {}ms (schema={}, table={})", Ms(start), schema, table);
  return fields;
}

sqlutil::Columns GetColumns(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                            common::DBType dbType, const common::Version& version) {
  // The list is complete before pointers into it are taken, and it must not grow afterwards, or
  // they would dangle. Each column shares ownership of the whole list, so holding one column keeps
  // all its siblings alive.
  auto fields = std::make_shared<std::vector<TableField>>(GetFieldsByTable(ex, schema, table, dbType, version));
  sqlutil::Columns out;
  out.reserve(fields->size());
  // Each column refers to its field of the one shared list.
  for (auto& f : *fields) out.push_back(sqlutil::ColumnPtr(fields, &f));
  return out;
}

std::map<std::string, std::vector<TableField>> GetFieldsByTables(sqlx::SqlxExecutor& ex, const std::string& schema,
                                                                const std::vector<std::string>& tables,
                                                                common::DBType dbType, const common::Version& version) {
  std::map<std::string, std::vector<TableField>> out;
  bool dm = dbType == common::DBType::Dameng;
  bool modern = !dm && version >= oracle12c;
  const char* sql = dm ? statements::kColumnsInDm : modern ? statements::kColumnsIn12 : statements::kColumnsIn11;
  // With a limit of 1000, 2500 names take three rounds of 1000, 1000 and 500, and each round runs
  // its own column, key and identity statements. An empty name list runs none. Names should be
  // distinct, because a name repeated in a later round has its columns appended a second time.
  for (size_t from = 0; from < tables.size(); from += kInListMax) {
    std::vector<std::string> chunk(tables.begin() + static_cast<std::ptrdiff_t>(from),
                                   tables.begin() + static_cast<std::ptrdiff_t>(std::min(tables.size(), from + kInListMax)));
    std::vector<TableField> fields;
    {
      auto [text, args] = InList(sql, schema, chunk);
      ForEachRow(ex, text, args, [&](const sqlx::Rows& r) { fields.push_back(FieldOf(r)); });
    }
    std::map<std::pair<std::string, std::string>, int64_t> keys;
    {
      auto [text, args] = InList(statements::kKeysIn, schema, chunk);
      size_t count = 0;
      ReadKeys(ex, text, args, keys, count);
    }
    IdentityMap identity;
    if (dm) {
      for (const auto& f : fields)
        if (f.Identity == "YES") identity[{f.Table, f.Name}] = DmIdentity(f);
    } else if (modern) {
      auto [text, args] = InList(statements::kIdentityIn, schema, chunk);
      ReadIdentity(ex, text, args, identity);
    }
    Complete(fields, identity, keys);
    // The map entry is looked up by f.Table before push_back moves the field, as std::move by
    // itself changes nothing. Row order within a table is preserved.
    for (auto& f : fields) out[f.Table].push_back(std::move(f));
  }
  // Adds an empty list for names that returned no rows and leaves existing lists untouched, so
  // callers find every name they asked for.
  for (const auto& t : tables) out.try_emplace(t);
  return out;
}

std::map<std::string, sqlutil::Columns> GetColumnsByTables(sqlx::SqlxExecutor& ex, const std::string& schema,
                                                          const std::vector<std::string>& tables, common::DBType dbType,
                                                          const common::Version& version) {
  std::map<std::string, sqlutil::Columns> out;
  for (auto& [table, fields] : GetFieldsByTables(ex, schema, tables, dbType, version)) {
    auto& cols = out[table];
    // Each column is its own allocation here, so keeping one does not hold the rest of the table
    // in memory, unlike in GetColumns.
    for (auto& f : fields) cols.push_back(std::make_shared<TableField>(std::move(f)));
  }
  return out;
}

// The first row settles the answer, so nothing further is fetched. A failed query throws instead
// of returning false.
bool IsTableExist(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  auto [text, args] = Named(ex, statements::kTableExists, schema, table);
  auto rows = ex.Query(text, args);
  bool found = rows->Next();
  rows->Close();
  return found;
}

bool HasFullKey(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                const std::optional<std::vector<std::string>>& columns, common::DBType dbType,
                const common::Version& version) {
  std::vector<TableField> fields;
  try {
    fields = GetFieldsByTable(ex, schema, table, dbType, version);
  } catch (const std::exception& e) {
    log::Debug("[Oracle] HasFullKey: columns of {}.{} not read: {}", schema, table, e.what());
    // Unreadable columns count as "no key", which makes the result read-only instead of failing
    // the caller.
    return false;
  }
  std::set<std::string> listed;
  // No list at all means SELECT *, while a list that is present but empty names no column and can
  // cover no key.
  if (columns) {
    for (const auto& c : *columns) listed.insert(strutil::AsciiUpper(c));
  } else {
    for (const auto& f : fields) listed.insert(strutil::AsciiUpper(f.Name));
  }
  // Shown values of a keyless table may match several rows: an edit by
  // them could change more than the row the user meant.
  bool keyed = false;
  // With a primary key of ID and LINE, the columns {"id", "qty"} fail at LINE and {"id", "line"}
  // pass. A primary key that is only partly listed answers false at once, without trying unique
  // constraints or indexes.
  for (const auto& f : fields) {
    if (!f.PriPosition) continue;
    keyed = true;
    if (!listed.count(strutil::AsciiUpper(f.Name))) return false;
  }
  if (keyed) return true;
  // Without a primary key: a unique constraint or unique index whose columns
  // are all NOT NULL tells the rows apart too (NULLs may repeat).
  std::set<std::string> notNull;
  for (const auto& f : fields)
    if (!f.Nullable) notNull.insert(strutil::AsciiUpper(f.Name));
  auto covers = [&](const std::vector<std::string>& cols) {
    // An empty list would otherwise pass the loop untested and count as a key.
    if (cols.empty()) return false;
    for (const auto& c : cols) {
      auto up = strutil::AsciiUpper(c);
      if (!notNull.count(up) || !listed.count(up)) return false;
    }
    return true;
  };
  // Constraints and indexes share one try: if the constraints cannot be read, the indexes are not
  // tried either, and the answer falls through to false.
  try {
    for (const auto& u : GetUniqueConstraintsByTable(ex, schema, table))
      if (covers(u.Columns)) return true;
    for (const auto& x : GetIndexByTable(ex, schema, table)) {
      // A function index's expressions are no columns of a result.
      if (!x.IsUnique || !x.Expression.empty()) continue;
      std::vector<std::string> cols;
      for (const auto& f : x.Fields) cols.push_back(f.Name);
      if (covers(cols)) return true;
    }
  } catch (const std::exception& e) {
    log::Debug("[Oracle] HasFullKey: unique keys of {}.{} not read: {}", schema, table, e.what());
  }
  return false;
}

}  // namespace tolvan::oracle::schema
