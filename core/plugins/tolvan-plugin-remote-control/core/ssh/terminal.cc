// "/ssh": the interactive terminal. The page's keystrokes go into the shell's
// input pipe in arrival order; the shell's output comes back as "shell"
// pushes in UTF-8; the shell's end closes the socket.
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <re2/re2.h>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/x11.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// Session key of the shell's SessionPtr: shellInput opens the shell under it, changeSizeHandle
// looks it up, and closeSshSession is given it when the shell ends or a write fails.
constexpr const char* kShellSession = "shellSession";
constexpr const char* kShellReady = "shellReady";
// Holds the LogStart callback while the log has yet to start. It is deleted once the start
// succeeds or the connection closes.
constexpr const char* kShellLogStart = "shellLogStart";
constexpr const char* kZModem = "zmodem";
constexpr const char* kTrzsz = "trzsz";
// Its presence alone reroutes keystrokes: shellInput then writes to this pipe instead of the
// shell's input.
constexpr const char* kTrzszInput = "trzszInput";
// The longest unfinished escape sequence kept for the next chunk.
constexpr size_t kMaxCarry = 64;

using LogStart = std::function<void()>;

// The beginning of an escape sequence that the next chunk may finish.
const RE2& PartialEscape() {
  // Full-matched against the tail of a chunk, so it accepts only sequences with no end yet:
  // "\x1B[31" matches, "\x1B[31m" does not. The first branch covers an OSC string still lacking
  // its BEL. The object is never deleted, so it stays usable during static destruction.
  static const RE2* re =
      new RE2(R"((?:\x1B\][^\x07]*|[\x1B\x{9B}][\[\]()#;?]*(?:\d{1,4}(?:;\d{0,4})*)?))");
  return *re;
}

// For background tasks that may outlive the connection: a connection that is gone is skipped
// silently, and a failed send is only logged.
void SendQuiet(const std::weak_ptr<rpc::Conn>& weak, const char* method, const std::string& payload) {
  if (auto c = weak.lock()) {
    try {
      c->Send(method, payload);
    } catch (const std::exception& e) {
      log::Warn("ssh: {} not sent: {}", method, e.what());
    }
  }
}

std::string GlobalDataId(const rpc::ConnPtr& conn) {
  auto v = common::SessionGet<std::string>(conn, common::kGlobalDataId);
  return v ? *v : std::string();
}

// Copies until end of stream or until either side throws. Both ends look the same to the caller,
// which then reports on its channel, so a failed write to the page still counts as a finished
// stream.
void CopyOutput(std::shared_ptr<myioutil::Reader> from, std::shared_ptr<myioutil::Writer> to) {
  std::string buf(32768, '\0');
  try {
    for (;;) {
      size_t n = from->Read(buf.data(), buf.size());
      if (n == 0) return;
      to->Write(buf.data(), n);
    }
  } catch (const std::exception& e) {
    log::Debug("ssh: shell output copy ends: {}", e.what());
  }
}

