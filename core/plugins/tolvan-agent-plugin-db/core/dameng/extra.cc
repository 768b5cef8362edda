// The DM settings, the "dm" connection string and the TLS files it names.
#include <functional>
#include <map>

#include "core/common/runtime/error.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/key.h"

namespace tolvan::dameng {

namespace {

bool PasswordLogin(const DamengExtra& e) { return e.OsAuthType.empty() || e.OsAuthType == kOsAuthOff; }

// Writes one file of the folder; a failure as "<prefix>: <why>".
std::string WriteStep(common::SessionTlsFolder& folder, const std::string& leaf, const char* prefix,
                      const std::function<std::string()>& bytes) {
  try {
    return folder.Write(leaf, bytes());
  } catch (const std::exception& e) {
    throw Wrap(prefix, e);
  }
}

}  // namespace

DamengExtra parseDamengExtra(const common::ConnConf& conf) {
  DamengExtra e;
  if (!conf.extra.empty()) {
    try {
      auto j = jsonrecord::OJson::parse(conf.extra);
      jsonrecord::LenientObject o(j, "DamengExtra");
      o.Read("osAuthType", e.OsAuthType);
      o.Read("schema", e.Schema);
    } catch (const std::exception& err) {
      throw Wrap("parse dameng extra failed", err);
    }
  }
  if (!conf.defaultSchema.empty()) e.Schema = conf.defaultSchema;
  return e;
}

std::string buildDamengConnString(const DamengExtra& extra, const common::ConnConf& conf) {
  sqlx::UrlDsn d;
  d.host = conf.host;
  d.port = conf.port;
  std::map<std::string, std::string> values;
  if (PasswordLogin(extra)) {
    d.user = conf.user;
    d.password = conf.password;
  } else {
    values["osAuthType"] = extra.OsAuthType;
  }
  const std::string& schema = !conf.defaultSchema.empty() ? conf.defaultSchema : extra.Schema;
  if (!schema.empty()) values["schema"] = schema;
  if (conf.timeout != 0) values["connectTimeout"] = std::to_string(uint64_t{conf.timeout} * 1000);
  for (const auto& [k, v] : conf.params)
    if (!v.empty()) values[k] = v;
  for (auto& [k, v] : values) d.options.emplace_back(k, v);
  if (conf.ssl) {
    if (!conf.sslConfig.clientCert.empty()) d.options.emplace_back("sslCertPath", conf.sslConfig.clientCert);
    if (!conf.sslConfig.clientKey.empty()) d.options.emplace_back("sslKeyPath", conf.sslConfig.clientKey);
  }
  return d.String("dm");
}

std::unique_ptr<common::SessionTlsFolder> prepareDamengSSLFiles(common::ConnConf& conf) {
  if (!conf.ssl) return nullptr;
  auto& s = conf.sslConfig;
  if (s.mode != common::SSLMode::Encrypt)
    throw Error(
        "dameng SSL only supports 'Require' mode currently; Verify CA and Full Verification are not supported by the "
        "bundled driver");
  if (s.clientCert.empty() || s.clientKey.empty()) throw Error("dameng SSL requires both client certificate and client key");
  // One name for the session's files; the folder is the session's own.
  auto folder = std::make_unique<common::SessionTlsFolder>();
  std::string name = util::NewUUID();
  std::string cert = WriteStep(*folder, name + "-client-cert.pem", "write dameng client cert failed",
                               [&] { return util::Base64StdDecode(s.clientCert); });
  std::string key = WriteStep(*folder, name + "-client-key.pem", "write dameng client key failed",
                              [&] { return decodeDamengSSLKey(s.clientKey, s.clientSecret); });
  if (!s.ca.empty())
    WriteStep(*folder, name + "-ca-cert.pem", "write dameng CA cert failed", [&] { return util::Base64StdDecode(s.ca); });
  s.clientCert = cert;
  s.clientKey = key;
  return folder;
}

}  // namespace tolvan::dameng
