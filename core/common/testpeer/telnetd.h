// A real telnet server for the telnet terminal's tests: inetutils telnetd,
// run per connection the way inetd runs it (the accepted socket as its
// standard input), with a plain shell instead of a login.
//
// Debian's package would bring an inetd that serves logins on port 23, so
// the build unpacks the program into its own folder instead of installing
// it (scripts/install-deps.sh); a telnetd in PATH or /usr/sbin is used too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tolvan::testpeer {

class Telnetd {
 public:
  // Listens on 127.0.0.1 at a free port and serves one connection.
  Telnetd();
  ~Telnetd();
  Telnetd(const Telnetd&) = delete;
  Telnetd& operator=(const Telnetd&) = delete;

  uint16_t port() const { return port_; }
  // The program that serves the connection.
  static std::string Program();

 private:
  void Serve();

  std::string program_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tolvan::testpeer