// The set-up of the terminal's shell (see getSshSession).
SessionSetup ShellSetup(const rpc::ConnPtr& conn) {
  // The set-up and the tasks it starts hold the connection weakly, so a running shell does not
  // keep a closed tab's connection alive.
  std::weak_ptr<rpc::Conn> weak = conn;
  return [weak](const SessionPtr& s, const ClientPtr& client) {
    auto conn = weak.lock();
    if (!conn) throw Error("ssh connection closed");
    auto& m = conn->Session();
    SshConfig conf = common::SessionGet<SshConfig>(conn, common::kSshConfig).value_or(SshConfig{});
    std::string charset = common::SessionGet<std::string>(conn, common::kCharset).value_or("UTF-8");
    // Pure-terminal mode wins over enhanced mode when both are set.
    bool enhanced = conf.EnabledEnhanced && !conf.EnabledPureTerm;

    auto input = byteutil::NewBlockReadWriterBuf("", -1);
    // shellInput writes to this buffer and pumpInput drains it into the shell, so it has to be on
    // the session before a keystroke is handled.
    s->input = input;
    auto echo = std::make_shared<sshShellWriter>(charset, conn->Ctx(), weak);
    std::shared_ptr<ShellHook> hook;
    std::shared_ptr<myioutil::WriteCloser> out = echo;
    // In enhanced mode all page output passes through the hook, which sends "initialized" ahead of
    // the first text.
    if (enhanced) {
      hook = std::make_shared<ShellHook>(charset, weak, echo);
      out = hook;
    }

    // The file is opened here, but nothing is written until Start has run. If opening throws, the
    // terminal's set-up fails.
    if (!conf.LogPath.empty()) {
      auto logFile = std::make_shared<ShellLog>(conf.LogPath);
      common::AddCloseAction(conn, [logFile](const rpc::ConnPtr& c, std::exception_ptr) {
        c->Session().Delete(kShellLogStart);
        logFile->Close();
      });
      // The listener sits on the echo writer, below the hook, so the log gets the decoded UTF-8
      // text in both modes. It is set before the copy tasks start and could call it.
      echo->SetTextListener([logFile](std::string_view text) { logFile->Write(text); });
      // The entry is removed only after Start returns. When Start throws, the callback stays
      // stored and a later "shellReady" gets the same error again.
      auto start = [logFile, weak] {
        logFile->Start();
        if (auto c = weak.lock()) c->Session().Delete(kShellLogStart);
      };
      if (enhanced) {
        // "shellReady" and this set-up each store their entry before looking
        // at the other's; the start runs once whichever comes first.
        m.Store(kShellLogStart, LogStart(start));
        if (m.Contains(kShellReady)) {
          try {
            start();
          } catch (...) {
            logFile->Close();
            throw;
          }
        }
      } else {
        // Without enhanced mode the log does not wait for "shellReady", so it starts at once, and
        // a failure ends the set-up.
        try {
          start();
        } catch (...) {
          logFile->Close();
          throw;
        }
      }
    }

    // ZMODEM: the engine reads the shell's output; error output passes it by.
    std::shared_ptr<myioutil::Writer> stdoutTo = out;
    // ZMODEM takes precedence: with both options on, no trzsz filter is created. changeSizeHandle
    // tests the same condition.
    if (conf.EnableZModem) {
      PageText text = [echo, hook](std::string_view t) {
        if (hook) hook->WriteText(t);
        else echo->WriteText(t);
      };
      auto engine = createZModem(conn, input, out, text);
      stdoutTo = engine;
      m.Store(kZModem, engine);
      // A closed tab ends what waits on it: the engine lets go of its pipes.
      common::AddCloseAction(conn, [engine](const rpc::ConnPtr&, std::exception_ptr) { engine->Close(); });
    } else if (conf.EnableTrzsz) {
      auto filter = createTrzsz(conn, client, input, out);
      stdoutTo = trzsz::ServerOutputWriter(filter);
      // The page's keys reach the filter through a pipe of their own.
      auto keys = byteutil::NewBlockReadWriterBuf("", -1);
      m.Store(kTrzsz, filter);
      m.Store(kTrzszInput, keys);
      // Runs until the key pipe ends or the filter throws. Closing the reader afterwards makes a
      // blocked keystroke write fail instead of waiting for a reader that is gone.
      Go("ssh-trzsz-input", [keys, filter] {
        std::string buf(4096, '\0');
        try {
          for (size_t n; (n = keys->Read(buf.data(), buf.size())) > 0;) filter->ClientInput(buf.data(), n);
        } catch (const std::exception& e) {
          log::Debug("ssh: trzsz input ends: {}", e.what());
        }
        keys->CloseReader();
      });
      common::AddCloseAction(conn, [filter, keys](const rpc::ConnPtr&, std::exception_ptr) {
        filter->Close();
        keys->Close();
      });
    }

    auto stdinPipe = s->session->StdinPipe();
    auto stdoutPipe = s->session->StdoutPipe();
    auto stderrPipe = s->session->StderrPipe();
    // Environment and pty are requested before Shell, because the server applies them to the shell
    // it is about to start.
    auto refused = initEnv(s, client, conf);
    // The size comes from what changeSizeHandle stored last, and is 0 by 0 if the page has sent
    // none yet.
    s->session->RequestPty(conf.TerminalType.empty() ? "xterm-256color" : conf.TerminalType,
                           common::SessionGet<int>(conn, common::kWidth).value_or(0),
                           common::SessionGet<int>(conn, common::kHeight).value_or(0), conn->Ctx());
    s->session->Shell(conn->Ctx());
    // Without the hook, the page is told as soon as the shell runs. In enhanced mode
    // ShellHook::First sends this message instead.
    if (!enhanced) conn->Send("initialized", GlobalDataId(conn));
    // Written before the copy tasks start, so the warnings come ahead of the shell's own output.
    for (const auto& name : refused) {
      std::string line = "warning: the server refused environment variable " + name + "\r\n";
      if (hook) hook->WriteText(line);
      else echo->WriteText(line);
    }

    Go("ssh-shell-input", [input, stdinPipe] { pumpInput(input, stdinPipe); });
    // One slot for each stream, so neither TrySend finds the channel full, even when nobody is
    // receiving yet.
    auto copied = std::make_shared<Chan<bool>>(2);
    Go("ssh-shell-stdout", [stdoutPipe, stdoutTo, copied] {
      CopyOutput(stdoutPipe, stdoutTo);
      copied->TrySend(true);
    });
    Go("ssh-shell-stderr", [stderrPipe, out, copied] {
      CopyOutput(stderrPipe, out);
      copied->TrySend(true);
    });
    // Ends the terminal in a fixed order: wait for the status, let both streams drain for up to
    // five seconds each, flush the writer, send "exit", then close input, session and connection.
    // The page thus gets the last output before "exit".
    Go("ssh-shell-exit", [weak, s, input, out, copied] {
      try {
        std::exception_ptr err;
        try {
          s->session->Wait();
        } catch (...) {
          err = std::current_exception();
        }
        // The last output before "exit": the streams end right after the status.
        for (int i = 0; i < 2; i++)
          if (!copied->RecvFor(std::chrono::seconds(5))) break;
        try {
          out->Close();
        } catch (const std::exception&) {
          // The shell ended either way.
        }
        // "exit" marks a clean end only. After an error the page learns the reason from the
        // connection's close.
        if (!err) SendQuiet(weak, "exit", "");
        // Closed on both sides: a "shell" write waiting in the pipe fails now.
        input->CloseReader();
        // With the connection gone there is no session store left to clean up, so just the SSH
        // session is closed.
        auto c = weak.lock();
        if (c) closeSshSession(err, s, c->Session(), kShellSession);
        else s->session->Close();
        if (c && !c->IsClosed()) {
          try {
            c->Close(err);
          } catch (const std::exception&) {
            // Closed already.
          }
        }
      } catch (...) {
        log::Error("ssh: shell exit task: {}", CurrentExceptionMessage());
      }
    });
  };
}

