/*
 * Shows windows of X programs on the SSH host on the local X server. createSessionWithX11 opens a
 * session and asks the host for forwarding; a client's first request builds an X11Relay holding a
 * random cookie for the host and the local server's real authorization, and starts a task that
 * accepts the client's "x11" channels. Later sessions of that client announce the same relay's
 * cookie. Each channel must present that cookie in its connection setup; the real authorization
 * then replaces it and bytes are copied both ways until both directions end. The relays map,
 * guarded by relaysMu, ties clients to relays.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/x11.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "core/common/net/pump.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/digest.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/util.h"

namespace tolvan::remotecontrol::ssh {

namespace {

constexpr const char* kMagicCookie = "MIT-MAGIC-COOKIE-1";
// The two 16-bit lengths in a setup could ask for about 128 KiB; anything above this limit is
// refused before the buffer grows.
constexpr size_t kMaxSetup = 64 * 1024;
constexpr auto kSetupWait = std::chrono::seconds(10);
// Display numbers whose TCP port (6000 + N) exists.
constexpr int kMaxDisplay = 65535 - 6000;

std::string SocketPath(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a program with this process's environment; its output, or nullopt
// when it cannot start or does not exit with status 0.
std::optional<std::string> RunQuiet(std::vector<std::string> argv) {
  fileutil::ChildSetup setup;
  setup.argv = std::move(argv);
  int status = 0;
  try {
    // A program killed by a signal fails the WIFEXITED test and so counts as failed, like one with
    // a non-zero status.
    std::string out = fileutil::RunCapture(setup, false, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
    log::Debug("x11: {} ended with {}", setup.argv[0], fileutil::ExitText(status));
  } catch (const std::exception& e) {
    log::Debug("x11: {} not run: {}", setup.argv[0], e.what());
  }
  return std::nullopt;
}

// The first line of "xauth list" output with more than two fields.
std::optional<X11Auth> FirstAuthLine(const std::string& out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // xauth prints display name, protocol and hexadecimal cookie, so fields 1 and 2 are the pair
    // to keep.
    if (f.size() > 2) return X11Auth{f[1], f[2]};
  }
  return std::nullopt;
}

// The bytes 01 02 are 0x0102 in big-endian order and 0x0201 in little-endian. The casts to uint8_t
// keep bytes from 0x80 up from turning negative. The caller must make sure that at + 1 is inside
// b.
uint16_t Read16(std::string_view b, size_t at, bool bigEndian) {
  auto hi = uint8_t(b[bigEndian ? at : at + 1]), lo = uint8_t(b[bigEndian ? at + 1 : at]);
  return uint16_t(hi << 8 | lo);
}

void Put16(std::string& b, uint16_t v, bool bigEndian) {
  char hi = char(v >> 8), lo = char(v & 0xff);
  b.push_back(bigEndian ? hi : lo);
  b.push_back(bigEndian ? lo : hi);
}

// Rounds up to a multiple of 4, as X11 pads its fields: 18 becomes 20, 16 stays 16.
size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

// The relays of the clients that forward X11: incoming "x11" channels of a
// client are served by the first relay registered for it.
std::mutex relaysMu;
// The weak keys do not keep a client alive. owner_less orders them by ownership, not by the
// pointer's value, so an entry keeps its place and can still be found after its client is gone.
std::map<std::weak_ptr<sshclient::Client>, std::shared_ptr<const X11Relay>, std::owner_less<>> relays;

std::shared_ptr<const X11Relay> RelayOf(const ClientPtr& client) {
  std::lock_guard lock(relaysMu);
  auto it = relays.find(client);
  return it == relays.end() ? nullptr : it->second;
}

void Accept(const std::shared_ptr<sshclient::NewChannelChan>& incoming, std::shared_ptr<const X11Relay> relay,
            std::weak_ptr<sshclient::Client> owner) {
  // Runs until Recv has no more channels to give. A channel that cannot be accepted is skipped,
  // and the others go on.
  while (auto nc = incoming->Recv()) {
    net::ConnPtr channel = (*nc)->Accept();
    if (!channel) {
      log::Error("Could not accept X11 channel: {}", "the channel is gone");
      continue;
    }
    // Each channel has a task of its own, so a long-lived X program does not hold up the next one.
    // The captured shared pointer keeps the relay alive even after its map entry is erased.
    Go("ssh-x11-relay", [channel, relay] { handleX11Channel(channel, *relay); });
  }
  // The client has ended.
  std::lock_guard lock(relaysMu);
  auto it = relays.find(owner);
  // The entry is erased only while it still holds this task's relay, so a different registration
  // under the same key is left alone.
  if (it != relays.end() && it->second == relay) relays.erase(it);
}

// The connection setup of the X client on the channel, read whole within
// the time limit; throws what went wrong.
std::string ReadSetup(net::Conn& channel) {
  // One deadline covers both reads below, so a peer sending byte by byte cannot stretch the wait.
  channel.SetReadDeadline(Clock::now() + kSetupWait);
  std::string setup(12, '\0');
  net::ReadFull(channel, setup.data(), setup.size());
  auto len = x11SetupLength(setup);
  if (!len) throw Error("not an X11 connection setup");
  if (*len > kMaxSetup) throw Error("X11 connection setup too long");
  // resize keeps the 12 bytes already read; the second read fills in the rest behind them.
  setup.resize(*len);
  net::ReadFull(channel, setup.data() + 12, *len - 12);
  // The limit must go once the setup is in: an X program may stay silent for long, and an old
  // deadline would end its relay.
  channel.SetReadDeadline(std::nullopt);
  return setup;
}

void Copy(net::Conn& from, net::Conn& to, const char* what) {
  std::exception_ptr err;
  uint64_t n = net::Pump(from, to, &err);
  if (err) log::Debug("x11: copy {} failed after {} bytes: {}", what, n, ExceptionMessage(err));
  else log::Debug("x11: copy {} ended after {} bytes", what, n);
}

}  // namespace

std::unique_ptr<sshclient::Session> createSessionWithX11(const ClientPtr& client, const SshConfig& conf,
                                                         const Context& ctx) {
  // Only a failure to open the session itself is thrown. From here on X11 problems are logged and
  // the session is returned anyway, so the user still gets a terminal without forwarding.
  auto session = client->NewSession(ctx);
  if (!conf.EnableX11) return session;
  std::string display = conf.X11Display;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    display = env ? env : "";
  }
  if (display.empty()) display = ":0";
  int number;
  try {
    number = parseDisplay(display);
  } catch (const std::exception& e) {
    log::Error("Failed to parse DISPLAY: {}", e.what());
    return session;
  }
  try {
    requestX11Forwarding(client, *session, number, ctx);
    log::Info("X11 forwarding requested successfully for DISPLAY={}", display);
  } catch (const std::exception& e) {
    log::Error("Failed to request X11 forwarding: {}", e.what());
  }
  return session;
}

// Takes the number between the colon and an optional screen: "localhost:10.0" gives 10. The host
// part is ignored, and a second colon, as in an IPv6 address, is refused.
int parseDisplay(const std::string& display) {
  if (!display.empty() && display[0] == '/')
    throw Error("Unix domain sockets path format not supported: " + display);
  size_t colon = display.find(':');
  if (colon == std::string::npos || display.find(':', colon + 1) != std::string::npos)
    throw Error("invalid DISPLAY format: " + display);
  std::string_view number = std::string_view(display).substr(colon + 1);
  number = number.substr(0, number.find('.'));
  int n = -1;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // from_chars stops at the first non-digit, so comparing end with the end of the text refuses
  // "1x". The upper limit of 59535 keeps 6000 + n a valid port.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || n < 0 || n > kMaxDisplay)
    throw Error("invalid display number in DISPLAY: " + display);
  return n;
}

void requestX11Forwarding(const ClientPtr& client, sshclient::Session& session, int display, const Context& ctx) {
  try {
    // A missing X server is only a warning here, because it may be started later; handleX11Channel
    // checks again for each channel.
    ensureX11ServerRunning(display);
  } catch (const std::exception& e) {
    log::Warn("X11 server check failed: {} (will try to continue)", e.what());
  }
  // All "x11" channels of a client go to one relay, which knows one cookie. A further session must
  // therefore announce that same cookie, or its X programs would be refused.
  std::shared_ptr<const X11Relay> relay = RelayOf(client);
  bool fresh = !relay;
  if (fresh) {
    auto r = std::make_shared<X11Relay>();
    r->display = display;
    if (!util::HexDecode(generateX11Cookie(), &r->fakeCookie)) throw Error("bad generated cookie");
    auto real = getX11Auth(display);
    if (real && !util::HexDecode(real->cookie, &r->realCookie)) {
      log::Warn("Failed to get X11 auth: xauth listed a cookie that is not hexadecimal");
      real.reset();
    }
    if (real) {
      r->realProtocol = real->protocol;
      log::Debug("x11: the local X server's authorization is {}", real->protocol);
    } else {
      // Also clears what a failed decoding may have left. With protocol and cookie both empty,
      // x11ReplaceAuth writes two zero lengths, which is a setup without authorization.
      r->realCookie.clear();
      log::Info("No X11 authorization found for display :{}; connecting without one", display);
    }
    relay = r;
  }
  // The host only ever learns this client's own cookie.
  log::Debug("x11: announcing {} to the host", kMagicCookie);
  try {
    // false asks for more than a single connection, and 0 is the screen number.
    session.RequestX11(false, kMagicCookie, util::HexEncode(relay->fakeCookie), 0, ctx);
  } catch (const sshclient::RequestRefusedError&) {
    throw Error("x11-req rejected by server");
  } catch (const std::exception& e) {
    throw Error(std::string("failed to send x11-req: ") + e.what());
  }
  // With a known relay the accepting task was already started by an earlier request.
  if (!fresh) return;
  {
    std::lock_guard lock(relaysMu);
    // Entries of clients that no longer exist are cleared out before the new one is added.
    for (auto it = relays.begin(); it != relays.end();) it = it->first.expired() ? relays.erase(it) : std::next(it);
    if (!relays.emplace(client, relay).second) return;
  }
  auto incoming = client->HandleChannelOpen("x11");
  // The task gets a weak reference, since a strong one would keep the client alive for as long as
  // the task waits for its channels.
  std::weak_ptr<sshclient::Client> owner = client;
  Go("ssh-x11-accept", [incoming, relay, owner] { Accept(incoming, relay, owner); });
}

std::string findXAuthCommand() {
  for (const char* p : {"/usr/bin/xauth", "/usr/X11R6/bin/xauth", "/usr/local/bin/xauth", "/bin/xauth"})
    if (Exists(p)) return p;
  try {
    return executil::LookPath("xauth");
  } catch (const std::exception&) {
    return "";
  }
}

// Asks xauth for its default file first, then names the file itself, from XAUTHORITY or else
// ~/.Xauthority. An empty variable counts as unset. nullopt means that no authorization was found,
// which callers treat as connecting without one.
std::optional<X11Auth> getX11Auth(int display) {
  std::string xauth = findXAuthCommand();
  if (xauth.empty()) return std::nullopt;
  std::string name = ":" + std::to_string(display);
  if (auto out = RunQuiet({xauth, "list", name}))
    if (auto a = FirstAuthLine(*out)) return a;
  std::string file;
  if (const char* x = std::getenv("XAUTHORITY"); x && *x) file = x;
  else if (const char* home = std::getenv("HOME"); home && *home) file = std::string(home) + "/.Xauthority";
  if (file.empty() || !Exists(file)) return std::nullopt;
  if (auto out = RunQuiet({xauth, "-f", file, "list", name})) return FirstAuthLine(*out);
  return std::nullopt;
}

std::string generateX11Cookie() { return util::HexEncode(util::RandKey(16)); }

bool isX11ServerRunning(int display) {
  std::string socket = SocketPath(display);
  if (Exists(socket)) {
    try {
      // The socket file can outlive its server, so only a successful connection counts; it is
      // closed at once.
      net::DialUnix(Context(), socket)->Close();
      return true;
    } catch (const std::exception&) {
      // a stale socket: look for the server's process
    }
  }
  if (RunQuiet({"pgrep", "-x", "Xorg"}) || RunQuiet({"pgrep", "-x", "Xwayland"})) return true;
  // An X server's own command line: a program named X... with the display
  // as a word of its own (a server on :10 is not one on :1, and a program
  // that merely mentions the display is no server).
  return RunQuiet({"pgrep", "-f", "^([^ ]*/)?X[^ /]* (.* )?:" + std::to_string(display) + "( |$)"}).has_value();
}

