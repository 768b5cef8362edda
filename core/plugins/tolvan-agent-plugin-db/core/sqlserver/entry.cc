// The SQL Server tab's start: the record's settings to driver parameters,
// the pool, the version.
#include <re2/re2.h>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sessiontls/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::sqlserver {

namespace {

// Each handle of a SQL Server pool opens at most this many connections.
constexpr int kHandleMax = 2;

// Sets a driver parameter over any page parameter of the same name: the
// driver reads names without regard to case, so "ENCRYPT" would otherwise
// stand beside "encrypt".
void Set(std::map<std::string, std::string>& p, const std::string& key, const std::string& value) {
  std::string lower = strutil::AsciiLower(key);
  std::erase_if(p, [&](const auto& kv) { return strutil::AsciiLower(kv.first) == lower; });
  p[key] = value;
}

template <class T>
void ReadField(const jsonrecord::LenientObject& o, const char* key, T& field) {
  try {
    o.Read(key, field);
  } catch (const std::exception&) {
    field = T{};
  }
}

}  // namespace

SqlServerExtra ParseSqlServerExtra(const std::string& extra) {
  SqlServerExtra e;
  if (extra.empty()) return e;
  jsonrecord::OJson j = jsonrecord::OJson::parse(extra, nullptr, false);
  if (!j.is_object()) return e;
  jsonrecord::LenientObject o(j, "SqlServerExtra");
  ReadField(o, "authentication", e.Authentication);
  ReadField(o, "instance", e.Instance);
  ReadField(o, "applicationName", e.ApplicationName);
  ReadField(o, "encrypt", e.Encrypt);
  ReadField(o, "trustServerCertificate", e.TrustServerCertificate);
  ReadField(o, "hostNameInCertificate", e.HostNameInCertificate);
  ReadField(o, "maxPoolSize", e.MaxPoolSize);
  ReadField(o, "minPoolSize", e.MinPoolSize);
  return e;
}

std::map<std::string, std::string> DriverParams(const common::ConnConf& conf, const std::string& caFile) {
  std::map<std::string, std::string> p = conf.params;
  SqlServerExtra e = ParseSqlServerExtra(conf.extra);
  Set(p, "driver", "sqlserver");
  Set(p, "authentication", e.Authentication.empty() ? "SqlServer" : e.Authentication);
  if (!e.Instance.empty()) Set(p, "instance", e.Instance);
  if (!e.ApplicationName.empty()) Set(p, "app name", e.ApplicationName);
  Set(p, "Pooling", "false");
  Set(p, "MultipleActiveResultSets", "true");
  if (conf.ssl) {
    Set(p, "encrypt", "true");
    if (conf.sslConfig.mode == common::SSLMode::Encrypt) {
      Set(p, "TrustServerCertificate", "true");
    } else {
      // Modes 1, 2 and any other: chain and host name, against the record's
      // CA or the system's roots.
      Set(p, "TrustServerCertificate", "false");
      if (!caFile.empty()) Set(p, "certificate", caFile);
    }
    if (!e.HostNameInCertificate.empty()) Set(p, "hostNameInCertificate", e.HostNameInCertificate);
  } else {
    // Without a choice the login (and its password) is still encrypted
    // where the server can; "disable" sends it in clear.
    Set(p, "encrypt", e.Encrypt.empty() ? "false" : e.Encrypt);
    if (e.TrustServerCertificate) Set(p, "TrustServerCertificate", "true");
  }
  if (conf.timeout > 0) Set(p, "connection timeout", fmt::format("{}", conf.timeout));
  return p;
}

handfunc::PoolResult CreatePool(const Context& session, common::ConnConf conf) {
  std::string caFile;
  if (conf.ssl) {
    if (conf.sslConfig.mode == common::SSLMode::Encrypt) {
      log::Warn("sqlserver: TLS to {}:{} without certificate checks (mode 0)", conf.host, conf.port);
    } else if (!conf.sslConfig.ca.empty()) {
      // The client certificate fields are not this dialect's.
      common::ConnConf caOnly = conf;
      caOnly.sslConfig.clientCert.clear();
      caOnly.sslConfig.clientKey.clear();
      caOnly.sslConfig.mode = common::SSLMode::VerifyFull;
      caFile = sessiontls::Write(session, caOnly).caFile;
    }
  }
  conf.params = DriverParams(conf, caFile);
  if (strutil::AsciiLower(conf.params["encrypt"]) == "disable")
    log::Warn("sqlserver: encryption disabled for {}:{}: the password is not encrypted", conf.host, conf.port);
  auto pool = pool::NewDBPool(conf);
  pool->SetHandleMax(kHandleMax);
  return handfunc::PingedPool(std::move(pool));
}

Version VersionOfBanner(const std::string& banner) {
  static const RE2 kThreePart(R"((\d+\.\d+\.\d+))");
  std::string v;
  if (!RE2::PartialMatch(banner, kThreePart, &v)) v = "15.0.0";
  return Version::Parse(v);
}

void connectCallback(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  common::ConnConf conf = pool->GetConf();
  auto h = pool->Get(conf.defaultDb);
  std::string banner = h->QueryRow(conn->Ctx(), "SELECT @@VERSION")[0].ToString();
  conn->Session().Store(std::string(handfunc::kVersionKey), VersionOfBanner(banner));
  conn->Session().Store(std::string(handfunc::kDialectKey), conf.dbType);
  registerHandle(conn);
}

void ConnHandle(http::ResponseWriter& w, http::Request& r) { handfunc::InitRpc(w, r, CreatePool, connectCallback); }

}  // namespace tolvan::sqlserver
