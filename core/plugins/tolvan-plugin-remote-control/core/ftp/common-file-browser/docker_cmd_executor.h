// Commands in a container of a Docker tab, posted to the Docker plugin's
// "/docker/exec" route of this backend.
#pragma once

#include <memory>
#include <string>

#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"

namespace tolvan::remotecontrol::common_file_browser {

// The route carries no exit status, so each command runs in a subshell
// followed by a status line on standard error, which the runner takes off:
// a non-zero status fails as on SSH ("Process exited with status N"), and
// output without the line (cut short) fails "container command output
// ended early".
class DockerCmdExecutor : public CommandExecutor {
 public:
  DockerCmdExecutor(std::string dockerConnId, std::string containerId)
      : dockerConnId(std::move(dockerConnId)), containerId(std::move(containerId)) {}

  std::string CombinedOutput(const std::string& command) override;
  void Run(const std::string& command) override;
  // A failure within 200 ms is thrown here (and onExit is not called); a
  // later one reaches onExit only.
  std::function<void()> RunStream(const std::string& command, std::shared_ptr<myioutil::Reader> input,
                                  std::shared_ptr<myioutil::Writer> output, std::shared_ptr<myioutil::Writer> errOutput,
                                  ExitCallback onExit) override;

  // One command: its input (null: none) as the request body, its two
  // outputs into the writers (null: dropped).
  void Exec(const Context& ctx, const std::string& command, std::shared_ptr<myioutil::Reader> input,
            myioutil::Writer* output, myioutil::Writer* errOutput);

 private:
  std::string dockerConnId;
  std::string containerId;
};

}  // namespace tolvan::remotecontrol::common_file_browser
