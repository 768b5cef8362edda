// The benchmarks' SSH client to their own sshd: the root key, no host-key
// check (the server was started on loopback for the run).
#pragma once

#include <memory>

#include "core/common/net/conn.h"
#include "core/common/testpeer/sshd.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/common/util/sshutil/sshutil.h"

namespace tolvan::bench {

inline std::shared_ptr<sshclient::Client> ConnectSsh(const testpeer::Sshd& sshd) {
  sshclient::Config config;
  config.User = sshd.user();
  config.Auth = {sshclient::PublicKeys({sshutil::GetSigner(sshd.RootKeyPem("ed25519"), "")})};
  config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  auto conn = net::DialTcp({}, sshd.host(), sshd.port());
  return sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
}

}  // namespace tolvan::bench
