#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/session_tls.h"

namespace tolvan::mysql {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

void ConnHandle(http::ResponseWriter& w, http::Request& r) { handfunc::InitRpc(w, r, CreatePool, detectDialect); }

handfunc::PoolResult CreatePool(const Context& ctx, common::ConnConf conf) {
  if (conf.ssl) conf.params["tls"] = RegisterSessionTls(ctx, conf);
  auto pool = pool::NewDBPool(conf);
  pool->RegisterInit(useDatabase);
  return handfunc::PingedPool(std::move(pool));
}

void useDatabase(sqlx::SqlxExecutor& conn, const std::string& name) {
  if (name.empty()) return;
  conn.Exec("use " + sqlutil::QuoteWith(name, '`'), {});
}

DBType DecideDialect(std::string_view v) {
  std::string l = Lower(v);
  if (Contains(l, "mariadb")) return DBType::MariaDB;
  if (Contains(v, "-TDDL-") || Contains(v, "-PXC-") || Contains(l, "polar")) return DBType::PolarDB;
  if (Contains(l, "oceanbase")) return DBType::OceanBase;
  return DBType::MySQL;
}

Version ParseServerVersion(std::string_view v) { return Version::ParseLeading(v); }

void detectDialect(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->TempConn("");
  std::string text;
  try {
    auto row = h->QueryRow(conn->Ctx(), "SELECT VERSION()");
    text = row[0].ToString();
  } catch (...) {
    h->Close();
    throw;
  }
  h->Close();

  DBType dialect = DecideDialect(text);
  if (dialect == DBType::PolarDB) {
    // Every handle opened from now on interpolates parameters on the client.
    auto conf = pool->GetConf();
    conf.params["interpolateParams"] = "true";
    pool->SetConf(conf);
  }
  conn->Session().Store(std::string(handfunc::kDialectKey), dialect);
  conn->Session().Store(std::string(handfunc::kVersionKey), ParseServerVersion(text));
  registerHandle(conn);
}

}  // namespace tolvan::mysql
