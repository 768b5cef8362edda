// The Oracle session's start: the pool with its hooks, the version probe.
#include <re2/re2.h>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

namespace tolvan::oracle {

namespace {

// A parameter name goes into ALTER SESSION unquoted, so only a leading letter followed by letters,
// digits, _, $ or # passes: NLS_DATE_FORMAT does, an empty key or "A B" does not.
bool IsParamName(const std::string& key) {
  if (key.empty() || !std::isalpha(static_cast<unsigned char>(key[0]))) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') return false;
  return true;
}

}  // namespace

// Chooses the schema a new connection starts in; an empty result means no switch. With standIn
// ORCLPDB1, dbName ORCLPDB1 gives conf.defaultSchema, or extra.CurrentSchema when that is empty or
// itself ORCLPDB1. Another dbName such as HR is taken as the schema, and an empty one falls back
// to extra.CurrentSchema.
std::string initSchema(const OracleExtra& extra, const std::string& standIn, const common::ConnConf& conf,
                       const std::string& dbName) {
  if (!standIn.empty() && dbName == standIn) {
    std::string schema = conf.defaultSchema != standIn ? conf.defaultSchema : "";
    return schema.empty() ? extra.CurrentSchema : schema;
  }
  return dbName.empty() ? extra.CurrentSchema : dbName;
}

void initConnection(sqlx::SqlxExecutor& ex, const OracleExtra& extra, const std::string& standIn,
                    const common::ConnConf& conf, const std::string& dbName) {
  // All names are checked before the first statement, so a bad one fails with the session still
  // unaltered.
  for (const auto& [key, value] : extra.SessionParams)
    if (!IsParamName(key)) throw Error("set session param " + key + " failed: invalid parameter name");
  std::string schema = initSchema(extra, standIn, conf, dbName);
  if (!schema.empty()) {
    try {
      ex.Exec("ALTER SESSION SET CURRENT_SCHEMA = " + schema::QuoteName(schema), {});
    } catch (const std::exception& e) {
      throw Error(std::string("set current schema failed: ") + e.what());
    }
  }
  // The first parameter the server refuses throws, and those after it are not set.
  for (const auto& [key, value] : extra.SessionParams) {
    try {
      ex.Exec("ALTER SESSION SET " + key + " = " + schema::QuoteText(value), {});
    } catch (const std::exception& e) {
      throw Error("set session param " + key + " failed: " + e.what());
    }
  }
}

// Tries the full release first: "Release 19.0.0.0.0" gives 19.0.0. A banner with only "Oracle
// Database 12c" gives 12.0.0, and one matching neither pattern gives 19.0.0, the same fallback
// SessionVersion uses.
std::string versionOfBanner(const std::string& banner) {
  static const RE2 release(R"(Release\s+(\d+)\.(\d+)\.(\d+)\.\d+\.\d+)");
  static const RE2 database(R"(Oracle Database\s+(\d+)[gc])");
  std::string a, b, c;
  if (RE2::PartialMatch(banner, release, &a, &b, &c)) return a + "." + b + "." + c;
  if (RE2::PartialMatch(banner, database, &a)) return a + ".0.0";
  return "19.0.0";
}

void ConnHandle(http::ResponseWriter& w, http::Request& r) {
  handfunc::InitRpc(
      w, r, [](const Context&, common::ConnConf conf) { return CreatePool(conf); }, versionProbe);
}

handfunc::PoolResult CreatePool(const common::ConnConf& conf) {
  std::string standIn;
  OracleExtra extra = parseOracleExtra(conf, &standIn);
  auto pool = pool::NewDBPool(conf);
  // The hooks can run after this function returns, so they capture copies of conf, extra and
  // standIn, not references.
  pool->RegisterSourceFormat([conf](const std::string&) { return connSource(conf); });
  pool->RegisterInit([extra, standIn, conf](sqlx::SqlxExecutor& ex, const std::string& dbName) {
    initConnection(ex, extra, standIn, conf, dbName);
  });
  pool->SetCustomPingCmd("SELECT 1 FROM DUAL");
  return handfunc::PingedPool(std::move(pool), "ping database failed");
}

void versionProbe(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->Get("");
  std::string banner = h->QueryRow(conn->Ctx(), "SELECT BANNER FROM V$VERSION WHERE ROWNUM = 1")[0].ToString();
  conn->Session().Store(std::string(handfunc::kDialectKey), common::DBType::Oracle);
  // SessionVersion reads this value back with any_cast<common::Version>, so it must be stored as
  // exactly that type.
  conn->Session().Store(std::string(handfunc::kVersionKey), common::Version::Parse(versionOfBanner(banner)));
  registerHandle(conn);
}

}  // namespace tolvan::oracle
