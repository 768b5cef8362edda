// X11 forwarding of the terminal's shell: graphical programs started on the
// host show their windows on this machine's X display.
//
// The host is told a random cookie of our own, made once per SSH client, and
// never the local X server's real one: anybody on the host who can read the
// forwarded display's authority entry would otherwise hold a key to the
// user's own screen. Each relayed connection must present that fake cookie in
// its setup message; the relay swaps in the real cookie (or none, when the
// local server needs none) before the message reaches the X server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

// An authorization of the X protocol: its name and the cookie as lower-case
// hexadecimal text.
struct X11Auth {
  std::string protocol;
  std::string cookie;
};

// A new session on the client; with "enableX11" X11 forwarding is requested on
// it. Only opening the session fails (throws); every X11 failure is logged and
// the session comes back without forwarding.
std::unique_ptr<sshclient::Session> createSessionWithX11(const ClientPtr& client, const SshConfig& conf,
                                                         const Context& ctx);
// The display number of a DISPLAY text ([host]:number[.screen]); throws
// "Unix domain sockets path format not supported: ...", "invalid DISPLAY
// format: ..." or "invalid display number in DISPLAY: ...".
int parseDisplay(const std::string& display);
// Sends "x11-req" for the session and starts serving the client's incoming
// "x11" channels (once per client). Throws "failed to send x11-req: ..." or
// "x11-req rejected by server".
void requestX11Forwarding(const ClientPtr& client, sshclient::Session& session, int display, const Context& ctx);
// The local X server's authorization for the display as xauth lists it
// (the default authority file, then XAUTHORITY or ~/.Xauthority named
// explicitly); nullopt when xauth is missing or lists none.
std::optional<X11Auth> getX11Auth(int display);
// The xauth program: the usual places, then PATH; "" when there is none.
std::string findXAuthCommand();
// 16 bytes of the system's random source as 32 lower-case hex digits.
std::string generateX11Cookie();
bool isX11ServerRunning(int display);
// Throws "X11 server is not running on display :N" (after logging why).
void ensureX11ServerRunning(int display);

// What one relayed connection must present, and what the X server gets instead.
struct X11Relay {
  int display = 0;
  std::string fakeCookie;  // raw bytes, MIT-MAGIC-COOKIE-1
  std::string realProtocol;
  std::string realCookie;  // raw bytes; empty with realProtocol: no authorization
};
// Relays one accepted "x11" channel to the local X server until both
// directions have ended, then closes the X connection and the channel.
void handleX11Channel(const net::ConnPtr& channel, const X11Relay& relay);

// The length of an X connection setup message from its first 12 bytes;
// nullopt for an unknown byte order.
std::optional<size_t> x11SetupLength(std::string_view head);
// The whole setup message with its authorization replaced by the relay's
// real one, when it carries exactly the fake MIT-MAGIC-COOKIE-1 cookie;
// nullopt otherwise.
std::optional<std::string> x11ReplaceAuth(std::string_view setup, const X11Relay& relay);

}  // namespace tolvan::remotecontrol::ssh
