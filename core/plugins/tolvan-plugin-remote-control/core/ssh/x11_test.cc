// The display parser and the cookie swap of the X11 relay; the forwarding
// itself runs against sshd and Xvfb in ssh_peer_test.cc.
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/x11.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh_testing.h"

namespace tolvan::remotecontrol::ssh {
namespace {

using sshtest::ErrorOf;

// The refused cases compare the whole message, which also pins the check that fails: "0" has no
// colon and "::1:0" has too many, so both are format errors, while ":" passes as a format and
// fails for want of digits.
TEST(X11Test, ParseDisplay) {
  struct Case {
    std::string display;
    int number;  // -1: refused with err
    std::string err;
  };
  const Case cases[] = {
      {":0", 0, ""},
      {":1.0", 1, ""},
      {"otherhost:10", 10, ""},
      {"localhost:12.3", 12, ""},
      {"/tmp/.X11-unix/X0", -1, "Unix domain sockets path format not supported: /tmp/.X11-unix/X0"},
      {"0", -1, "invalid DISPLAY format: 0"},
      {"::1:0", -1, "invalid DISPLAY format: ::1:0"},
      {":x", -1, "invalid display number in DISPLAY: :x"},
      {":", -1, "invalid display number in DISPLAY: :"},
      {":-1", -1, "invalid display number in DISPLAY: :-1"},
      {":1x", -1, "invalid display number in DISPLAY: :1x"},
      // Its TCP port would wrap past 65535 onto another service.
      {":60000", -1, "invalid display number in DISPLAY: :60000"},
  };
  for (const auto& c : cases) {
    if (c.number >= 0) EXPECT_EQ(parseDisplay(c.display), c.number) << c.display;
    else EXPECT_EQ(ErrorOf([&] { parseDisplay(c.display); }), c.err) << c.display;
  }
}

TEST(X11Test, GeneratedCookiesAreFreshHex) {
  std::string a = generateX11Cookie(), b = generateX11Cookie();
  // regex_match covers the whole string, so a longer text or an upper-case digit fails here too.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so this does not fail by
  // accident.
  EXPECT_NE(a, b);
}

// A connection setup message as an X client sends it.
std::string SetupMessage(bool bigEndian, const std::string& name, const std::string& data) {
  // The length 18 becomes the bytes 00 12 in big-endian order and 12 00 in little-endian order.
  auto put16 = [&](std::string& s, size_t v) {
    char hi = char(v >> 8), lo = char(v & 0xff);
    s += bigEndian ? hi : lo;
    s += bigEndian ? lo : hi;
  };
  std::string s(1, bigEndian ? 'B' : 'l');
  s += '\0';
  put16(s, 11);
  put16(s, 0);
  put16(s, name.size());
  put16(s, data.size());
  s += std::string(2, '\0');
  // The outer % 4 keeps a length that already fits from gaining four bytes: a name of 18 bytes
  // gets 2 of padding, a cookie of 16 gets none.
  s += name + std::string((4 - name.size() % 4) % 4, '\0');
  s += data + std::string((4 - data.size() % 4) % 4, '\0');
  return s;
}

TEST(X11Test, OnlyTheFakeCookieIsSwappedForTheRealOne) {
  X11Relay relay;
  relay.fakeCookie = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  relay.realProtocol = "MIT-MAGIC-COOKIE-1";
  relay.realCookie = std::string(16, '\xee');
  std::string magic = "MIT-MAGIC-COOKIE-1";
  for (bool big : {true, false}) {
    std::string ok = SetupMessage(big, magic, relay.fakeCookie);
    // The 12 bytes of head must be enough to tell the total: 12 + (18 + 2) + 16 = 48.
    ASSERT_EQ(x11SetupLength(ok.substr(0, 12)), ok.size());
    EXPECT_EQ(x11ReplaceAuth(ok, relay), SetupMessage(big, magic, relay.realCookie)) << big;

    std::string wrong = relay.fakeCookie;
    // Only the last byte differs, 0x11 instead of 0x10, so a comparison that stops early would be
    // caught.
    wrong[15] ^= 1;
    // The last two cases leave the head as it was, so its announced lengths no longer match the
    // bytes that are there.
    const std::pair<const char*, std::string> refused[] = {
        {"another cookie", SetupMessage(big, magic, wrong)},
        {"the real cookie", SetupMessage(big, magic, relay.realCookie)},
        {"no authorization", SetupMessage(big, "", "")},
        {"a shorter cookie", SetupMessage(big, magic, relay.fakeCookie.substr(0, 8))},
        {"another protocol", SetupMessage(big, "XDM-AUTHORIZATION-1", relay.fakeCookie)},
        {"cut short", ok.substr(0, ok.size() - 4)},
        {"trailing bytes", ok + "xxxx"},
    };
    for (const auto& [what, setup] : refused) EXPECT_EQ(x11ReplaceAuth(setup, relay), std::nullopt) << what << big;
  }
  // A local server without authorization gets none.
  X11Relay open = relay;
  open.realProtocol.clear();
  open.realCookie.clear();
  // Both lengths become zero and the 48 bytes shrink to the bare head of 12.
  EXPECT_EQ(x11ReplaceAuth(SetupMessage(false, magic, relay.fakeCookie), open), SetupMessage(false, "", ""));
  // An unknown byte order is no setup at all.
  EXPECT_EQ(x11SetupLength(std::string("X") + std::string(11, '\0')), std::nullopt);
  EXPECT_EQ(x11ReplaceAuth(std::string("X") + std::string(11, '\0'), relay), std::nullopt);
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
