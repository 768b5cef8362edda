// Usage: container_log_bench [lines] [runs]
// A real engine (testpeer::Dockerd) holds one exited container whose log is
// `lines` lines of 100 bytes. Each run reads it whole through the page
// client's "containerLog" tab (no follow) and with `docker logs` into
// /dev/null; the backend runs in this process, so its peak RSS growth is
// this process's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "core/common/testpeer/dockerd.h"
#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using bench::After;
using bench::PeakRssKiB;
using bench::Seconds;

namespace {

constexpr size_t kLineBytes = 100;

std::string FirstLine(std::string s) { return s.substr(0, s.find('\n')); }

}  // namespace

int main(int argc, char** argv) {
  size_t lines = argc > 1 ? std::stoul(argv[1]) : 2000000;
  int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  signal(SIGPIPE, SIG_IGN);
  if (!testpeer::Dockerd::Unavailable().empty()) {
    std::fprintf(stderr, "no engine: %s\n", testpeer::Dockerd::Unavailable().c_str());
    return 1;
  }
  auto& engine = testpeer::Dockerd::Shared();
  // 99 characters and the line end, written as fast as the engine takes them.
  std::string line(kLineBytes - 1, 'x');
  std::string id = FirstLine(engine.Docker({"run", "-d", "--network", "none", testpeer::Dockerd::kImage, "sh", "-c",
                                            "yes " + line + " | head -n " + std::to_string(lines)}));
  engine.Docker({"wait", id});

  auto& be = pageclient::Backend::Shared();
  be.Register("docker", docker::registerRoutes);
  be.Port();
  long rss0 = PeakRssKiB();
  // The tab asks for the last `lines` lines, which the engine finds from the
  // end of its file; `docker logs` asks for all of them by default. Both
  // are timed.
  auto theirs = [&](const std::string& opts) {
    std::string cmd = "DOCKER_HOST=unix://" + engine.socketPath() + " " + testpeer::Dockerd::kDockerProgram +
                      " logs " + opts + id + " >/dev/null 2>&1";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("docker logs failed");
    return double(lines * kLineBytes) / 1e6 / Seconds(t0);
  };
  // The tab's own Engine API request, read by curl: what the engine gives
  // that request without us.
  auto request = [&] {
    std::string cmd = "curl -sS -o /dev/null --unix-socket " + engine.socketPath() + " 'http://localhost/containers/" +
                      id + "/logs?stdout=1&stderr=1&timestamps=0&follow=0&tail=" + std::to_string(lines) + "'";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("curl failed");
    return double(lines * kLineBytes + lines * 8) / 1e6 / Seconds(t0);
  };
  std::vector<double> ours, docker, dockerTail, ratios, tailRatios, curlRates;
  nlohmann::json args = {{"socket", engine.socketPath()}, {"id", id}, {"lines", lines}, {"lineBytes", kLineBytes}};
  for (int i = 0; i < runs; i++) {
    auto r = pageclient::RunScenario(be.Port(), "docker-logs", "throughput", args.dump(), 1800);
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      return 1;
    }
    double o = After(r.output, "log MB/s=");
    double d = theirs("");
    double t = theirs("--tail " + std::to_string(lines) + " ");
    double c = request();
    curlRates.push_back(c);
    ours.push_back(o);
    docker.push_back(d);
    dockerTail.push_back(t);
    ratios.push_back(o / d);
    tailRatios.push_back(o / t);
    std::printf("run %d: containerLog %.1f MB/s, docker logs %.1f MB/s (%.2fx), docker logs --tail %zu %.1f MB/s (%.2fx), "
                "the tab's request by curl %.1f MB/s (with the 8-byte record heads)\n",
                i + 1, o, d, o / d, lines, t, o / t, c);
    std::fflush(stdout);
  }
  long growth = PeakRssKiB() - rss0;
  std::printf("%zu lines of %zu bytes: containerLog median %.1f MB/s, docker logs median %.1f MB/s, with --tail %.1f MB/s; "
              "peak RSS growth %ld KiB\n",
              lines, kLineBytes, bench::Median(ours), bench::Median(docker), bench::Median(dockerTail), growth);
  std::printf("the tab's request by curl: median %.1f MB/s\n", bench::Median(curlRates));
  bench::PrintRatios("containerLog / docker logs", ratios);
  bench::PrintRatios("containerLog / docker logs --tail", tailRatios);
  engine.Docker({"rm", "-f", id});
  return 0;
}
