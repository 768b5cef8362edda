/*
 * Turns DNS wire bytes into a DNSMessage and back. Parsing reads the fixed 12-byte header and then
 * walks the questions with one position that each name read moves on; packing writes the header,
 * questions and answers in wire order. Numbers are big-endian in both directions, and broken input
 * ends in a thrown Error rather than a partial result. Nothing is kept between calls, so tasks may
 * use the codec at the same time on their own messages.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/webproxy/dns.h"

#include "core/common/runtime/error.h"

namespace tolvan::remotecontrol::ssh::webproxy {

namespace {

// The casts to uint8_t keep a byte above 0x7F from being widened as a negative char. Bytes 01 2C
// give 300.
uint16_t U16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) throw Error("dns: message cut short");
  return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

// The name at *pos (pointers followed, at most 128 of them), advancing *pos
// past its bytes in place.
std::string ReadName(std::string_view b, size_t* pos) {
  std::string name;
  size_t p = *pos;
  bool jumped = false;
  for (int hops = 0;;) {
    if (p >= b.size()) throw Error("dns: name cut short");
    uint8_t len = uint8_t(b[p]);
    // Two set top bits mark a pointer whose other 14 bits are an offset from the message start: C0
    // 0E means offset 14.
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= b.size()) throw Error("dns: pointer cut short");
      // Pointers may aim anywhere, even at themselves, so this count is what ends a loop.
      if (++hops > 128) throw Error("dns: pointer loop");
      size_t target = size_t((len & 0x3F) << 8) | uint8_t(b[p + 1]);
      // The first pointer alone fixes where the caller reads on, just past its two bytes; later
      // jumps lie elsewhere in the message.
      if (!jumped) *pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    if (len & 0xC0) throw Error("dns: bad label");
    if (len == 0) {
      if (!jumped) *pos = p + 1;
      break;
    }
    if (p + 1 + len > b.size()) throw Error("dns: label cut short");
    name.append(b.substr(p + 1, len));
    name += '.';
    if (name.size() > 255) throw Error("dns: name too long");
    p += 1 + len;
  }
  return name.empty() ? "." : name;
}

void PutU16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v & 0xFF);
}

// The final dot may be missing: "a.example." and "a.example" both become 1 a 7 example 0, since
// the loop ends once start passes the last label.
void PutName(std::string& out, const std::string& name) {
  if (name == ".") {
    out += '\0';
    return;
  }
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0) throw Error("dns: empty label in " + name);
    if (len > 63) throw Error("dns: label over 63 bytes in " + name);
    out += char(len);
    out.append(name, start, len);
    start = dot + 1;
  }
  out += '\0';
}

}  // namespace

DNSMessage ParseDNSMessage(std::string_view b) {
  if (b.size() < 12) throw Error("dns: header cut short");
  DNSMessage m;
  m.Id = U16(b, 0);
  uint16_t flags = U16(b, 2);
  m.Response = flags & 0x8000;
  m.Opcode = uint8_t((flags >> 11) & 0xF);
  m.Authoritative = flags & 0x0400;
  m.RecursionDesired = flags & 0x0100;
  m.CheckingDisabled = flags & 0x0010;
  m.Rcode = uint8_t(flags & 0xF);
  uint16_t qd = U16(b, 4);
  size_t pos = 12;
  // A count larger than the questions present runs off the end of the bytes and throws in ReadName
  // or U16.
  for (uint16_t i = 0; i < qd; i++) {
    DNSQuestion q;
    q.Name = ReadName(b, &pos);
    q.Type = U16(b, pos);
    q.Class = U16(b, pos + 2);
    pos += 4;
    m.Questions.push_back(std::move(q));
  }
  return m;
}

std::string PackDNSMessage(const DNSMessage& m) {
  std::string out;
  PutU16(out, m.Id);
  // Flag bits without a field stay 0. A response with Authoritative and RecursionDesired set, and
  // opcode and rcode 0, gives 0x8500.
  uint16_t flags = uint16_t((m.Response ? 0x8000 : 0) | ((m.Opcode & 0xF) << 11) | (m.Authoritative ? 0x0400 : 0) |
                            (m.RecursionDesired ? 0x0100 : 0) | (m.CheckingDisabled ? 0x0010 : 0) | (m.Rcode & 0xF));
  PutU16(out, flags);
  PutU16(out, uint16_t(m.Questions.size()));
  PutU16(out, uint16_t(m.Answers.size()));
  // The authority and additional sections are written as empty.
  PutU16(out, 0);
  PutU16(out, 0);
  for (const auto& q : m.Questions) {
    PutName(out, q.Name);
    PutU16(out, q.Type);
    PutU16(out, q.Class);
  }
  for (const auto& a : m.Answers) {
    PutName(out, a.Name);
    PutU16(out, a.Type);
    // Class 1 is IN, the internet class; DNSAnswer has no class of its own.
    PutU16(out, 1);
    out += char(a.TTL >> 24);
    out += char((a.TTL >> 16) & 0xFF);
    out += char((a.TTL >> 8) & 0xFF);
    out += char(a.TTL & 0xFF);
    PutU16(out, uint16_t(a.Data.size()));
    out += a.Data;
  }
  return out;
}

std::string TypeName(DNSQueryType t) {
  switch (t) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 65: return "HTTPS";
    case 255: return "ANY";
  }
  return "TYPE" + std::to_string(t);
}

}  // namespace tolvan::remotecontrol::ssh::webproxy
