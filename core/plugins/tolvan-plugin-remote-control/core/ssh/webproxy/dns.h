// The few parts of DNS messages (RFC 1035) the web proxy's server reads and
// writes: the header, questions (compressed names on reading) and A/AAAA
// answers. Other sections of a request are not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::remotecontrol::ssh::webproxy {

using DNSQueryType = uint16_t;
inline constexpr DNSQueryType TypeA = 1;
inline constexpr DNSQueryType TypeAAAA = 28;

struct DNSQuestion {
  std::string Name;  // dotted, with its final dot
  DNSQueryType Type = 0;
  uint16_t Class = 1;
};

struct DNSAnswer {
  std::string Name;
  DNSQueryType Type = 0;
  uint32_t TTL = 0;
  std::string Data;  // 4 or 16 address bytes
};

struct DNSMessage {
  uint16_t Id = 0;
  bool Response = false;
  uint8_t Opcode = 0;
  bool Authoritative = false;
  bool RecursionDesired = false;
  bool CheckingDisabled = false;
  uint8_t Rcode = 0;
  std::vector<DNSQuestion> Questions;
  std::vector<DNSAnswer> Answers;
};

// Throws on a message that is cut or malformed.
DNSMessage ParseDNSMessage(std::string_view b);
// Throws on a name that cannot be written (a label over 63 bytes, ...).
std::string PackDNSMessage(const DNSMessage& m);
// "A", "AAAA", "MX" ... or "TYPE<n>".
std::string TypeName(DNSQueryType t);

}  // namespace tolvan::remotecontrol::ssh::webproxy
