// The clients of a Redis session: one kind of client per mode (a single
// server, a sentinel group's master, a cluster), made from the session's
// settings, dialled through the session dialler (an SSH tunnel, a proxy or
// direct, TLS on top).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"

namespace tolvan::redis::core {

inline constexpr const char* kRedisConfigKey = "redisConfig";
inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kRedisConnPrefix = "redisConn:";

// A client of either kind behind one face.
class RedisCli {
 public:
  explicit RedisCli(std::unique_ptr<redisclient::Client> c) : single_(std::move(c)) {}
  explicit RedisCli(std::unique_ptr<redisclient::ClusterClient> c) : cluster_(std::move(c)) {}

  bool IsCluster() const { return cluster_ != nullptr; }
  redisclient::Cmdable& Cmd() { return cluster_ ? static_cast<redisclient::Cmdable&>(*cluster_) : *single_; }
  redisclient::Value Do(const Context& ctx, const redisclient::Args& args) { return Cmd().Do(ctx, args); }
  std::vector<redisclient::Result> Pipeline(const Context& ctx, const std::vector<redisclient::Args>& cmds) {
    return cluster_ ? cluster_->Pipeline(ctx, cmds) : single_->Pipeline(ctx, cmds);
  }
  // A held connection: the server's, or that of the key's node in a cluster.
  void Exclusive(const Context& ctx, const std::string& key, const std::function<void(redisclient::Session&)>& fn) {
    if (cluster_) cluster_->Exclusive(ctx, key, fn);
    else single_->Exclusive(ctx, fn);
  }
  redisclient::Client* Single() { return single_.get(); }
  redisclient::ClusterClient* Cluster() { return cluster_.get(); }
  void Close() {
    if (single_) single_->Close();
    if (cluster_) cluster_->Close();
  }

 private:
  std::unique_ptr<redisclient::Client> single_;
  std::unique_ptr<redisclient::ClusterClient> cluster_;
};
using RedisCliPtr = std::shared_ptr<RedisCli>;

// The session's client of a database, made on first use under the session's
// client lock and kept under "redisConn:<db>" until the session ends.
RedisCliPtr getRedisCli(const rpc::ConnPtr& conn, int db);
// A new client nobody shares; with temporary cleared, a cluster client whose
// settings list no nodes discovers the masters first (and stores them).
RedisCliPtr getTempRedisCli(const rpc::ConnPtr& conn, int db, bool temporary);
// The cluster's masters not marked failed, from CLUSTER NODES.
std::vector<std::string> DiscoverClusterNodes(const Context& ctx, RedisCli& cli);
// The session's settings ("redisConfig").
RedisConfig SessionConfig(const rpc::ConnPtr& conn);

// A connection through the remote-control plugin's SSH tunnel route.
net::ConnPtr createSshTunnelConn(const Context& ctx, const std::string& network, const std::string& address,
                                 const RedisConfig& c);
// Upgrades a POST to the URL into a raw stream ("tunnel upgrade failed: %d %s"
// when refused). connectTimeout bounds the connect to the backend.
net::ConnPtr NewSshTunnelConn(const std::string& url, const Context& ctx, Duration connectTimeout);

}  // namespace tolvan::redis::core
