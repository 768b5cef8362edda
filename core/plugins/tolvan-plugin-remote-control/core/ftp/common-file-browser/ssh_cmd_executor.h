// Commands on an SSH host, one session each; and the shell-command file
// client of a host over its SSH connection.
#pragma once

#include <memory>
#include <string>

#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"

namespace tolvan::remotecontrol::common_file_browser {

// The connection belongs to whoever made it; the runner closes only the
// sessions it opened.
class SSHCmdExecutor : public CommandExecutor {
 public:
  explicit SSHCmdExecutor(std::shared_ptr<sshclient::Client> client) : client(std::move(client)) {}
  // A failure (a non-zero exit status among them) throws CommandError with
  // the output.
  std::string CombinedOutput(const std::string& command) override;
  void Run(const std::string& command) override;
  // The exit callback runs once both output streams were copied; the closer
  // ends the session (and with it the command).
  std::function<void()> RunStream(const std::string& command, std::shared_ptr<myioutil::Reader> input,
                                  std::shared_ptr<myioutil::Writer> output, std::shared_ptr<myioutil::Writer> errOutput,
                                  ExitCallback onExit) override;

 private:
  std::unique_ptr<sshclient::Session> open();
  std::shared_ptr<sshclient::Client> client;
};

// A shell-command client over the SSH connection; charset "" means UTF-8.
// Throws "ssh client cannot be nil" without a client.
std::unique_ptr<FileClient> CreateSSHCmdFileImpl(const std::string& charset, std::shared_ptr<sshclient::Client> client);

}  // namespace tolvan::remotecontrol::common_file_browser
