#include "core/common/util/clipboardutil/clipboardutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/common/http/url.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::clipboardutil {

ClipboardService& clipboard() {
  // Never destroyed: a route may still ask it while the process exits.
  static auto* service = new ClipboardService();
  return *service;
}

namespace {

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kFilePrefix = "file://";
// Compared with the raw line before trimming: 65535 bytes still pass, 65536 end the reading.
constexpr size_t kMaxLine = 64 * 1024;

std::string_view Trim(std::string_view s) { return strutil::TrimSpace(s); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  // Going back to -1 makes a second call do nothing, so Run can close an end early and leave the
  // rest to the destructor.
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::string urlEncode(std::string_view path) { return http::PathEscape(path); }

std::string urlDecode(std::string_view text) {
  if (auto all = http::PercentDecode(text)) return *all;
  // Another program's stray "%": the escapes around it still count.
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    std::optional<std::string> one;
    // The decoder is offered three bytes at a time. In "%4%41" the slice "%4%" is refused, so "%"
    // and "4" are copied, and "%41" then gives "A".
    if (text[i] == '%' && (one = http::PercentDecode(text.substr(i, 3)))) {
      out += *one;
      // With the loop's own i++ this steps over the whole escape, so a decoded "%" is not taken
      // for the start of another one.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Unset and empty variables both come back as "", so detection treats them alike.
std::string ClipboardService::Getenv(const std::string& name) const {
  if (!env_) {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  }
  std::string value;
  for (auto& e : *env_) {
    // The size test comes first to keep e[name.size()] inside the entry; the "=" test keeps
    // DISPLAY from matching "DISPLAY_X=1".
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      value = e.substr(name.size() + 1);  // the last one wins, as in a process environment
  }
  return value;
}

bool ClipboardService::Found(const std::string& program) const {
  try {
    // LookPath reports a missing program by throwing. The search path comes from Getenv, so a
    // given environment also decides which tools exist.
    executil::LookPath(program, Getenv("PATH"));
    return true;
  } catch (const Error&) {
    return false;
  }
}

void ClipboardService::init() {
  // Concurrent first callers wait here until detection is done. The three strings are not written
  // afterwards, which is why they can be read without a lock.
  std::call_once(once_, [this] {
    detectEnvironment();
    detectTools();
    log::Info("Clipboard environment detected, environment={} textTool={} fileTool={}", environment_, textTool_,
              fileTool_);
  });
}

void ClipboardService::detectEnvironment() {
  // Both variables can be set at once, when a Wayland session also serves X11 programs; that
  // counts as wayland.
  if (!Getenv("WAYLAND_DISPLAY").empty()) {
    environment_ = "wayland";
  } else if (!Getenv("DISPLAY").empty()) {
    environment_ = "x11";
  } else {
    std::string session = Getenv("XDG_SESSION_TYPE");
    environment_ = session == "x11" || session == "wayland" ? session : "unknown";
  }
}

void ClipboardService::detectTools() {
  // A known session looks only for its own tools and may end with none; just the unknown kind
  // tries both families.
  if (environment_ == "x11") {
    detectX11Tools();
  } else if (environment_ == "wayland") {
    detectWaylandTools();
  } else if (!detectX11Tools()) {
    detectWaylandTools();
  }
}

bool ClipboardService::detectX11Tools() {
  for (const char* tool : {"xclip", "xsel"}) {
    if (Found(tool)) {
      textTool_ = fileTool_ = tool;
      return true;
    }
  }
  return false;
}

bool ClipboardService::detectWaylandTools() {
  // One program writes and the other reads, so either alone counts as no tool, even for SetText.
  if (!Found("wl-copy") || !Found("wl-paste")) return false;
  textTool_ = fileTool_ = "wl-clipboard";
  return true;
}

std::string ClipboardService::environment() {
  init();
  return environment_;
}
std::string ClipboardService::textTool() {
  init();
  return textTool_;
}
std::string ClipboardService::fileTool() {
  init();
  return fileTool_;
}

// Runs a tool to its end, never through a shell. With input, the tool reads
// it on its standard input and its output is discarded (xclip and xsel stay
// behind to serve the selection, holding whatever output they were given);
// without, its standard output is returned.
std::string ClipboardService::Run(const std::vector<std::string>& argv, const std::string* input) const {
  fileutil::ChildSetup setup;
  setup.argv = argv;
  setup.env = env_;
  int sv[2];
  // A socket pair rather than a pipe: a tool that stops reading early gives
  // EPIPE without a SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Error("pipe: " + ErrnoText(errno));
  Fd ours{sv[0]}, theirs{sv[1]};
  if (input) {
    setup.stdinFd = theirs.fd;
  } else {
    setup.stdoutFd = theirs.fd;
  }
  pid_t pid = fileutil::StartProcess(setup);
  // The parent's copy of the child's end has to go before reading starts. While it is open, read
  // would not see the end of the output even after the tool has exited.
  theirs.Reset();
  std::string out;
  if (input) {
    size_t off = 0;
    while (off < input->size()) {
      // send may take only part of the data, so off counts what has gone and the next round goes
      // on from there.
      ssize_t n = ::send(ours.fd, input->data() + off, input->size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the tool stopped reading; its exit status tells
      off += size_t(n);
    }
    // Closing this end tells the tool that its input is complete; otherwise it would wait for more
    // and WaitProcess would not return.
    ours.Reset();
  } else {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(ours.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  // Waiting comes after the transfer, because a tool with more output than the socket buffer holds
  // cannot exit until somebody reads it.
  std::string failure = fileutil::ExitText(fileutil::WaitProcess(pid));
  if (!failure.empty()) throw Error(failure);
  return out;
}

std::vector<std::string> ClipboardService::Files() {
  init();
  std::vector<std::string> argv;
  if (fileTool_ == "xclip") {
    argv = {"xclip", "-selection", "clipboard", "-o", "-t", kUriList};
  } else if (fileTool_ == "wl-clipboard") {
    argv = {"wl-paste", "-t", kUriList};
  } else if (fileTool_ == "xsel") {
    argv = {"xsel", "--clipboard", "--output"};
  } else {
    throw Error("no clipboard tool available");
  }
  std::string out;
  try {
    out = Run(argv, nullptr);
  } catch (const std::exception& e) {
    // xclip and wl-paste end with status 1 when the clipboard holds nothing
    // of the type asked for: that is an empty clipboard, not a failure.
    if (std::string_view(e.what()) == "exit status 1") throw Error("no files in clipboard");
    throw Error(std::string("failed to get clipboard files: ") + e.what());
  }
  std::string_view text = Trim(out);
  if (text.empty()) throw Error("no files in clipboard");
  std::vector<std::string> paths;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a further newline the rest was the last line, and emptying text ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() >= kMaxLine) break;  // a line this long ends the reading
    // Trimming also takes off the "\r" of CRLF line ends.
    line = Trim(line);
    // Comments and URIs of other schemes are skipped silently; the call fails only if no path is
    // left at the end.
    if (line.empty() || line[0] == '#' || line.rfind(kFilePrefix, 0) != 0) continue;
    std::string path = urlDecode(line.substr(std::string_view(kFilePrefix).size()));
    log::Info("filename, filename={}", path);
    paths.push_back(std::move(path));
  }
  if (paths.empty()) throw Error("no valid file paths found");
  log::Info("file, filesCount={}", paths.size());
  return paths;
}

void ClipboardService::SetFiles(const std::vector<std::string>& paths) {
  init();
  // Checked before a tool is started, so an empty list leaves the clipboard as it was.
  if (paths.empty()) throw Error("empty file list");
  std::string text;
  for (size_t i = 0; i < paths.size(); i++) {
    std::string p = paths[i];
    if (p.empty() || p[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) p = http::CleanPath(std::string(cwd) + "/" + p);
    }
    // Newlines separate the entries. One inside a path has become %0A by then and cannot split its
    // entry.
    if (i > 0) text += "\n";
    text += kFilePrefix + urlEncode(p);
  }
  text += "\n";
  std::vector<std::string> argv;
  if (fileTool_ == "xsel") {
    argv = {"xsel", "--clipboard", "--input"};
  } else if (fileTool_ == "xclip") {
    argv = {"xclip", "-selection", "clipboard", "-t", kUriList, "-i"};
  } else if (fileTool_ == "wl-clipboard") {
    argv = {"wl-copy", "-t", kUriList};
  } else {
    throw Error("no clipboard tool available");
  }
  Run(argv, &text);
}

void ClipboardService::SetText(const std::string& text) {
  init();
  std::vector<std::string> argv;
  if (textTool_ == "xclip") {
    argv = {"xclip", "-selection", "clipboard", "-i"};
  } else if (textTool_ == "xsel") {
    argv = {"xsel", "--clipboard", "--input"};
  } else if (textTool_ == "wl-clipboard") {
    argv = {"wl-copy"};
  } else {
    throw Error("no clipboard tool available");
  }
  Run(argv, &text);
}

}  // namespace tolvan::clipboardutil
