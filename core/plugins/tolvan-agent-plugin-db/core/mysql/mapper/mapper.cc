/*
 * Turns a column's type name into a value class and a cell's raw bytes into text. Each cell goes
 * through Bytes first, which reduces the accepted holders to one view or to NULL, and ToStr then
 * picks the form by class. ToStrInto and AppendStr write the plain text classes straight into the
 * caller's buffer and leave the other classes to the base class. Registration makes one mapper
 * instance serve all the listed database types.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"

#include <map>
#include <memory>

#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/wkt.h"

namespace tolvan::mysql::mapper {

namespace {

using F = FieldFormatType;

// Text blobs shorter than this show as text; the sniffer reads no more.
constexpr size_t kTextBlobLimit = 65536;

// Keys are upper case because FieldTypeMapper folds the name before it looks here. The table is
// built once, on the first call, and only read afterwards.
const std::map<std::string, F>& TypeTable() {
  static const std::map<std::string, F> table = {
      {"FLOAT", F::Number},       {"DOUBLE", F::Number},      {"DECIMAL", F::Number},
      {"INT", F::Integer},        {"INTEGER", F::Integer},    {"TINYINT", F::Integer},
      {"SMALLINT", F::Integer},   {"MEDIUMINT", F::Integer},  {"BIGINT", F::Integer},
      {"YEAR", F::Integer},       {"CHAR", F::Text},          {"VARCHAR", F::Text},
      {"TEXT", F::Text},          {"TINYTEXT", F::Text},      {"LONGTEXT", F::Text},
      {"BOOL", F::Boolean},       {"DATE", F::Date},          {"TIME", F::Time},
      {"DATETIME", F::DateTime},  {"TIMESTAMP", F::DateTime}, {"JSON", F::Json},
      {"ENUM", F::Enum},          {"SET", F::Enum},           {"BINARY", F::Binary},
      {"VARBINARY", F::Binary},   {"BLOB", F::Binary},        {"TINYBLOB", F::Binary},
      {"MEDIUMBLOB", F::Binary},  {"LONGBLOB", F::Binary},    {"GEOMETRY", F::Spatial},
      {"POINT", F::Spatial},      {"LINESTRING", F::Spatial}, {"POLYGON", F::Spatial},
      {"MULTIPOINT", F::Spatial}, {"MULTILINESTRING", F::Spatial}, {"MULTIPOLYGON", F::Spatial},
      {"GEOMETRYCOLLECTION", F::Spatial}, {"BIT", F::Bit},
  };
  return table;
}

// The raw bytes of a holder; nullopt for SQL NULL.
std::optional<std::string_view> Bytes(const std::any& value) {
  // The view returned points into the holder or into the thread's buffer below, so the holder must
  // outlive it.
  if (!value.has_value()) return std::nullopt;
  if (auto* v = std::any_cast<sqlx::Value>(&value)) {
    if (v->IsNull()) return std::nullopt;
    if (v->IsText() || v->IsBytes()) return std::string_view(v->Str());
    // A typed value (from a prepared statement): held as its text.
    thread_local std::string text;
    // The buffer is shared by the whole thread: the next typed value read on it overwrites the
    // text behind an earlier view.
    text = v->ToString();
    return std::string_view(text);
  }
  if (auto* s = std::any_cast<std::string>(&value)) return std::string_view(*s);
  if (auto* o = std::any_cast<std::optional<std::string>>(&value)) {
    if (!*o) return std::nullopt;
    return std::string_view(**o);
  }
  // A holder of any other type reads the same as SQL NULL.
  return std::nullopt;
}

std::string BlobSummary(std::string_view b) {
  auto type = fileutil::DetectFileType(b.substr(0, kTextBlobLimit));
  // Both conditions count: text of exactly 65536 bytes already gets the summary, such as
  // "(blob:txt)" and its size.
  if (b.size() < kTextBlobLimit && type.extension == "txt") return strutil::ToUtf8(b);
  std::string size = fileutil::FileSizeConvert(static_cast<int64_t>(b.size()));
  if (type.found && !type.extension.empty()) return "(blob:" + type.extension + ")" + size;
  return "(blob)" + size;
}

}  // namespace

FieldTypeInfoImpl MySQLSQLMapperApi::FieldTypeMapper(const std::string& typeName) const {
  std::string upper = typeName;
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  auto& table = TypeTable();
  auto it = table.find(upper);
  // The whole name must match: "int unsigned" is not a key and becomes Text. The caller's own
  // spelling is kept in the result.
  return {it == table.end() ? F::Text : it->second, typeName};
}

std::optional<std::string> MySQLSQLMapperApi::ToStr(const FieldTypeInfo& type, const std::any& value,
                                                    bool display) const {
  auto bytes = Bytes(value);
  if (!bytes) return std::nullopt;
  std::string_view b = *bytes;
  // Empty values skip the class forms, so an empty geometry gives empty text, not NULL.
  if (!b.empty()) {
    switch (type.GetFormatType()) {
      case F::Boolean:
        // A boolean arrives as a digit or as one raw byte. The explicit length matters for the
        // zero byte, which would otherwise make an empty view. Other values, such as "7", fall
        // through to plain text.
        if (b == "1" || b == std::string_view("\x01", 1)) return "true";
        if (b == "0" || b == std::string_view("\x00", 1)) return "false";
        break;
      case F::Binary:
        if (display) return BlobSummary(b);
        return util::Base64StdEncode(b);
      case F::Spatial: {
        // Four bytes of SRID come before the WKB. A value too short for them, or WKB that is
        // refused, comes back as nullopt, just like NULL.
        if (b.size() < 4) return std::nullopt;
        auto wkt = WkbToWkt(b.substr(4));
        if (!wkt) return std::nullopt;
        // The cast to uint8_t comes first so that a byte such as 0xe6 is not sign-extended and
        // does not spoil the higher bits.
        auto u = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
        uint32_t srid = u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;  // little-endian
        if (display || srid == 0) return wkt;
        return "SRID=" + std::to_string(srid) + ";" + *wkt;
      }
      case F::Bit: return "b'" + byteutil::Bytes2Bin(b) + "'";
      default: break;
    }
  }
  return strutil::ToUtf8(b);
}

namespace {

// Whether a cell of the type renders as its bytes made valid UTF-8 (the
// text forms); the others have forms of their own when not empty.
bool PlainText(const FieldTypeInfo& type, std::string_view bytes) {
  // Must stay in step with the switch in ToStr: a class given its own form there needs a case
  // here, or the streamed text would differ from ToStr's.
  switch (type.GetFormatType()) {
    case F::Boolean:
    case F::Binary:
    case F::Spatial:
    case F::Bit: return bytes.empty();
    default: return true;
  }
}

}  // namespace

bool MySQLSQLMapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display,
                                  std::string& out) const {
  auto bytes = Bytes(value);
  // On NULL, out keeps its old content, so callers must look at the result before they use it.
  if (!bytes) return false;
  // The qualified name calls the base version directly; a plain call would come back to this
  // override without end.
  if (!PlainText(type, *bytes)) return ::tolvan::mapper::MapperApi::ToStrInto(type, value, display, out);
  // The text forms, written straight into out.
  out.clear();
  strutil::AppendToUtf8(out, *bytes);
  return true;
}

bool MySQLSQLMapperApi::AppendStr(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out,
                                  std::string& scratch) const {
  auto bytes = Bytes(value);
  if (!bytes) return false;
  if (!PlainText(type, *bytes)) return ::tolvan::mapper::MapperApi::AppendStr(type, value, display, out, scratch);
  // There is no clear here: the text goes behind what out already holds.
  strutil::AppendToUtf8(out, *bytes);
  return true;
}

// Gives the holder type that Bytes looks for first; until it is filled it reads as NULL.
std::any MySQLSQLMapperApi::ValueTypeProvider(const sqlx::ColumnType&) const { return sqlx::Value(); }

void RegisterMySQLMapper() {
  // Each registered factory captures the pointer, which keeps the single instance alive and hands
  // it out on every call.
  auto shared = std::make_shared<MySQLSQLMapperApi>();
  for (auto t : {common::DBType::MySQL, common::DBType::MariaDB, common::DBType::TiDB, common::DBType::OceanBase,
                 common::DBType::PolarDB})
    sqlutil::RegisterMapper(t, [shared] { return shared; });
}

}  // namespace tolvan::mysql::mapper
