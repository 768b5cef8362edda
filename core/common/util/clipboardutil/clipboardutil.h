// Lists of local file paths on the desktop clipboard, as "text/uri-list",
// through the clipboard programs of the desktop: xclip or xsel under X11,
// wl-copy and wl-paste under Wayland.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::clipboardutil {

class ClipboardService {
 public:
  // Detects from this process's environment, and the tools inherit it.
  ClipboardService() = default;
  // Detects from the given "NAME=value" entries instead; the tools get
  // exactly these as their environment.
  explicit ClipboardService(std::vector<std::string> env) : env_(std::move(env)) {}

  // The local paths on the clipboard, in clipboard order.
  std::vector<std::string> Files();
  // Puts the paths on the clipboard; relative ones are made absolute against
  // the working directory.
  void SetFiles(const std::vector<std::string>& paths);
  // Puts plain text on the clipboard (xclip, xsel or wl-copy).
  void SetText(const std::string& text);

  // What detection found ("x11", "wayland", "unknown"; "xclip", "xsel",
  // "wl-clipboard" or ""); detects first when that has not happened yet.
  std::string environment();
  std::string textTool();
  std::string fileTool();

 private:
  void init();
  void detectEnvironment();
  void detectTools();
  bool detectX11Tools();
  bool detectWaylandTools();
  std::string Getenv(const std::string& name) const;
  bool Found(const std::string& program) const;
  std::string Run(const std::vector<std::string>& argv, const std::string* input) const;

  std::optional<std::vector<std::string>> env_;
  std::once_flag once_;
  std::string environment_;
  std::string textTool_;
  std::string fileTool_;
};

// The process-wide service of the clipboard routes.
ClipboardService& clipboard();

// Every byte but the unreserved ones and "/" as %XX, so that other programs
// read the path back exactly (a newline too).
std::string urlEncode(std::string_view path);
// Every %XX back; a "%" without two hex digits stays as it is. Never fails.
std::string urlDecode(std::string_view text);

}  // namespace tolvan::clipboardutil
