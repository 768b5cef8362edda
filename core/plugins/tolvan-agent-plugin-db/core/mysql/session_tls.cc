#include "core/plugins/tolvan-agent-plugin-db/core/mysql/session_tls.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "core/common/runtime/log.h"
#include "core/common/tls/tls.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"

namespace tolvan::mysql {

namespace {

std::string Decode(const std::string& b64, const char* what) {
  try {
    return util::Base64StdDecode(b64);
  } catch (const std::exception& e) {
    throw Error(fmt::format("decode {} error: {}", what, e.what()));
  }
}

// The pass phrase of a key is not taken by this dialect; an encrypted key
// is refused before OpenSSL could ask for one.
bool IsEncryptedKey(const std::string& pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// Undoes a registration unless it is released to the session.
struct Undo {
  std::string name;
  bool armed = true;
  ~Undo() {
    if (armed && !name.empty()) sqlx::RemoveMysqlTlsConfig(name);
  }
};

// Mode 1: the chain against the CA, no host name. With a CA file the client
// library checks the chain itself, with the intermediates the server sends
// (an empty intermediate set would refuse every chain through an
// intermediate CA), and the name only under VERIFY_SERVER_CERT.
void verifyChain(sqlx::MysqlTlsConfig& c, const std::string& caFile) {
  c.caFile = caFile;
  c.verifyServerCert = false;
}

}  // namespace

std::string RegisterSessionTls(const Context& session, const common::ConnConf& conf) {
  const common::SslConfig& s = conf.sslConfig;
  std::string ca, cert, key;
  if (!s.ca.empty()) {
    ca = Decode(s.ca, "CA cert");
    if (tls::CountCertificates(ca) == 0) throw Error("failed to append CA cert");
  }
  bool withClientCert = !s.clientCert.empty() && !s.clientKey.empty();
  if (withClientCert) {
    cert = Decode(s.clientCert, "client cert");
    key = Decode(s.clientKey, "client key");
    if (IsEncryptedKey(key)) throw Error("load client cert/key error: the client key is passphrase protected");
    try {
      tls::CheckKeyPair(cert, key);
    } catch (const std::exception& e) {
      throw Error(std::string("load client cert/key error: ") + e.what());
    }
  }

  common::SessionTlsFolder folder;
  Undo undo;
  sqlx::MysqlTlsConfig c;
  try {
    // Files only for what the connections read; mode 0 checks nothing, so
    // it needs no CA.
    auto file = [&](const char* leaf, const std::string& pem) { return folder.Write(leaf, pem); };
    if (s.mode == common::SSLMode::VerifyChain) {
      verifyChain(c, ca.empty() ? kSystemRoots : file("ca.pem", ca));
    } else if (s.mode != common::SSLMode::Encrypt) {
      // Mode 2 and any other value: chain and name.
      c.caFile = ca.empty() ? kSystemRoots : file("ca.pem", ca);
      c.verifyServerCert = true;
    }
    if (withClientCert) {
      c.certFile = file("client-cert.pem", cert);
      c.keyFile = file("client-key.pem", key);
    }
    static std::atomic<uint64_t> serial{0};
    std::string name = fmt::format("custom-{}-{}-{}-{}-{}", conf.host, conf.port, conf.sshId, getpid(), ++serial);
    sqlx::RegisterMysqlTlsConfig(name, std::move(c));
    undo.name = name;
  } catch (const std::exception& e) {
    throw Error(std::string("register TLS config error: ") + e.what());
  }
  // The session's end (a close, or a start that failed later) takes both.
  std::string name = undo.name;
  session.OnCancel([name] { sqlx::RemoveMysqlTlsConfig(name); });
  folder.Keep(session);
  undo.armed = false;
  return name;
}

}  // namespace tolvan::mysql