// Opens the shell as well as feeding it: WsHandle calls it with an empty payload, which stops
// after getSshSession. A shell that cannot be opened closes the whole connection with the error
// text.
void shellInput(const rpc::ConnPtr& conn, std::string_view payload) {
  SessionPtr s;
  try {
    SshConfig conf = common::SessionGet<SshConfig>(conn, common::kSshConfig).value_or(SshConfig{});
    Context ctx = conn->Ctx();
    s = getSshSession(true, kShellSession, conn, ShellSetup(conn),
                      [conf, ctx](const ClientPtr& client) { return createSessionWithX11(client, conf, ctx); });
  } catch (...) {
    std::string text = CurrentExceptionMessage();
    log::Error("ssh: shell not opened: {}", text);
    common::CloseWithError(conn, text.empty() ? "unknown error" : text);
    return;
  }
  if (payload.empty()) return;
  std::string charset = common::SessionGet<std::string>(conn, common::kCharset).value_or("UTF-8");
  // The page types UTF-8 while the shell expects the configured charset; sshShellWriter converts
  // the other way.
  std::string data = charsetutil::ConvertCharset(payload, "UTF-8", charset);
  // Keys typed during a transfer would corrupt it; Ctrl-C cancels it.
  if (auto engine = common::SessionGet<std::shared_ptr<zmodem::ZModem>>(conn, kZModem); engine && *engine) {
    if ((*engine)->GetStatus() != zmodem::StatusIdle) {
      // The Ctrl-C itself is not passed on to the shell, and neither is the rest of that payload.
      if (data.find('\x03') != std::string::npos) (*engine)->Close();
      return;
    }
  }
  try {
    if (auto keys = common::SessionGet<std::shared_ptr<byteutil::BlockBuffer>>(conn, kTrzszInput); keys && *keys) {
      (*keys)->Write(data.data(), data.size());
      return;
    }
    if (!s->input) throw Error("shell has no input");
    s->input->Write(data.data(), data.size());
  } catch (...) {
    closeSshSession(std::current_exception(), s, conn->Session(), kShellSession);
  }
}

}  // namespace

