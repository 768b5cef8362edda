#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"

#include <nlohmann/json.hpp>

#include "table_data.pb.h"

namespace tolvan::proto_model {

nlohmann::ordered_json ToJson(const ::proto_model::ResultCol& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.name().empty()) j["name"] = c.name();
  if (!c.type().empty()) j["type"] = c.type();
  if (c.has_nullable()) j["nullable"] = c.nullable();
  if (c.has_length()) j["length"] = c.length();
  if (c.has_scale()) j["scale"] = c.scale();
  if (c.has_precision()) j["precision"] = c.precision();
  if (c.formattype() != 0) j["formatType"] = c.formattype();
  if (!c.fulltype().empty()) j["fullType"] = c.fulltype();
  return j;
}

nlohmann::ordered_json ToJson(const ::proto_model::ResultRow& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.nulls_size()) j["nulls"] = std::vector<bool>(r.nulls().begin(), r.nulls().end());
  if (r.cols_size()) j["cols"] = std::vector<std::string>(r.cols().begin(), r.cols().end());
  if (r.has_rowid()) j["rowId"] = r.rowid();
  return j;
}

nlohmann::ordered_json ToJson(const ::proto_model::ResultWrapper& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (w.cols_size()) {
    auto& cols = j["cols"] = nlohmann::ordered_json::array();
    for (const auto& c : w.cols()) cols.push_back(ToJson(c));
  }
  if (w.rows_size()) {
    auto& rows = j["rows"] = nlohmann::ordered_json::array();
    for (const auto& r : w.rows()) rows.push_back(ToJson(r));
  }
  return j;
}

}  // namespace tolvan::proto_model
