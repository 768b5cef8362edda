// A ClickHouse server for tests: its own configuration and data in a
// temporary folder, the native protocol and the HTTP interface on loopback
// ports chosen at run time, https and the secure native port with
// certificates made at start (a test CA, a server certificate for localhost
// and 127.0.0.1), the user "default" without password and the user "alice"
// with one, reachable from 127.0.0.1 only.
#pragma once

#include <memory>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

class ClickHouse {
 public:
  ClickHouse();
  ~ClickHouse();
  static ClickHouse& Shared();

  uint16_t port() const { return port_; }
  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  uint16_t securePort() const { return securePort_; }
  // The user with a password.
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "Al1ce's pw";
  // The test CA that signed the server's certificate (PEM file).
  std::string caFile() const { return dir_->path() + "/tls/ca.pem"; }
  std::string host() const { return "127.0.0.1"; }
  // Runs one or more statements (separated by ";") with clickhouse-client;
  // returns what they print, tab-separated. Throws with the client's message
  // when a statement fails.
  std::string Sql(const std::string& sql) const;
  const std::string& dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
  uint16_t httpPort_ = 0;
  uint16_t httpsPort_ = 0;
  uint16_t securePort_ = 0;
};

}  // namespace tolvan::testpeer
