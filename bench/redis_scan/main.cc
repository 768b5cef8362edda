// Two figures of the key browser on one server that this program starts on
// loopback with a million keys:
//  1. every key listed by SCAN COUNT 1000 through the Redis client, beside
//     `redis-cli --scan` on the same server in the same run. redis-cli 7.0
//     has no --count, so it asks with the server's default COUNT of 10; the
//     like-for-like figure is a plain loop doing what redis-cli does (SCAN on
//     one blocking socket, each name written to /dev/null) with COUNT 1000.
//  2. "getData" pages of 10,000 keys with their details, asked by the page
//     client of the tests against the backend in this process: keys per
//     second and this process's peak resident size.
//  3. A list of a million 16-byte elements read in ten "listRange" pages by
//     the page client, beside `redis-cli LRANGE` of the same ten ranges into
//     /dev/null: five runs each, taking turns; the ratio of each pair, their
//     median and range, and the load.
//
//   redis_scan_bench [keys, default 1000000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/redis.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

// SCAN with COUNT over RESP on a blocking socket, each name printed as
// redis-cli prints it; the keys listed. A fixed buffer and no copies: the
// reference should cost what the server's replies cost.
long PlainScan(uint16_t port, int count, FILE* out) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  static char buf[1 << 20];
  size_t len = 0, pos = 0;
  auto fill = [&] {
    std::memmove(buf, buf + pos, len - pos);
    len -= pos;
    pos = 0;
    ssize_t r = ::read(fd, buf + len, sizeof buf - len);
    if (r <= 0) throw std::runtime_error("read failed");
    len += size_t(r);
  };
  // The number after the type byte of the next line.
  auto number = [&] {
    for (;;) {
      auto* e = static_cast<char*>(std::memchr(buf + pos, '\r', len - pos));
      if (e && e + 1 < buf + len) {
        long n = std::strtol(buf + pos + 1, nullptr, 10);
        pos = size_t(e - buf) + 2;
        return n;
      }
      fill();
    }
  };
  auto bulk = [&] {
    long n = number();
    while (len - pos < size_t(n) + 2) fill();
    std::string_view s(buf + pos, size_t(n));
    pos += size_t(n) + 2;
    return s;
  };
  std::string cursor = "0", c = std::to_string(count);
  long keys = 0;
  do {
    std::string cmd = "*4\r\n$4\r\nSCAN\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n$5\r\nCOUNT\r\n$" +
                      std::to_string(c.size()) + "\r\n" + c + "\r\n";
    if (::write(fd, cmd.data(), cmd.size()) != ssize_t(cmd.size())) throw std::runtime_error("write failed");
    number();  // *2
    cursor = bulk();
    long n = number();
    for (long i = 0; i < n; i++) {
      auto k = bulk();
      std::fwrite(k.data(), 1, k.size(), out);
      std::fputc('\n', out);
      keys++;
    }
  } while (cursor != "0");
  ::close(fd);
  return keys;
}

}  // namespace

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

  // Alternating, best of three each: the machine is shared.
  double ours = 0, plain = 0, cli = 0;
  long listed = 0;
  FILE* devnull = std::fopen("/dev/null", "w");
  for (int round = 0; round < 3; round++) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t cursor = 0;
    listed = 0;
    do {
      auto p = c.Scan(ctx, cursor, "", 1000);
      listed += long(p.keys.size());
      cursor = p.cursor;
    } while (cursor != 0);
    ours = std::max(ours, double(listed) / Sec(std::chrono::steady_clock::now() - t0).count());

    t0 = std::chrono::steady_clock::now();
    long n = PlainScan(r.port(), 1000, devnull);
    plain = std::max(plain, double(n) / Sec(std::chrono::steady_clock::now() - t0).count());

    t0 = std::chrono::steady_clock::now();
    std::string cmd = testpeer::Redis::CliProgram() + " -h 127.0.0.1 -p " + std::to_string(r.port()) +
                      " --scan > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "redis-cli failed\n");
    cli = std::max(cli, double(keys) / Sec(std::chrono::steady_clock::now() - t0).count());
  }
  std::fclose(devnull);
  std::printf("SCAN of %ld keys, best of 3: client (COUNT 1000) %.0f keys/s; plain loop (COUNT 1000) %.0f keys/s, "
              "ratio %.2f; redis-cli --scan (COUNT 10) %.0f keys/s, ratio %.2f\n",
              listed, ours, plain, ours / plain, cli, ours / cli);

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
  if (!res.ok) return 1;

  // The list: a million elements pushed in batches of 1,000.
  constexpr long kElems = 1000000, kPages = 10;
  for (long i = 0; i < kElems; i += 1000) {
    std::vector<std::string> push = {"RPUSH", "biglist"};
    for (long j = i; j < i + 1000; j++) {
      char e[17];
      std::snprintf(e, sizeof e, "elem%012ld", j);
      push.emplace_back(e);
    }
    c.Do(ctx, push);
  }
  std::vector<double> ratios;
  for (int run = 0; run < 5; run++) {
    nlohmann::json la = {{"config", {{"host", "127.0.0.1"}, {"port", r.port()}, {"timeout", 60}}},
                         {"key", "biglist"},
                         {"size", kElems / kPages},
                         {"pages", kPages},
                         {"runs", 1}};
    auto lr = pageclient::RunScenario(be.Port(), "redis", "benchListPages", la.dump(), 1200);
    if (!lr.ok) {
      std::fprintf(stderr, "%s", lr.output.c_str());
      return 1;
    }
    const auto at = lr.output.find("{\"seconds\":");
    const double tab = at == std::string::npos ? 0 : nlohmann::json::parse(lr.output.substr(at, lr.output.find('}', at) - at + 1))["seconds"].get<double>();
    auto t0 = std::chrono::steady_clock::now();
    for (long p = 0; p < kPages; p++) {
      std::string cmd = testpeer::Redis::CliProgram() + " -h 127.0.0.1 -p " + std::to_string(r.port()) + " LRANGE biglist " +
                        std::to_string(p * (kElems / kPages)) + " " + std::to_string((p + 1) * (kElems / kPages) - 1) +
                        " > /dev/null";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "redis-cli failed\n");
    }
    const double cliSec = Sec(std::chrono::steady_clock::now() - t0).count();
    ratios.push_back(cliSec / tab);
    std::printf("list pages, run %d: tab %.3f s, redis-cli %.3f s, ratio %.2f\n", run + 1, tab, cliSec, cliSec / tab);
  }
  std::sort(ratios.begin(), ratios.end());
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("list pages of %ld elements in %ld pages: ratio median %.2f, range %.2f-%.2f (load %.1f)\n", kElems, kPages,
              ratios[2], ratios.front(), ratios.back(), load[0]);
  return 0;
}
