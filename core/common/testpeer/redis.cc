/*
 * Runs real redis-server processes in temporary folders: a single server, a cluster of six, and a
 * master with one replica watched by three sentinels. The larger setups are built from the single
 * server, whose constructor returns only after a PING was answered. They then poll redis-cli
 * output until the nodes agree with one another, since an open port says nothing about that. Setup
 * and waits throw with a log tail or the last state seen when a limit passes.
 */
#include "core/common/testpeer/redis.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/tls/testcert.h"

namespace tolvan::testpeer {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error Fail(const std::string& what) { return std::runtime_error("testpeer: " + what); }

// The server answers PING (the port opens before it has loaded).
bool Answers(uint16_t port, const std::vector<std::string>& auth = {}) {
  std::vector<std::string> argv = {Redis::CliProgram(), "-h", "127.0.0.1", "-p", std::to_string(port)};
  // The login options must precede PING, because redis-cli takes everything from the first
  // non-option word on as the command.
  argv.insert(argv.end(), auth.begin(), auth.end());
  argv.push_back("PING");
  try {
    std::string out = Run(argv, {}, std::chrono::seconds(5));
    // NOAUTH counts as an answer: the server is up and merely wants a password. A server still
    // loading replies with neither word and is asked again.
    return out.find("PONG") != std::string::npos || out.find("NOAUTH") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

const std::string& Redis::ServerProgram() {
  static const std::string p = FindProgram({"redis-server"});
  return p;
}

const std::string& Redis::CliProgram() {
  static const std::string p = FindProgram({"redis-cli"});
  return p;
}

Redis::Redis(RedisOptions opt) : opt_(std::move(opt)) {
  dir_ = std::make_unique<TempDir>("tolvan-redis-");
  if (opt_.tls) {
    // Puts the certificate files into the server's own folder, where the configuration written by
    // Launch refers to them.
    auto certs = tls::testcert::Make(dir_->path());
    caPem_ = certs.caPem;
  }
  std::string log = dir_->path() + "/redis.log";
  // Another process can take a free port between its choice and the server's bind, so a start may
  // be repeated with new ports, three times at most.
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = opt_.port ? opt_.port : FreePort();
    tlsPort_ = opt_.tls ? FreePort() : 0;
    Launch();
    auto until = Clock::now() + std::chrono::seconds(30);
    // Ends early when the process dies, instead of waiting out the 30 seconds.
    while (Clock::now() < until && proc_->Running()) {
      if (WaitPort(port_, std::chrono::milliseconds(100)) && Answers(port_)) return;
    }
    proc_->Stop();
    // Only a port conflict is worth another try, and only if the caller left the port open. With a
    // fixed port, or for an error such as a bad configuration line, the log is reported at once.
    if (opt_.port || Tail(log).find("Address already in use") == std::string::npos) break;
  }
  throw Fail("redis did not start:\n" + Tail(log));
}

// Uses the ports already set, so both the constructor and Start can call it; it does not wait for
// the server to answer.
void Redis::Launch() {
  const std::string& d = dir_->path();
  // With an empty save rule and no append-only file, the server makes no scheduled snapshots and
  // keeps no log of writes, so a test must not count on its data after a restart.
  std::string conf = "bind 127.0.0.1\nprotected-mode no\nport " + std::to_string(port_) + "\ndir " + d +
                     "\nlogfile " + d + "/redis.log\nsave \"\"\nappendonly no\ndaemonize no\n";
  if (opt_.tls) {
    // "optional" lets clients connect over TLS without a certificate of their own.
    conf += "tls-port " + std::to_string(tlsPort_) + "\ntls-cert-file " + d + "/server.pem\ntls-key-file " + d +
            "/server.key\ntls-ca-cert-file " + d + "/ca.pem\ntls-auth-clients optional\n";
  }
  // Added after the defaults, so for a directive such as appendonly the caller's value is the one
  // that holds.
  for (const auto& line : opt_.config) conf += line + "\n";
  std::string path = dir_->Write("redis.conf", conf);
  ProcessOptions p;
  p.workDir = d;
  // Kept apart from redis.log: this takes what the process prints itself, for instance when it
  // rejects its configuration.
  p.logFile = d + "/console.log";
  proc_ = std::make_unique<Process>(std::vector<std::string>{ServerProgram(), path}, p);
}

Redis::~Redis() {
  if (proc_) proc_->Stop(std::chrono::seconds(10));
}

Redis& Redis::Shared() {
  static Redis r([] {
    RedisOptions o;
    o.tls = true;
    // Adds a second user with a password and full rights. The default user stays without one, so
    // Cli and the PING check need no login.
    o.config = {"user tolvan on >tolvan-secret-1 ~* &* +@all"};
    return o;
  }());
  return r;
}

std::string Redis::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {CliProgram(), "-h", host(), "-p", std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, std::chrono::seconds(60));
}

void Redis::Stop() {
  // The Process object, the folder and the ports stay, which is what Start builds on.
  if (proc_) proc_->Stop(std::chrono::seconds(10));
}

bool Redis::Running() const { return proc_ && proc_->Running(); }

void Redis::Start() {
  if (Running()) return;
  Launch();
  // Unlike the constructor, this does not move to another port when the old one is taken:
  // addresses given out before the stop must hold again.
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && proc_->Running()) {
    if (WaitPort(port_, std::chrono::milliseconds(100)) && Answers(port_)) return;
  }
  throw Fail("redis did not start again:\n" + Tail(dir_->path() + "/redis.log"));
}

