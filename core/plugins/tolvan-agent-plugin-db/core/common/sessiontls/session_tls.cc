#include "core/plugins/tolvan-agent-plugin-db/core/common/sessiontls/session_tls.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/common/runtime/log.h"
#include "core/common/tls/tls.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::sessiontls {

namespace {

std::string Decode(const std::string& b64, const char* what) {
  try {
    return util::Base64StdDecode(b64);
  } catch (const std::exception& e) {
    throw Error(fmt::format("decode {} error: {}", what, e.what()));
  }
}

// The pass phrase of a key is not taken; an encrypted key is refused before
// OpenSSL could ask for one.
bool IsEncryptedKey(const std::string& pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

void RemoveFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::Warn("session tls: remove {}: {}", dir, ec.message());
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

Files Write(const Context& session, const common::ConnConf& conf) {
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
  Files f;
  f.mode = s.mode;
  f.suffix = fmt::format("{}-{}", getpid(), ++serial);
  std::string dir = SessionTlsRoot() + "/" + f.suffix;
  bool made = false;
  try {
    // Files only for what the connections read; mode 0 checks nothing, so
    // it needs no CA.
    auto file = [&](const char* leaf, const std::string& pem) {
      if (!made) {
        util::MakeDirs(SessionTlsRoot(), 0700);
        util::MakeDirs(dir, 0700);
        made = true;
      }
      std::string path = dir + "/" + leaf;
      fileutil::WriteFile(path, pem);
      return path;
    };
    if (s.mode != common::SSLMode::Encrypt) f.caFile = ca.empty() ? kSystemRoots : file("ca.pem", ca);
    if (withClientCert) {
      f.certFile = file("client-cert.pem", cert);
      f.keyFile = file("client-key.pem", key);
    }
  } catch (const std::exception& e) {
    if (made) RemoveFolder(dir);
    throw Error(std::string("register TLS config error: ") + e.what());
  }
  if (made) session.OnCancel([dir] { RemoveFolder(dir); });
  return f;
}

}  // namespace tolvan::sessiontls
