// The Oracle settings and the two drivers' connection texts.
#include <fmt/format.h>

#include "core/common/runtime/error.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"

namespace tolvan::oracle {

namespace {

// The comparison is exact. A type that is neither SID nor TNS, an empty one included, is handled
// as a service name by every branch below.
bool IsSid(const OracleExtra& e) { return e.ConnectionType == kConnSID; }
bool IsTns(const OracleExtra& e) { return e.ConnectionType == kConnTNS; }

// Both builders call this first, so a missing target is reported by its setting's name and not
// written as a gap in the connect text. In connSource the settings have been parsed by then, so a
// name that stood in for the target already counts.
void RequireTarget(const OracleExtra& e) {
  if (IsSid(e)) {
    if (e.SID.empty()) throw Error("SID is required when connection type is SID");
  } else if (IsTns(e)) {
    if (e.TNSAlias.empty()) throw Error("TNS alias is required when connection type is TNS");
  } else if (e.ServiceName.empty()) {
    throw Error("service name is required when connection type is Service");
  }
}

}  // namespace

OracleExtra parseOracleExtra(const common::ConnConf& conf, std::string* standIn) {
  OracleExtra e;
  if (!conf.extra.empty()) {
    // The try spans the parse and all the reads, so malformed JSON and a value of the wrong type
    // fail with the same prefix. Empty settings skip it and keep the defaults of OracleExtra.
    try {
      auto j = jsonrecord::OJson::parse(conf.extra);
      // The name given here turns up in the messages of wrongly typed fields, as in "field
      // OracleExtra.connectTimeout".
      jsonrecord::LenientObject o(j, "OracleExtra");
      o.Read("driver", e.Driver);
      o.Read("connectionType", e.ConnectionType);
      o.Read("sid", e.SID);
      o.Read("serviceName", e.ServiceName);
      o.Read("tnsAlias", e.TNSAlias);
      o.Read("tnsAdmin", e.TNSAdmin);
      o.Read("authentication", e.Authentication);
      o.Read("role", e.Role);
      o.Read("kerberosConfig", e.KerberosConfig);
      o.Read("kerberosKeytab", e.KerberosKeytab);
      o.Read("kerberosPrincipal", e.KerberosPrincipal);
      o.Read("minPoolSize", e.MinPoolSize);
      o.Read("maxPoolSize", e.MaxPoolSize);
      o.Read("incrementSize", e.IncrementSize);
      o.Read("currentSchema", e.CurrentSchema);
      o.Read("sessionParams", e.SessionParams);
      o.Read("wallet", e.Wallet);
      o.Read("walletPassword", e.WalletPassword);
      o.Read("connectTimeout", e.ConnectTimeout);
      o.Read("readTimeout", e.ReadTimeout);
      o.Read("writeTimeout", e.WriteTimeout);
      o.Read("libDir", e.LibDir);
      o.Read("configDir", e.ConfigDir);
      o.Read("params", e.Params);
    } catch (const std::exception& err) {
      throw Error(std::string("parse oracle extra failed: ") + err.what());
    }
  }
  // Cleared before the test below, so a caller never reads an old name when nothing stood in.
  if (standIn) standIn->clear();
  // A name stands in only when SID and service name are both empty; one of them set, even the one
  // the type does not use, blocks it. The default database goes before the default schema: with ""
  // and "APP" the service name becomes "APP". For TNS the service name is filled too, but the
  // builders use the alias alone.
  if (e.SID.empty() && e.ServiceName.empty()) {
    const std::string& name = !conf.defaultDb.empty() ? conf.defaultDb : conf.defaultSchema;
    (IsSid(e) ? e.SID : e.ServiceName) = name;
    if (standIn) *standIn = name;
  }
  return e;
}

std::string buildThinConnString(const OracleExtra& e, const common::ConnConf& conf) {
  RequireTarget(e);
  sqlx::UrlDsn d;
  d.user = conf.user;
  // Only the password is dropped without authentication; the user stays in the text.
  d.password = e.Authentication == kAuthNone ? "" : conf.password;
  auto& o = d.options;
  if (IsSid(e)) {
    d.host = conf.host;
    d.port = conf.port;
    o.emplace_back("sid", e.SID);
  } else if (IsTns(e)) {
    // The alias takes the host's place, and the connection's own host and port are left out.
    d.host = e.TNSAlias;
  } else {
    d.host = conf.host;
    d.port = conf.port;
    d.service = e.ServiceName;
  }
  // Wallet options are written only inside this branch, so a wallet without TLS has no effect on
  // the text. A CA alone turns chain verification on, whatever the mode; the host check needs
  // VerifyFull.
  if (conf.ssl) {
    o.emplace_back("ssl", "true");
    auto mode = conf.sslConfig.mode;
    bool verify = !conf.sslConfig.ca.empty() || mode == common::SSLMode::VerifyChain || mode == common::SSLMode::VerifyFull;
    o.emplace_back("ssl verify", verify ? "true" : "false");
    if (mode == common::SSLMode::VerifyFull) o.emplace_back("ssl verify host", "true");
    if (!conf.sslConfig.ca.empty()) o.emplace_back("ssl ca", conf.sslConfig.ca);
    if (!e.Wallet.empty()) {
      o.emplace_back("wallet", e.Wallet);
      if (!e.WalletPassword.empty()) o.emplace_back("wallet password", e.WalletPassword);
    }
  }
  if (e.Authentication == kAuthSysdba) o.emplace_back("DBA PRIVILEGE", "SYSDBA");
  if (e.Authentication == kAuthSysoper) o.emplace_back("DBA PRIVILEGE", "SYSOPER");
  // The options are a list, so with 10 here and 30 on the connection both entries are written, the
  // one from the Oracle settings first. A lookup by name finds the 10.
  if (e.ConnectTimeout > 0) o.emplace_back("timeout", std::to_string(e.ConnectTimeout));
  if (conf.timeout != 0) o.emplace_back("timeout", std::to_string(conf.timeout));
  if (!e.TNSAdmin.empty()) o.emplace_back("tns admin", e.TNSAdmin);
  // Free parameters come after the built options, those of the Oracle settings before those of the
  // connection.
  for (const auto& [k, v] : e.Params) o.emplace_back(k, v);
  for (const auto& [k, v] : conf.params) o.emplace_back(k, v);
  return d.String("oracle");
}

std::string buildOciConnParams(const OracleExtra& e, const common::ConnConf& conf) {
  RequireTarget(e);
  sqlx::OciDsn d;
  if (IsSid(e)) {
    // The short host:port/service form can name only a service, so a SID needs the full
    // descriptor.
    d.connect = fmt::format("(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST={})(PORT={}))(CONNECT_DATA=(SID={})))", conf.host,
                            conf.port, e.SID);
  } else if (IsTns(e)) {
    d.connect = e.TNSAlias;
  } else {
    d.connect = fmt::format("{}:{}/{}", conf.host, conf.port, e.ServiceName);
  }
  // External authentication leaves user and password empty, unlike the thin text, which keeps the
  // user. An admin role is set only beside a user and password.
  if (e.Authentication == kAuthNone) {
    d.externalAuth = true;
  } else {
    d.user = conf.user;
    d.password = conf.password;
    if (e.Authentication == kAuthSysdba || e.Authentication == kAuthSysoper) d.adminRole = e.Authentication;
  }
  // One timeout is chosen here: 10 and 30 give 10, 0 and 30 give 30, and two zeros leave the
  // field's default.
  if (e.ConnectTimeout > 0)
    d.waitTimeout = e.ConnectTimeout;
  else if (conf.timeout != 0)
    d.waitTimeout = conf.timeout;
  if (e.IncrementSize > 0) d.sessionIncrement = e.IncrementSize;
  d.standalone = true;
  d.libDir = e.LibDir;
  d.configDir = e.ConfigDir;
  return d.String();
}

std::pair<std::string, std::string> connSource(const common::ConnConf& conf) {
  // Parsed outside the try, so a settings error keeps its own prefix and is not wrapped as a
  // failure to build the text.
  OracleExtra e = parseOracleExtra(conf);
  try {
    // Any driver name other than the exact OCI one, an empty one included, takes the thin driver.
    if (e.Driver == kDriverOCI) return {"oci", buildOciConnParams(e, conf)};
    return {"oracle", buildThinConnString(e, conf)};
  } catch (const std::exception& err) {
    throw Error(std::string("build connection string failed: ") + err.what());
  }
}

}  // namespace tolvan::oracle
