// The shell's core as a command-line tool for its tests.
//   resolve          the runtime entry and the expected backend version
//   probe URL        exit 0 when the URL answers 200 within 50 probes 50 ms apart
//   open URL...      hands each URL to OpenExternalUrl
//   screen           the default screen's size
//   run              launches the backend as the shell does; prints "raise" and
//                    "close-windows" (then exits) and answers stdin lines
//                    "restart URL VERSION NAME" ("-" for an empty URL or name)
//                    with "restart true" or "restart false <error>", and
//                    "pid" with "pid <backend's process id>"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/paths.h"
#include "native/tolvan/shell/supervisor.h"

using namespace tolvan::shell;

namespace {

std::mutex outMutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Run() {
  BackendSupervisor& b = Backend();
  b.raiseHook = [] { Say("raise"); };
  b.closeHook = [] {
    Say("close-windows");
    std::exit(0);
  };
  b.StartBackend();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, url, name;
    int version = 0;
    in >> cmd >> url >> version >> name;
    if (cmd == "pid") Say("pid " + std::to_string(Backend().BackendPid()));
    if (cmd != "restart") continue;
    if (url == "-") url.clear();
    if (name == "-") name.clear();
    std::thread([url, version, name] {
      std::string err;
      bool ok = Backend().RestartBackend(url, version, name, err);
      Say(ok ? "restart true" : "restart false " + err);
    }).detach();
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "resolve") {
    ResolvedRuntimeEntry e = ResolveRuntimeEntry();
    std::printf("found %s\nversion %d\npath %s\nexpected %d\n", e.found ? "true" : "false", e.version,
                e.executablePath.c_str(), ExpectedBackendVersion());
    return 0;
  }
  if (cmd == "probe" && argc == 3) return WaitForAppUrl(argv[2], 50, 50) ? 0 : 1;
  if (cmd == "open") {
    for (int i = 2; i < argc; i++) OpenExternalUrl(argv[i]);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the openers run on detached threads
    return 0;
  }
  if (cmd == "screen") {
    int w = -1, h = -1;
    GetDefaultScreenSize(w, h);
    std::printf("%d %d\n", w, h);
    return 0;
  }
  if (cmd == "run") return Run();
  std::fprintf(stderr, "usage: tolvan-shellcore resolve | probe URL | open URL... | screen | run\n");
  return 2;
}
