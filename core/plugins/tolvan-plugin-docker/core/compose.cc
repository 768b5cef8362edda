#include "core/plugins/tolvan-plugin-docker/core/compose.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <any>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"
#include "core/plugins/tolvan-plugin-docker/core/tasks.h"

namespace tolvan::docker {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

constexpr auto kBackendConnect = std::chrono::seconds(10);
// The packets of a compose command's output.
constexpr size_t kChunk = 4096;
// The largest compose file read: it comes whole into one reply.
constexpr size_t kMaxFile = 16u << 20;

ComposeConfigReadReq DecodeRead(std::string_view text) {
  ComposeConfigReadReq r;
  Object(json::parse(text), "ComposeConfigReadReq").Read("path", r.Path);
  return r;
}
ComposeConfigWriteReq DecodeWrite(std::string_view text) {
  ComposeConfigWriteReq r;
  json j = json::parse(text);
  Object o(j, "ComposeConfigWriteReq");
  o.Read("path", r.Path);
  o.Read("data", r.Data);
  return r;
}
ComposeConfigActionReq DecodeAction(std::string_view text) {
  ComposeConfigActionReq r;
  json j = json::parse(text);
  Object o(j, "ComposeConfigActionReq");
  o.Read("path", r.Path);
  o.Read("action", r.Action);
  return r;
}

DockerConnConfig Config(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(kConfigKey);
  if (!v) throw Error("the session has no settings");
  return std::any_cast<DockerConnConfig>(*v);
}

bool Sudo(const DockerConnConfig& c) { return c.Protocol == 2; }

// A command on the tab's SSH host; with sudo its prompt is answered with the
// tab's password before any input goes out.
std::shared_ptr<plugin::SshExecConn> Remote(const DockerConnConfig& c, const Context& ctx, const std::string& cmd,
                                            bool sudo, plugin::ExecErrorCallback onError) {
  const auto& env = plugin::Env();
  std::string url = env.AgentEndpoint + "/remote-control/ssh-exec?token=" + strutil::QueryEscape(c.SshConnToken) +
                    "&cmd=" + strutil::QueryEscape(cmd);
  return plugin::NewSshExecConn(url, env.Token, env.CurrentPluginId, sudo ? c.SshPassword : "", ctx, kBackendConnect,
                                sudo, std::move(onError));
}

// What a remote command says on its error stream (an answered sudo prompt
// never gets here) fails the request with that text, once the command is
// over: a program writes its message in several pieces.
class ErrorText {
 public:
  // The stream's task may still call it after the request is over.
  plugin::ExecErrorCallback Callback() {
    return [st = st_](const std::string& text) -> std::exception_ptr {
      std::lock_guard l(st->mu);
      if (st->text.size() < kMaxErrorText) st->text.append(text, 0, kMaxErrorText - st->text.size());
      return nullptr;
    };
  }
  // Throws the collected text, if any.
  void Check() {
    std::lock_guard l(st_->mu);
    if (!st_->text.empty()) throw Error(st_->text);
  }

 private:
  static constexpr size_t kMaxErrorText = 64 * 1024;
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Runs op on the command's stream, closes it, and fails with the command's
// error text before any other failure.
template <class F>
void RunRemote(const std::shared_ptr<plugin::SshExecConn>& exec, ErrorText& errors, F op) {
  try {
    op(*exec);
  } catch (...) {
    exec->Close();
    errors.Check();
    throw;
  }
  exec->Close();
  errors.Check();
}

// The command's output to its end, at most kMaxFile bytes.
std::string ReadToEnd(net::Conn& c) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = c.Read(buf, sizeof buf);
    if (n == 0) return out;
    if (out.size() + n > kMaxFile) throw Error("compose file larger than " + std::to_string(kMaxFile) + " bytes");
    out.append(buf, n);
  }
}

std::string LocalRead(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxFile)
    throw Error("compose file larger than " + std::to_string(kMaxFile) + " bytes");
  std::string data = localfs::ReadFile(path);
  if (data.size() > kMaxFile) throw Error("compose file larger than " + std::to_string(kMaxFile) + " bytes");
  return data;
}