// The date suffix is taken once, at construction, so a terminal open past midnight keeps writing
// to the same file.
ShellLog::ShellLog(const std::string& path) {
  path_ = fileutil::AppendDateSuffix(path, std::chrono::system_clock::now());
  fd_ = serial::OpenLogFile(path_);
}

ShellLog::~ShellLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Does its work once. A failed first attempt is remembered and rethrown on later calls, and text
// is accepted only after success.
void ShellLog::Start() {
  std::lock_guard lock(mu_);
  if (!startRan_) {
    startRan_ = true;
    try {
      if (fd_ < 0) throw Error("session log is closed");
      serial::WriteAll(fd_, serial::LogTime(std::chrono::system_clock::now()) + " Connection successful\n");
      started_ = true;
    } catch (...) {
      startErr_ = std::current_exception();
    }
  }
  if (startErr_) std::rethrow_exception(startErr_);
}

// Text that arrives before Start or after Close is dropped.
void ShellLog::Write(std::string_view text) {
  if (!started_) return;
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  std::string raw = carry_ + std::string(text);
  carry_.clear();
  // The beginning of a sequence at the end waits for the rest: stripped now,
  // its first half would pass as a sequence of its own and its rest as text.
  size_t from = raw.size() > kMaxCarry ? raw.size() - kMaxCarry : 0;
  // Looks for the earliest escape in the last kMaxCarry bytes that runs unfinished to the end.
  // "\xC2" is searched too because U+009B is C2 9B in UTF-8. For example, "ab\x1B[3" writes "ab"
  // and carries "\x1B[3"; a following "1mred" is then seen as "\x1B[31mred".
  for (size_t esc = raw.find_first_of("\x1B\xC2", from); esc != std::string::npos;
       esc = raw.find_first_of("\x1B\xC2", esc + 1)) {
    std::string_view tail = std::string_view(raw).substr(esc);
    if (RE2::FullMatch(re2::StringPiece(tail.data(), tail.size()), PartialEscape())) {
      carry_ = std::string(tail);
      raw.resize(esc);
      break;
    }
  }
  std::string clean = serial::StripEscapes(raw);
  try {
    serial::WriteAll(fd_, clean);
  } catch (...) {
    // A log that cannot be written does not end the terminal.
  }
}

// May be called repeatedly. Resetting the descriptor turns later writes into no-ops and keeps the
// destructor from closing it twice.
void ShellLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The parameter is moved from, so the decoder is built from the member; charset_ must therefore be
// declared before decoder_.
sshShellWriter::sshShellWriter(std::string charset, Context ctx, std::weak_ptr<rpc::Conn> conn)
    : charset_(std::move(charset)), ctx_(std::move(ctx)), rpcConn_(std::move(conn)), decoder_(charset_) {}

// Callers hold mu_. The listener runs first, so the log receives the text even if the page is
// gone. Failures are rethrown, which ends the copy loop feeding this writer.
void sshShellWriter::Send(const std::string& text) {
  if (listener_) listener_(text);
  if (text.empty()) return;
  auto c = rpcConn_.lock();
  if (!c) throw Error("ssh connection closed");
  try {
    c->Send("shell", text);
  } catch (const std::exception& e) {
    log::Warn("ssh: output not sent: {}", e.what());
    throw;
  }
}

