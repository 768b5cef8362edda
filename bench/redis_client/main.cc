// SET and GET of 3-byte values, pipelines of 16 on 8 connections (one
// client each, one thread each), through the Redis client and with
// redis-benchmark -t set,get -P 16 -c 8 on the same server, which this
// program starts on loopback; prints both rates and their ratio.
//
// With "cluster": a six-node cluster, 8 cluster clients per master each
// sending pipelines of keys of that master's slots, beside
// redis-benchmark --cluster (which attaches its clients to nodes the same way).
//
//   redis_client_bench [requests per test, default 2000000] [cluster]
#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

constexpr int kConns = 8;
constexpr int kDepth = 16;

// Requests per second of one command over kConns clients.
double Ours(const testpeer::Redis& r, const std::string& cmd, long total) {
  std::vector<std::unique_ptr<redisclient::Client>> clients;
  for (int i = 0; i < kConns; i++) {
    redisclient::Options o;
    o.addr = r.addr();
    clients.push_back(std::make_unique<redisclient::Client>(o));
    clients.back()->Ping(Context());
  }
  long perConn = total / kConns / kDepth;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < kConns; i++) {
    ts.emplace_back([&, i] {
      Context ctx;
      std::vector<redisclient::Args> batch;
      for (int k = 0; k < kDepth; k++) {
        if (cmd == "SET") batch.push_back({"SET", "key:" + std::to_string(k), "xxx"});
        else batch.push_back({"GET", "key:" + std::to_string(k)});
      }
      for (long n = 0; n < perConn; n++) clients[i]->Pipeline(ctx, batch);
    });
  }
  for (auto& t : ts) t.join();
  return double(perConn * kConns * kDepth) / Sec(std::chrono::steady_clock::now() - t0).count();
}

// Requests per second over kConns cluster clients per master, each pipeline
// holding keys of one master's slots.
double OursCluster(testpeer::RedisCluster& cl, const std::string& cmd, long total) {
  Context ctx;
  redisclient::ClusterOptions o;
  o.seeds = {cl.seed()};
  redisclient::ClusterClient probe(o);
  std::vector<std::string> masters;
  for (auto& n : probe.Nodes(ctx))
    if (n.role == "master") masters.push_back(n.addr);
  std::map<std::string, std::vector<std::string>> keysOf;
  for (int i = 0; keysOf.size() < masters.size() || std::any_of(keysOf.begin(), keysOf.end(), [](auto& kv) {
                    return kv.second.size() < size_t(kDepth);
                  });
       i++) {
    std::string k = "key:" + std::to_string(i);
    auto& v = keysOf[probe.SlotOwner(ctx, redisclient::KeySlot(k))];
    if (v.size() < size_t(kDepth)) v.push_back(k);
  }
  std::vector<std::unique_ptr<redisclient::ClusterClient>> clients;
  for (size_t i = 0; i < masters.size() * kConns; i++) {
    clients.push_back(std::make_unique<redisclient::ClusterClient>(o));
    clients.back()->Ping(ctx);
  }
  long perConn = total / long(clients.size()) / kDepth;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (size_t i = 0; i < clients.size(); i++) {
    ts.emplace_back([&, i] {
      std::vector<redisclient::Args> batch;
      for (auto& k : keysOf[masters[i % masters.size()]]) {
        if (cmd == "SET") batch.push_back({"SET", k, "xxx"});
        else batch.push_back({"GET", k});
      }
      for (long n = 0; n < perConn; n++) clients[i]->Pipeline(ctx, batch);
    });
  }
  for (auto& t : ts) t.join();
  return double(perConn * long(clients.size()) * kDepth) / Sec(std::chrono::steady_clock::now() - t0).count();
}

// redis-benchmark's "SET: 123456.79 requests per second" lines.
std::pair<double, double> Theirs(const std::string& host, uint16_t port, long total, bool cluster) {
  std::string bench = testpeer::FindProgram({"redis-benchmark"});
  std::vector<std::string> argv = {bench, "-h", host, "-p", std::to_string(port), "-t", "set,get", "-P",
                                   std::to_string(kDepth), "-c", std::to_string(kConns), "-n", std::to_string(total),
                                   "-d", "3", "-q"};
  if (cluster) argv.push_back("--cluster");
  std::string out = testpeer::Run(argv, {}, std::chrono::minutes(10));
  double set = 0, get = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line, '\n');) {
    // -q output redraws with carriage returns; the last part is the result.
    std::string last = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    if (last.rfind("SET: ", 0) == 0) set = std::stod(last.substr(5));
    if (last.rfind("GET: ", 0) == 0) get = std::stod(last.substr(5));
  }
  return {set, get};
}

}  // namespace

int main(int argc, char** argv) {
  long total = argc > 1 ? std::stol(argv[1]) : 2000000;
  bool cluster = argc > 2 && std::string(argv[2]) == "cluster";
  std::unique_ptr<testpeer::Redis> r;
  std::unique_ptr<testpeer::RedisCluster> cl;
  if (cluster) cl = std::make_unique<testpeer::RedisCluster>();
  else r = std::make_unique<testpeer::Redis>();
  double bestSet = 0, bestGet = 0, theirSet = 0, theirGet = 0;
  for (int round = 0; round < 2; round++) {
    auto [s, g] = cluster ? Theirs("127.0.0.1", cl->node(0).port(), total, true) : Theirs(r->host(), r->port(), total, false);
    theirSet = std::max(theirSet, s);
    theirGet = std::max(theirGet, g);
    bestSet = std::max(bestSet, cluster ? OursCluster(*cl, "SET", total) : Ours(*r, "SET", total));
    bestGet = std::max(bestGet, cluster ? OursCluster(*cl, "GET", total) : Ours(*r, "GET", total));
  }
  std::printf("%sSET  client %10.0f/s  redis-benchmark %10.0f/s  ratio %.2f\n", cluster ? "cluster " : "", bestSet,
              theirSet, bestSet / theirSet);
  std::printf("%sGET  client %10.0f/s  redis-benchmark %10.0f/s  ratio %.2f\n", cluster ? "cluster " : "", bestGet,
              theirGet, bestGet / theirGet);
  return 0;
}
