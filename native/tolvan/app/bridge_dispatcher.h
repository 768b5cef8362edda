// The shell's half of the page bridge: carries out what a page of the app
// asks through `tolvan` and answers its questions in the frame that asked.
#pragma once

#include <memory>
#include <string>

#include "native/tolvan/browser/browser.h"
#include "native/tolvan/shell/command_line.h"

namespace tolvan::shell {

class ShellClient;

// False for a name that is not a bridge request. A message from a frame that
// is not of the app (or of the shell's own data: error page, for the few
// requests that page makes) is dropped with one line on stderr.
bool DispatchBridgeMessage(ShellClient& client, const std::shared_ptr<browser::Browser>& b,
                           const std::shared_ptr<browser::Frame>& frame, const browser::ProcessMessage& msg);

// The launch-arguments text the bridge answers: {"argv", "commandLine", "switches"}.
std::string LaunchArgsJson(const CommandLine& cl);

}  // namespace tolvan::shell
