// Two figures of the key browser on one server that this program starts on
// loopback with a million keys:
//  1. every key listed by SCAN COUNT 1000 through the Redis client, beside
//     `redis-cli --scan` on the same server in the same run (rate of each and
//     their ratio; redis-cli 7.0 has no --count, so it asks with its own
//     COUNT, the server's default of 10);
//  2. "getData" pages of 10,000 keys with their details, asked by the page
//     client of the tests against the backend in this process: keys per
//     second and this process's peak resident size.
//
//   redis_scan_bench [keys, default 1000000]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

int main(int argc, char** argv) {
  long keys = argc > 1 ? std::atol(argv[1]) : 1000000;
  testpeer::RedisOptions ro;
  ro.config = {"enable-debug-command local"};
  testpeer::Redis r(ro);
  redisclient::Options o;
  o.addr = r.addr();
  o.readTimeout = std::chrono::seconds(120);
  redisclient::Client c(o);
  Context ctx;
  c.Do(ctx, {"DEBUG", "POPULATE", std::to_string(keys), "key"});

  auto t0 = std::chrono::steady_clock::now();
  uint64_t cursor = 0;
  long listed = 0;
  do {
    auto p = c.Scan(ctx, cursor, "", 1000);
    listed += long(p.keys.size());
    cursor = p.cursor;
  } while (cursor != 0);
  double ours = double(listed) / Sec(std::chrono::steady_clock::now() - t0).count();

  t0 = std::chrono::steady_clock::now();
  std::string cmd = testpeer::Redis::CliProgram() + " -h 127.0.0.1 -p " + std::to_string(r.port()) +
                    " --scan > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "redis-cli failed\n");
  double cli = double(keys) / Sec(std::chrono::steady_clock::now() - t0).count();
  std::printf("SCAN COUNT 1000 of %ld keys: client %.0f keys/s, redis-cli %.0f keys/s, ratio %.2f\n", listed, ours, cli,
              ours / cli);

  auto& be = pageclient::Backend::Shared();
  be.Register("redis", redis::core::registerRoutes);
  nlohmann::json args = {{"config", {{"host", "127.0.0.1"}, {"port", r.port()}, {"timeout", 60}}},
                         {"limit", 10000},
                         {"pages", 20}};
  auto res = pageclient::RunScenario(be.Port(), "redis", "benchPages", args.dump(), 1200);
  std::printf("%s", res.output.c_str());
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("peak resident size of this process (backend and client): %ld KiB\n", long(u.ru_maxrss));
  return res.ok ? 0 : 1;
}
