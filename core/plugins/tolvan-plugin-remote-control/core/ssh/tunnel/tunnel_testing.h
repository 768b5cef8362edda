// The forwarding tests' targets on loopback: nginx serving a file of random
// bytes, and socat services that count what they get ("wc -c") or echo it,
// each on TCP and on a unix socket the sshd's test account may open.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/testpeer/testpeer.h"

namespace tolvan::remotecontrol::ssh::tunneltest {

using namespace std::chrono_literals;

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool WaitPath(const std::string& path, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// True while something accepts connections on 127.0.0.1 (or ::1) at port.
inline bool Accepts(const std::string& host, uint16_t port) {
  try {
    net::DialTcp(Context(), host, port)->Close();
    return true;
  } catch (const std::exception&) {
    return false;  // refused: nothing listens
  }
}

// Polls until the port refuses; false when it still accepts after limit.
inline bool RefusesWithin(uint16_t port, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (!Accepts("127.0.0.1", port)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class Targets {
 public:
  // fileBytes: the size of nginx's "/big" file.
  explicit Targets(size_t fileBytes) : dir_("tunnel-targets-") {
    chmod(dir_.path().c_str(), 0755);
    std::string d = dir_.path();
    std::filesystem::create_directories(d + "/www");
    std::mt19937_64 rng(42);
    bigFile_ = d + "/www/big";
    {
      std::ofstream f(bigFile_, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (size_t left = fileBytes; left > 0;) {
        for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
          uint64_t v = rng();
          std::memcpy(chunk.data() + i, &v, 8);
        }
        size_t n = std::min(left, chunk.size());
        f.write(chunk.data(), std::streamsize(n));
        left -= n;
      }
    }
    dir_.Write("www/index.html", "<html>tunnel test page</html>\n", 0644);

    nginxPort_ = testpeer::FreePort();
    std::string conf = "daemon off; master_process off; worker_processes 1; error_log " + d + "/nginx.log; pid " + d +
                       "/nginx.pid;\nevents { worker_connections 512; }\nhttp { access_log off; sendfile on; "
                       "client_body_temp_path " + d + "/t1; proxy_temp_path " + d + "/t2; fastcgi_temp_path " + d +
                       "/t3; uwsgi_temp_path " + d + "/t4; scgi_temp_path " + d + "/t5;\n server { listen 127.0.0.1:" +
                       std::to_string(nginxPort_) + "; root " + d + "/www; } }\n";
    std::string confPath = dir_.Write("nginx.conf", conf, 0644);
    nginx_ = std::make_unique<testpeer::Process>(
        std::vector<std::string>{testpeer::FindProgram({"nginx"}, {"/usr/sbin"}), "-p", d, "-c", confPath},
        testpeer::ProcessOptions{});

    std::string socat = testpeer::FindProgram({"socat"});
    wcPort_ = testpeer::FreePort();
    echoPort_ = testpeer::FreePort();
    wcSock_ = d + "/wc.sock";
    echoSock_ = d + "/echo.sock";
    // socat ends a connection half a second after one side's end unless told
    // otherwise: on a loaded machine "wc -c" had not answered by then.
    auto start = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin() + 1, {"-t", "30"});
      procs_.push_back(std::make_unique<testpeer::Process>(argv, testpeer::ProcessOptions{}));
    };
    start({socat, "TCP-LISTEN:" + std::to_string(wcPort_) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:wc -c"});
    start({socat, "TCP-LISTEN:" + std::to_string(echoPort_) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    start({socat, "UNIX-LISTEN:" + wcSock_ + ",fork,mode=777", "EXEC:wc -c"});
    start({socat, "UNIX-LISTEN:" + echoSock_ + ",fork,mode=777", "EXEC:cat"});
    if (!testpeer::WaitPort(nginxPort_, 20s) || !testpeer::WaitPort(wcPort_, 20s) ||
        !testpeer::WaitPort(echoPort_, 20s) || !WaitPath(wcSock_) || !WaitPath(echoSock_))
      throw std::runtime_error("tunnel targets did not start: " + testpeer::Tail(d + "/nginx.log"));
  }

  uint16_t nginxPort() const { return nginxPort_; }
  uint16_t wcPort() const { return wcPort_; }
  uint16_t echoPort() const { return echoPort_; }
  const std::string& wcSock() const { return wcSock_; }
  const std::string& echoSock() const { return echoSock_; }
  const std::string& bigFile() const { return bigFile_; }
  std::string bigContent() const { return Slurp(bigFile_); }
  const std::string& dir() const { return dir_.path(); }

 private:
  testpeer::TempDir dir_;
  std::string bigFile_;
  uint16_t nginxPort_ = 0, wcPort_ = 0, echoPort_ = 0;
  std::string wcSock_, echoSock_;
  std::unique_ptr<testpeer::Process> nginx_;
  std::vector<std::unique_ptr<testpeer::Process>> procs_;
};

}  // namespace tolvan::remotecontrol::ssh::tunneltest
