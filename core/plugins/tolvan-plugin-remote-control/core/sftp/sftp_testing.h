// Test helpers: streams over net::Conn, sftp-server as a child over pipes,
// and a scripted server that answers as each test tells it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"

namespace tolvan::remotecontrol::sftp::testing {

inline std::shared_ptr<myioutil::Reader> ReaderOf(net::ConnPtr c) {
  return myioutil::ReadFunc([c](void* p, size_t n) { return c->Read(p, n); });
}

// Closing ends the writing half (EOF for the peer).
inline std::shared_ptr<myioutil::WriteCloser> WriterOf(net::ConnPtr c) {
  return myioutil::WriteCloserFunc([c](const void* p, size_t n) { c->Write(p, n); }, [c] { c->CloseWrite(); });
}

// The write end of a pipe; Close closes the descriptor, which is the
// reader's end of input.
class PipeWriter : public myioutil::WriteCloser {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() override { Close(); }
  void Write(const void* p, size_t n) override {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
      int fd = fd_.load();
      if (fd < 0) throw net::ClosedError();
      ssize_t w = ::write(fd, b, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw Error("write: " + ErrnoText(errno));
      b += w;
      n -= size_t(w);
    }
  }
  void Close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

// Debian's sftp-server as a child process over two pipes.
class SftpServerProcess {
 public:
  explicit SftpServerProcess(const std::vector<std::string>& extraArgs = {}) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw Error("pipe failed");
    std::string prog = testpeer::FindProgram({"sftp-server"}, {"/usr/lib/openssh", "/usr/libexec/openssh"});
    std::vector<std::string> args = {prog};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = std::make_shared<PipeWriter>(toChild[1]);
    out = net::AdoptFd(fromChild[0], false);
  }
  ~SftpServerProcess() {
    in->Close();
    out->Close();
    Kill(SIGKILL);
  }
  void Kill(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      if (sig == SIGKILL) {
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
      }
    }
  }
  std::unique_ptr<Client> Connect(const std::vector<ClientOption>& opts = {}) {
    return Client::NewClientPipe(ReaderOf(out), in, opts);
  }

  std::shared_ptr<PipeWriter> in;  // the server's standard input
  net::ConnPtr out;                // and its output

 private:
  pid_t pid_ = -1;
};

// A frame as the server sends it.
inline std::string Frame(uint8_t type, const std::string& payload) {
  std::string b;
  marshalUint32(b, uint32_t(payload.size() + 1));
  b.push_back(char(type));
  return b + payload;
}

inline std::string VersionPayload(uint32_t version, const std::vector<std::pair<std::string, std::string>>& ext = {}) {
  std::string b;
  marshalUint32(b, version);
  for (const auto& [k, v] : ext) {
    marshalString(b, k);
    marshalString(b, v);
  }
  return b;
}

inline std::string StatusPayload(uint32_t id, uint32_t code, const std::string& msg = "") {
  std::string b;
  marshalUint32(b, id);
  marshalUint32(b, code);
  marshalString(b, msg);
  marshalString(b, "");
  return b;
}

// An in-process server over a socket pair: `script` runs on its own thread
// with the server's end; the client gets the other end.
class ScriptedServer {
 public:
  using Script = std::function<void(net::Conn& server)>;
  explicit ScriptedServer(Script script) {
    auto [a, b] = net::Pipe();
    client_ = a;
    server_ = b;
    thread_ = std::thread([this, script] {
      try {
        script(*server_);
      } catch (const std::exception&) {
        // The client closed its end: the script is over.
      }
      server_->Close();  // the client's receive task sees the end
    });
  }
  ~ScriptedServer() {
    server_->Close();
    client_->Close();
    thread_.join();
  }
  std::unique_ptr<Client> Connect(const std::vector<ClientOption>& opts = {}) {
    return Client::NewClientPipe(ReaderOf(client_), WriterOf(client_), opts);
  }
  net::Conn& server() { return *server_; }

  // Reads one request frame: (type, payload).
  static std::pair<uint8_t, std::string> ReadRequest(net::Conn& c) {
    char len[4];
    net::ReadFull(c, len, 4);
    std::string_view lv(len, 4);
    uint32_t n = unmarshalUint32Safe(lv);
    std::string body(n, '\0');
    net::ReadFull(c, body.data(), n);
    return {uint8_t(body[0]), body.substr(1)};
  }
  // Reads INIT and answers VERSION 3.
  static void Handshake(net::Conn& c) {
    ReadRequest(c);
    c.Write(Frame(sshFxpVersion, VersionPayload(3)));
  }

 private:
  net::ConnPtr client_, server_;
  std::thread thread_;
};

// A sudo rule, written by the test and removed after it, that lets the test
// account run sftp-server as root with its password.
class SudoRule {
 public:
  explicit SudoRule(const std::string& user) : path_("/etc/sudoers.d/tolvan-test-" + user) {
    std::ofstream(path_) << user << " ALL=(root) " << ServerPath() << "\n";
    ::chmod(path_.c_str(), 0440);
  }
  ~SudoRule() { std::filesystem::remove(path_); }
  static std::string ServerPath() {
    return testpeer::FindProgram({"sftp-server"}, {"/usr/lib/openssh", "/usr/libexec/openssh"});
  }

 private:
  std::string path_;
};

inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace tolvan::remotecontrol::sftp::testing
