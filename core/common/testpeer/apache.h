// An Apache httpd with WebDAV on loopback: its own ServerRoot in a
// temporary folder, run as an unprivileged user, a plain port and a TLS port
// (certificates made at start by an unknown test CA).
//
//   /dav/      WebDAV, HTTP basic login user()/password()
//   /nomove/   the same, but MOVE is refused (403)
//   /git/      git over HTTP (git http-backend) for the repositories in gitDir(), same login
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

class Apache {
 public:
  Apache();
  ~Apache();
  static Apache& Shared();

  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tlsPort_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string tlsUrl() const { return "https://127.0.0.1:" + std::to_string(tlsPort_); }
  std::string user() const { return "davuser"; }
  std::string password() const { return "dav-secret-1"; }
  // The folders behind /dav/ and /nomove/.
  std::string davDir() const { return dir_->path() + "/dav"; }
  std::string noMoveDir() const { return dir_->path() + "/nomove"; }
  // Bare repositories made here must belong to runAs() to be served.
  std::string gitDir() const { return dir_->path() + "/git"; }
  const RunAs& runAs() const { return runAs_; }
  const std::string& caPem() const { return caPem_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0, tlsPort_ = 0;
  std::string caPem_;
  RunAs runAs_;
};

}  // namespace tolvan::testpeer
