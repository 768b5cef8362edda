// The terminal's command history (kept locally per saved connection, or in
// ~/.tolvan_history on the host), one-shot commands beside the shell, and the
// installation of a public key on the host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

using jsonrecord::Field;

namespace {

// Key of the slot in the connection's session where cmdHandle keeps its running command; also the
// label in its log line.
constexpr const char* kCmdSession = "cmdSession";
// Must stay unquoted in the remote commands: the shell expands a leading ~ only outside quotes.
constexpr const char* kRemoteHistory = "~/.tolvan_history";

// One history entry. The time is in milliseconds since the epoch and doubles as the entry's
// identity: ClearHistoryHandle finds the entry to remove by it.
struct HistoryItem {
  int64_t time = 0;
  std::string cmd;
};

nlohmann::ordered_json ItemJson(const HistoryItem& it) {
  nlohmann::ordered_json j;
  j["time"] = it.time;
  j["cmd"] = it.cmd;
  return j;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The id names the file when it is a plain file name; anything else (a path,
// "..", odd characters) is hashed, so no id leads outside the folder.
std::string LocalHistoryPath(const std::string& id) {
  // An id such as "c1" is used as it stands, while "a/b" fails the character test and becomes the
  // hex of its SHA-256. The length limit keeps a long id within what a file system takes as one
  // name.
  bool plain = !id.empty() && id.size() <= 128 && id != "." && id != "..";
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) plain = false;
  return plugin::GetPersistentDir("remote-control") + "/history/" + (plain ? id : util::HexEncode(util::Sha256Sum(id)));
}

// Requests on one file, from any tab, one at a time: an append during a
// clear's rewrite is not lost.
std::shared_ptr<std::mutex> FileLock(const std::string& path) {
  // mu guards only the map and is released on return; the caller then locks the file's own mutex.
  // Entries are never erased, so one path gives the same mutex for the life of the process.
  // Different spellings of one path would give different mutexes, so callers pass what
  // LocalHistoryPath returns.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& m = locks[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Returns the whole file or throws. When missing is given, it is set on a failed open and left
// alone on a failed read, which lets the caller treat the two differently.
std::string ReadAll(const std::string& path, bool* missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = true;
    throw Error("open " + path + ": " + ErrnoText(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the call before any byte is read; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept aside because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      throw Error("read " + path + ": " + ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The caller picks O_APPEND to add or O_TRUNC to replace. Mode 0600 counts only when the file is
// created; an existing file keeps its mode. Callers hold the file's lock, since one call may need
// several writes.
void WriteFile(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) throw Error("open " + path + ": " + ErrnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, and repeating it could loop forever, so it is
      // reported as EIO.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      throw Error("write " + path + ": " + ErrnoText(e));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(size_t(n));
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) throw Error("close " + path + ": " + ErrnoText(errno));
}

}  // namespace

// Reads lines of the form "<millis> <base64>" in file order: "1700000000000 bHM=" gives the time
// 1700000000000 and the command "ls". Blank lines, lines without a space and lines whose stamp is
// not all digits are skipped, so one damaged line does not cost the rest of the history.
std::vector<std::pair<int64_t, std::string>> parseHistory(std::string_view text) {
  std::vector<std::pair<int64_t, std::string>> items;
  size_t start = 0;
  // A text that ends in a newline gives one last empty line, which is skipped; start then becomes
  // size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view stamp = line.substr(0, sp);
    int64_t t = 0;
    // 18 digits at most keep the sum below within int64_t, whose largest value has 19 digits.
    bool ok = !stamp.empty() && stamp.size() <= 18;
    for (char c : stamp) ok = ok && c >= '0' && c <= '9';
    if (!ok) continue;
    for (char c : stamp) t = t * 10 + (c - '0');
    items.emplace_back(t, util::Base64StdDecodePrefix(line.substr(sp + 1)));
  }
  return items;
}

namespace {

// The common start of the history requests: settings and a session.
bool HistoryStart(const rpc::ConnPtr& conn, SshConfig& conf, std::unique_ptr<sshclient::Session>& session,
                  const packet::Packet& req) {
  // Returns false in pure-terminal mode, before any session is opened, and the handlers then
  // answer without touching a history. On true the caller owns an open session and closes it. The
  // session is opened for local history as well, so a lost client fails those requests too.
  conf = common::SessionGet<SshConfig>(conn, common::kSshConfig).value_or(SshConfig{});
  if (conf.EnabledPureTerm) return false;
  auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient);
  if (!client || !*client) throw Error("ssh connection closed");
  session = (*client)->NewSession(conn->Ctx());
  (void)req;
  return true;
}

// Runs a history command on the host under umask 077 (a new file is the
// user's alone); a non-zero exit answers its output.
std::string RunRemote(sshclient::Session& s, const std::string& cmd, bool ownTextWhenEmpty = false) {
  // CombinedOutput reports failure through err, so the output is still at hand when the command
  // fails. For an ExitError that output, usually the shell's message, becomes the error text;
  // other exceptions leave unchanged.
  std::exception_ptr err;
  std::string out = s.CombinedOutput("umask 077; " + cmd, &err);
  if (!err) return out;
  try {
    std::rethrow_exception(err);
  } catch (const sshclient::ExitError& e) {
    // With no output there would be an empty message, so the ExitError itself goes on and its own
    // text reaches the page.
    if (ownTextWhenEmpty && out.empty()) throw;
    throw Error(out);
  }
}

// Runs the body of a request and turns what it throws into an "error" reply, so handlers simply
// throw. The success reply is sent inside fn, which means a failure to send it also ends up here.
void Answer(const rpc::ConnPtr& conn, const packet::Packet& req, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const rpc::ConnClosedError&) {
    // The page went away: no one to answer.
  } catch (const std::exception& e) {
    try {
      conn->Reply("error", e.what(), req);
    } catch (const std::exception& e2) {
      log::Warn("ssh: answer not sent: {}", e2.what());
    }
  }
}

}  // namespace

// Replies with an array of {time, cmd}. It is empty, not an error, in pure-terminal mode and when
// no history file exists yet.
void QueryHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    // Being an int, the limit can add only digits and a sign to the remote command line.
    int limit = Field<int>(j, "limit");
    SshConfig conf;
    std::unique_ptr<sshclient::Session> s;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    if (HistoryStart(conn, conf, s, req)) {
      std::string text;
      if (conf.HistoryLocalStorage) {
        std::string path = LocalHistoryPath(conf.Id);
        auto lock = FileLock(path);
        std::lock_guard guard(*lock);
        bool missing = false;
        try {
          text = ReadAll(path, &missing);
        } catch (...) {
          // A file that could not be opened counts as an empty history; a failure while reading
          // still reaches the page.
          if (!missing) throw;
        }
      } else {
        // If tail fails, as before the first append, echo prints a blank line and the exit status
        // is 0. RunRemote then does not throw, and parseHistory skips the line.
        text = RunRemote(*s, "tail -n " + std::to_string(limit) + " " + kRemoteHistory + " 2>/dev/null || echo \"\"");
      }
      for (auto& [t, cmd] : parseHistory(text)) items.push_back(ItemJson({t, cmd}));
      s->Close();
    }
    conn->Reply("queryHistory", items, req);
  });
}

