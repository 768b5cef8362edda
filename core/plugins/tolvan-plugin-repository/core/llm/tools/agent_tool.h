// The form of every assistant tool as the agent sees it: its name,
// description and parameter schema, and one call with the arguments as JSON
// text in and the result as JSON text out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"

namespace tolvan::repository::tools {

struct ToolInfo {
  std::string Name;
  std::string Desc;
  // The parameters as a JSON Schema object (JSON text): "type" "object",
  // "properties" with each key's type and description, "required".
  std::string ParamsSchema;
};

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  virtual ToolInfo Info() const = 0;
  // Runs one call. The context carries the question id, the tool-call id
  // (WithToolCallID) and the turn's target. A tool's own failure comes back
  // as its result record with "error"; what is thrown ends the turn, with the
  // framework's "[LocalFunc] ..." prefix and the cause kept (see
  // shouldPropagateToolError).
  virtual std::string InvokableRun(const Context& ctx, const std::string& argumentsJson) = 0;
};
using AgentToolPtr = std::shared_ptr<AgentTool>;

// The tool of that name among tools, or null.
AgentToolPtr FindTool(const std::vector<AgentToolPtr>& tools, const std::string& name);
std::vector<std::string> ToolNames(const std::vector<AgentToolPtr>& tools);

}  // namespace tolvan::repository::tools
