// Helpers of the transfer tests that run a program over pipes: what a test
// collects, writes or reads, and the program itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::testpeer::pipetest {

class Collector : public myioutil::Writer {
 public:
  void Write(const void* p, size_t n) override {
    std::lock_guard l(mu_);
    s_.append(static_cast<const char*>(p), n);
  }
  using myioutil::Writer::Write;
  std::string Text() {
    std::lock_guard l(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

class FdWriter : public myioutil::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(const void* p, size_t n) override {
    auto b = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t k = ::write(fd_, b, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw Error("write to the program failed");
      b += k;
      n -= size_t(k);
    }
  }
  using myioutil::Writer::Write;

 private:
  int fd_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// A program whose standard input is a pipe (Input()) and whose output is
// read by a task of its own into sink, as a terminal's output pump would.
class PipedProgram {
 public:
  // stderrPath: where standard error goes ("": with the output).
  PipedProgram(std::vector<std::string> argv, const std::string& dir, const std::string& stderrPath = "") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw Error("pipe");
    toChild_ = in[1];
    stdinFd_ = in[0];
    setup_.argv = std::move(argv);
    setup_.dir = dir;
    setup_.stdinFd = in[0];
    setup_.stdoutFd = out[1];
    errFd_ = stderrPath.empty() ? -1 : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    setup_.stderrFd = errFd_ >= 0 ? errFd_ : out[1];
    fromChild_ = out[0];
    outWrite_ = out[1];
  }
  std::shared_ptr<myioutil::Writer> Input() { return std::make_shared<FdWriter>(toChild_); }
  void Start(std::function<void(const char*, size_t)> sink) {
    pid_ = fileutil::StartProcess(setup_);
    ::close(stdinFd_);
    ::close(outWrite_);
    if (errFd_ >= 0) ::close(errFd_);
    int from = fromChild_;
    pump_ = std::thread([from, sink] {
      std::string buf(65536, '\0');
      for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sink(buf.data(), size_t(n));
      }
      ::close(from);
    });
  }
  ~PipedProgram() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pump_.joinable()) pump_.join();
    ::close(toChild_);
  }
  // The exit status, or -1 when the program still ran after the limit.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        if (pump_.joinable()) pump_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  fileutil::ChildSetup setup_;
  pid_t pid_ = -1;
  int toChild_ = -1, stdinFd_ = -1, fromChild_ = -1, outWrite_ = -1, errFd_ = -1;
  bool exited_ = false;
  std::thread pump_;
};

}  // namespace tolvan::testpeer::pipetest
