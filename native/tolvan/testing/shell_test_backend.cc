// A stand-in backend for the shell's tests. It listens where the real one
// does and answers from ./stub.json (the shell starts it in its folder):
//   {"version": 506, "versionName": "5.0.6", "ready": true,
//    "restart": "ok" | "refuse" | "stall", "message": "...", "root": 200}
// The file is read again for every request, so a test can change the answers.
// Routes: GET /ready, POST /hot-update/prepare-restart ("ok" answers 200 and
// exits, "refuse" answers 400 with the message, "stall" never answers),
// GET / (status "root"; the page ./pages/index.html when there is one), GET /page/NAME[?csp=POLICY]
// (./pages/NAME, a script when NAME ends in ".js", with that Content-Security-Policy),
// GET /download (a file of type application/octet-stream), GET /files/NAME[?name=SHOWN] (./pages/NAME as
// an attachment named SHOWN, else NAME), GET /big?size=N (an attachment of N bytes made on the fly),
// GET /database/blob-download?size=N[&name=SHOWN][&chunked=1][&cut=K] (the same as the backend's export
// route answers it: an attachment, its length announced unless chunked, cut after K bytes with cut, and
// with hold=1 the connection then kept open for a minute instead; each
// request appends "blob-download" and its User-Agent to ./results.txt),
// POST /result (the body appended as a line to ./results.txt), GET /ws-probe (a WebSocket attempt: the line
// "ws-probe" appended to ./results.txt, then 404), POST /emit?to=stdout|stderr (writes the body in one
// write), GET /self (pid, working folder, program and the descriptors it was
// started with).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/http/http.h"
#include "native/tolvan/shell/settings.h"

namespace {

using nlohmann::json;

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string Link(const char* path) {
  char buf[4096];
  ssize_t n = ::readlink(path, buf, sizeof(buf));
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

json LoadConfig() {
  FILE* f = std::fopen("stub.json", "rb");
  std::string text;
  if (f) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  json v = json::parse(text, nullptr, false);
  return v.is_object() ? v : json::object();
}

void Append(const std::string& line) {
  if (FILE* f = std::fopen("results.txt", "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main() {
  using namespace tolvan;
  const std::vector<int> startFds = OpenDescriptors();
  std::printf("stub backend %d starting\n", LoadConfig().value("version", 0));
  std::fflush(stdout);
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    const json conf = LoadConfig();
    w.Header().Set("Content-Type", "application/json");
    if (r.path == "/ready") {
      bool ready = conf.value("ready", true);
      w.WriteHeader(ready ? 200 : 503);
      w.Write(json{{"ready", ready}, {"version", conf.value("version", 0)},
                   {"versionName", conf.value("versionName", "")}}
                  .dump());
    } else if (r.path == "/hot-update/prepare-restart") {
      std::string mode = conf.value("restart", "ok");
      if (mode == "stall") {
        std::this_thread::sleep_for(std::chrono::seconds(30));
      } else if (mode == "refuse") {
        w.WriteHeader(400);
        w.Write(json{{"code", 3}, {"message", conf.value("message", "")}}.dump());
      } else {
        w.Write(R"({"code":0,"message":"","body":"ok"})");
        w.Flush();
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::_exit(0);
        }).detach();
      }
    } else if (r.path == "/emit") {
      std::string body = r.ReadBody();
      int fd = r.FormValue("to") == "stderr" ? 2 : 1;
      [[maybe_unused]] ssize_t n = ::write(fd, body.data(), body.size());
      w.Write("{}");
    } else if (r.path == "/self") {
      w.Write(json{{"pid", ::getpid()}, {"cwd", Link("/proc/self/cwd")}, {"exe", Link("/proc/self/exe")},
                   {"fds", startFds}}
                  .dump());
    } else if (r.path == "/" || r.path.starts_with("/page/")) {
      std::string name = r.path == "/" ? "index.html" : r.path.substr(6);
      std::string page;
      if (name.find('/') == std::string::npos && name.find("..") == std::string::npos) {
        if (FILE* f = std::fopen(("pages/" + name).c_str(), "rb")) {
          char buf[4096];
          for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) page.append(buf, n);
          std::fclose(f);
        }
      }
      if (!page.empty()) {
        w.Header().Set("Content-Type", name.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8");
      }
      if (!r.FormValue("csp").empty()) w.Header().Set("Content-Security-Policy", r.FormValue("csp"));
      w.WriteHeader(r.path == "/" ? conf.value("root", 200) : page.empty() ? 404 : 200);
      w.Write(page.empty() ? std::string("{}") : page);
    } else if (r.path == "/download") {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(std::string(4096, 'x'));
    } else if (r.path.starts_with("/files/")) {
      std::string name = r.path.substr(7);
      std::string body;
      if (name.find('/') == std::string::npos && name.find("..") == std::string::npos) {
        if (FILE* f = std::fopen(("pages/" + name).c_str(), "rb")) {
          char buf[4096];
          for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) body.append(buf, n);
          std::fclose(f);
        }
      }
      std::string shown = r.FormValue("name").empty() ? name : r.FormValue("name");
      w.Header().Set("Content-Type", "text/csv");
      w.Header().Set("Content-Disposition", "attachment; filename=\"" + shown + "\"");
      w.Write(body);
    } else if (r.path == "/big" || r.path == "/database/blob-download") {
      // Streamed in 1 MiB pieces of a pattern: nothing of that size is ever held.
      bool blob = r.path != "/big";
      if (blob) Append("blob-download " + r.header.Get("User-Agent") + "\n");
      long long size = std::atoll(r.FormValue("size").c_str());
      long long send = blob && !r.FormValue("cut").empty() ? std::atoll(r.FormValue("cut").c_str()) : size;
      std::string name = blob && !r.FormValue("name").empty() ? r.FormValue("name") : "big.bin";
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Disposition", blob ? "attachment;filename=" + name : "attachment; filename=\"big.bin\"");
      if (!blob || r.FormValue("chunked").empty()) w.Header().Set("Content-Length", std::to_string(size));
      std::string piece(1 << 20, '\0');
      for (size_t i = 0; i < piece.size(); i++) piece[i] = char(i * 131 % 251);
      try {
        for (long long left = std::min(size, send); left > 0; left -= (long long)piece.size()) {
          w.Write(piece.data(), size_t(std::min<long long>(left, (long long)piece.size())));
        }
      } catch (const std::exception&) {
        // the client went away
      }
      if (blob && !r.FormValue("hold").empty()) {
        w.Flush();
        std::this_thread::sleep_for(std::chrono::seconds(60));
      }
    } else if (r.path == "/ws-probe") {
      Append("ws-probe\n");
      w.WriteHeader(404);
    } else if (r.path == "/result") {
      std::string body = r.ReadBody();
      if (FILE* f = std::fopen("results.txt", "ab")) {
        std::fwrite(body.data(), 1, body.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
      }
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Write("{}");
    } else {
      w.WriteHeader(404);
    }
  });
  try {
    auto listener = net::ListenTcp("127.0.0.1", uint16_t(tolvan::shell::kBackendPort));
    server.Serve(*listener);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stub backend: %s\n", e.what());
    return 1;
  }
  return 0;
}
