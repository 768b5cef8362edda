#include "core/plugins/tolvan-agent-plugin-db/core/mysql/session_tls.h"

#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"

namespace tolvan::mysql {

std::string RegisterSessionTls(const Context& session, const common::ConnConf& conf) {
  sessiontls::Files f = sessiontls::Write(session, conf);
  sqlx::MysqlTlsConfig c;
  // Mode 1: the chain against the CA, no host name. With a CA file the
  // client library checks the chain itself, with the intermediates the
  // server sends, and the name only under VERIFY_SERVER_CERT. Mode 2 and
  // any other value: chain and name.
  c.caFile = f.caFile;
  c.verifyServerCert = f.mode != common::SSLMode::Encrypt && f.mode != common::SSLMode::VerifyChain;
  c.certFile = f.certFile;
  c.keyFile = f.keyFile;
  std::string name = fmt::format("custom-{}-{}-{}-{}", conf.host, conf.port, conf.sshId, f.suffix);
  try {
    sqlx::RegisterMysqlTlsConfig(name, std::move(c));
  } catch (const std::exception& e) {
    throw Error(std::string("register TLS config error: ") + e.what());
  }
  session.OnCancel([name] { sqlx::RemoveMysqlTlsConfig(name); });
  return name;
}

}  // namespace tolvan::mysql
