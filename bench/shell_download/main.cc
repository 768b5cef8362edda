// shell_download_bench [bytes] [export|chunked|engine] [rounds]: the shell (tolvan-test under
// Xvfb with openbox) downloads from the stub backend after its save dialog;
// curl then fetches the same address from the same backend, in turns
// (three rounds unless told). Prints each round's rates and the medians.
// "export" (the default) is the backend's export route, which the shell
// fetches itself ("chunked": its body without a length, as an export of
// unknown size answers); "engine" an attachment of another address, which the
// engine's own download path carries.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tolvan;

namespace {

using bench::ChildCpuSeconds;
using bench::Eventually;
using bench::Median;
using bench::Seconds;


// User and system CPU seconds of a running process so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The command name, the second field, stands in parentheses and may itself hold spaces or a ')',
  // so the fields are counted from the last ')' in the line.
  size_t close = stat.rfind(')');
  // An unreadable stat file leaves the string empty, and the figure is then 0.
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Reading starts after ") ", at field 3. Fields 3 to 13 are read and dropped, 14 and 15 are
  // added up: 250 and 50 ticks at 100 a second give 3.0 seconds.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  // The default is 2,147,495,993 bytes, more than a signed 32-bit count can hold.
  long long size = argc > 1 ? std::atoll(argv[1]) : (2LL << 30) + 12345;
  bool engine = argc > 2 && std::string(argv[2]) == "engine";
  // A third argument that is not a number, or is below 1, gives one round.
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::string target = (engine ? "/big?size=" : "/database/blob-download?name=big.bin&size=") + std::to_string(size);
  if (argc > 2 && std::string(argv[2]) == "chunked") target += "&chunked=1";
  // Locals are destroyed in reverse order, so the lock, the display and the home directory outlive
  // the shell process started further down.
  testpeer::PortLock lock(uint16_t(TOLVAN_SHELL_TEST_PORT));
  testpeer::Xvfb x(1920, 1080, true);
  testpeer::TempDir home("shell-download-bench");
  // The files below lead to one another: current.production.json names versions/506/entry.json,
  // and that names the tolvan-backend beside it. They are written before the shell starts.
  std::string version = home.path() + "/.tolvan/.tolvan-cn/runtime/versions/506";
  fs::create_directories(version + "/pages");
  fs::copy_file(TOLVAN_SHELL_STUB, version + "/tolvan-backend");
  std::ofstream(version + "/entry.json") << R"({"relativeExecutable":"tolvan-backend"})";
  std::ofstream(home.path() + "/.tolvan/.tolvan-cn/runtime/current.production.json")
      << R"({"entryPath":"versions/506/entry.json","version":506})";
  // Round N starts once the file go-N exists.
  std::ofstream(version + "/pages/index.html") << R"(<!DOCTYPE html><html><body><a id='big' href=')" << target
                                               << R"('>big</a><script>
tolvan.show();
var ended = null;
tolvan.onDownloadUpdatedCallbacks.add(function (item) {
  if (item.isInProgress) return;
  fetch('/result', {method: 'POST', body: 'end ' + JSON.stringify(item)});
  if (ended) ended();
});
async function waitFor(name) {
  for (;;) {
    var r = await fetch('/page/' + name, {cache: 'no-store'});
    if (r.status === 200) return;
    await new Promise(function (r) { setTimeout(r, 50); });
  }
}
(async function () {
  for (var i = 1; ; i++) {
    await waitFor('go-' + i);
    var done = new Promise(function (r) { ended = r; });
    document.getElementById('big').click();
    await done;
  }
})();
</script></body></html>)";
  std::string results = version + "/results.txt";

  testpeer::ProcessOptions opt;
  opt.env = {{"DISPLAY", x.display()}, {"HOME", home.path()}};
  opt.logFile = home.path() + "/shell.log";
  opt.workDir = home.path();
  testpeer::Process shell({TOLVAN_SHELL_PROGRAM}, opt);
  // Takes its arguments by value because it replaces the program name with the path found. An
  // exception becomes an empty string, so a poll can call it again.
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
  // The page's reports of ended downloads, in order.
  auto ends = [&] {
    std::vector<nlohmann::json> out;
    std::ifstream f(results);
    for (std::string l; std::getline(f, l);) {
      // The page posts "end " and then the item as JSON, hence the cut at 4. With false as the
      // last argument, text that does not parse gives a discarded value instead of an exception.
      if (l.starts_with("end ")) out.push_back(nlohmann::json::parse(l.substr(4), nullptr, false));
    }
    return out;
  };
  std::string saved = home.path() + "/Downloads/big.bin";
  std::string url = "http://127.0.0.1:" + std::to_string(TOLVAN_SHELL_TEST_PORT) + target;
  std::vector<double> ratios, shellRates, curlRates;
  bool allExact = true;
  nlohmann::json end;
  std::printf("bytes %lld of %s, %d rounds (the shell, then curl from the same backend)\n", size, target.c_str(),
              rounds);
  for (int round = 1; round <= rounds; round++) {
    // Releases the page, which polls for this name and then clicks the link.
    std::ofstream(version + "/pages/go-" + std::to_string(round)) << "go";
    unsigned long dialog = 0;
    // The first window id printed is taken. Empty output fails the read, and the search is
    // repeated for up to 60 seconds.
    if (!Eventually([&] { return std::istringstream(tool({"xdotool", "search", "--onlyvisible", "--name", "^Save File$"})) >> dialog && dialog; }, 60s)) {
      std::fprintf(stderr, "no save dialog\n%s\n", testpeer::Tail(opt.logFile).c_str());
      return 1;
    }
    tool({"xdotool", "windowactivate", "--sync", std::to_string(dialog)});
    // Read before the clock starts, so this reading is not part of the time measured. The clock
    // does include running xdotool to press Return.
    double shellCpu0 = ProcessCpuSeconds(shell.pid());
    auto t0 = Clock::now();
    tool({"xdotool", "key", "--clearmodifiers", "Return"});
    // Reports pile up over the rounds, so round 2 waits for two of them; the one left from round 1
    // is not enough.
    if (!Eventually([&] { return ends().size() >= size_t(round); }, 600s)) {
      std::fprintf(stderr, "the download did not end\n");
      return 1;
    }
    double shellSeconds = Seconds(Clock::now() - t0);
    // Counts the shell's own process alone, not other processes it may have started.
    double shellCpu = ProcessCpuSeconds(shell.pid()) - shellCpu0;
    end = ends()[size_t(round - 1)];
    struct stat st {};
    // The report and the file on disk must both give the full size. The defaults, false and -1,
    // make a report that lacks a field fail.
    bool exact = end.value("isComplete", false) && end.value("totalBytes", -1.0) == double(size) &&
                 end.value("currentBytes", -1.0) == double(size) && ::stat(saved.c_str(), &st) == 0 &&
                 st.st_size == size;
    allExact = allExact && exact;
    // A file left here could pass the next round's size check.
    fs::remove(saved);
    // The dialog must be gone before the next round looks for one.
    Eventually([&] { return tool({"xdotool", "search", "--onlyvisible", "--name", "^Save File$"}).empty(); }, 10s);

    // Taking a difference leaves out what earlier children, such as the xdotool runs, had used.
    double curlCpu0 = ChildCpuSeconds();
    auto c0 = Clock::now();
    testpeer::Run({testpeer::FindProgram({"curl"}), "-s", "-o", home.path() + "/curl.bin", url}, {}, 600s);
    double curlSeconds = Seconds(Clock::now() - c0);
    double curlCpu = ChildCpuSeconds() - curlCpu0;
    fs::remove(home.path() + "/curl.bin");

    double shellRate = double(size) / shellSeconds, curlRate = double(size) / curlSeconds;
    shellRates.push_back(shellRate);
    curlRates.push_back(curlRate);
    // Kept for each round, because the median printed at the end is that of the ratios, not the
    // ratio of the two medians. At the default size, 4 s for the shell and 3.2 s for curl are
    // 536.9 and 671.1 MB/s, a ratio of 0.80.
    ratios.push_back(shellRate / curlRate);
    std::printf("round %d: shell %.1f MB/s (%.2f s, counts %s, shell process CPU %.2f s); curl %.1f MB/s (%.2f s, "
                "CPU %.2f s); ratio %.2f\n",
                round, shellRate / 1e6, shellSeconds, exact ? "exact" : "WRONG", shellCpu, curlRate / 1e6,
                curlSeconds, curlCpu, shellRate / curlRate);
    std::fflush(stdout);
  }
  shell.Stop(5s);
  std::printf("median: shell %.1f MB/s, curl %.1f MB/s, ratio %.2f (goal: at least 0.8); counts %s\n",
              Median(shellRates) / 1e6, Median(curlRates) / 1e6, Median(ratios), allExact ? "exact" : "WRONG");
  std::printf("last report %s\n", end.dump().c_str());
  // The exit status depends on the counts only; a ratio under the goal still returns 0.
  return allExact ? 0 : 1;
}
