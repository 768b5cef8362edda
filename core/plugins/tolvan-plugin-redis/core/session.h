// The Redis tab's session: the "/ws" route, the reply functions every
// request handler answers with, the method table and the database list.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"

namespace tolvan::redis::core {

// The server's version; compared by number.
struct Version {
  int major = 3, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
// "redis_version:7.0.15" of an INFO text; nullopt when absent or malformed.
std::optional<Version> ParseInfoVersion(const std::string& info);

// One entry of the database list.
struct DbSummary {
  int db = 0;
  std::string name;
  int64_t keys = 0;
};

void WsHandle(http::ResponseWriter& w, http::Request& r);
// Files "/ws" under the plugin.
void registerRoutes(const http::RegisterFunc& reg);

// Logs the error and answers it under "error" with its text.
void Fail(const rpc::ConnPtr& conn, const packet::Packet& req, const std::exception& err);
// Answers under the request's own method.
void Success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v);

// Runs a handler's work; a failure is answered with Fail.
template <typename F>
void Answer(const rpc::ConnPtr& conn, const packet::Packet& req, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

void registerHandle(const rpc::ConnPtr& conn);
void initRedis(const rpc::ConnPtr& conn);
// (count, known): CONFIG GET databases, else 16 and unknown; 1 in cluster mode. A
// count above 1024 is unknown too: the list never grows with what a server claims.
std::pair<int, bool> getAvailableDatabases(const rpc::ConnPtr& conn, RedisCli& cli);
void getDBListHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void clearDbHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

}  // namespace tolvan::redis::core
