// The "clickhouse" driver's connection strings and transport, shared by its
// HTTP interface and native protocol: "http://", "https://" or
// "clickhouse://user:pass@host:port/db?k=v". Keys the client reads itself
// are never sent to the server; every other key is a server setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx::clickhouse {

struct Config {
  enum class Protocol { Http, Native };
  Protocol protocol = Protocol::Http;
  bool tls = false;  // https, or "secure" on a native connection
  std::string user = "default";
  std::string password;
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds readTimeout{300000};
  // 0: no checks, 1: the chain, 2: the chain and the server's name.
  int tlsMode = 2;
  std::string caFile, certFile, keyFile;
  // Server settings, in the order given.
  std::vector<std::pair<std::string, std::string>> settings;
};

// Parses a connection string; throws "clickhouse: ..." for one it cannot
// read (its text is never quoted: it holds the password).
Config ParseDsn(const std::string& dsn);

// A TCP connection to the server, TLS on top when the configuration asks for
// it, each read bounded by the read time-out. Connecting is bounded by the
// dial time-out ("dial tcp ...: i/o timeout").
net::ConnPtr Dial(const Context& ctx, const Config& cfg);
// Wraps an open connection in TLS as the configuration says.
net::ConnPtr WrapTls(const Context& ctx, net::ConnPtr raw, const Config& cfg);

// A statement's "?" arguments written into its text as ClickHouse literals:
// quoted texts with backslash escapes, unhex('..') for bytes, NULL.
std::string WriteArgs(const std::string& sql, const Args& args);
// One literal onto the end of out.
void AppendLiteral(std::string& out, const Value& v);

}  // namespace tolvan::sqlx::clickhouse
