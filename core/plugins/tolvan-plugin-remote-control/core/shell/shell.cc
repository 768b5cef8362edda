/*
 * Runs a local shell on a pseudo-terminal for a page's connection and answers the requests the
 * page sends over it. WsHandle supplies two callbacks: one decodes the settings, stores them in
 * the session and starts the terminal, the other registers the request handlers. The handlers
 * share state through two session keys, one for the settings and one for the terminal. Output
 * flows to the page through a pump task, keystrokes flow back through shellHandle. One-shot
 * commands run as separate processes built from the same settings, and the history requests use
 * the asset id in them to find their file.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/ptyutil/ptyutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/terminal.h"

namespace tolvan::remotecontrol::shell {

using jsonrecord::Field;

namespace {

// Written at init and again by each changeSize request. ChangeSizeTest reads this key by its
// literal text, so a rename must reach the test too.
constexpr const char* kShellConfKey = "shellConfKey";
constexpr const char* kPtyConnKey = "ptyConnKey";
using PtyPtr = std::shared_ptr<ptyutil::Pty>;

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using rpc::ReplyError;

// Reads the pseudo-terminal and pushes each read as "shell"; the shell's end
// (or the terminal's close) closes the connection.
void StartPump(const rpc::ConnPtr& conn, const PtyPtr& pty) {
  // Held weakly so that a blocked read does not keep a dropped connection alive; the terminal is
  // held strongly because the read needs it.
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("shell-pump", [weak, pty] {
    char buf[1024];
    std::string err;
    for (;;) {
      size_t n = 0;
      try {
        n = pty->Read(buf, sizeof(buf));
      } catch (const std::exception& e) {
        err = e.what();
        break;
      }
      // An empty read is the regular end and is reported as "EOF"; a failed read reports its own
      // text instead.
      if (n == 0) {
        err = "EOF";
        break;
      }
      auto c = weak.lock();
      if (!c) return;
      try {
        // The bytes go out as they were read, at most 1024 at a time, so a multi-byte character
        // may be split between two messages.
        c->Send("shell", std::string_view(buf, n));
      } catch (const rpc::ConnClosedError&) {
        return;
      }
    }
    // Reached when the terminal ended. The returns above skip it because there the connection is
    // already gone.
    if (auto c = weak.lock()) common::CloseWithError(c, err);
  });
}

void initShell(const rpc::ConnPtr& conn, const ShellConfig& conf) {
  auto pty = ptyutil::InitPty(conf.cmd, conf.workDir, conf.width, conf.height);
  conn->Session().Store(kPtyConnKey, pty);
  // Registered before the pump starts, so a shell that ends at once still finds its terminal's
  // close action in place.
  common::AddCloseAction(conn, [pty](const rpc::ConnPtr&, std::exception_ptr) {
    try {
      pty->Close();
    } catch (...) {
      // Already closed.
    }
  });
  StartPump(conn, pty);
}

// Gives a copy, or nothing when no settings were stored. A changed copy takes effect once it is
// stored again, as changeSizeHandle does.
std::optional<ShellConfig> Config(const rpc::ConnPtr& conn) {
  return common::SessionGet<ShellConfig>(conn, kShellConfKey);
}

void shellHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto pty = common::SessionGet<PtyPtr>(conn, kPtyConnKey);
  try {
    // Thrown into the catch below, so a missing terminal and a failed write end the same way: the
    // connection closes with the text, and no reply is sent.
    if (!pty) throw Error("shell not started");
    auto data = req.Bytes();
    (*pty)->Write(data.data(), data.size());
  } catch (const std::exception& e) {
    common::CloseWithError(conn, e.what());
    return;
  }
  conn->Reply("shell", "", req);
}

// Bytes 0, 0, 1, 4 give 260. A payload too short for the field gives 0, so four bytes in all set a
// width and a height of 0. The uint8_t casts keep bytes from 0x80 up from being sign-extended.
uint32_t BigEndian32(std::string_view b, size_t at) {
  if (b.size() < at + 4) return 0;
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

void changeSizeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto data = req.Bytes();
  int width = static_cast<int>(BigEndian32(data, 0));
  int height = static_cast<int>(BigEndian32(data, 4));
  // Without stored settings the size goes into a default record, so it is kept even when no shell
  // was started.
  auto conf = Config(conn).value_or(ShellConfig{});
  conf.width = width;
  conf.height = height;
  // Stored before the resize is tried, so a failed resize does not lose the size.
  conn->Session().Store(kShellConfKey, conf);
  // One reply per request: the page matches replies by id, so a second one
  // would be taken as an answer to nothing.
  try {
    auto pty = common::SessionGet<PtyPtr>(conn, kPtyConnKey);
    if (!pty) throw Error("shell not started");
    (*pty)->Resize(width, height);
  } catch (const std::exception& e) {
    log::Warn("shell: resize failed: {}", e.what());
    ReplyError(conn, req, "");
    return;
  }
  conn->Reply("changeSize", "", req);
}

namespace {

void cmdHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    auto conf = Config(conn);
    if (!conf) {
      ReplyError(conn, req, "shell config not found");
      return;
    }
    // The payload is the command text itself, not a JSON record as in the history requests.
    auto c = buildExecCommand(*conf, std::string(req.Bytes()));
    int status = 0;
    std::string out;
    fileutil::ChildSetup setup;
    setup.argv = {c.program};
    setup.argv.insert(setup.argv.end(), c.args.begin(), c.args.end());
    setup.env = c.env;
    setup.dir = c.dir;
    try {
      out = fileutil::RunCapture(setup, true, &status);
    } catch (const std::exception& e) {
      ReplyError(conn, req, e.what());
      return;
    }
    std::string err = fileutil::ExitText(status);
    if (!err.empty()) {
      // A failed command is answered with what it printed, which usually says more than the exit
      // text; the exit text is used when it printed nothing.
      ReplyError(conn, req, out.empty() ? err : out);
      return;
    }
    conn->Reply("cmd", out, req);
  } catch (...) {
    log::Error("shell: cmd failed: {}", CurrentExceptionMessage());
  }
}

std::string HistoryFile(const std::string& id) {
  // The day is taken at each call, so a session that runs past midnight moves on to a new file,
  // and a query sees the current day's entries alone.
  return HistoryPath(plugin::GetPersistentDir("remote-control"), id, std::chrono::system_clock::now());
}

void AppendHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  AppendHistoryReq r;
  try {
    r.cmd = Field<std::string>(jsonrecord::DecodeObject(req.Bytes()), "cmd");
  } catch (const std::exception& e) {
    ReplyError(conn, req, e.what());
    return;
  }
  HistoryItem item{transferqueue::NowMillis(), r.cmd};
  auto conf = Config(conn);
  // Without an asset id nothing is written, yet the reply still carries the item with the time it
  // was given here.
  if (conf && !conf->id.empty()) {
    try {
      AppendHistory(HistoryFile(conf->id), item);
    } catch (const std::exception& e) {
      ReplyError(conn, req, e.what());
      return;
    }
  }
  conn->Reply("appendHistory", nlohmann::ordered_json(item), req);
}

void QueryHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  HistoryReq r;
  try {
    r.limit = Field<int64_t>(jsonrecord::DecodeObject(req.Bytes()), "limit");
  } catch (const std::exception& e) {
    ReplyError(conn, req, e.what());
    return;
  }
  // Made an array at once, so a history without entries is sent as [] and not as null.
  auto list = nlohmann::ordered_json::array();
  auto conf = Config(conn);
  if (conf && !conf->id.empty()) {
    try {
      for (auto& item : ReadHistory(HistoryFile(conf->id), r.limit)) list.push_back(item);
    } catch (const std::exception& e) {
      ReplyError(conn, req, e.what());
      return;
    }
  }
  conn->Reply("queryHistory", list, req);
}

}  // namespace

void from_json(const nlohmann::json& j, ShellConfig& c) {
  c.id = Field<std::string>(j, "id");
  c.cmd = Field<std::string>(j, "cmd");
  c.workDir = Field<std::string>(j, "workDir");
  c.enabledEnhanced = Field<bool>(j, "enabledEnhanced");
  c.width = Field<int>(j, "width");
  c.height = Field<int>(j, "height");
}

void to_json(nlohmann::ordered_json& j, const HistoryItem& h) {
  // An ordered object keeps insertion order, so "time" comes before "cmd" in the text.
  j = nlohmann::ordered_json::object();
  j["time"] = h.time;
  j["cmd"] = h.cmd;
}

ExecCommand buildExecCommand(const ShellConfig& conf, const std::string& command) {
  auto words = ptyutil::SplitWords(conf.cmd);
  // A line that does not split, such as one with an unclosed quote, or that has no words is taken
  // whole as the program, so w[0] exists in each case.
  std::vector<std::string> w = words && !words->empty() ? *words : std::vector<std::string>{conf.cmd};
  ExecCommand c;
  c.program = w[0];
  c.args.assign(w.begin() + 1, w.end());
  std::string kind = c.program;
  // Both separators count: "/usr/bin/fish" gives "fish". Just this copy is shortened and
  // lowercased; "Bash" is still started as "Bash".
  if (auto slash = kind.find_last_of("/\\"); slash != std::string::npos) kind = kind.substr(slash + 1);
  kind = Lower(kind);
  static const std::vector<std::string> kPwshFlags = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"};
  if (kind == "cmd") {
    // The command stays one argument, so its blanks and quotes reach the shell untouched.
    c.args.insert(c.args.end(), {"/C", command});
  } else if (kind == "bash" || kind == "zsh" || kind == "fish") {
    c.args.insert(c.args.end(), {"-lc", command});
  } else if (kind == "pwsh" || kind == "powershell") {
    c.args.insert(c.args.end(), kPwshFlags.begin(), kPwshFlags.end());
    c.args.push_back(command);
  } else if (kind == "powershell7") {
    c.program = "pwsh";
    // Assigned, not appended: "powershell7 -x" loses its "-x", whereas "pwsh -x" keeps it in front
    // of the flags.
    c.args = kPwshFlags;
    c.args.push_back(command);
  } else {
    c.args.insert(c.args.end(), {"-c", command});
  }
  c.dir = conf.workDir;
  c.env = ptyutil::PtyEnvironment();
  return c;
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  common::TerminalSetup setup;
  setup.name = "shell";
  setup.init = [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    ShellConfig conf = jsonrecord::DecodeObject(p.Bytes()).get<ShellConfig>();
    conn->Session().Store(kShellConfKey, conf);
    initShell(conn, conf);
  };
  setup.ready = [](const rpc::ConnPtr& conn) {
    conn->HandleFunc("shell", shellHandle);
    conn->HandleFunc("changeSize", changeSizeHandle);
    // These three wait for a child process or for files, so they are registered as asynchronous,
    // unlike keystrokes and resizes.
    conn->HandleFuncAsync("cmd", cmdHandle);
    conn->HandleFuncAsync("queryHistory", QueryHistoryHandle);
    conn->HandleFuncAsync("appendHistory", AppendHistoryHandle);
  };
  common::ServeTerminal(w, r, setup);
}

}  // namespace tolvan::remotecontrol::shell
