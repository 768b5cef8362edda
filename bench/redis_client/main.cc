// SET and GET of 3-byte values, pipelines of 16 on 8 connections (one
// client each, one thread each), through the Redis client and with
// redis-benchmark -t set,get -P 16 -c 8 on the same server, which this
// program starts on loopback; prints both rates and their ratio.
//
//   redis_client_bench [requests per test, default 2000000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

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

// redis-benchmark's "SET: 123456.79 requests per second" lines.
std::pair<double, double> Theirs(const testpeer::Redis& r, long total) {
  std::string bench = testpeer::FindProgram({"redis-benchmark"});
  std::string out = testpeer::Run({bench, "-h", r.host(), "-p", std::to_string(r.port()), "-t", "set,get", "-P",
                                   std::to_string(kDepth), "-c", std::to_string(kConns), "-n", std::to_string(total),
                                   "-d", "3", "-q"},
                                  {}, std::chrono::minutes(10));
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
  testpeer::Redis r;
  double bestSet = 0, bestGet = 0, theirSet = 0, theirGet = 0;
  for (int round = 0; round < 2; round++) {
    auto [s, g] = Theirs(r, total);
    theirSet = std::max(theirSet, s);
    theirGet = std::max(theirGet, g);
    bestSet = std::max(bestSet, Ours(r, "SET", total));
    bestGet = std::max(bestGet, Ours(r, "GET", total));
  }
  std::printf("SET  client %10.0f/s  redis-benchmark %10.0f/s  ratio %.2f\n", bestSet, theirSet, bestSet / theirSet);
  std::printf("GET  client %10.0f/s  redis-benchmark %10.0f/s  ratio %.2f\n", bestGet, theirGet, bestGet / theirGet);
  return 0;
}
