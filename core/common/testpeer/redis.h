// Redis servers for tests: a standalone server (optionally with a TLS port
// whose certificates are made at start, ACL users and extra configuration
// lines) and a sentinel group (a master, a replica and three sentinels),
// each on loopback ports chosen at run time, in temporary folders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

struct RedisOptions {
  // Also listen for TLS on a port of its own; certificates for "localhost"
  // and 127.0.0.1 from a CA made at start.
  bool tls = false;
  // Lines appended to the configuration ("user u on >pw ~* +@all",
  // "rename-command HELLO \"\"", "replicaof 127.0.0.1 6379" ...).
  std::vector<std::string> config;
  // The port to listen on; 0 chooses a free one.
  uint16_t port = 0;
};

class Redis {
 public:
  explicit Redis(RedisOptions opt = {});
  ~Redis();
  // TLS port, and the ACL user user()/password() with every right beside
  // the default user without password.
  static Redis& Shared();

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tlsPort_; }
  std::string addr() const { return host() + ":" + std::to_string(port_); }
  std::string user() const { return "tolvan"; }
  std::string password() const { return "tolvan-secret-1"; }
  // The CA that signed the server's certificate (PEM), when tls is on.
  const std::string& caPem() const { return caPem_; }
  const std::string& dir() const { return dir_->path(); }

  // Runs redis-cli against the plain port as the default user; returns
  // what it prints (raw output, no quoting).
  std::string Cli(const std::vector<std::string>& args) const;
  // Stops the server (SIGTERM) and starts it again on the same port.
  void Stop();
  void Start();
  bool Running() const;

  // The programs, found once.
  static const std::string& ServerProgram();
  static const std::string& CliProgram();

 private:
  void Launch();

  RedisOptions opt_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0, tlsPort_ = 0;
  std::string caPem_;
};

// Six cluster nodes (three masters, three replicas) made with
// redis-cli --cluster create, on ports whose bus ports (port + 10000) are
// free too; node timeout 2 s.
class RedisCluster {
 public:
  RedisCluster();
  ~RedisCluster();
  static RedisCluster& Shared();

  Redis& node(int i) { return *nodes_[i]; }
  int size() const { return int(nodes_.size()); }
  std::string seed() const { return nodes_[0]->addr(); }
  int nodeTimeoutMs() const { return 2000; }
  // redis-cli --cluster <args...> against node 0.
  std::string ClusterCli(const std::vector<std::string>& args) const;
  // Node ids and ports of the masters, as node i sees them.
  std::vector<std::pair<std::string, uint16_t>> Masters(int i = 0) const;
  // Waits until every running node reports cluster_state:ok and agrees.
  void WaitHealthy(Duration within = std::chrono::seconds(60)) const;

 private:
  std::vector<std::unique_ptr<Redis>> nodes_;
};

// A master with one replica watched by three sentinels as "mymaster"; the
// sentinels ask clients for sentinelPassword().
class RedisSentinelGroup {
 public:
  RedisSentinelGroup();
  ~RedisSentinelGroup();
  static RedisSentinelGroup& Shared();

  std::string masterName() const { return "mymaster"; }
  std::string sentinelPassword() const { return "sentinel-secret-1"; }
  // The two data servers: 0 starts as the master, 1 as its replica.
  Redis& node(int i) { return *nodes_[i]; }
  uint16_t sentinelPort(int i) const { return sentinelPorts_[i]; }
  std::string sentinelAddr(int i) const { return "127.0.0.1:" + std::to_string(sentinelPorts_[i]); }
  // redis-cli against sentinel i with its password.
  std::string SentinelCli(int i, const std::vector<std::string>& args) const;
  void StopSentinel(int i);
  void StartSentinel(int i);
  // The master's port as sentinel i reports it.
  uint16_t MasterPort(int i = 0) const;

 private:
  void LaunchSentinel(int i);

  std::unique_ptr<TempDir> dir_;
  std::vector<std::unique_ptr<Redis>> nodes_;
  std::vector<uint16_t> sentinelPorts_;
  std::vector<std::unique_ptr<Process>> sentinels_;
};

}  // namespace tolvan::testpeer
