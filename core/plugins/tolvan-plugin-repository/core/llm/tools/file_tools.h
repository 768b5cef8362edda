// The reading tools: "ls" (a directory's children), "read" (a line range of a
// file), "glob" (paths by pattern, newest first) and "grep" (content search).
// On the local machine they act only inside the folders opened for the
// session (the runtime's roots for the local target), links resolved.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

// The session's roots as the tools see them (shared with the runtime).
using SessionRoots = std::shared_ptr<const std::vector<WorkspaceRoot>>;

struct LSParams : ToolTargetParams {
  std::string Path;
  std::vector<std::string> Ignore;
};
struct ReadParams : ToolTargetParams {
  std::string FilePath;
  int Offset = 0;
  int Limit = 0;
};
struct GlobParams : ToolTargetParams {
  std::string Pattern;
  std::string Path;
};
struct GrepParams : ToolTargetParams {
  std::string Pattern;
  std::string Path;
  std::string Glob;
  std::string OutputMode;
  int B = 0, A = 0, C = 0;
  bool N = false, I = false;
  std::string Type;
  int HeadLimit = 0;
  bool Multiline = false;
};

AgentToolPtr NewLSToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewReadToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewGlobToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewGrepToolWithManager(FileManagerPtr files, MsgCardEmitter emit, SessionRoots roots);

// The text cut to limit lines with the marker; limit <= 0: only trimmed.
std::string applyHeadLimit(std::string_view text, int limit);
std::string limitGrepOutput(std::string_view text, int headLimit);
// Newest first, equal times (or an unreadable one) by path; one Stat per path.
std::vector<std::string> sortGlobMatchesByModTime(const Context& ctx, const FileManagerPtr& files,
                                                  const std::vector<std::string>& matches);

// Throws "path is outside the folders opened for this session: %s" unless the
// path lies in one of the roots of the call's target: on this machine its
// existing part with links resolved, on an SSH host or a container lexically
// (the answering tab resolves its own links); "no folder is opened for this
// session" without such roots.
void checkInSessionRoots(const Context& ctx, const SessionRoots& roots, const std::string& path);
// The same as a test.
bool insideSessionRoots(const Context& ctx, const SessionRoots& roots, const std::string& path);

}  // namespace tolvan::repository::tools