void LocalWrite(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ErrnoError("open", path, errno);
  try {
    localfs::WriteAll(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw ErrnoError("close", path, errno);
}

// Sends packets while the channel is open; afterwards they are dropped.
void SendChunks(const rpc::ChannelPtr& ch, const char* method, const char* p, size_t n) {
  for (size_t off = 0; off < n; off += kChunk) {
    if (ch->IsClosed()) return;
    try {
      ch->Send(packet::CreatePacket(method, 0, std::string(p + off, std::min(kChunk, n - off))));
    } catch (const std::exception& e) {
      log::Debug("docker: compose output dropped: {}", e.what());
      return;
    }
  }
}

// Runs the compose command here, in dir; its two outputs go through two
// block pipes to the channel. Throws when it cannot start or fails.
void LocalAction(const rpc::ChannelPtr& ch, const std::string& dir, const std::string& action) {
  std::vector<std::string> argv = LocalComposeArgv(action);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw ErrnoError("pipe", "", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    throw ErrnoError("pipe", "", e);
  }
  fileutil::ChildSetup setup;
  setup.argv = argv;
  setup.dir = dir;
  setup.stdoutFd = out[1];
  setup.stderrFd = err[1];
  pid_t pid = -1;
  try {
    pid = fileutil::StartProcess(setup);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);

  auto outPipe = std::make_shared<byteutil::BlockBuffer>("", -1);
  auto errPipe = std::make_shared<byteutil::BlockBuffer>("", -1);
  TaskGroup copiers, forwarders;
  // The program's descriptors into the pipes.
  auto copy = [](int fd, std::shared_ptr<byteutil::BlockBuffer> to) {
    char buf[kChunk];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      try {
        to->Write(buf, size_t(n));
      } catch (const std::exception&) {
        // The forwarder is gone: the rest is read and dropped.
      }
    }
    ::close(fd);
  };
  auto forward = [ch](std::shared_ptr<byteutil::BlockBuffer> from, const char* method) {
    char buf[kChunk];
    for (;;) {
      size_t n = from->Read(buf, sizeof buf);
      if (n == 0) return;
      SendChunks(ch, method, buf, n);
    }
  };
  forwarders.Start("docker-compose-out", [=] { forward(outPipe, "composeActionLog"); });
  forwarders.Start("docker-compose-err", [=] { forward(errPipe, "error"); });
  copiers.Start("docker-compose-stdout", [=] { copy(out[0], outPipe); });
  copiers.Start("docker-compose-stderr", [=] { copy(err[0], errPipe); });
  int status = fileutil::WaitProcess(pid);
  copiers.Wait();
  outPipe->Close();
  errPipe->Close();
  forwarders.Wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) throw Error("exit status " + std::to_string(WEXITSTATUS(status)));
  throw Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
}

// What follows a remote compose command on its standard error: its exit
// status, which the SSH stream does not carry (compose writes its progress
// on standard error too, so that text says nothing of success).
constexpr std::string_view kComposeStatus = "-==tolvan-compose-exit==- ";

