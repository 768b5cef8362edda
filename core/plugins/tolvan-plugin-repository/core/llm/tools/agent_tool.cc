/*
 * Finds a tool by its name and lists the names; null entries are skipped, and of two tools with
 * one name the first wins.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"

namespace tolvan::repository::tools {

AgentToolPtr FindTool(const std::vector<AgentToolPtr>& tools, const std::string& name) {
  for (auto& t : tools)
    if (t && t->Info().Name == name) return t;
  return nullptr;
}

std::vector<std::string> ToolNames(const std::vector<AgentToolPtr>& tools) {
  std::vector<std::string> names;
  for (auto& t : tools)
    if (t) names.push_back(t->Info().Name);
  return names;
}

}  // namespace tolvan::repository::tools