// Output and error output share one decoder and arrive from different tasks, so the lock covers
// decoding and sending together.
void sshShellWriter::Write(const void* p, size_t n) {
  std::lock_guard lock(mu_);
  Send(decoder_.Decode(std::string_view(static_cast<const char*>(p), n)));
}

// For text that is already UTF-8, such as warnings; it bypasses the decoder.
void sshShellWriter::WriteText(std::string_view text) {
  std::lock_guard lock(mu_);
  Send(std::string(text));
}

// Sends what the decoder still held back, so it has to come before "exit".
void sshShellWriter::Close() {
  std::lock_guard lock(mu_);
  Send(decoder_.Flush());
}

ShellHook::ShellHook(std::string charset, std::weak_ptr<rpc::Conn> conn, std::shared_ptr<sshShellWriter> shellEcho)
    : charset_(std::move(charset)), rpcConn_(std::move(conn)), shellEcho_(std::move(shellEcho)) {}

// The atomic exchange lets a single caller send "initialized". If that send throws, it is not
// tried again.
void ShellHook::First() {
  if (!first_.exchange(false)) return;
  if (auto c = rpcConn_.lock()) c->Send("initialized", GlobalDataId(c));
  hooked_ = true;
}

void ShellHook::Write(const void* p, size_t n) {
  First();
  shellEcho_->Write(p, n);
}

void ShellHook::WriteText(std::string_view text) {
  First();
  shellEcho_->WriteText(text);
}

void shellHandle(const rpc::ConnPtr& conn, const packet::Packet& req) { shellInput(conn, req.Bytes()); }

// The payload is two big-endian 32-bit numbers, columns then rows: 00 00 00 50 00 00 00 18 means
// 80 by 24. A missing number reads as 0, and values beyond the int range are capped.
void changeSizeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  std::string_view p = req.Bytes();
  auto u32 = [&p](size_t at) -> int {
    if (p.size() < at + 4) return 0;
    auto b = reinterpret_cast<const unsigned char*>(p.data() + at);
    uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return v > 0x7fffffff ? 0x7fffffff : int(v);
  };
  int cols = u32(0), rows = u32(4);
  if (auto s = common::SessionGet<SessionPtr>(conn, kShellSession)) {
    try {
      (*s)->session->WindowChange(cols, rows, conn->Ctx());
    } catch (...) {
      closeSshSession(std::current_exception(), *s, conn->Session(), kShellSession);
    }
  }
  // Stored even when no shell exists yet, since ShellSetup reads the size for its pty request.
  conn->Session().Store(common::kWidth, cols);
  conn->Session().Store(common::kHeight, rows);
  auto conf = common::SessionGet<SshConfig>(conn, common::kSshConfig);
  if (conf && conf->EnableTrzsz && !conf->EnableZModem)
    if (auto f = common::SessionGet<std::shared_ptr<trzsz::TrzszFilter>>(conn, kTrzsz); f && *f) (*f)->SetTerminalColumns(cols);
}

// The flag is stored before the callback is looked up, mirroring ShellSetup. Unlike there, a
// failed start is only logged and the terminal goes on.
void shellReadyHandle(const rpc::ConnPtr& conn, const packet::Packet&) {
  conn->Session().Store(kShellReady, true);
  if (auto start = common::SessionGet<LogStart>(conn, kShellLogStart)) {
    try {
      (*start)();
    } catch (const std::exception& e) {
      log::Error("ssh: session log not started: {}", e.what());
    }
  }
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  serveSsh(w, r, "ssh", [](const rpc::ConnPtr& conn, const std::shared_ptr<InitWaiter>& init) {
    // Login comes first, as the shell needs its client; the empty input then opens the shell
    // without waiting for a keystroke.
    initSsh(conn, false, init);
    storeSession(conn);
    shellInput(conn, "");
  });
}

}  // namespace tolvan::remotecontrol::ssh
