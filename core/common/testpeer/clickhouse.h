// A ClickHouse server for tests: its own configuration and data in a
// temporary folder, the native protocol on a loopback port chosen at run
// time, the user "default" without password, reachable from 127.0.0.1 only.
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
};

}  // namespace tolvan::testpeer
