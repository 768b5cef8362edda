// shell_download_bench [bytes] [export|chunked|engine]: the shell (tolvan-test under
// Xvfb with openbox) downloads from the stub backend after its save dialog;
// curl then fetches the same address. Prints both rates and their ratio.
// "export" (the default) is the backend's export route, which the shell
// fetches itself ("chunked": its body without a length, as an export of
// unknown size answers); "engine" an attachment of another address, which the
// engine's own download path carries.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tolvan;

namespace {

template <class F>
bool Eventually(F f, Clock::duration timeout) {
  for (auto until = Clock::now() + timeout; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (f()) return true;
  }
  return f();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU seconds of a running process so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the reaped children so far.
double ChildCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long long size = argc > 1 ? std::atoll(argv[1]) : (2LL << 30) + 12345;
  bool engine = argc > 2 && std::string(argv[2]) == "engine";
  std::string target = (engine ? "/big?size=" : "/database/blob-download?name=big.bin&size=") + std::to_string(size);
  if (argc > 2 && std::string(argv[2]) == "chunked") target += "&chunked=1";
  testpeer::PortLock lock(uint16_t(TOLVAN_SHELL_TEST_PORT));
  testpeer::Xvfb x(1920, 1080, true);
  testpeer::TempDir home("shell-download-bench");
  std::string version = home.path() + "/.tolvan/.tolvan-cn/runtime/versions/506";
  fs::create_directories(version + "/pages");
  fs::copy_file(TOLVAN_SHELL_STUB, version + "/tolvan-backend");
  std::ofstream(version + "/entry.json") << R"({"relativeExecutable":"tolvan-backend"})";
  std::ofstream(home.path() + "/.tolvan/.tolvan-cn/runtime/current.production.json")
      << R"({"entryPath":"versions/506/entry.json","version":506})";
  std::ofstream(version + "/pages/index.html") << R"(<!DOCTYPE html><html><body><a id='big' href=')" << target
                                               << R"('>big</a><script>
tolvan.show();
tolvan.onDownloadUpdatedCallbacks.add(function (item) {
  if (!item.isInProgress) fetch('/result', {method: 'POST', body: 'end ' + JSON.stringify(item)});
});
setTimeout(function () { document.getElementById('big').click(); }, 500);
</script></body></html>)";
  std::string results = version + "/results.txt";

  testpeer::ProcessOptions opt;
  opt.env = {{"DISPLAY", x.display()}, {"HOME", home.path()}};
  opt.logFile = home.path() + "/shell.log";
  opt.workDir = home.path();
  testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
  auto tool = [&](std::vector<std::string> argv) {
    argv[0] = testpeer::FindProgram({argv[0]});
    testpeer::ProcessOptions o;
    o.env = {{"DISPLAY", x.display()}};
    try {
      return testpeer::Run(argv, o, 10s);
    } catch (const std::exception&) {
      return std::string();
    }
  };
  unsigned long dialog = 0;
  if (!Eventually([&] { return std::istringstream(tool({"xdotool", "search", "--onlyvisible", "--name", "^Save File$"})) >> dialog && dialog; }, 60s)) {
    std::fprintf(stderr, "no save dialog\n%s\n", testpeer::Tail(opt.logFile).c_str());
    return 1;
  }
  tool({"xdotool", "windowactivate", "--sync", std::to_string(dialog)});
  double shellCpu0 = ProcessCpuSeconds(shell.pid());
  auto t0 = Clock::now();
  tool({"xdotool", "key", "--clearmodifiers", "Return"});
  nlohmann::json end;
  if (!Eventually([&] {
        std::string r = testpeer::Tail(results);
        size_t at = r.find("end ");
        if (at == std::string::npos) return false;
        end = nlohmann::json::parse(r.substr(at + 4, r.find('\n', at) - at - 4), nullptr, false);
        return true;
      }, 600s)) {
    std::fprintf(stderr, "the download did not end\n");
    return 1;
  }
  double shellSeconds = Seconds(Clock::now() - t0);
  double shellCpu = ProcessCpuSeconds(shell.pid()) - shellCpu0;
  std::string saved = home.path() + "/Downloads/big.bin";
  struct stat st {};
  bool exact = end.value("isComplete", false) && end.value("totalBytes", -1.0) == double(size) &&
               end.value("currentBytes", -1.0) == double(size) && ::stat(saved.c_str(), &st) == 0 &&
               st.st_size == size;
  fs::remove(saved);
  shell.Stop(5s);

  // curl, against a stub of its own on the same port.
  testpeer::ProcessOptions so;
  so.workDir = version;
  so.logFile = home.path() + "/stub.log";
  testpeer::Process stub({TOLVAN_SHELL_STUB}, so);
  Eventually([&] { return testpeer::Tail(so.logFile).find("starting") != std::string::npos; }, 30s);
  std::this_thread::sleep_for(300ms);
  std::string url = "http://127.0.0.1:" + std::to_string(TOLVAN_SHELL_TEST_PORT) + target;
  double curlCpu0 = ChildCpuSeconds();
  auto c0 = Clock::now();
  testpeer::Run({testpeer::FindProgram({"curl"}), "-s", "-o", home.path() + "/curl.bin", url}, {}, 600s);
  double curlSeconds = Seconds(Clock::now() - c0);
  double curlCpu = ChildCpuSeconds() - curlCpu0;
  fs::remove(home.path() + "/curl.bin");

  double shellRate = double(size) / shellSeconds, curlRate = double(size) / curlSeconds;
  std::printf("bytes %lld of %s\nshell %.1f MB/s (%.2f s, counts %s; shell process CPU %.2f s)\n"
              "curl  %.1f MB/s (%.2f s; CPU %.2f s)\nratio %.2f\n",
              size, target.c_str(), shellRate / 1e6, shellSeconds, exact ? "exact" : "WRONG", shellCpu,
              curlRate / 1e6, curlSeconds, curlCpu, shellRate / curlRate);
  std::printf("last report %s\n", end.dump().c_str());
  return exact ? 0 : 1;
}
