/*
 * Decides which addresses the shell may show, hand to the desktop or take for its own backend, and
 * starts the opener for those that go outside. The checks for showing and opening read an address
 * through ParseAddress, which tolerates what people type; IsAppOrigin parses the text strictly as
 * it stands. OpenExternalUrl checks first and then leaves the blocking work to a detached thread.
 */
#include "native/tolvan/shell/desktop.h"

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <set>
#include <thread>

#include "core/common/util/strutil/hex.h"
#include "native/tolvan/shell/settings.h"

extern char** environ;

namespace tolvan::shell {
namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

struct Address {
  std::string scheme, host, port;  // scheme and host in lower case; empty port when there is none
  bool hasHost = false;
};

// Addresses typed by people carry blanks and other bytes that RFC 3986 does
// not allow; they are percent-encoded for the check only. Control characters
// are never accepted.
bool ParseAddress(const std::string& url, Address& out) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  // The predicate picks the bytes that stay. '%' is among them, so an escape already present is
  // not encoded twice, while a blank becomes "%20".
  std::string enc = strutil::PercentEncodeIf(url, [](unsigned char c) {
    return c < 0x80 && std::string_view(" \"<>\\^`{|}").find(char(c)) == std::string_view::npos;
  });
  auto u = boost::urls::parse_uri(enc);
  if (!u) return false;
  out.scheme = Lower(std::string(u->scheme()));
  out.hasHost = u->has_authority() && !u->host().empty();
  out.host = out.hasHost ? Lower(std::string(u->encoded_host())) : "";
  out.port = u->has_port() ? std::string(u->port()) : "";
  return true;
}

void RunOpener(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child keeps descriptors 0 to 2 and none of the shell's files or sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The address goes out as it was given, not in its encoded form. The check before it requires a
  // leading scheme, so xdg-open cannot take it for an option.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "tolvan: cannot start xdg-open\n");
    return;
  }
  int status = 0;
  // Waiting collects the child's exit status so that no zombie remains; a signal that interrupts
  // the wait only repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool IsExternalUrlAllowed(const std::string& url) {
  Address a;
  if (!ParseAddress(url, a)) return false;
  return ((a.scheme == "http" || a.scheme == "https") && a.hasHost) || a.scheme == "mailto";
}

std::set<std::string> ParseAllowedHosts(const std::string& list) {
  std::set<std::string> hosts;
  // The last piece has no comma behind it and is handled before the break. " A:81, ,b" gives
  // "a:81" and "b", as the middle piece is all blanks.
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = piece.find_first_not_of(' ');
    if (b != std::string::npos) hosts.insert(Lower(piece.substr(b, piece.find_last_not_of(' ') - b + 1)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return hosts;
}

bool IsChromeInternalUrl(const std::string& url) {
  if (url.empty()) return false;
  static const char* const kSchemes[] = {"chrome", "chrome-error", "chrome-search", "chrome-untrusted", "webkit"};
  std::string lower = Lower(url);
  for (const char* s : kSchemes) {
    // The prefix test also catches addresses that do not parse; the scheme comparison below adds
    // forms without slashes, such as "chrome:version".
    if (lower.starts_with(std::string(s) + "://")) return true;
  }
  Address a;
  if (!ParseAddress(url, a)) return false;
  for (const char* s : kSchemes) {
    if (a.scheme == s) return true;
  }
  return false;
}

bool IsAllowedUrl(const std::string& url, const std::set<std::string>& allowedHosts) {
  if (url.empty()) return true;
  Address a;
  if (!ParseAddress(url, a)) return false;  // what cannot be read is not shown
  // "inspector-resource" is WebKit's own inspector, as "devtools" is elsewhere.
  static const std::set<std::string> kPageSchemes = {"about",      "blob",   "data", "devtools", "chrome-devtools",
                                                     "javascript", "tolvan", "inspector-resource"};
  // Has to precede the host test, since an address like "about:blank" has no host.
  if (kPageSchemes.count(a.scheme)) return true;
  if (a.host.empty()) return false;
  auto accepted = [&](const std::string& name) {
    return allowedHosts.count(a.port.empty() ? name : name + ":" + a.port) > 0;
  };
  if (accepted(a.host)) return true;
  // The two names of the loopback backend stand for each other; [::1] is not
  // the backend (any account could listen there).
  if (a.host == "localhost" || a.host == "127.0.0.1") return accepted("localhost") || accepted("127.0.0.1");
  return false;
}

bool OpenExternalUrl(const std::string& url) {
  if (!IsExternalUrlAllowed(url)) {
    std::fprintf(stderr, "tolvan: refused to open an address that is not http, https or mailto\n");
    return false;
  }
  // The thread has its own copy of the address because it may outlive the call. The result
  // therefore does not tell whether xdg-open started.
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
