/*
 * Builds the Redis clients of a session and keeps one per database in it. getRedisCli takes the
 * session's lock, returns the stored client if there is one and otherwise has getTempRedisCli make
 * it from the session's settings, which must be stored before either is called. MakeClient turns
 * those settings into a client for the mode, and each connection that client opens goes through
 * the dialler set in NodeOptions.
 */
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"

#include <any>
#include <mutex>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"

namespace tolvan::redis::core {

namespace {

constexpr const char* kClientLockKey = "redisClientLock";

// The session's client lock, made once per session.
std::shared_ptr<std::mutex> ClientLock(const rpc::ConnPtr& conn) {
  // Each call offers a fresh mutex, but one already under the key wins, so all requests of a
  // session lock the same object.
  auto [v, stored] = conn->Session().LoadOrStore(kClientLockKey, std::make_shared<std::mutex>());
  return std::any_cast<std::shared_ptr<std::mutex>>(v);
}

redisclient::Options NodeOptions(const RedisConfig& c, const Context& session) {
  redisclient::Options o;
  // A negative timeout counts as 0, so -5 gives 0 seconds for dialling, reading and writing alike.
  Duration t = std::chrono::seconds(std::max<int64_t>(c.timeout, 0));
  o.dialTimeout = o.readTimeout = o.writeTimeout = t;
  o.idleTimeout = std::chrono::seconds(60);
  o.user = c.user;
  o.password = c.password;
  o.tls = createTLSConfig(c);
  // The dialler runs whenever the client opens a connection, long after the reference c may be
  // gone, so it holds its own copy of the settings.
  RedisConfig copy = c;
  o.dialer = [copy, session](const Context& ctx, const std::string& network, const std::string& address) {
    // A tunnel token wins over the proxy settings, and the tunnel is bound to the session's
    // context rather than to the one of this dial.
    if (!copy.sshConnToken.empty()) return createSshTunnelConn(session, network, address, copy);
    return copy.proxy.Dial(ctx, network, address);
  };
  return o;
}

RedisCliPtr MakeClient(const RedisConfig& c, int db, const Context& session) {
  redisclient::Options o;
  try {
    o = NodeOptions(c, session);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to create TLS config: ") + e.what());
  }
  switch (c.mode) {
    case int(RedisMode::Standalone):
      o.addr = Address(c);
      o.db = db;
      return std::make_shared<RedisCli>(std::make_unique<redisclient::Client>(o));
    case int(RedisMode::Sentinel): {
      redisclient::SentinelOptions s;
      s.masterName = c.masterName;
      // In this mode the configured host and port are a sentinel's; the master's address is looked
      // up by masterName. The sentinel's own user and password stay apart from those for the
      // server in o.
      s.addrs = {Address(c)};
      s.user = c.SentinelUser;
      s.password = c.sentinelPassword;
      o.sentinel = s;
      o.db = db;
      return std::make_shared<RedisCli>(std::make_unique<redisclient::Client>(o));
    }
    // db is not used here, as a cluster has only database 0.
    case int(RedisMode::Cluster): {
      redisclient::ClusterOptions co;
      co.seeds = SeedList(c);
      co.node = o;
      return std::make_shared<RedisCli>(std::make_unique<redisclient::ClusterClient>(co));
    }
    default:
      throw Error("unsupported redis mode: " + std::to_string(c.mode));
  }
}

}  // namespace

RedisConfig SessionConfig(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(kRedisConfigKey);
  if (!v) throw Error("redis settings missing");
  return std::any_cast<RedisConfig>(*v);
}

RedisCliPtr getRedisCli(const rpc::ConnPtr& conn, int db) {
  std::string key = kRedisConnPrefix + std::to_string(db);
  auto lock = ClientLock(conn);
  // The lock is held while the client is made, discovery included, so two first requests for one
  // database cannot both make a client. If making it throws, nothing is stored and the next
  // request tries again.
  std::lock_guard l(*lock);
  if (auto v = conn->Session().Load(key)) return std::any_cast<RedisCliPtr>(*v);
  RedisCliPtr c = getTempRedisCli(conn, db, false);
  conn->Session().Store(key, c);
  return c;
}

RedisCliPtr getTempRedisCli(const rpc::ConnPtr& conn, int db, bool temporary) {
  RedisConfig c = SessionConfig(conn);
  RedisCliPtr cli = MakeClient(c, db, conn->Ctx());
  if (c.mode == int(RedisMode::Cluster) && !temporary && c.nodes.empty()) {
    auto [ctx, cancel] = WithTimeout(conn->Ctx(), std::chrono::seconds(std::max<int64_t>(c.timeout, 0)));
    std::vector<std::string> found;
    try {
      found = DiscoverClusterNodes(ctx, *cli);
    } catch (const std::exception&) {
      found.clear();  // the seed list serves as it is
    }
    cancel();
    if (!found.empty()) {
      c.nodes = found;
      // Later clients of the session find nodes filled in and skip discovery. The host is cleared
      // only in the copy below, so the stored settings keep it.
      conn->Session().Store(kRedisConfigKey, c);
      cli->Close();
      RedisConfig exact = c;
      exact.host.clear();  // exactly the discovered masters
      cli = MakeClient(exact, db, conn->Ctx());
    }
  }
  return cli;
}

std::vector<std::string> DiscoverClusterNodes(const Context& ctx, RedisCli& cli) {
  if (!cli.IsCluster()) throw Error("client is not a cluster client");
  return redisclient::parseClusterNodes(cli.Do(ctx, {"cluster", "nodes"}).Text());
}

net::ConnPtr createSshTunnelConn(const Context& ctx, const std::string& network, const std::string& address,
                                 const RedisConfig& c) {
  if (c.sshConnToken.empty()) throw Error("SSH connection token is empty");
  // Escaping keeps an & or = inside a value from being read as a further parameter.
  std::string url = plugin::Env().AgentEndpoint + "/" + "remote-control" + "/ssh-tunnel?token=" + strutil::QueryEscape(c.sshConnToken) +
                    "&addr=" + strutil::QueryEscape(address) + "&protocol=" + strutil::QueryEscape(network);
  // The floor is 1 second here, not 0 as for the client's own timeouts.
  return NewSshTunnelConn(url, ctx, std::chrono::seconds(std::max<int64_t>(c.timeout, 1)));
}

net::ConnPtr NewSshTunnelConn(const std::string& url, const Context& ctx, Duration connectTimeout) {
  return plugin::NewSshTunnelConn(url, plugin::Env().Token, plugin::Env().CurrentPluginId, ctx, connectTimeout);
}

}  // namespace tolvan::redis::core