void ensureX11ServerRunning(int display) {
  if (isX11ServerRunning(display)) return;
  log::Warn("X11 server is not running on display :{}", display);
  log::Info("Please ensure your X11 server (Xorg/XWayland) is running");
  log::Info("For Wayland users, make sure XWayland is enabled");
  throw Error("X11 server is not running on display :" + std::to_string(display));
}

std::optional<size_t> x11SetupLength(std::string_view head) {
  if (head.size() < 12 || (head[0] != 'B' && head[0] != 'l')) return std::nullopt;
  bool big = head[0] == 'B';
  // Name and data are padded separately. With MIT-MAGIC-COOKIE-1 (18 bytes) and a 16-byte cookie
  // this gives 12 + 20 + 16 = 48.
  return 12 + Pad4(Read16(head, 6, big)) + Pad4(Read16(head, 8, big));
}

std::optional<std::string> x11ReplaceAuth(std::string_view setup, const X11Relay& relay) {
  auto len = x11SetupLength(setup);
  // The exact length is required, so the offsets taken from the two length fields below stay
  // inside setup.
  if (!len || *len != setup.size()) return std::nullopt;
  bool big = setup[0] == 'B';
  size_t nameLen = Read16(setup, 6, big), dataLen = Read16(setup, 8, big);
  std::string_view name = setup.substr(12, nameLen);
  std::string_view data = setup.substr(12 + Pad4(nameLen), dataLen);
  // The sizes are compared first because CRYPTO_memcmp reads data.size() bytes from both sides;
  // its running time does not tell how many bytes matched. The empty test keeps a relay without a
  // cookie from accepting an empty one.
  if (name != kMagicCookie || data.size() != relay.fakeCookie.size() || relay.fakeCookie.empty() ||
      CRYPTO_memcmp(data.data(), relay.fakeCookie.data(), data.size()) != 0)
    return std::nullopt;
  std::string out(setup.substr(0, 6));
  // The length fields hold the sizes without padding; the zero bytes that fill up to a multiple of
  // 4 are appended after each value.
  Put16(out, uint16_t(relay.realProtocol.size()), big);
  Put16(out, uint16_t(relay.realCookie.size()), big);
  out.append(setup.substr(10, 2));
  out += relay.realProtocol;
  out.append(Pad4(relay.realProtocol.size()) - relay.realProtocol.size(), '\0');
  out += relay.realCookie;
  out.append(Pad4(relay.realCookie.size()) - relay.realCookie.size(), '\0');
  return out;
}

