#include "core/plugins/tolvan-plugin-remote-control/core/telnet/telnet.h"

#include <gtest/gtest.h>

namespace tolvan::remotecontrol::telnet {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

struct Result {
  std::string data, answers;
};

// Feeds the pieces in order to one parser.
Result Parse(const std::vector<std::string>& pieces) {
  TelnetParser p;
  Result r;
  for (auto& piece : pieces) r.data += p.Feed(piece, [&](std::string_view a) { r.answers.append(a); });
  return r;
}

TEST(TelnetParserTest, NegotiationsAndCommands) {
  struct Case {
    std::string in, data, answers;
  };
  const std::vector<Case> cases = {
      {B({IAC, DO, 24, IAC, WILL, 1}), "", B({IAC, WONT, 24, IAC, DONT, 1})},
      {B({IAC, WONT, 5, IAC, DONT, 6}), "", ""},  // confirmations get no answer
      {B({IAC, DO, 24, IAC, DO, 24}), "", B({IAC, WONT, 24, IAC, WONT, 24})},
      {"abc" + B({IAC, SB, 24, 1, IAC, SE}) + "def", "abcdef", ""},
      {B({IAC, SB, 24, IAC, IAC, 7, IAC, SE}) + "x", "x", ""},  // an escaped 255 inside a subnegotiation
      {"a" + B({IAC, IAC}) + "b", "a\xff" "b", ""},
      {B({IAC, 241, 'a', IAC, 249, IAC, SE, 'b'}), "ab", ""},  // NOP, GA, a lone SE
  };
  for (auto& c : cases) {
    // Whole, and cut at every position between two reads.
    for (size_t cut = 0; cut <= c.in.size(); cut++) {
      auto r = Parse({c.in.substr(0, cut), c.in.substr(cut)});
      EXPECT_EQ(r.data, c.data) << "cut " << cut;
      EXPECT_EQ(r.answers, c.answers) << "cut " << cut;
    }
  }
  // A subnegotiation that never ends is given up after 4 KiB.
  auto r = Parse({B({IAC, SB, 24}) + std::string(5000, 'x') + "tail"});
  EXPECT_EQ(r.data.substr(r.data.size() - 4), "tail");
  EXPECT_LT(r.data.size(), 1000u);
}

TEST(TelnetBytesTest, NawsAndEscapes) {
  EXPECT_EQ(NawsBytes(80, 24), B({255, 250, 31, 0, 80, 0, 24, 255, 240}));
  EXPECT_EQ(NawsBytes(255, 24), B({255, 250, 31, 0, 255, 255, 0, 24, 255, 240}));
  EXPECT_EQ(NawsBytes(0x1FF, 0xFF00), B({255, 250, 31, 1, 255, 255, 255, 255, 0, 255, 240}));
  EXPECT_EQ(EscapeIac(B({'a', 255, 255, 'b'})), B({'a', 255, 255, 255, 255, 'b'}));
}

}  // namespace
}  // namespace tolvan::remotecontrol::telnet
