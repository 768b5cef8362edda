// The three shell tools the model sees: "shell" (a command in the foreground
// or the background, after the approval step of its manager), "bashOutput"
// (a background command's new output) and "killShell".
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

struct UnixShellParams : ToolTargetParams {
  std::string Command;
  std::optional<int64_t> Timeout;
  std::string Description;
  bool RunInBackground = false;
};
struct BashOutputParams {
  std::string ShellID;
  std::string Filter;
};
struct KillShellParams {
  std::string ShellID;
};

AgentToolPtr NewBashToolWithManager(std::shared_ptr<CommandManager> m, MsgCardEmitter emit);
AgentToolPtr NewBashOutputToolWithManager(std::shared_ptr<CommandManager> m, MsgCardEmitter emit);
AgentToolPtr NewKillShellToolWithManager(std::shared_ptr<CommandManager> m, MsgCardEmitter emit);

// The results' JSON forms (keys omitted when empty as the records say).
nlohmann::ordered_json ToJson(const BashResult& r);
nlohmann::ordered_json ToJson(const BashOutputResult& r);
nlohmann::ordered_json ToJson(const KillShellResult& r);
nlohmann::ordered_json ToJson(const WaitShellResult& r);

}  // namespace tolvan::repository::tools