void handleX11Channel(const net::ConnPtr& channel, const X11Relay& relay) {
  // Requests on the channel get the library's default answer: not accepted.
  try {
    ensureX11ServerRunning(relay.display);
  } catch (const std::exception& e) {
    log::Error("Failed to ensure X11 server is running: {}", e.what());
    channel->Close();
    return;
  }
  std::optional<std::string> setup;
  try {
    // A wrong cookie gives nullopt and a failed read throws; both leave setup empty, so the one
    // test below closes the channel for either.
    setup = x11ReplaceAuth(ReadSetup(*channel), relay);
    if (!setup) log::Warn("X11 connection refused: it did not present this connection's cookie");
  } catch (const std::exception& e) {
    log::Warn("X11 connection refused: {}", e.what());
  }
  if (!setup) {
    channel->Close();
    return;
  }
  net::ConnPtr x;
  try {
    x = net::DialUnix(Context(), SocketPath(relay.display));
  } catch (const std::exception& e) {
    log::Debug("x11: unix socket of display :{}: {}", relay.display, e.what());
  }
  if (!x) {
    // X servers listen for display N on TCP port 6000 + N, so :10 is port 6010. This is tried only
    // when the Unix socket did not connect.
    uint16_t port = uint16_t(6000 + relay.display);
    std::string addr = "localhost:" + std::to_string(port);
    try {
      x = net::DialTcp(Context(), "localhost", port);
      log::Info("Connected to X11 server via TCP: {}", addr);
    } catch (const std::exception& e) {
      log::Error("Failed to connect to X11 server via TCP {}: {}", addr, e.what());
      channel->Close();
      return;
    }
  }
  try {
    // ReadSetup has already taken the setup off the channel, so it must be sent here, with its new
    // authorization, before any copying starts.
    x->Write(*setup);
  } catch (const std::exception& e) {
    log::Error("x11: setup not sent to the X server: {}", e.what());
    x->Close();
    channel->Close();
    return;
  }
  // A direction that ends hands its end on as a half-close, so the other
  // side learns that its peer is gone and the other direction ends too.
  std::thread back([x, channel] { Copy(*x, *channel, "X server to channel"); });
  Copy(*channel, *x, "channel to X server");
  // Waits for the other direction before closing, so the server's last bytes still reach the
  // channel. A std::thread destroyed without a join would also end the whole process.
  back.join();
  x->Close();
  channel->Close();
}

}  // namespace tolvan::remotecontrol::ssh
