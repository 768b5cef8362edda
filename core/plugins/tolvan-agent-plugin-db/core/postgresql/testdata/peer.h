// The PostgreSQL tab's test server, shared by the binary's tests: a
// PostgreSQL 15 with TLS on and certificates made at test time (a CA, a
// server leaf for 127.0.0.1, a client leaf for the role "certuser"), roles
// whose search path shows an openGauss or a KingbaseES banner and version,
// and the catalogue fixture (fixture.sql) in the database "tolvan".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::postgresql::testing {

using json = nlohmann::json;

std::string ReadText(const std::string& path);

// PEM texts.
struct Certs {
  testpeer::TempDir dir{"tolvan-pg-tls-"};
  std::string root, unrelated, server, serverKey, client, clientKey;
  Certs();
};

struct Peers {
  Certs certs;
  testpeer::Postgres pg;
  testpeer::TempDir root{"tolvan-pg-tls-root-"};
  // The session files go below this process's data folder.
  plugin::ScopedEnvironment env;
  Peers();
  static Peers& Shared();
};

// An "init" record of the role (its password: "<role>-secret-1", the
// ordinary user's own), database "tolvan", extra keys merged in.
json Record(const std::string& user, json extra = json::object());
json Ssl(json config);
// Files the plugin's routes on the page client's backend, and the page's
// protobuf schemas where it serves its page, once per process.
void ServeDatabaseRoutes();
std::string B64(const std::string& pem);
common::ConnConf Conf(const json& record);

}  // namespace tolvan::postgresql::testing