// ---- cluster ----

RedisCluster::RedisCluster() {
  std::vector<uint16_t> ports;
  std::vector<std::string> create = {Redis::CliProgram(), "--cluster", "create"};
  // attempt counts each pass, ports skipped below included; after more than 30 the next failed
  // server start is final.
  for (int attempt = 0; nodes_.size() < 6; attempt++) {
    uint16_t p = FreePort();
    // The cluster bus listens at the port plus 10000, which must stay within 65535: 55000 gives
    // 65000. A port already in the list is skipped too.
    if (p > 55000 || std::find(ports.begin(), ports.end(), p) != ports.end()) continue;
    // The bus port must be free as well (nothing answers on it).
    if (WaitPort(uint16_t(p + 10000), std::chrono::milliseconds(1))) continue;
    RedisOptions o;
    // A fixed port turns off the retry inside Redis, so the catch below picks a new one and the
    // bus port is checked again with it.
    o.port = p;
    o.config = {"cluster-enabled yes", "cluster-config-file nodes.conf", "cluster-node-timeout 2000",
                "cluster-require-full-coverage no"};
    try {
      nodes_.push_back(std::make_unique<Redis>(o));
    } catch (const std::exception&) {
      // Taken between the choice and the bind (another test's server): another port.
      if (attempt > 30) throw;
      continue;
    }
    ports.push_back(p);
    create.push_back("127.0.0.1:" + std::to_string(p));
  }
  // One replica per master turns six nodes into three masters and three replicas; --cluster-yes
  // answers the prompt that would otherwise wait for input.
  create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
  Run(create, {}, std::chrono::seconds(120));
  // The create command can end before every node has learnt the final state.
  WaitHealthy();
}

RedisCluster::~RedisCluster() = default;

RedisCluster& RedisCluster::Shared() {
  static RedisCluster c;
  return c;
}

std::string RedisCluster::ClusterCli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {Redis::CliProgram(), "--cluster"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, std::chrono::seconds(300));
}

