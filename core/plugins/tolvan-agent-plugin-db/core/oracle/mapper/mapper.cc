/*
 * Turns Oracle column type names into value classes, and raw cell bytes into the text that is
 * shown or exported. A type name is reduced to a bare upper-case form and looked up in a table
 * built on first use. The class found there later picks the branch that renders a cell. ToStr is a
 * thin wrapper around ToStrInto, which writes into a string the caller owns. Registration hands
 * one mapper object to both database types.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/mapper/mapper.h"

#include <map>
#include <memory>

#include "core/common/runtime/error.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::oracle::mapper {

namespace {

using F = FieldFormatType;

// Both limits count bytes and are compared with ">", so 65536 bytes of geometry still appear as
// text while 65537 are replaced by a size.
constexpr size_t kSpatialTextLimit = 65536;
constexpr size_t kXmlSizeLine = 1048576;

// The function-local static is filled once, on the first call, even when threads race for it. Keys
// must have the form NormalizeTypeName returns (upper case, no parentheses), or a lookup never
// finds them.
const std::map<std::string, F, std::less<>>& TypeTable() {
  static const std::map<std::string, F, std::less<>> table = [] {
    std::map<std::string, F, std::less<>> t;
    for (const char* n : {"DEC", "REAL", "FLOAT", "NUMBER", "NUMERIC", "DECIMAL", "IBFLOAT", "IBDOUBLE", "BINARY_FLOAT",
                          "BINARY_DOUBLE", "DOUBLE PRECISION"})
      t[n] = F::Number;
    for (const char* n : {"INT", "BIT", "INTEGER", "SMALLINT"}) t[n] = F::Integer;
    for (const char* n : {"DATE", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMPDTY", "TIMESTAMPLTZ", "TIMESTAMP WITH TIME ZONE",
                          "TIMESTAMP WITH LOCAL TIME ZONE"})
      t[n] = F::DateTime;
    t["JSON"] = F::Json;
    for (const char* n : {"RAW", "BLOB", "BFILE", "LONGRAW", "LONG RAW", "BIT VARYING", "BINARY LARGE OBJECT"})
      t[n] = F::Binary;
    for (const char* n : {"SDO_GEOMETRY", "SDO_GEORASTER", "SDO_TOPO_GEOMETRY"}) t[n] = F::Spatial;
    t["XMLTYPE"] = F::Xml;
    return t;
  }();
  return table;
}


}  // namespace

std::string NormalizeTypeName(const std::string& typeName) {
  // Drops each "(...)" group that holds no ")" of its own; an unclosed "("
  // stays, as the pattern would leave it.
  std::string upper = strutil::AsciiUpper(typeName), out;
  out.reserve(upper.size());
  for (size_t i = 0; i < upper.size(); i++) {
    if (upper[i] == '(') {
      // The search stops at the nearest ")", so nesting is not balanced: "a(b(1))" skips from the
      // first "(" to the first ")" and yields "A)".
      size_t close = upper.find(')', i + 1);
      if (close != std::string::npos) {
        i = close;
        continue;
      }
    }
    out.push_back(upper[i]);
  }
  // Trimming comes last because removing a group can expose a blank: "NUMBER (10)" becomes "NUMBER
  // " first.
  return std::string(strutil::TrimBlanks(out));
}

FieldTypeInfoImpl OracleMapperApi::FieldTypeMapper(const std::string& typeName) const {
  std::string name = NormalizeTypeName(typeName);
  auto& table = TypeTable();
  auto it = table.find(name);
  // A name without an entry becomes Text but keeps its normalised name. No entry gives Boolean, so
  // "BOOLEAN" is Text here too.
  return {it == table.end() ? F::Text : it->second, std::move(name)};
}

std::optional<std::string> OracleMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                  bool display) const {
  std::string out;
  if (!ToStrInto(type, value, display, out)) return std::nullopt;
  return out;
}

bool OracleMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                std::string& out) const {
  std::string scratch;
  // The view may point into scratch, so scratch must live until out is written. On a false return
  // out is left untouched.
  auto bytes = ::tolvan::mapper::HolderBytes(value, scratch);
  if (!bytes) return false;
  std::string_view b = *bytes;
  switch (type.GetFormatType()) {
    case F::Boolean:
      if (b.empty()) {
        out.clear();
      } else {
        // The first byte alone decides for \x01, so the two bytes 01 00 are true; "1" and "Y" must
        // be the whole value. Anything else, "y" included, is false.
        out = b[0] == '\x01' || b == "1" || b == "Y" ? "true" : "false";
      }
      return true;
    case F::DateTime:
      if (auto t = ::tolvan::mapper::Rfc3339WallClock(b)) {
        out = std::move(*t);
        return true;
      }
      break;
    case F::Binary: ::tolvan::mapper::BinaryCellText(value, b, display, out); return true;
    case F::Spatial:
      if (b.size() > kSpatialTextLimit) {
        out = "(geometry)" + fileutil::FileSizeConvert(static_cast<int64_t>(b.size()));
        return true;
      }
      break;
    case F::Xml:
      out.clear();
      // AppendToUtf8 adds to what is there, hence the clear before the size line and not after it.
      if (b.size() > kXmlSizeLine) out = "(xml:" + fileutil::FileSizeConvert(static_cast<int64_t>(b.size())) + ")\n";
      strutil::AppendToUtf8(out, b);
      return true;
    default: break;
  }
  out.clear();
  strutil::AppendToUtf8(out, b);
  return true;
}

std::any OracleMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterOracleDbUtil() {
  auto shared = std::make_shared<OracleMapperApi>();
  // The lambda owns a reference, so each lookup returns the same living object.
  sqlutil::RegisterMapper(common::DBType::Oracle, [shared] { return shared; });
  sqlutil::RegisterMapper(common::DBType::Dameng, [shared] { return shared; });
}

}  // namespace tolvan::oracle::mapper
