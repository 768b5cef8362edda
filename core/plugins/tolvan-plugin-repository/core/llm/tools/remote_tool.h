// Tools the page implements itself (asset lists, database and Redis access,
// ...): the page describes them in "configure", the model sees them beside
// the backend's own tools, and each call goes to the page as a "toolCall"
// request whose reply's result text goes back to the model unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"

namespace tolvan::rpc {
class Conn;
}

namespace tolvan::repository::tools {

// One tool the page describes. Parameters is the JSON text of the map from
// parameter name to its description {"type", "elemInfo", "subParams",
// "desc", "enum", "required"} (keys in any case), as the page sent it.
struct RemoteToolDef {
  std::string Name;
  std::string Desc;
  int64_t Timeout = 0;  // milliseconds; 0 or less: none
  std::string Parameters;
};

// Reads one "remoteToolDefs" entry (a JSON object as text); throws the
// decoder's error.
RemoteToolDef ParseRemoteToolDef(const std::string& json);

// The JSON Schema (as text) of a parameter map: {"type":"object",
// "properties":{...},"required":[...]}, nested objects and lists included.
std::string remoteParamsSchema(const std::string& parametersJson);

// A call fails as a result text (the failure message of the tool's name),
// except what ends the turn: an interrupted run or an ended call context,
// and the end of the page's connection, which are thrown.
class RemoteTool : public AgentTool {
 public:
  RemoteTool(RemoteToolDef def, std::shared_ptr<rpc::Conn> conn, int64_t timeoutMs);
  ToolInfo Info() const override;
  std::string InvokableRun(const Context& ctx, const std::string& argumentsJson) override;

 private:
  RemoteToolDef def;
  std::shared_ptr<rpc::Conn> rpcConn;
  int64_t timeout;
  std::string schema;
};

std::shared_ptr<RemoteTool> NewRemoteTool(RemoteToolDef def, std::shared_ptr<rpc::Conn> conn, int64_t timeoutMs);

}  // namespace tolvan::repository::tools