// Replies with the stored entry, so the page learns the time it needs for removing it later. In
// pure-terminal mode the reply looks the same, but nothing is stored.
void AppendHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    HistoryItem item{0, Field<std::string>(j, "cmd")};
    SshConfig conf;
    std::unique_ptr<sshclient::Session> s;
    bool store = HistoryStart(conn, conf, s, req);
    item.time = NowMillis();
    if (store) {
      // Base64 also keeps a command with line breaks on one line, which the line-based reader
      // depends on.
      std::string line = std::to_string(item.time) + " " + util::Base64StdEncode(item.cmd);
      if (conf.HistoryLocalStorage) {
        std::string path = LocalHistoryPath(conf.Id);
        std::error_code ec;
        auto dir = std::filesystem::path(path).parent_path();
        if (!std::filesystem::is_directory(dir)) {
          // The result in ec is not looked at here: if the folder could not be made, opening the
          // file in WriteFile fails and reports it. The chmod follows because the mode of a new
          // folder depends on the umask.
          std::filesystem::create_directories(dir, ec);
          ::chmod(dir.c_str(), 0700);
        }
        auto lock = FileLock(path);
        std::lock_guard guard(*lock);
        WriteFile(path, line + "\n", O_APPEND);
      } else {
        // Base64 holds no character the shell treats specially.
        RunRemote(*s, "echo " + line + " >> " + kRemoteHistory);
      }
      s->Close();
    }
    conn->Reply("appendHistory", ItemJson(item), req);
  });
}

// Time 0 clears the whole history; another value removes the entry with that stamp.
void ClearHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    int64_t time = Field<int64_t>(j, "time");
    SshConfig conf;
    std::unique_ptr<sshclient::Session> s;
    if (HistoryStart(conn, conf, s, req)) {
      if (conf.HistoryLocalStorage) {
        std::string path = LocalHistoryPath(conf.Id);
        // Held from the read to the rewrite, so an append cannot fall between them and be
        // overwritten.
        auto lock = FileLock(path);
        std::lock_guard guard(*lock);
        if (time == 0) {
          std::error_code ec;
          std::filesystem::remove(path, ec);
        } else {
          std::string text = ReadAll(path, nullptr);
          // The space ends the number: time 17 drops "17 bHM=" but keeps "170 bHM=".
          std::string prefix = std::to_string(time) + " ";
          std::string kept;
          size_t start = 0;
          while (start < text.size()) {
            size_t end = text.find('\n', start);
            // next lies behind the newline, so kept lines are copied byte for byte, and a last
            // line without a newline is handled as well.
            size_t next = end == std::string::npos ? text.size() : end + 1;
            std::string_view line(text.data() + start, next - start);
            if (line.substr(0, prefix.size()) != prefix) kept.append(line);
            start = next;
          }
          WriteFile(path, kept, O_TRUNC);
        }
      } else if (time == 0) {
        // The -f lets rm succeed when there is no file.
        RunRemote(*s, std::string("rm -rf ") + kRemoteHistory, true);
      } else {
        RunRemote(*s, "sed -i '/^" + std::to_string(time) + "/d' " + kRemoteHistory, true);
      }
      s->Close();
    }
    conn->Reply("clearHistory", "", req);
  });
}

