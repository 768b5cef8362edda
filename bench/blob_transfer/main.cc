// Moves 2 GiB through the blob routes to curl: a "/blob-download" whose
// pipe an in-process writer feeds, and a "/blob-info" body streamed by curl;
// beside nginx (started here on a free loopback port with its own
// configuration) serving the same 2 GiB as a file to curl. Prints MB/s,
// this process's CPU time and its peak memory above what it held before
// each transfer (the backend runs here).
//
//   blob_transfer_bench [MiB]

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/benchutil.h"
#include "bench/export_sql/fixture.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/blobroute/blob_routes.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "test/pageclient/pageclient.h"

using namespace tolvan;
using Sec = std::chrono::duration<double>;

namespace {

constexpr size_t kBlock = 256 * 1024;

std::string Block() {
  std::string s(kBlock, '\0');
  uint32_t x = 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 23);
  }
  return s;
}

struct Measure {
  double seconds = 0, cpu = 0, peakGrowth = 0;
};

// Runs curl with the arguments; throws unless it answers 200 having moved
// `bytes` (downloaded, or uploaded when upload is set).
Measure Curl(const std::vector<std::string>& args, int64_t bytes, bool upload, const std::string& body = "/dev/null") {
  static const std::string curl = testpeer::FindProgram({"curl"});
  std::vector<std::string> argv = {curl, "-sS", "-o", body, "-H", "Token: pageclient-test-token",
                                   "-w", "%{http_code} %{size_download} %{size_upload}"};
  argv.insert(argv.end(), args.begin(), args.end());
  bench::ResetPeak();
  const double before = bench::ResidentMiB("VmRSS:");
  const double cpu = bench::CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = testpeer::Run(argv, {}, std::chrono::hours(1));
  Measure m;
  m.seconds = Sec(std::chrono::steady_clock::now() - t0).count();
  m.cpu = bench::CpuSeconds() - cpu;
  m.peakGrowth = bench::ResidentMiB("VmHWM:") - before;
  int status = 0;
  double down = 0, up = 0;
  std::sscanf(out.c_str(), "%d %lf %lf", &status, &down, &up);
  if (status != 200 || int64_t(upload ? up : down) != bytes)
    throw std::runtime_error("curl " + args.back() + ": " + out);
  return m;
}

double nginxSeconds = 0;

void Row(const std::string& what, int64_t bytes, const Measure& m, bool memory) {
  if (nginxSeconds == 0) nginxSeconds = m.seconds;
  if (memory) {
    std::printf("%-44s %8.2f %9.0f %8.2f %9.1f %8.2f\n", what.c_str(), m.seconds, bytes / m.seconds / 1e6, m.cpu,
                m.peakGrowth, nginxSeconds / m.seconds);
  } else {
    std::printf("%-44s %8.2f %9.0f\n", what.c_str(), m.seconds, bytes / m.seconds / 1e6);
  }
  std::fflush(stdout);
}

}  // namespace

int Bench(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::stoll(argv[1]) : 2048;
  const int64_t bytes = mib << 20;
  const int64_t blocks = bytes / int64_t(kBlock);
  const std::string block = Block();
  testpeer::TempDir dir("blob-bench");
  const std::string file = dir.path() + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int64_t i = 0; i < blocks; i++) out.write(block.data(), std::streamsize(block.size()));
  }

  // nginx with a configuration of its own, on a port chosen now.
  const uint16_t nginxPort = testpeer::FreePort();
  const std::string conf = dir.Write("nginx.conf", "worker_processes 1;\nuser root;\npid " + dir.path() +
                                                       "/nginx.pid;\nerror_log " + dir.path() +
                                                       "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                                       "  access_log off;\n  sendfile on;\n  client_body_temp_path " +
                                                       dir.path() + ";\n  proxy_temp_path " + dir.path() +
                                                       ";\n  fastcgi_temp_path " + dir.path() + ";\n  uwsgi_temp_path " +
                                                       dir.path() + ";\n  scgi_temp_path " + dir.path() +
                                                       ";\n  server { listen 127.0.0.1:" + std::to_string(nginxPort) +
                                                       "; root " + dir.path() + "; }\n}\n");
  testpeer::ProcessOptions o;
  o.logFile = dir.path() + "/nginx.out";
  testpeer::Process nginx({testpeer::FindProgram({"nginx"}), "-c", conf, "-g", "daemon off;"}, o);
  if (!testpeer::WaitPort(nginxPort, std::chrono::seconds(30)))
    throw std::runtime_error("nginx did not start: " + testpeer::Tail(dir.path() + "/error.log"));

  auto& be = pageclient::Backend::Shared();
  be.Register("database", [](const http::RegisterFunc& reg) {
    reg("/blob-info", common::BlobInfoHandle);
    reg("/blob-download", common::BlobDownloadHandle);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(be.Port()) + "/database/";

  std::printf("%-44s %8s %9s %8s %9s %8s\n", "transfer", "seconds", "MB/s", "cpu s", "peak MiB", "/nginx");
  const Measure fromNginx = Curl({"http://127.0.0.1:" + std::to_string(nginxPort) + "/big.bin"}, bytes, false);
  Row("nginx, the file to curl", bytes, fromNginx, false);

  // The download: the writer feeds the pipe as an export does.
  auto download = [&](int64_t n) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto pipe = myioutil::NewBlockReadWriter();
    const std::string key = globaldata::Store(globaldata::BlobData{"big.bin", 0, "", pipe}, ctx);
    std::thread writer([&] {
      try {
        for (int64_t i = 0; i < n / int64_t(kBlock); i++) pipe->Write(block.data(), block.size());
        pipe->Close();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
      }
    });
    const Measure m = Curl({base + "blob-download?token=" + common::SealBlobKey(key)}, n, false);
    writer.join();
    cancel();
    return m;
  };
  const std::string answer = dir.path() + "/info.json";
  auto info = [&](const std::string& body, int64_t n) {
    const Measure m = Curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H", "Expect:", "-T", body,
                            base + "blob-info"},
                           n, true, answer);
    std::ifstream in(answer);
    auto described = nlohmann::json::parse(in);
    if (described["body"]["size"] != n) throw std::runtime_error("/blob-info: " + described.dump());
    return m;
  };
  // Once through each route first: what their first use loads for good (the
  // file-type database, code pages) is not the transfer's memory.
  download(int64_t(kBlock) * 4);
  info(dir.Write("small.bin", block), int64_t(kBlock));
  Row("/blob-download, an in-process writer", bytes, download(bytes), true);
  Row("/blob-info, the file as the body", bytes, info(file, bytes), true);

  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blob_transfer_bench: %s\n", e.what());
    return 1;
  }
}
