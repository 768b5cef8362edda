// The command and file managers of targets this backend cannot reach itself:
// an SSH host or a container belongs to another tab of the page. Every
// operation becomes one named "runtime..." request on the assistant's RPC
// connection; the page answers "runtimeValidateTarget" itself and relays the
// rest to the asset's tab, whose answer comes back as the reply.
//
// Request head (first in every request): "assetId", "targetType",
// "containerId" (omitted when empty), "requestId" ("runtime-<unix ns>").
// Reply head (first in every reply): "ok" (true only for success), "error".
// Reply keys are matched without regard to case, unknown keys are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::rpc {
class Conn;
}

namespace tolvan::repository::tools {

inline constexpr int64_t kFrontendRuntimeTimeoutMs = 60000;
// The local wait outlasts the RPC layer's own reply time-out by this much.
inline constexpr int64_t kFrontendRuntimeGraceMs = 250;

// Both managers keep nothing between calls; the routing makes one per call.
// Failures are thrown: "frontend rpc connection is unavailable",
// "<method> timed out waiting for frontend response", "failed to parse
// <method> response: ...", the reply's trimmed "error" or "frontend runtime
// returned an empty error", the call context's end.
class FrontendCommandManager : public CommandManager, public RuntimeTargetValidator {
 public:
  FrontendCommandManager(std::shared_ptr<rpc::Conn> conn, const TargetRef& target,
                         int64_t timeoutMs = kFrontendRuntimeTimeoutMs);

  BashResult Execute(const Context& ctx, const CommandRequest& req) override;
  KillShellResult Kill(const Context& ctx, const std::string& shellId) override;
  BashOutputResult Output(const Context& ctx, const std::string& shellId, const std::string& filter) override;
  // No time-out: lasts until the command ends or the call's context ends.
  WaitShellResult Wait(const Context& ctx, const std::string& shellId) override;
  void ValidateTarget(const Context& ctx) override;

 private:
  std::shared_ptr<rpc::Conn> rpcConn;
  TargetRef target;
  int64_t timeout;
  std::string targetID;
};

class FrontendFileManager : public FileManager, public RuntimeTargetValidator {
 public:
  FrontendFileManager(std::shared_ptr<rpc::Conn> conn, const TargetRef& target,
                      int64_t timeoutMs = kFrontendRuntimeTimeoutMs);

  std::string AbsPath(const Context& ctx, const std::string& path) override;
  std::vector<std::string> Glob(const Context& ctx, const std::string& baseDir, const std::string& pattern) override;
  std::string Grep(const Context& ctx, const GrepQuery& q) override;
  void MkdirAll(const Context& ctx, const std::string& path, uint32_t mode) override;
  std::vector<FileEntry> ReadDir(const Context& ctx, const std::string& path) override;
  std::string ReadFile(const Context& ctx, const std::string& path) override;
  void RemoveFile(const Context& ctx, const std::string& path) override;
  FileInfo Stat(const Context& ctx, const std::string& path) override;
  std::string WorkingDir(const Context& ctx) override;
  void WriteFile(const Context& ctx, const std::string& path, const std::string& data, uint32_t mode) override;
  void ValidateTarget(const Context& ctx) override;

 private:
  std::shared_ptr<rpc::Conn> rpcConn;
  TargetRef target;
  int64_t timeout;
  std::string targetID;
};

// "2006-01-02T15:04:05[.frac](Z|+hh:mm)"; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace tolvan::repository::tools
