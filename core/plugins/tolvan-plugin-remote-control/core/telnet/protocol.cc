/*
 * Strips telnet commands from received bytes and builds the escaped bytes that go out. Feed walks
 * its input one byte at a time through a state machine whose state, pending verb and
 * subnegotiation length live in the parser, so each connection needs its own parser, fed in the
 * order of its reads. NawsBytes runs EscapeIac over the size bytes alone, because the framing
 * commands must keep their single 255.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/telnet/telnet.h"

namespace tolvan::remotecontrol::telnet {

namespace {

constexpr size_t kMaxSubnegotiation = 4096;

}  // namespace

std::string TelnetParser::Feed(std::string_view data, const Answer& answer) {
  std::string out;
  out.reserve(data.size());
  for (unsigned char b : data) {
    switch (state_) {
      case State::Data:
        if (b == IAC)
          state_ = State::Iac;
        else
          out.push_back(char(b));
        break;
      case State::Iac:
        if (b == IAC) {
          out.push_back(char(IAC));
          state_ = State::Data;
        } else if (b == DO || b == DONT || b == WILL || b == WONT) {
          verb_ = b;
          state_ = State::Verb;
        } else if (b == SB) {
          sbLen_ = 0;
          state_ = State::Sb;
        } else {
          state_ = State::Data;  // SE, NOP, DM, GA ... carry nothing for us
        }
        break;
      case State::Verb:
        if (verb_ == DO) {
          const char a[3] = {char(IAC), char(WONT), char(b)};
          answer(std::string_view(a, 3));
        } else if (verb_ == WILL) {
          const char a[3] = {char(IAC), char(DONT), char(b)};
          answer(std::string_view(a, 3));
        }
        state_ = State::Data;
        break;
      case State::Sb:
      case State::SbIac:
        if (state_ == State::SbIac && b == SE) {
          state_ = State::Data;
          break;
        }
        // After an IAC, a byte other than SE leads back to Sb, so 255 255 240 inside a
        // subnegotiation does not end it.
        state_ = (state_ == State::Sb && b == IAC) ? State::SbIac : State::Sb;
        // The byte that exceeds the limit, the 4097th after SB, is itself dropped.
        if (++sbLen_ > kMaxSubnegotiation) state_ = State::Data;  // never ended: back to data
        break;
    }
  }
  return out;
}

std::string processTelnetProtocol(std::string_view data, TelnetParser& parser, const TelnetParser::Answer& answer) {
  return parser.Feed(data, answer);
}

std::string EscapeIac(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    out.push_back(c);
    if (static_cast<unsigned char>(c) == IAC) out.push_back(c);
  }
  return out;
}

std::string NawsBytes(int cols, int rows) {
  std::string size;
  // High byte first: 300 columns become 1 and 44 (1 * 256 + 44). Bits above the low 16 are cut
  // off.
  for (int v : {cols, rows}) {
    size.push_back(char((v >> 8) & 0xff));
    size.push_back(char(v & 0xff));
  }
  return std::string{char(IAC), char(SB), char(NAWS)} + EscapeIac(size) + std::string{char(IAC), char(SE)};
}

}  // namespace tolvan::remotecontrol::telnet
