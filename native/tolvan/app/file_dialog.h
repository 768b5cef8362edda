// The desktop's file dialogs for the page: `tolvan.selectFile` asks, the
// dialog runs on the page's window, and the chosen paths come back to the
// frame that asked through `tolvan.selectFileCallback`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {

// Cut at every ",": every piece, empty ones too, untrimmed, is one filter
// ("" gives one empty filter).
std::vector<std::string> SplitAcceptFilters(const std::string& text);
// The path as the inside of a single-quoted script string: backslash, single
// quote, line feed, carriage return, U+2028 and U+2029 escaped.
std::string SingleQuotedScriptText(const std::string& path);
// "tolvan.selectFileCallback([...])" with each path a single-quoted string.
std::string SelectFileCallbackScript(const std::vector<std::string>& paths);

// One per request: holds the asking frame until the dialog has closed and
// answers there.
class FileDialogCallback : public browser::RunFileDialogCallback {
 public:
  explicit FileDialogCallback(std::shared_ptr<browser::Frame> frame) : frame_(std::move(frame)) {}
  void OnFileDialogDismissed(const std::vector<std::string>& paths) override;

 private:
  std::shared_ptr<browser::Frame> frame_;
};

// The "selectFile" request: mode (int 0), title, starting path, filters (strings 1 to 3).
void RunSelectFile(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                   const browser::ListValue& args);

}  // namespace tolvan::shell
