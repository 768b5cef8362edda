// What the schema tests script the stand-in server with.
#pragma once

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvan::oracle::schema::testing {

// A result's columns by name: [{"name": ...}, ...].
inline nlohmann::json Names(std::initializer_list<const char*> names) {
  nlohmann::json c = nlohmann::json::array();
  for (auto* n : names) c.push_back({{"name", n}});
  return c;
}

// A rule answering the statement with the columns and rows, for the
// arguments when given (else any).
inline nlohmann::json Rule(const std::string& sql, const nlohmann::json& columns, const nlohmann::json& rows,
                           nlohmann::json args = nullptr) {
  nlohmann::json r = {{"sql", sql}, {"columns", columns}, {"rows", rows}};
  if (!args.is_null()) r["args"] = args;
  return r;
}

// A rule failing the statement with the error, for the arguments when given.
inline nlohmann::json Failing(const std::string& sql, const std::string& error, nlohmann::json args = nullptr) {
  nlohmann::json r = {{"sql", sql}, {"error", error}};
  if (!args.is_null()) r["args"] = args;
  return r;
}

// The statement with "%s" replaced by ":<prefix>1 .. :<prefix>n".
inline std::string In(const char* sql, size_t n, const char* prefix) {
  std::string marks;
  for (size_t i = 0; i < n; i++) marks += (i ? ", :" : ":") + std::string(prefix) + std::to_string(i + 1);
  std::string s = sql;
  s.replace(s.find("%s"), 2, marks);
  return s;
}

// The columns of the table list and of one table's header.
inline const nlohmann::json& SummaryCols() {
  static const nlohmann::json c =
      Names({"OWNER", "TABLE_NAME", "TABLE_TYPE", "COMMENTS", "TABLESPACE_NAME", "NUM_ROWS", "BLOCKS", "AVG_ROW_LEN",
             "LAST_ANALYZED", "PARTITIONED", "TEMPORARY", "DURATION", "IOT_TYPE", "TABLE_LOCK", "CLUSTER_NAME",
             "CLUSTER_OWNER"});
  return c;
}
// The columns of a table's column read from 12c on.
inline const nlohmann::json& FieldCols() {
  static const nlohmann::json c =
      Names({"OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_DEFAULT", "NULLABLE", "DATA_TYPE", "DATA_LENGTH",
             "DATA_PRECISION", "DATA_SCALE", "CHAR_LENGTH", "CHAR_USED", "COLUMN_ID", "COMMENTS", "VIRTUAL_COLUMN",
             "DEFAULT_ON_NULL", "IDENTITY_COLUMN"});
  return c;
}

}  // namespace tolvan::oracle::schema::testing
