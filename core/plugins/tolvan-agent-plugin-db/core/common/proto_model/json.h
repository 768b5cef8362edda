// JSON forms of the result messages for the records that carry them (the SQL
// editor's statement summaries, the insert reply): the field names as keys,
// numbers as JSON numbers, a field at its zero value or absent left out, an
// optional field that is present written even when it is zero or false.
// The messages themselves: "table_data.pb.h", "sql_gen.pb.h",
// "executor_data.pb.h" (package proto_model).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace proto_model {
class ResultCol;
class ResultRow;
class ResultWrapper;
}  // namespace proto_model

namespace tolvan::proto_model {

nlohmann::ordered_json ToJson(const ::proto_model::ResultCol& c);
nlohmann::ordered_json ToJson(const ::proto_model::ResultRow& r);
nlohmann::ordered_json ToJson(const ::proto_model::ResultWrapper& w);

}  // namespace tolvan::proto_model
