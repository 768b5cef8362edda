#include "core/plugins/tolvan-agent-plugin-db/core/common/sessiontls/session_tls.h"

#include <fmt/format.h>

#include "core/common/tls/tls.h"
#include "core/common/util/util.h"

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

}  // namespace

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

  Files f;
  f.mode = s.mode;
  try {
    // Files only for what the connections read; mode 0 checks nothing, so
    // it needs no CA. Until Keep the folder goes with the object.
    common::SessionTlsFolder folder;
    if (s.mode != common::SSLMode::Encrypt) f.caFile = ca.empty() ? common::kSystemRoots : folder.Write("ca.pem", ca);
    if (withClientCert) {
      f.certFile = folder.Write("client-cert.pem", cert);
      f.keyFile = folder.Write("client-key.pem", key);
    }
    folder.Keep(session);
  } catch (const std::exception& e) {
    throw Error(std::string("register TLS config error: ") + e.what());
  }
  return f;
}

}  // namespace tolvan::sessiontls
