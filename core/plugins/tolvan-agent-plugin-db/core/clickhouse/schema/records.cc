/*
 * Holds the compiled entry points between the ClickHouse records and their JSON, so callers need
 * just the forward declarations in records.h and not the field descriptions. Both directions go
 * through the jsonrecord templates, which those descriptions drive. The parser for list cells,
 * which the row scanning in records_desc.h relies on, is here too.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records.h"

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/schema/records_desc.h"
#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::clickhouse::schema {

// Takes a null, a native list or JSON text: ["a","b"] gives two entries, null gives none, and
// ["a",1] throws.
std::vector<std::string> TextList(const sqlx::Value& v) {
  if (v.IsNull()) return {};
  if (v.kind() == sqlx::Value::Kind::List) {
    std::vector<std::string> out;
    for (auto& e : v.Items()) out.push_back(e.ToString());
    return out;
  }
  // With exceptions turned off, malformed text, the empty text included, comes back as a discarded
  // value. That is no array, so it ends in the same Error as a wrong shape.
  auto j = nlohmann::json::parse(v.ToString(), nullptr, false);
  if (!j.is_array()) throw Error("clickhouse: not a list of texts: " + v.ToString());
  std::vector<std::string> out;
  for (auto& e : j) {
    if (!e.is_string()) throw Error("clickhouse: not a list of texts: " + v.ToString());
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The jsonrecord qualifier matters in these overloads: an unqualified call would pick the overload
// itself and recurse without end.
nlohmann::ordered_json ToJson(const TableStructure& s) { return jsonrecord::ToJson(s); }
nlohmann::ordered_json ToJson(const TableView& v) { return jsonrecord::ToJson(v); }
nlohmann::ordered_json ToJson(const DatabaseShort& d) { return jsonrecord::ToJson(d); }
nlohmann::ordered_json ToJson(const Database& d) { return jsonrecord::ToJson(d); }
nlohmann::ordered_json ToJson(const DatabaseDetail& d) { return jsonrecord::ToJson(d); }
nlohmann::ordered_json ToJson(const TableFieldCount& c) { return jsonrecord::ToJson(c); }
nlohmann::ordered_json ToJson(const MetricsItem& m) { return jsonrecord::ToJson(m); }
nlohmann::ordered_json ToJson(const RealtimeInfo& r) { return jsonrecord::ToJson(r); }

nlohmann::ordered_json ToJson(const TableField& f) { return jsonrecord::ToJson(f); }
nlohmann::ordered_json ToJson(const TableSummary& t) { return jsonrecord::ToJson(t); }
nlohmann::ordered_json ToJson(const mapper::FieldTypeStruct& t) { return jsonrecord::ToJson(t); }

// The record starts from its in-class defaults, and the decoder then writes into it.
TableView TableViewFromJson(const nlohmann::ordered_json& j) {
  TableView v;
  jsonrecord::FromJson(j, v, "TableView");
  return v;
}

mapper::FieldTypeStruct FieldTypeStructFromJson(const nlohmann::ordered_json& j) {
  mapper::FieldTypeStruct t;
  jsonrecord::FromJson(j, t, "FieldTypeStruct");
  return t;
}

TableStructure TableStructureFromJson(const nlohmann::ordered_json& j) {
  TableStructure s;
  jsonrecord::FromJson(j, s, "TableStructure");
  return s;
}

UpdateDatabaseReq UpdateDatabaseReqFromJson(const nlohmann::ordered_json& j) {
  UpdateDatabaseReq r;
  jsonrecord::FromJson(j, r, "UpdateDatabaseReq");
  return r;
}

}  // namespace tolvan::clickhouse::schema
