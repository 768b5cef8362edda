// What the SQL Server tab's peer tests share: the one TDS responder of the
// test binary with its folders and certificates, the page client's backend
// with the database routes, and script helpers in the responder's JSON form.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/tds_responder.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::sqlserver::tabtest {

using json = nlohmann::ordered_json;
using testpeer::TdsResponder;

inline constexpr const char* kPassword = "Tab-s3cret-W0rd";
inline constexpr const char* kBanner =
    "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n\tSep 24 2019 13:48:23 \n\tDeveloper Edition (64-bit)";

// Every test's folders: the driver's configuration, the plugin's data.
struct Peer {
  testpeer::TempDir root{"tolvan-mssql-tab-"};
  plugin::ScopedEnvironment env{[this](plugin::Environment& e) { e.RootDir = root.path(); }};
  tls::testcert::Set certs;
  std::unique_ptr<TdsResponder> tds;
  Peer() {
    ::setenv("FREETDSCONF", (root.path() + "/freetds.conf").c_str(), 1);
    std::filesystem::create_directories(root.path() + "/certs");
    certs = tls::testcert::Make(root.path() + "/certs", "localhost");
    TdsResponder::Options o;
    o.password = kPassword;
    o.certFile = certs.serverCertFile;
    o.keyFile = certs.serverKeyFile;
    o.databases = {"shop", "master", "fresh"};
    tds = std::make_unique<TdsResponder>(o);
  }
  static Peer& Shared() {
    static Peer* p = new Peer();
    return *p;
  }
};

// The plugin's routes on the page client's backend, once per binary.
inline void RegisterDatabaseRoutes() {
  static std::once_flag once;
  std::call_once(once, [] { pageclient::Backend::Shared().Register("database", bootstrap::RegisterInProcessRoutes); });
}

// The statement as the driver sends it: @pN as N'...' literals.
inline std::string Sent(std::string sql, const std::vector<std::string>& args) {
  for (size_t i = args.size(); i-- > 0;) {
    std::string marker = "@p" + std::to_string(i + 1), lit = "N'";
    for (char c : args[i]) {
      if (c == '\'') lit.push_back('\'');
      lit.push_back(c);
    }
    lit += "'";
    for (size_t at; (at = sql.find(marker)) != std::string::npos;) sql.replace(at, marker.size(), lit);
  }
  return sql;
}

using Row = std::vector<json>;
inline json Rule(const std::string& sql, const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  json cols = json::array(), cells = json::array();
  for (const auto& c : columns) cols.push_back({{"name", c}, {"type", "NVARCHAR(4000)"}});
  for (const auto& r : rows) cells.push_back(json(r));
  return {{"sql", sql}, {"columns", cols}, {"rows", cells}};
}
// With the answer to the pool's ping.
inline json Script(std::vector<json> rules) {
  rules.push_back(Rule("select 1", {""}, {{"1"}}));
  rules.push_back(Rule("SELECT 1", {""}, {{"1"}}));
  return json{{"rules", json(rules)}};
}
// The column list of the catalogue's column read (schema::kFieldsSql).
inline const std::vector<std::string> kFieldCols = {
    "table_schema", "table_name", "column_name", "ordinal_position", "column_default", "default_constraint_name",
    "is_nullable", "data_type", "character_maximum_length", "character_octet_length", "numeric_precision",
    "numeric_scale", "datetime_precision", "character_set_name", "collation_name", "is_identity", "identity_seed",
    "identity_increment", "is_computed", "computed_definition", "is_persisted", "is_rowguidcol", "is_sparse",
    "is_column_set", "is_filestream", "is_xml_document", "xml_schema_collection", "column_comment", "pri_position"};
inline json VersionRule(const std::string& banner = kBanner) { return Rule("SELECT @@VERSION", {""}, {{banner}}); }

}  // namespace tolvan::sqlserver::tabtest
