#include "native/tolvan/shell/desktop.h"

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <thread>

#include "native/tolvan/shell/settings.h"

extern char** environ;

namespace tolvan::shell {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Addresses typed by people carry blanks and other bytes that RFC 3986 does
// not allow; they are percent-encoded for the check only. Control characters
// are never accepted.
bool ParsableAddress(const std::string& url, std::string& scheme, bool& hasHost) {
  std::string enc;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80 || std::string_view(" \"<>\\^`{|}").find(char(c)) != std::string_view::npos) {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    } else {
      enc += char(c);
    }
  }
  auto u = boost::urls::parse_uri(enc);
  if (!u) return false;
  scheme = Lower(std::string(u->scheme()));
  hasHost = u->has_authority() && !u->host().empty();
  return true;
}

void RunOpener(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "tolvan: cannot start xdg-open\n");
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool IsExternalUrlAllowed(const std::string& url) {
  std::string scheme;
  bool hasHost = false;
  if (!ParsableAddress(url, scheme, hasHost)) return false;
  return ((scheme == "http" || scheme == "https") && hasHost) || scheme == "mailto";
}

bool OpenExternalUrl(const std::string& url) {
  if (!IsExternalUrlAllowed(url)) {
    std::fprintf(stderr, "tolvan: refused to open an address that is not http, https or mailto\n");
    return false;
  }
  std::thread([url] { RunOpener(url); }).detach();
  return true;
}

void GetDefaultScreenSize(int& width, int& height) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  int s = DefaultScreen(d);
  width = DisplayWidth(d, s);
  height = DisplayHeight(d, s);
  XCloseDisplay(d);
}

bool IsAppOrigin(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || Lower(std::string(u->scheme())) != "http" || u->has_userinfo() || !u->has_port()) return false;
  std::string host = Lower(std::string(u->encoded_host()));
  if (host != "127.0.0.1" && host != "localhost") return false;
  std::string port(u->port());
  return port == std::to_string(kBackendPort) || (kAllowDevOrigins && port == "8080");
}

std::string BackendBaseUrl() { return "http://127.0.0.1:" + std::to_string(kBackendPort); }

}  // namespace tolvan::shell
