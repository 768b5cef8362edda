#include "core/plugins/tolvan-agent-plugin-db/core/mysql/session_tls.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/common/runtime/log.h"
#include "core/common/tls/tls.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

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

void RemoveFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::Warn("mysql tls: remove {}: {}", dir, ec.message());
}

// Undoes a registration unless it is released to the session.
struct Undo {
  std::string name, dir;
  bool armed = true;
  ~Undo() {
    if (!armed) return;
    if (!name.empty()) sqlx::RemoveMysqlTlsConfig(name);
    if (!dir.empty()) RemoveFolder(dir);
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

std::string SessionTlsRoot() { return plugin::GetPersistentDir("database") + "/tls"; }

void RemoveStaleSessionTls() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(SessionTlsRoot(), ec)) {
    std::string leaf = e.path().filename().string();
    pid_t pid = static_cast<pid_t>(std::atol(leaf.c_str()));
    if (pid > 0 && (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM)) continue;
    RemoveFolder(e.path().string());
  }
}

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

  static std::once_flag stale;
  std::call_once(stale, RemoveStaleSessionTls);
  static std::atomic<uint64_t> serial{0};
  std::string suffix = fmt::format("{}-{}", getpid(), ++serial);
  Undo undo;
  sqlx::MysqlTlsConfig c;
  try {
    // Files only for what the connections read; mode 0 checks nothing, so
    // it needs no CA.
    std::string dir = SessionTlsRoot() + "/" + suffix;
    auto file = [&](const char* leaf, const std::string& pem) {
      if (undo.dir.empty()) {
        util::MakeDirs(SessionTlsRoot(), 0700);
        util::MakeDirs(dir, 0700);
        undo.dir = dir;
      }
      std::string path = dir + "/" + leaf;
      fileutil::WriteFile(path, pem);
      return path;
    };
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
    std::string name = fmt::format("custom-{}-{}-{}-{}", conf.host, conf.port, conf.sshId, suffix);
    sqlx::RegisterMysqlTlsConfig(name, std::move(c));
    undo.name = name;
  } catch (const std::exception& e) {
    throw Error(std::string("register TLS config error: ") + e.what());
  }
  // The session's end (a close, or a start that failed later) takes both.
  std::string name = undo.name, dir = undo.dir;
  session.OnCancel([name, dir] {
    sqlx::RemoveMysqlTlsConfig(name);
    if (!dir.empty()) RemoveFolder(dir);
  });
  undo.armed = false;
  return name;
}

}  // namespace tolvan::mysql
