#include "core/common/testpeer/telnetd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "core/common/testpeer/testpeer.h"

#ifndef TOLVAN_TEST_TOOLS_DIR
#define TOLVAN_TEST_TOOLS_DIR ""
#endif

namespace tolvan::testpeer {

std::string Telnetd::Program() {
  std::string tools = TOLVAN_TEST_TOOLS_DIR;
  std::vector<std::string> dirs = {"/usr/sbin", "/sbin"};
  if (!tools.empty()) dirs.insert(dirs.begin(), tools + "/usr/sbin");
  try {
    return FindProgram({"telnetd", "in.telnetd"}, dirs);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + " (scripts/install-deps.sh unpacks inetutils-telnetd into " +
                             tools + ")");
  }
}

Telnetd::Telnetd() : program_(Program()) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("telnetd peer: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("telnetd peer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

Telnetd::~Telnetd() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);  // ends a pending accept
  thread_.join();
  ::close(listenFd_);
}

// The child is started from this thread, which lives until the server is
// destroyed: the child's parent-death signal is tied to it.
void Telnetd::Serve() {
  int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  std::unique_ptr<Process> proc;
  try {
    ProcessOptions opt;
    opt.stdinFd = conn;  // telnetd speaks the protocol on its standard input
    opt.env = {{"PS1", "tolvan-telnet$ "}, {"TERM", "dumb"}};
    proc = std::make_unique<Process>(std::vector<std::string>{program_, "-h", "-E", "/bin/sh"}, opt);
  } catch (const std::exception&) {
    // No telnetd here: the connection closes and the test says so.
  }
  ::close(conn);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  proc.reset();
}

}  // namespace tolvan::testpeer