// Gives the view of node i, which can differ from the others' during a failover. Each entry is a
// node id and its client port.
std::vector<std::pair<std::string, uint16_t>> RedisCluster::Masters(int i) const {
  std::vector<std::pair<std::string, uint16_t>> out;
  std::istringstream in(nodes_[i]->Cli({"CLUSTER", "NODES"}));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, addr, flags;
    f >> id >> addr >> flags;
    // "fail" also matches "fail?", the mark of a node that is only suspected to be down.
    if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) continue;
    auto colon = addr.find(':');
    out.emplace_back(id, uint16_t(std::stoi(addr.substr(colon + 1, addr.find('@') - colon - 1))));
  }
  return out;
}

namespace {

// The masters and their slots as one node sees them, in one text: nodes that
// give the same text agree on the map (what `redis-cli --cluster` checks
// before it changes anything).
std::string SlotMap(const std::string& clusterNodes) {
  std::vector<std::string> masters;
  std::istringstream in(clusterNodes);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, addr, flags, tok;
    f >> id >> addr >> flags;
    if (flags.find("master") == std::string::npos) continue;
    // master, ping-sent, pong-recv, config-epoch, link-state; then the slots.
    for (int i = 0; i < 5; i++) f >> tok;
    std::string sig = id;
    while (f >> tok)
      if (tok[0] != '[') sig += " " + tok;
    masters.push_back(sig);
  }
  // Each node lists the others in an order of its own, so the lines are sorted to make the texts
  // comparable.
  std::sort(masters.begin(), masters.end());
  std::string out;
  for (const auto& m : masters) out += m + "\n";
  return out;
}

}  // namespace

