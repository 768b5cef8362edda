#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"

#include <any>
#include <cstring>
#include <atomic>
#include <mutex>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::redis::core {

namespace {

constexpr const char* kClientLockKey = "redisClientLock";

// The session's client lock, made once per session.
std::shared_ptr<std::mutex> ClientLock(const rpc::ConnPtr& conn) {
  auto [v, stored] = conn->Session().LoadOrStore(kClientLockKey, std::make_shared<std::mutex>());
  return std::any_cast<std::shared_ptr<std::mutex>>(v);
}

// A stream through the backend's own HTTP server after the upgrade: the
// bytes read with the response head come first.
class SshTunnelConn : public net::Conn {
 public:
  SshTunnelConn(net::ConnPtr conn, std::string buffered, Context ctx)
      : conn_(std::move(conn)), br_(std::move(buffered)), ctx_(std::move(ctx)) {}
  size_t Read(void* p, size_t n) override {
    if (closed_) return 0;
    {
      std::lock_guard l(mu_);
      if (pos_ < br_.size()) {
        size_t k = std::min(n, br_.size() - pos_);
        memcpy(p, br_.data() + pos_, k);
        pos_ += k;
        return k;
      }
    }
    return conn_->Read(p, n);
  }
  void Write(const void* p, size_t n) override {
    if (closed_) throw net::UnexpectedEofError();
    conn_->Write(p, n);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    conn_->Close();
  }
  void SetReadDeadline(std::optional<TimePoint> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  net::ConnPtr conn_;
  std::mutex mu_;
  std::string br_;
  size_t pos_ = 0;
  Context ctx_;  // the session's, kept for the connection's lifetime
  std::atomic<bool> closed_{false};
};

redisclient::Options NodeOptions(const RedisConfig& c, const Context& session) {
  redisclient::Options o;
  Duration t = std::chrono::seconds(std::max<int64_t>(c.timeout, 0));
  o.dialTimeout = o.readTimeout = o.writeTimeout = t;
  o.idleTimeout = std::chrono::seconds(60);
  o.user = c.user;
  o.password = c.password;
  o.tls = createTLSConfig(c);
  RedisConfig copy = c;
  o.dialer = [copy, session](const Context& ctx, const std::string& network, const std::string& address) {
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
      s.addrs = {Address(c)};
      s.user = c.SentinelUser;
      s.password = c.sentinelPassword;
      o.sentinel = s;
      o.db = db;
      return std::make_shared<RedisCli>(std::make_unique<redisclient::Client>(o));
    }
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
  std::string url = plugin::AgentEndpoint + "/" + "remote-control" + "/ssh-tunnel?token=" + strutil::QueryEscape(c.sshConnToken) +
                    "&addr=" + strutil::QueryEscape(address) + "&protocol=" + strutil::QueryEscape(network);
  return NewSshTunnelConn(url, ctx, std::chrono::seconds(std::max<int64_t>(c.timeout, 1)));
}

net::ConnPtr NewSshTunnelConn(const std::string& url, const Context& ctx, Duration connectTimeout) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw Error("parse \"" + url + "\": unsupported protocol scheme");
  size_t slash = url.find('/', scheme.size());
  std::string hostPort = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  auto [host, port] = net::SplitHostPort(hostPort);
  net::DialOptions d;
  d.timeout = connectTimeout;
  net::ConnPtr conn = net::DialTcp(ctx, host, port, d);
  try {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nToken: " + plugin::Token +
                      "\r\nPluginId: " + plugin::CurrentPluginId +
                      "\r\nConnection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 0\r\n\r\n";
    CancelScope stop(ctx, [conn] { conn->Close(); });
    conn->Write(req);
    // The head, and whatever came with it.
    std::string buf;
    char chunk[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 64 * 1024) throw Error("tunnel upgrade failed: response head too large");
      size_t n = conn->Read(chunk, sizeof chunk);
      if (n == 0) throw net::UnexpectedEofError();
      buf.append(chunk, n);
    }
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    int status = 0;
    size_t sp = head.find(' ');
    if (sp != std::string::npos) status = std::atoi(head.c_str() + sp + 1);
    if (status == 101) return std::make_shared<SshTunnelConn>(conn, std::move(rest), ctx);
    // Refused: the body says why (a result envelope).
    size_t len = std::string::npos;
    std::string lower = strutil::AsciiLower(head);
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    while (rest.size() < std::min<size_t>(len, 64 * 1024)) {
      size_t n = conn->Read(chunk, sizeof chunk);
      if (n == 0) break;
      rest.append(chunk, n);
    }
    if (len != std::string::npos && rest.size() > len) rest.resize(len);
    conn->Close();
    throw Error("tunnel upgrade failed: " + std::to_string(status) + " " + rest);
  } catch (...) {
    conn->Close();
    throw;
  }
}

}  // namespace tolvan::redis::core
