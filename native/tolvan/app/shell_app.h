// The application objects the shell hands to the browser layer, and the
// command-line switches every process gets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {

const std::vector<std::string>& kDisabledFeatures();
const std::vector<std::string>& kEnabledFeatures();

// Adds the wanted items to a comma-separated switch value, dropping empty and
// repeated items; leaves the switch untouched when nothing would change.
void MergeFeatureSwitch(CommandLine& cl, const std::string& name, const std::vector<std::string>& wanted);
// The shell's switches, added where absent (a present switch keeps its value).
void ApplyShellSwitches(CommandLine& cl);

class ShellApp : public browser::App {
 public:
  ShellApp(std::string appUrl, std::string allowedDomains);
  void OnBeforeCommandLineProcessing(const std::string& processType, CommandLine& cl) override;
  // Creates the client and, once the page's address answers (or after 50
  // probes), the main window.
  void OnContextInitialized() override;
  // Raises the main window unless none exists yet or the last one is closing.
  bool OnAlreadyRunningAppRelaunch(const CommandLine& cl, const std::string& cwd) override;

  const std::string& appUrl() const { return appUrl_; }

 private:
  std::string appUrl_;
  std::string allowedDomains_;
};

// The web process's half; the bridge registers itself there.
class ShellRendererApp : public browser::App {
 public:
  void OnBeforeCommandLineProcessing(const std::string& processType, CommandLine& cl) override;
};

}  // namespace tolvan::shell