// Appends the given public key to authorized_keys on the host, creating ~/.ssh if needed. The
// existing content is not looked at, so a repeated call adds the line again.
void CopyIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    std::string key = Field<std::string>(j, "publicKey");
    auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient);
    if (!client || !*client) throw Error("ssh connection closed");
    auto s = (*client)->NewSession(conn->Ctx());
    // The key travels on standard input: no text of it is ever read by the
    // remote shell (an echo would also rewrite backslash sequences).
    std::string cmd =
        "mkdir -p ~/.ssh\nchmod 700 ~/.ssh\ncat >> ~/.ssh/authorized_keys\nchmod 600 ~/.ssh/authorized_keys";
    auto in = s->StdinPipe();
    try {
      // The command must run before the key is written, and the input must be closed after it: cat
      // ends only at end of input, and Wait would otherwise not return.
      s->Start(cmd, conn->Ctx());
      std::string line = key + "\n";
      try {
        in->Write(line.data(), line.size());
        in->Close();
      } catch (const std::exception& e) {
        // A command that ended early reports why through its exit status.
        log::Warn("ssh: copyId input: {}", e.what());
      }
      s->Wait(conn->Ctx());
    } catch (const sshclient::ExitError& e) {
      throw Error(std::string("ssh-copy-id failed to execute: ") + e.what());
    }
    s->Close();
    conn->Reply("copyId", "success", req);
  });
}

// Runs the packet's bytes as one command on a session of its own. The work happens in a task, so a
// long command does not hold up the caller. The task starts from a weak reference, so while
// waiting to run it does not keep the connection alive; from the lock on it holds the connection
// until the command is done.
void cmdHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  std::string command(req.Bytes());
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("ssh-cmd", [weak, command, req] {
    try {
      auto c = weak.lock();
      if (!c) return;
      auto client = common::SessionGet<ClientPtr>(c, common::kSshClient);
      SessionPtr s = std::make_shared<SshSession>();
      try {
        if (!client || !*client) throw Error("ssh connection closed");
        s->session = (*client)->NewSession(c->Ctx());
      } catch (const std::exception& e) {
        log::Error("ssh session发生异常 type:{} err:{}", kCmdSession, e.what());
        // Unlike the history requests, which answer with "error", a session that cannot be opened
        // here closes the whole connection.
        common::CloseWithError(c, e.what());
        return;
      }
      // One slot per connection: a command while another runs keeps its
      // session to itself.
      bool kept = !c->Session().LoadOrStore(kCmdSession, s).second;
      std::string charset = common::SessionGet<std::string>(c, common::kCharset).value_or("UTF-8");
      std::exception_ptr err;
      // The output is converted even when the command failed, because it is then the text of the
      // error reply.
      std::string out = charsetutil::ConvertCharset(s->session->CombinedOutput(command, &err, c->Ctx()), charset,
                                                    "UTF-8");
      try {
        if (!err) {
          c->Reply("cmd", out, req);
        } else {
          try {
            std::rethrow_exception(err);
          } catch (const sshclient::ExitError&) {
            // A non-zero exit answers with what the command printed; other failures answer with
            // the exception's text.
            c->Reply("error", out, req);
          } catch (const std::exception& e) {
            c->Reply("error", e.what(), req);
          }
        }
      } catch (const std::exception& e) {
        log::Warn("ssh: cmd answer not sent: {}", e.what());
      }
      // Only the task that filled the slot may empty it, and only while it still holds this
      // session. The pointer form of any_cast gives null for another type instead of throwing.
      if (kept) {
        if (auto cur = c->Session().Load(kCmdSession); cur && std::any_cast<SessionPtr>(&*cur) &&
                                                        *std::any_cast<SessionPtr>(&*cur) == s)
          c->Session().Delete(kCmdSession);
      }
      s->session->Close();
    } catch (...) {
      // Nothing above the task would handle an exception, so the last resort is the log.
      log::Error("ssh: cmd task: {}", CurrentExceptionMessage());
    }
  });
}

}  // namespace tolvan::remotecontrol::ssh