void RemoteAction(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const DockerConnConfig& c,
                  const std::string& cmd) {
  struct Status {
    std::mutex mu;
    std::string tail;  // the error text not yet sent: a status line may be cut
    std::optional<int> code;
  };
  auto status = std::make_shared<Status>();
  const std::string withStatus = "(" + cmd + "); printf '\\n" + std::string(kComposeStatus) + "%d\\n' \"$?\" >&2";
  // The command goes on when the channel closes, under the session.
  auto exec = Remote(c, conn->Ctx(), withStatus, Sudo(c), [ch, status](const std::string& text) -> std::exception_ptr {
    std::string send;
    {
      std::lock_guard l(status->mu);
      status->tail += text;
      std::string& t = status->tail;
      // Whole lines go on, except the status line, which is kept.
      for (size_t nl; (nl = t.find('\n')) != std::string::npos;) {
        std::string line = t.substr(0, nl + 1);
        t.erase(0, nl + 1);
        if (line.rfind(kComposeStatus, 0) == 0) {
          status->code = std::atoi(line.c_str() + kComposeStatus.size());
          continue;
        }
        // The line feed that goes before the status line ends no text.
        if (line != "\n") send += line;
      }
      if (t.size() > kChunk) send += std::exchange(t, std::string());
    }
    if (!send.empty()) SendChunks(ch, "error", send.data(), send.size());
    return nullptr;
  });
  struct Closer {
    std::shared_ptr<plugin::SshExecConn> e;
    ~Closer() { e->Close(); }
  } closer{exec};
  char buf[kChunk];
  for (size_t n; (n = exec->Read(buf, sizeof buf)) > 0;) SendChunks(ch, "composeActionLog", buf, n);
  std::optional<int> code;
  std::string rest;
  {
    std::lock_guard l(status->mu);
    code = status->code;
    rest.swap(status->tail);
  }
  if (!rest.empty()) SendChunks(ch, "error", rest.data(), rest.size());
  if (!code) throw Error("the compose command ended without its exit status");
  if (*code != 0) throw Error("exit status " + std::to_string(*code));
}

}  // namespace

std::string ComposeReadCommand(const std::string& path) { return "cat " + ShellQuote(path); }

std::string ComposeWriteCommand(const std::string& path, bool sudo) {
  // The content comes on the command's input, so the file holds exactly it.
  return sudo ? "sudo -S tee " + ShellQuote(path) + " >/dev/null" : "cat > " + ShellQuote(path);
}

std::string ComposeActionCommand(const std::string& dir, const std::string& action, bool sudo) {
  if (action != "up" && action != "down" && action != "restart" && action != "pull") throw Error("illegal");
  std::string a = action == "up" ? "up -d" : action;
  std::string s = sudo ? "sudo -S " : "";
  return "cd " + ShellQuote(dir) + " && (command -v docker-compose >/dev/null 2>&1 && " + s + "docker-compose " + a +
         " || " + s + "docker compose " + a + ")";
}

std::vector<std::string> LocalComposeArgv(const std::string& action) {
  std::vector<std::string> argv;
  try {
    argv.push_back(executil::LookPath("docker-compose"));
  } catch (const std::exception&) {
    argv = {"docker", "compose"};
  }
  argv.push_back(action);
  if (action == "up") argv.push_back("-d");
  return argv;
}

void composeConfigReadHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    ComposeConfigReadReq r = DecodeRead(req.Bytes());
    DockerConnConfig c = Config(conn);
    if (c.SshConnToken.empty()) return Success(conn, req, LocalRead(r.Path));
    ErrorText errors;
    auto exec = Remote(c, conn->Ctx(), ComposeReadCommand(r.Path), false, errors.Callback());
    std::string data;
    RunRemote(exec, errors, [&](net::Conn& e) { data = ReadToEnd(e); });
    Success(conn, req, data);
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

void composeConfigWriteHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    ComposeConfigWriteReq r = DecodeWrite(req.Bytes());
    DockerConnConfig c = Config(conn);
    if (c.SshConnToken.empty()) {
      LocalWrite(r.Path, r.Data);
      return Success(conn, req, std::string());
    }
    bool sudo = Sudo(c);
    ErrorText errors;
    auto exec = Remote(c, conn->Ctx(), ComposeWriteCommand(r.Path, sudo), sudo, errors.Callback());
    RunRemote(exec, errors, [&](net::Conn& e) {
      e.Write(r.Data.data(), r.Data.size());
      e.CloseWrite();
      ReadToEnd(e);
    });
    Success(conn, req, std::string());
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

void composeActionHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  try {
    ComposeConfigActionReq r = DecodeAction(req.Bytes());
    DockerConnConfig c = Config(conn);
    std::string cmd = ComposeActionCommand(r.Path, r.Action, Sudo(c));
    if (c.SshConnToken.empty()) LocalAction(ch, r.Path, r.Action);
    else RemoteAction(conn, ch, c, cmd);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  CloseChannel(ch, 0, "");
}

}  // namespace tolvan::docker
