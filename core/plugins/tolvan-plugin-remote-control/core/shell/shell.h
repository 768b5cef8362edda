// The local shell terminal: "/shell" runs the user's shell on a
// pseudo-terminal and relays keystrokes and output, one-shot commands through
// the same shell program, and a per-asset daily command history; "/exec"
// runs one program without a terminal and streams its output over a plain
// WebSocket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/http/http.h"

namespace tolvan::rpc {
class Conn;
}
namespace tolvan::packet {
class Packet;
}

namespace tolvan::remotecontrol::shell {

// The "init" record.
struct ShellConfig {
  std::string id;  // the saved asset's id; names the history file
  std::string cmd;
  std::string workDir;
  bool enabledEnhanced = false;
  int width = 0;
  int height = 0;
};
void from_json(const nlohmann::json& j, ShellConfig& c);

struct HistoryReq {
  int64_t limit = 0;  // newest entries wanted; 0 or less: all
};
struct AppendHistoryReq {
  std::string cmd;
};
struct HistoryItem {
  int64_t time = 0;  // Unix milliseconds
  std::string cmd;
};
void to_json(nlohmann::ordered_json& j, const HistoryItem& h);

struct ExecReq {
  std::string cmd;
  std::vector<std::string> args;
};

// A one-shot command, ready to start.
struct ExecCommand {
  std::string program;
  std::vector<std::string> args;
  std::string dir;               // "" keeps the backend's working directory
  std::vector<std::string> env;  // "NAME=value"
};
// The shell of the settings runs the command text as one argument of its own:
// cmd "/C", bash/zsh/fish "-lc", pwsh/powershell with their non-interactive
// flags, "powershell7" as pwsh without its own arguments, anything else "-c".
ExecCommand buildExecCommand(const ShellConfig& conf, const std::string& command);

// The history file of an asset id for a day: <dir>/history/shell/<name>_<date>,
// where the name is the id when it is a plain file name, else its SHA-256.
std::string HistoryPath(const std::string& persistentDir, const std::string& id,
                        std::chrono::system_clock::time_point day);
// Appends one entry ("%d %s\n" with the base64 of the command).
void AppendHistory(const std::string& path, const HistoryItem& item);
// The entries of a file in order (bad lines skipped), the last limit when
// limit > 0; empty when the file does not exist.
std::vector<HistoryItem> ReadHistory(const std::string& path, int64_t limit);

// "changeSize": stores the new size in the session's settings and resizes
// its terminal; one reply, "error" with an empty text when the resize fails.
void changeSizeHandle(const std::shared_ptr<rpc::Conn>& conn, const packet::Packet& req);

void WsHandle(http::ResponseWriter& w, http::Request& r);
void ExecHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::remotecontrol::shell
