#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqlserver_dsn.h"

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"

namespace tolvan::sqlx {

namespace {
unsigned Number(const std::string& k, const std::string& v) {
  try {
    return static_cast<unsigned>(std::stoul(v));
  } catch (...) {
    throw Error("invalid " + k + ": " + v);
  }
}
}  // namespace

SqlServerConfig ParseSqlServerDsn(const std::string& dsn) {
  SqlServerConfig c;
  std::string_view s = dsn;
  if (s.substr(0, 12) != "sqlserver://") throw Error("invalid connection string: expected sqlserver://");
  s.remove_prefix(12);
  std::string_view query;
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    c.instance = PercentDecode(s.substr(slash + 1), false);
    s = s.substr(0, slash);
  }
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = s.substr(0, at);
    size_t colon = ui.find(':');
    c.user = PercentDecode(ui.substr(0, colon), true);
    if (colon != std::string_view::npos) c.password = PercentDecode(ui.substr(colon + 1), true);
    s = s.substr(at + 1);
  }
  std::string host(s);
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    c.port = Number("port", host.substr(colon + 1));
    host = host.substr(0, colon);
  } else if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close + 1 < host.size() && host[close + 1] == ':') c.port = Number("port", host.substr(close + 2));
    host = host.substr(1, close - 1);
  }
  c.host = PercentDecode(host, false);
  for (auto& [key, v] : ParseQuery(query)) {
    std::string k = strutil::AsciiLower(key);
    if (k == "database") {
      c.database = v;
    } else if (k == "encrypt") {
      std::string e = strutil::AsciiLower(v);
      if (e == "disable") c.encrypt = false;
      else if (e == "true" || e == "strict" || e == "mandatory" || e == "yes") c.encrypt = true;
      else if (e.empty() || e == "false" || e == "optional" || e == "no") c.encrypt.reset();
      else throw Error("invalid encrypt: " + v);
    } else if (k == "integrated security") {
      std::string e = strutil::AsciiLower(v);
      c.integratedSecurity = e == "sspi" || e == "true" || e == "yes";
    } else if (k == "app name") {
      c.appName = v;
    } else if (k == "connection timeout" || k == "dial timeout") {
      c.loginTimeoutSec = Number(k, v);
    } else if (k == "packet size") {
      c.packetSize = Number(k, v);
    } else if (k == "user id") {
      c.user = v;
    } else if (k == "password") {
      c.password = v;
    } else if (k == "server") {
      c.host = v;
    } else if (k == "port") {
      c.port = Number(k, v);
    } else if (k == "instance") {
      c.instance = v;
    } else if (k == "trustservercertificate") {
      std::string e = strutil::AsciiLower(v);
      if (e == "true" || e == "yes" || e == "1") c.trustServerCertificate = true;
      else if (e == "false" || e == "no" || e == "0" || e.empty()) c.trustServerCertificate = false;
      else throw Error("invalid TrustServerCertificate: " + v);
    } else if (k == "hostnameincertificate") {
      // The library checks the certificate against the name it dials only.
      throw Error("sqlserver: hostNameInCertificate is not supported");
    } else if (k == "pooling" || k == "multipleactiveresultsets") {
      // The handle pools its own connections, and a connection serves one
      // task at a time, so neither changes anything.
    } else if (k == "certificate") {
      c.caFile = v;
    } else if (k == "keepalive" || k == "log" || k == "workstation id" || k == "applicationintent" || k == "failoverpartner" ||
               k == "failoverport" || k == "protocol") {
      log::Info("sqlserver: parameter {} has no effect", key);
    } else {
      throw Error("sqlserver: unknown parameter " + key);
    }
  }
  return c;
}

}  // namespace tolvan::sqlx
