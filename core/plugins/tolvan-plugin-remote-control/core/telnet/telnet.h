// The telnet terminal: "/telnet" connects a page tab to a telnet server,
// speaking only the minimum of the protocol: commands are stripped from the
// received stream, every option offered or asked for is refused, and window
// sizes go out as NAWS subnegotiations. Charsets, auto-fill rules and the
// session log work as for the serial terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"

namespace tolvan::remotecontrol::telnet {

inline constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NAWS = 31;

struct TelnetConfig {
  std::string host;
  int port = 0;     // 0 or less: 23
  int timeout = 0;  // seconds; 0 or less: 10
  std::string charset;
  std::vector<serial::AutoFillConfig> autoFills;
  std::string logPath;
};

struct ResizeData {
  int rows = 0;
  int cols = 0;
};

// The command parser of one connection. A command cut by a read boundary
// (IAC, IAC and a verb, a subnegotiation up to 4 KiB) is completed with the
// next read; a longer subnegotiation is dropped and reading goes on as data.
class TelnetParser {
 public:
  using Answer = std::function<void(std::string_view bytes)>;
  // The data bytes of one read; answers to negotiations are written at once:
  // DO x gets WONT x, WILL x gets DONT x; WONT and DONT get none (they only
  // confirm the state nothing ever leaves).
  std::string Feed(std::string_view data, const Answer& answer);

 private:
  enum class State { Data, Iac, Verb, Sb, SbIac };
  State state_ = State::Data;
  uint8_t verb_ = 0;
  size_t sbLen_ = 0;
};
std::string processTelnetProtocol(std::string_view data, TelnetParser& parser, const TelnetParser::Answer& answer);

// Doubles every byte 255.
std::string EscapeIac(std::string_view data);
// IAC SB NAWS cols rows IAC SE, size bytes of 255 doubled.
std::string NawsBytes(int cols, int rows);

void WsHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::remotecontrol::telnet
