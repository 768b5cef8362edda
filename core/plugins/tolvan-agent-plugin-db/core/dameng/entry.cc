// The DM session's start: the TLS files, the pool with its hooks, the version
// probe.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::dameng {

namespace {

// The text of the first cell of the statement's first row.
std::string FirstText(sqlx::DB& h, const Context& ctx, const char* sql) {
  return h.QueryRow(ctx, sql).Values().at(0).ToString();
}

std::string ReadBanner(sqlx::DB& h, const Context& ctx) {
  try {
    return FirstText(h, ctx, "SELECT * FROM V$VERSION");
  } catch (const std::exception& e) {
    log::Info("dameng version: {}; trying the banner column", e.what());
  }
  try {
    return FirstText(h, ctx, "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1");
  } catch (const std::exception& e) {
    log::Info("dameng version: {}; taking DM8", e.what());
  }
  return "DM8 8.0.0";
}

}  // namespace

void runSchemaSwitch(const std::string& target, const std::function<void(const std::string& sql)>& exec) {
  if (strutil::TrimSpace(target).empty()) return;
  std::string name = oracle::schema::QuoteName(target);
  try {
    exec("SET SCHEMA " + name);
    return;
  } catch (const std::exception& e) {
    // Servers without SET SCHEMA take the Oracle form.
    log::Info("dameng: SET SCHEMA refused ({}); trying ALTER SESSION", e.what());
  }
  exec("ALTER SESSION SET CURRENT_SCHEMA = " + name);
}

void switchCurrentSchema(sqlx::SqlxExecutor& ex, const std::string& target) {
  try {
    runSchemaSwitch(target, [&ex](const std::string& sql) { ex.Exec(sql, {}); });
  } catch (const std::exception& e) {
    throw Wrap("set current schema failed", e);
  }
}

void switchSchema(const rpc::ConnPtr& conn, const std::string& schema, sqlx::SqlExecutor& exec) {
  runSchemaSwitch(schema, [&](const std::string& sql) { exec.ExecContext(conn->Ctx(), sql, {}); });
}

std::string versionOfBanner(const std::string& banner) {
  static const RE2 dotted(R"((\d+\.\d+\.\d+))");
  static const RE2 major(R"([VD]M?(\d+))");
  std::string v;
  if (RE2::PartialMatch(banner, dotted, &v)) return v;
  std::string upper = banner;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (RE2::PartialMatch(upper, major, &v)) return v + ".0.0";
  return "8.0.0";
}

void ConnHandle(http::ResponseWriter& w, http::Request& r) {
  handfunc::InitRpc(
      w, r, [](const Context& session, common::ConnConf conf) { return CreatePool(session, conf); }, versionProbe);
}

handfunc::PoolResult CreatePool(const Context& session, const common::ConnConf& record) {
  auto conf = std::make_shared<common::ConnConf>(record);
  // Until kept below, the folder goes when this function leaves.
  std::unique_ptr<common::SessionTlsFolder> files = prepareDamengSSLFiles(*conf);
  if (files)
    log::Warn("dameng session {}:{}: TLS without a check of the server's certificate (the only mode of the driver)",
              conf->host, conf->port);
  DamengExtra extra = parseDamengExtra(*conf);
  auto pool = pool::NewDBPool(*conf);
  pool->RegisterSourceFormat([conf](const std::string& dbName) {
    DamengExtra e = parseDamengExtra(*conf);
    if (!dbName.empty()) e.Schema = dbName;
    return std::pair<std::string, std::string>("dm", buildDamengConnString(e, *conf));
  });
  pool->RegisterInit([schema = extra.Schema](sqlx::SqlxExecutor& ex, const std::string& dbName) {
    switchCurrentSchema(ex, dbName.empty() ? schema : dbName);
  });
  pool->SetCustomPingCmd("SELECT 1 FROM DUAL");
  auto result = handfunc::PingedPool(std::move(pool), "ping database failed");
  if (result.err) return result;
  // The session's end (or an end that came already) removes the files.
  if (files) files->Keep(session);
  return result;
}

void versionProbe(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->Get("");
  std::string banner = ReadBanner(*h, conn->Ctx());
  conn->Session().Store(std::string(handfunc::kDialectKey), common::DBType::Dameng);
  conn->Session().Store(std::string(handfunc::kVersionKey), common::Version::Parse(versionOfBanner(banner)));
  registerHandle(conn);
}

}  // namespace tolvan::dameng