void RedisCluster::WaitHealthy(Duration within) const {
  auto until = Clock::now() + within;
  std::string last;
  while (Clock::now() < until) {
    bool ok = true;
    std::optional<std::string> map;
    for (auto& n : nodes_) {
      // Stopped nodes are left out, so a test can take one down and wait for the rest to recover.
      if (!n->Running()) continue;
      last = n->Cli({"CLUSTER", "INFO"});
      // All 16384 slots must be served, not just the state be ok: with full coverage not required,
      // a node reports ok even while slots are missing.
      ok = ok && last.find("cluster_state:ok") != std::string::npos &&
           last.find("cluster_slots_ok:16384") != std::string::npos;
      std::string repl = n->Cli({"INFO", "replication"});
      // A replica must also have its link to the master up, or a failover could find it without
      // the data.
      if (repl.find("role:slave") != std::string::npos) ok = ok && repl.find("master_link_status:up") != std::string::npos;
      // After a reshard the nodes learn the new map one by one.
      std::string mine = SlotMap(n->Cli({"CLUSTER", "NODES"}));
      // The first running node gives the map that the others are compared with in this round.
      if (!map) map = mine;
      if (mine != *map) {
        ok = false;
        last = "the nodes do not agree on the slots:\n" + *map + "---\n" + mine;
      }
    }
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw Fail("cluster is not healthy:\n" + last);
}

// ---- sentinel group ----

RedisSentinelGroup::RedisSentinelGroup() {
  dir_ = std::make_unique<TempDir>("tolvan-sentinel-");
  nodes_.push_back(std::make_unique<Redis>());
  RedisOptions replica;
  // The master already answers here, as its constructor has returned, so its port is final.
  replica.config = {"replicaof 127.0.0.1 " + std::to_string(nodes_[0]->port())};
  nodes_.push_back(std::make_unique<Redis>(replica));
  for (int i = 0; i < 3; i++) {
    sentinelPorts_.push_back(FreePort());
    // The empty entry tells LaunchSentinel that this is a first start and the configuration has to
    // be written.
    sentinels_.emplace_back();
    LaunchSentinel(i);
  }
  // Ready when the replica is in sync and every sentinel knows the replica
  // and the two other sentinels (they find each other through the master).
  auto until = Clock::now() + std::chrono::seconds(60);
  std::string last;
  while (Clock::now() < until) {
    bool ready = nodes_[1]->Cli({"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
    for (int i = 0; ready && i < 3; i++) {
      try {
        last = SentinelCli(i, {"SENTINEL", "MASTER", masterName()});
      } catch (const std::exception& e) {
        last = e.what();
        ready = false;
        break;
      }
      // redis-cli prints names and values on alternate lines when its output is not a terminal.
      // The line break after the number makes the match exact, so 2 does not match 20.
      ready = last.find("num-other-sentinels\n2\n") != std::string::npos && last.find("num-slaves\n1\n") != std::string::npos;
    }
    if (ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  throw Fail("sentinel group did not form:\n" + last + Tail(dir_->path() + "/sentinel0.log"));
}

void RedisSentinelGroup::LaunchSentinel(int i) {
  const std::string& d = dir_->path();
  std::string n = std::to_string(i);
  // All sentinels share one password, and sentinel-pass is what they use to log in to each other.
  // The 2 after the port is the quorum: two of the three must agree that the master is down. They
  // suspect it after 1000 ms of silence.
  std::string conf = "bind 127.0.0.1\nprotected-mode no\nport " + std::to_string(sentinelPorts_[i]) + "\ndir " + d +
                     "\nlogfile " + d + "/sentinel" + n + ".log\ndaemonize no\nrequirepass " + sentinelPassword() +
                     "\nsentinel sentinel-pass " + sentinelPassword() + "\nsentinel monitor " + masterName() +
                     " 127.0.0.1 " + std::to_string(nodes_[0]->port()) + " 2\nsentinel down-after-milliseconds " +
                     masterName() + " 1000\nsentinel failover-timeout " + masterName() + " 10000\n";
  // Sentinel rewrites its file; a restart keeps what it learnt.
  std::string path = d + "/sentinel" + n + ".conf";
  // A stopped sentinel still has its Process entry, so its file is kept: after a failover it names
  // the new master, whereas conf would point back to the first node.
  if (!sentinels_[i]) path = dir_->Write("sentinel" + n + ".conf", conf);
  ProcessOptions p;
  p.workDir = d;
  p.logFile = d + "/sentinel" + n + ".console.log";
  sentinels_[i] = std::make_unique<Process>(std::vector<std::string>{Redis::ServerProgram(), path, "--sentinel"}, p);
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && sentinels_[i]->Running()) {
    if (WaitPort(sentinelPorts_[i], std::chrono::milliseconds(100)) && Answers(sentinelPorts_[i], {"-a", sentinelPassword(), "--no-auth-warning"}))
      return;
  }
  throw Fail("sentinel did not start:\n" + Tail(d + "/sentinel" + n + ".log"));
}

RedisSentinelGroup::~RedisSentinelGroup() {
  // The sentinels stop before the servers, which go with the members afterwards, so they do not
  // see a dying master and start a failover.
  for (auto& s : sentinels_)
    if (s) s->Stop(std::chrono::seconds(10));
}

RedisSentinelGroup& RedisSentinelGroup::Shared() {
  static RedisSentinelGroup g;
  return g;
}

std::string RedisSentinelGroup::SentinelCli(int i, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {Redis::CliProgram(), "-h", "127.0.0.1", "-p", std::to_string(sentinelPorts_[i]),
                                   "-a", sentinelPassword(), "--no-auth-warning"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, std::chrono::seconds(30));
}

void RedisSentinelGroup::StopSentinel(int i) { sentinels_[i]->Stop(std::chrono::seconds(10)); }

void RedisSentinelGroup::StartSentinel(int i) {
  // LaunchSentinel would replace the entry of a running process, so a running sentinel is left as
  // it is.
  if (sentinels_[i]->Running()) return;
  LaunchSentinel(i);
}

uint16_t RedisSentinelGroup::MasterPort(int i) const {
  std::string out = SentinelCli(i, {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", masterName()});
  auto nl = out.find('\n');
  if (nl == std::string::npos) throw Fail("no master address: " + out);
  return uint16_t(std::stoi(out.substr(nl + 1)));
}

}  // namespace tolvan::testpeer
