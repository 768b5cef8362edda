/*
 * Plays a SQL Server on loopback for client tests: it speaks the TDS wire protocol but takes its
 * answers from a JSON script instead of running SQL. The script becomes a list of rules; an accept
 * thread gives each connection a thread of its own, which goes through prelogin, optional TLS and
 * login, then answers each batch from the first rule that fits. The functions at the top turn a
 * rule's cells into reply bytes, and Wire cuts those into packets, encrypted or clear. Rules,
 * options and the record of what clients sent share one mutex, so a test can read them while
 * connections run. Another optional thread answers UDP instance lookups with the TCP port.
 */
#include "core/common/testpeer/tds_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/common/runtime/error.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/util.h"

namespace tolvan::testpeer {

using json = nlohmann::json;

namespace {

constexpr uint8_t kPktBatch = 0x01, kPktReply = 0x04, kPktAttention = 0x06, kPktLogin7 = 0x10,
                  kPktPrelogin = 0x12;
// Cap on the payload joined from a message's packets; past it Read fails and the connection ends,
// so a client that never marks a last packet cannot fill the memory.
constexpr size_t kMaxMessage = 64u << 20;
// Longest single wait for a client's next bytes; after it Fill fails and the connection is
// dropped.
constexpr int kSilenceMs = 60000;

// A condition and the answer to give when it holds. Serve looks at sql, then prefix, then regex,
// and only the first one set counts; a rule with none of them fits every batch. In the reply raw
// goes before results, and results before the single answer in the other fields.
struct Rule {
  std::string sql, prefix;
  std::optional<std::regex> regex;
  json columns = json::array(), rows = json::array();
  // Negative: the reply carries no row count.
  int64_t rowsAffected = -1;
  std::string error;
  int errorCode = 50000;
  int64_t delayMs = 0;
  // How many batches the rule may answer; negative sets no limit, 0 turns the rule off.
  int times = -1;
  std::optional<std::string> raw;  // the reply's bytes as they stand, for replies no server sends
  // The answers of a batch of several statements, in order (each a rule's
  // rowsAffected, columns and rows, or error); replaces the fields above.
  std::vector<Rule> results;
};

// Every key may be missing, but a value of the wrong type or a malformed regex throws. Entries of
// results go through this function too, yet StatementReply uses just their error, columns, rows
// and count, so a match text or delay inside one has no effect.
Rule RuleOf(const json& j) {
  Rule r;
  r.sql = j.value("sql", "");
  r.prefix = j.value("prefix", "");
  if (j.contains("regex")) r.regex.emplace(j["regex"].get<std::string>());
  if (j.contains("columns")) r.columns = j["columns"];
  if (j.contains("rows")) r.rows = j["rows"];
  r.rowsAffected = j.value("rowsAffected", int64_t{-1});
  if (j.contains("error")) {
    // A plain string keeps the default code; the object form can set its own.
    if (j["error"].is_string()) {
      r.error = j["error"];
    } else {
      r.error = j["error"].value("message", "");
      r.errorCode = j["error"].value("code", 50000);
    }
  }
  r.delayMs = j.value("delayMs", int64_t{0});
  r.times = j.value("times", -1);
  // Base64, because a JSON string cannot carry arbitrary bytes.
  if (j.contains("raw")) r.raw = util::Base64StdDecode(j["raw"].value("base64", ""));
  for (const auto& one : j.value("results", json::array())) r.results.push_back(RuleOf(one));
  return r;
}

// Like Put32 and Put64, writes the low byte first whatever the host's byte order: 0x1234 becomes
// 34 12. Higher bits are dropped.
void Put16(std::string& o, unsigned v) {
  o.push_back(char(v & 0xFF));
  o.push_back(char((v >> 8) & 0xFF));
}
void Put32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; i++) o.push_back(char((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& o, uint64_t v) {
  for (int i = 0; i < 8; i++) o.push_back(char((v >> (8 * i)) & 0xFF));
}
// Gives 0 past the end instead of failing, so a login packet that is cut short yields empty
// fields.
unsigned Get16(const std::string& s, size_t at) {
  return at + 2 <= s.size() ? uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8) : 0;
}

// UTF-8 to UTF-16LE, with surrogate pairs beyond the first plane.
std::string Ucs2(const std::string& u) {
  std::string o;
  for (size_t i = 0; i < u.size();) {
    auto c = uint8_t(u[i]);
    uint32_t cp;
    int n;
    // The lead byte tells the length of the sequence and holds the top bits of the code point. For
    // E2 82 AC the lead leaves 2, and two steps of six bits make 0x20AC.
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n && i + k < u.size(); k++) cp = (cp << 6) | (uint8_t(u[i + k]) & 0x3F);
    i += n;
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Put16(o, 0xD800 + (cp >> 10));
      Put16(o, 0xDC00 + (cp & 0x3FF));
    } else {
      Put16(o, cp);
    }
  }
  return o;
}

// The reverse of Ucs2, for text that clients send. It goes by pairs of bytes, so an odd last byte
// is dropped.
std::string Utf8(const std::string& w) {
  std::string o;
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    uint32_t cp = Get16(w, i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < w.size()) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of two below passes
      // over the second half of the pair.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (Get16(w, i + 2) - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      o.push_back(char(cp));
    } else if (cp < 0x800) {
      o.push_back(char(0xC0 | (cp >> 6)));
      o.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      o.push_back(char(0xE0 | (cp >> 12)));
      o.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      o.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      o.push_back(char(0xF0 | (cp >> 18)));
      o.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      o.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      o.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return o;
}

// The one-byte length counts UTF-16 units, not bytes: "id" gives 2 and then four bytes. The text
// must stay within 255 units.
std::string BVarchar(const std::string& utf8) {
  std::string w = Ucs2(utf8);
  std::string o(1, char(w.size() / 2));
  return o + w;
}

const char kCollation[5] = {0x09, 0x04, char(0xD0), 0x00, 0x34};

// A column's TDS type, from its SQL Server name.
struct ColType {
  uint8_t tds = 0;
  // For TIME, DATETIME2 and DATETIMEOFFSET this is the number of fraction digits instead, 7, and
  // ColMetadata sends it as the scale.
  unsigned size = 0;  // fixed or declared length; 0xFFFF: (MAX)
  // plp values, (MAX) types and XML, go out in chunks behind a 64-bit total instead of behind a
  // short length.
  bool text = false, binary = false, plp = false, xml = false;
  unsigned precision = 0, scale = 0;  // DECIMAL
};

// The name is a copy so that it can be put in upper case; "nvarchar(20)" gives a size of 40, since
// the wire counts bytes and a unit has two. An unknown type throws, which Serve turns into an
// error reply on a connection that stays open.
ColType TypeOf(std::string name) {
  for (auto& c : name) c = char(std::toupper(uint8_t(c)));
  ColType t;
  unsigned n = 0;
  bool max = name.find("(MAX)") != std::string::npos;
  // (MAX) is kept out because stoul throws where no digit follows. It stops at the first other
  // character, so "DECIMAL(10,2)" gives 10 here and the 2 is read after the comma.
  if (auto p = name.find('('); p != std::string::npos && !max) n = unsigned(std::stoul(name.substr(p + 1)));
  std::string base = name.substr(0, name.find('('));
  if (base == "INT") t = {0x26, 4};
  else if (base == "BIGINT") t = {0x26, 8};
  else if (base == "SMALLINT") t = {0x26, 2};
  else if (base == "TINYINT") t = {0x26, 1};
  else if (base == "BIT") t = {0x68, 1};
  else if (base == "FLOAT") t = {0x6D, 8};
  else if (base == "UNIQUEIDENTIFIER") t = {0x24, 16}, t.binary = true;
  else if (base == "DATE") t = {0x28, 3};
  else if (base == "TIME") t = {0x29, 7};
  else if (base == "DATETIME") t = {0x6F, 8};
  else if (base == "MONEY") t = {0x6E, 8};
  else if (base == "DECIMAL") {
    t = {0x6A, 17};
    unsigned scale = 0;
    if (auto comma = name.find(','); comma != std::string::npos) scale = unsigned(std::stoul(name.substr(comma + 1)));
    t.precision = n ? n : 18;
    t.scale = scale;
  }
  else if (base == "DATETIME2") t = {0x2A, 7};
  else if (base == "DATETIMEOFFSET") t = {0x2B, 7};
  else if (base == "SQL_VARIANT") t = {0x62, 8016};
  else if (base == "XML") t = {0xF1, 0xFFFF}, t.plp = t.text = t.xml = true;
  else if (base == "NVARCHAR") t = {0xE7, max ? 0xFFFFu : (n ? n * 2 : 8000)}, t.text = true, t.plp = max;
  else if (base == "VARBINARY") t = {0xA5, max ? 0xFFFFu : (n ? n : 8000)}, t.binary = true, t.plp = max;
  else throw std::runtime_error("tds responder: type not written: " + name);
  return t;
}

// Announces the columns and appends their types for Row, which has to encode its values in just
// this order and form.
std::string ColMetadata(const json& columns, std::vector<ColType>& types) {
  std::string o(1, char(0x81));
  Put16(o, unsigned(columns.size()));
  for (auto& c : columns) {
    ColType t = TypeOf(c.value("type", "NVARCHAR(4000)"));
    types.push_back(t);
    Put32(o, 0);       // user type
    Put16(o, 0x0001);  // nullable
    o.push_back(char(t.tds));
    // The amount of type information differs by type, and a client that reads a byte too many or
    // too few loses its place in the rest of the reply. A type added to TypeOf therefore needs its
    // form checked both here and in Row.
    if (t.tds == 0x26 || t.tds == 0x68 || t.tds == 0x6D || t.tds == 0x24 || t.tds == 0x6F || t.tds == 0x6E) {
      o.push_back(char(t.size));
    } else if (t.tds == 0x6A) {
      o.push_back(char(t.size));
      o.push_back(char(t.precision));
      o.push_back(char(t.scale));
    } else if (t.xml) {
      o.push_back(0);  // no schema
    } else if (t.tds == 0x62) {
      Put32(o, t.size);
    } else if (t.tds == 0x28) {
      // no type information
    } else if (t.tds == 0x2A || t.tds == 0x2B || t.tds == 0x29) {
      o.push_back(char(t.size));  // scale
    } else {
      Put16(o, t.size);
      if (t.text) o.append(kCollation, 5);
    }
    o += BVarchar(c.value("name", ""));
  }
  return o;
}

// Two hex digits make a byte, in the order written and with everything else, such as dashes,
// skipped. An object gives the bytes directly in base64.
std::string Guid(const json& cell) {
  if (cell.is_object()) return util::Base64StdDecode(cell.value("base64", ""));
  std::string hex, s = cell.get<std::string>(), out;
  for (char c : s)
    if (std::isxdigit(uint8_t(c))) hex.push_back(c);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Days from 0001-01-01 to the civil date.
int64_t DaysFromYearOne(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the end of the counted year.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = unsigned(y - era * 400);
  // Days since March 1: the months from March on run in groups of five with 153 days. April 1
  // gives (153 * 1 + 2) / 5 = 31.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The first constant moves day zero from 0000-03-01 to 1970-01-01, the second from there to
  // 0001-01-01. So 0001-01-01 gives 0 and 1900-01-01 gives 693595.
  return era * 146097 + int64_t(doe) - 719468 + 719162;
}

// "YYYY-MM-DD[ HH:MM:SS[.fffffff]][ +HH:MM]" as TDS date, time and offset:
// the wire holds a time with an offset as UTC.
std::string DateTimeBytes(const ColType& t, const std::string& text) {
  int y = 1900, mo = 1, d = 1, h = 0, mi = 0, sec = 0;
  // A date may stand without a time, which then stays midnight; a TIME needs all three of its
  // numbers. Anything less throws.
  if (t.tds == 0x29 ? std::sscanf(text.c_str(), "%d:%d:%d", &h, &mi, &sec) < 3
                    : std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) < 3)
    throw std::runtime_error("not a date or time: " + text);
  int64_t frac = 0;
  if (size_t dot = text.find('.'); dot != std::string::npos) {
    std::string digits;
    for (size_t i = dot + 1; i < text.size() && std::isdigit(uint8_t(text[i])); i++) digits.push_back(text[i]);
    // Padded or cut to seven digits, the fraction counts ticks of 100 ns: ".5" becomes 5000000.
    digits.resize(7, '0');
    frac = std::stoll(digits.substr(0, 7));
  }
  int offset = 0;
  // The search starts behind the date, whose dashes would pass for a sign. "+02:00" gives 120
  // minutes, "-05:30" gives -330.
  if (size_t sign = t.tds == 0x29 ? std::string::npos : text.find_first_of("+-", 10); sign != std::string::npos && text.size() >= sign + 6)
    offset = (text[sign] == '-' ? -1 : 1) * (std::stoi(text.substr(sign + 1, 2)) * 60 + std::stoi(text.substr(sign + 4, 2)));
  int64_t days = DaysFromYearOne(y, unsigned(mo), unsigned(d));
  int64_t ticks = (int64_t(h) * 3600 + mi * 60 + sec) * 10000000 + frac;
  if (t.tds == 0x2B) {
    // Going to UTC can cross midnight: 2024-01-01 01:00 +02:00 comes to minus one hour, so a day
    // is added to the ticks and taken from the date, giving 2023-12-31 23:00.
    ticks -= int64_t(offset) * 60 * 10000000;
    constexpr int64_t kDay = int64_t(86400) * 10000000;
    if (ticks < 0) ticks += kDay, days--;
    if (ticks >= kDay) ticks -= kDay, days++;
  }
  std::string o;
  if (t.tds == 0x6F) {
    // Days since 1900-01-01, then 1/300 s since midnight.
    Put32(o, uint32_t(int32_t(days - DaysFromYearOne(1900, 1, 1))));
    // One second, 10000000 ticks, gives 300; the division drops what is left over.
    Put32(o, uint32_t(ticks * 3 / 100000));
    return o;
  }
  if (t.tds == 0x29) {
    for (int k = 0; k < 5; k++) o.push_back(char((uint64_t(ticks) >> (8 * k)) & 0xFF));
    return o;
  }
  // A DATE has no time part. Five bytes hold a full day, as 864000000000 ticks fit in 40 bits.
  if (t.tds != 0x28)
    for (int k = 0; k < 5; k++) o.push_back(char((uint64_t(ticks) >> (8 * k)) & 0xFF));
  for (int k = 0; k < 3; k++) o.push_back(char((uint64_t(days) >> (8 * k)) & 0xFF));
  if (t.tds == 0x2B) Put16(o, unsigned(uint16_t(int16_t(offset))));
  return o;
}

// An object's bytes go out as they stand even in a text column, so a script can send what Ucs2
// would not produce. A cell that is neither object nor string is sent as its JSON text, 12 as
// "12".
std::string CellBytes(const ColType& t, const json& cell) {
  if (cell.is_object()) return util::Base64StdDecode(cell.value("base64", ""));
  std::string s = cell.is_string() ? cell.get<std::string>() : cell.dump();
  return t.text ? Ucs2(s) : s;
}

// Encodes a row by the announced types, not by the row's own length: cells missing at its end
// become NULL and surplus ones are ignored.
std::string Row(const std::vector<ColType>& types, const json& row) {
  std::string o(1, char(0xD1));
  for (size_t i = 0; i < types.size(); i++) {
    const ColType& t = types[i];
    const json& cell = i < row.size() ? row[i] : json();
    bool null = cell.is_null();
    if (t.tds == 0x26 || t.tds == 0x68) {
      // In the types with a one-byte length, 0 stands for NULL; the text, chunked and variant
      // branches have marks of their own.
      if (null) { o.push_back(0); continue; }
      int64_t v = cell.is_number() ? cell.get<int64_t>() : std::stoll(cell.get<std::string>());
      o.push_back(char(t.size));
      // Two's complement, low byte first, cut to the column's size: -1 in a SMALLINT is FF FF.
      for (unsigned k = 0; k < t.size; k++) o.push_back(char((uint64_t(v) >> (8 * k)) & 0xFF));
    } else if (t.tds == 0x6D) {
      if (null) { o.push_back(0); continue; }
      double d = cell.is_number() ? cell.get<double>() : std::stod(cell.get<std::string>());
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      o.push_back(8);
      Put64(o, bits);
    } else if (t.tds == 0x6A || t.tds == 0x6E) {
      if (null) { o.push_back(0); continue; }
      // The decimal text as a whole number of its scale's units.
      std::string text = cell.is_string() ? cell.get<std::string>() : cell.dump();
      bool negative = !text.empty() && text[0] == '-';
      unsigned scale = t.tds == 0x6E ? 4 : t.scale;
      std::string whole, frac;
      size_t dot = text.find('.');
      // Without a point dot is npos, and min then takes the text to its end.
      for (size_t k = negative ? 1 : 0; k < std::min(dot, text.size()); k++) whole.push_back(text[k]);
      if (dot != std::string::npos) frac = text.substr(dot + 1);
      // Fits the fraction to the scale with added zeros or by cutting: "-12.5" at scale 2 gives
      // "12" and "50", so v becomes 1250 with the sign kept apart.
      frac.resize(scale, '0');
      // DECIMAL goes up to 38 digits, more than 64 bits can hold.
      unsigned __int128 v = 0;
      for (char c : whole + frac) v = v * 10 + unsigned(c - '0');
      if (t.tds == 0x6E) {
        uint64_t m = negative ? 0 - uint64_t(v) : uint64_t(v);
        o.push_back(8);
        // MONEY sends its high half first, each half low byte first: 1.00 is 10000 units, so four
        // zero bytes and then 10 27 00 00.
        Put32(o, uint32_t(m >> 32));
        Put32(o, uint32_t(m));
      } else {
        o.push_back(17);
        // DECIMAL carries its sign as a byte of its own, 1 for positive, ahead of the 16 bytes of
        // magnitude.
        o.push_back(negative ? 0 : 1);
        for (int k = 0; k < 16; k++) o.push_back(char(uint8_t(v >> (8 * k))));
      }
    } else if (t.tds == 0x28 || t.tds == 0x29 || t.tds == 0x2A || t.tds == 0x2B || t.tds == 0x6F) {
      if (null) { o.push_back(0); continue; }
      std::string b = DateTimeBytes(t, cell.get<std::string>());
      o.push_back(char(b.size()));
      o += b;
    } else if (t.tds == 0x62) {
      // A number is an int, anything else an nvarchar.
      if (null) { Put32(o, 0); continue; }
      std::string v;
      if (cell.is_number_integer()) {
        // A variant value brings its own type: the type byte, the number of property bytes, the
        // properties, then the data. An int has none; the text below has 7, five of collation and
        // two of maximum length.
        v = std::string{char(0x38), 0};
        Put32(v, uint32_t(cell.get<int32_t>()));
      } else {
        std::string w = Ucs2(cell.get<std::string>());
        v = std::string{char(0xE7), 7};
        v.append(kCollation, 5);
        Put16(v, 8000);
        v += w;
      }
      Put32(o, uint32_t(v.size()));
      o += v;
    } else if (t.tds == 0x24) {
      if (null) { o.push_back(0); continue; }
      std::string g = Guid(cell);
      o.push_back(char(g.size()));
      o += g;
    } else if (t.plp) {
      // All ones mark NULL, since a total of 0 is an empty value.
      if (null) { Put64(o, ~uint64_t{0}); continue; }
      std::string b = CellBytes(t, cell);
      Put64(o, b.size());
      // Each chunk has its own length: 20000 bytes go as 8000, 8000 and 4000. The 0 after the loop
      // ends the value, and for an empty one it is all that follows the total.
      for (size_t at = 0; at < b.size(); at += 8000) {
        size_t n = std::min<size_t>(8000, b.size() - at);
        Put32(o, uint32_t(n));
        o.append(b, at, n);
      }
      Put32(o, 0);
    } else {
      // 0 would be an empty string here, so NULL has this mark.
      if (null) { Put16(o, 0xFFFF); continue; }
      std::string b = CellBytes(t, cell);
      Put16(o, unsigned(b.size()));
      o += b;
    }
  }
  return o;
}

// The 13-byte token that closes a statement's answer. Of the status bits, 0x01 says more follows,
// 0x02 reports an error, 0x10 makes count valid and 0x20 acknowledges an attention.
std::string Done(unsigned status, uint64_t count, uint8_t token = 0xFD) {
  std::string o(1, char(token));
  Put16(o, status);
  Put16(o, 0xC1);
  Put64(o, count);
  return o;
}

// The body is built apart because its length in bytes goes ahead of it. Inside, the message length
// counts UTF-16 units in two bytes, where BVarchar has one.
std::string ErrorToken(int number, int cls, const std::string& text) {
  std::string body;
  Put32(body, uint32_t(number));
  body.push_back(1);  // state
  body.push_back(char(cls));
  std::string w = Ucs2(text);
  Put16(body, unsigned(w.size() / 2));
  body += w;
  body += BVarchar("responder");
  body += BVarchar("");
  Put32(body, 1);
  std::string o(1, char(0xAA));
  Put16(o, unsigned(body.size()));
  return o + body;
}

// One statement's answer: an error, rows, or a count. more: the batch goes
// on after it (DONE_MORE).
std::string StatementReply(const Rule& rule, bool more) {
  unsigned goesOn = more ? 0x0001 : 0;
  // An error wins over columns and counts, and still needs its DONE so that the client knows the
  // statement is over.
  if (!rule.error.empty()) return ErrorToken(rule.errorCode, 16, rule.error) + Done(0x0002 | goesOn, 0);
  if (!rule.columns.empty()) {
    std::vector<ColType> types;
    std::string r = ColMetadata(rule.columns, types);
    for (auto& row : rule.rows) r += Row(types, row);
    return r + Done(0x0010 | goesOn, rule.rows.size());
  }
  // A negative count clears the flag, and max keeps it from turning into a huge unsigned number.
  return Done((rule.rowsAffected >= 0 ? 0x0010 : 0) | goesOn, uint64_t(std::max<int64_t>(rule.rowsAffected, 0)));
}

// Tells the client of a changed session setting, the new value before the old. Serve sends it at
// login for the database (1) and the packet size (4).
std::string EnvChange(uint8_t type, const std::string& now, const std::string& was) {
  std::string body(1, char(type));
  body += BVarchar(now) + BVarchar(was);
  std::string o(1, char(0xE3));
  Put16(o, unsigned(body.size()));
  return o + body;
}

}  // namespace

// Shared by the test's thread and the responder's own, with mu guarding what changes. tls and
// opt.databases stay as the constructor set them while threads run, so Serve reads those without
// the lock.
struct TdsResponder::Impl {
  mutable std::mutex mu;
  Options opt;
  std::vector<Rule> rules;
  // Batches answered by each rule, by index; SetScript resets it together with rules so that both
  // keep the same length.
  std::vector<int> used;
  std::vector<uint8_t> prelogins;
  std::vector<Login> logins;
  std::vector<Batch> batches;
  int attentions = 0;
  int tlsFailures = 0;
  std::string browserInstance;
  std::vector<std::string> browserRequests;
  SSL_CTX* tls = nullptr;
  std::vector<int> fds;
  int accepted = 0;
  bool stopping = false;
};

namespace {

// One client connection's wire.
class Wire {
 public:
  // The descriptor is borrowed: Serve closes it, not this class.
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() { EndTls(); }

  // The TLS handshake, its records carried in PRELOGIN packets.
  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    // OpenSSL works on memory, not on the socket, because the handshake has to travel inside TDS
    // packets. SSL_set_bio gives both buffers to ssl_, so freeing that in EndTls frees them too.
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      // What the handshake produced is sent before its result is looked at, so the last flight
      // goes out on success and an alert on failure.
      std::string out = Drain();
      if (!out.empty()) {
        SSL* keep = ssl_;
        ssl_ = nullptr;  // handshake records go out framed, not sealed
        bool ok = Write(kPktPrelogin, out);
        ssl_ = keep;
        if (!ok) return false;
      }
      if (r == 1) {
        // From here on Write and Fill go through the session; until now they used the bare socket.
        tlsOn_ = true;
        return true;
      }
      // Wanting more input is the one unfinished state that another packet from the client can
      // resolve.
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      SSL* keep = ssl_;
      ssl_ = nullptr;
      uint8_t type;
      std::string in;
      bool ok = Read(type, in);
      ssl_ = keep;
      if (!ok) return false;
      BIO_write(rbio_, in.data(), int(in.size()));
    }
  }
  void EndTls() {
    // Sends no closing alert, so the connection can simply go on in clear after an encrypted
    // login. With ssl_ set to null, the destructor's later call does nothing.
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    tlsOn_ = false;
  }
  bool InTls() const { return tlsOn_; }

  // Whether bytes arrive within ms.
  bool Readable(int ms) {
    // Bytes already taken from the socket would not show up in poll.
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // One whole message: its packet type and payload. False at end or silence.
  bool Read(uint8_t& type, std::string& payload) {
    payload.clear();
    for (;;) {
      if (!Fill(8)) return false;
      type = uint8_t(buf_[0]);
      uint8_t status = uint8_t(buf_[1]);
      // Big-endian, unlike the values in the payload, and it includes the 8 bytes of the header,
      // so a smaller length is refused.
      size_t len = (uint8_t(buf_[2]) << 8) | uint8_t(buf_[3]);
      if (len < 8 || !Fill(len)) return false;
      payload.append(buf_, 8, len - 8);
      buf_.erase(0, len);
      if (payload.size() > kMaxMessage) return false;
      // Bit 0 marks the last packet of a message; until it comes, payloads are joined. Bytes
      // beyond the packet stay in buf_ for the next call.
      if (status & 0x01) return true;
    }
  }

  // Cuts the payload into packets of at most packet_ bytes with their headers: at 4096, 10000
  // bytes go as 4088, 4088 and 1824. The do loop sends one packet even for an empty payload.
  bool Write(uint8_t type, const std::string& payload) {
    std::string out;
    size_t at = 0;
    do {
      size_t n = std::min(payload.size() - at, packet_ - 8);
      bool last = at + n == payload.size();
      out.push_back(char(type));
      out.push_back(last ? 1 : 0);
      out.push_back(char((n + 8) >> 8));
      out.push_back(char((n + 8) & 0xFF));
      out.append("\0\0", 2);
      out.push_back(char(++seq_));
      out.push_back(0);
      out.append(payload, at, n);
      at += n;
    } while (at < payload.size());
    if (tlsOn_) {
      if (SSL_write(ssl_, out.data(), int(out.size())) <= 0) return false;
      out = Drain();
    }
    return SendRaw(out);
  }

 private:
  std::string Drain() {
    std::string out;
    char tmp[16384];
    int n;
    while ((n = BIO_read(wbio_, tmp, sizeof tmp)) > 0) out.append(tmp, size_t(n));
    return out;
  }

  bool SendRaw(const std::string& out) {
    for (size_t off = 0; off < out.size();) {
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by default
      // end the test program. A send may take only part, hence the offset.
      ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // Makes buf_ hold at least want bytes, maybe more. With TLS the session is asked before the
  // socket, as it may still hold records from an earlier recv; polling first could wait for bytes
  // that are already here. Received ciphertext goes to rbio_ and the loop asks again.
  bool Fill(size_t want) {
    char tmp[65536];
    while (buf_.size() < want) {
      if (tlsOn_) {
        int n = SSL_read(ssl_, tmp, sizeof tmp);
        if (n > 0) {
          buf_.append(tmp, size_t(n));
          continue;
        }
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kSilenceMs) <= 0) return false;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (tlsOn_) BIO_write(rbio_, tmp, int(n));
      else buf_.append(tmp, size_t(n));
    }
    return true;
  }

  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool tlsOn_ = false;

  int fd_;
  std::string buf_;
  size_t packet_ = 4096;
  uint8_t seq_ = 0;
};

// Field is the place of a pair in the login packet's fixed part: an offset from the start of the
// payload and a length in characters. A range beyond the payload gives an empty string.
std::string LoginString(const std::string& p, size_t field, bool password = false) {
  size_t off = Get16(p, field), chars = Get16(p, field + 2);
  if (off + chars * 2 > p.size()) return "";
  std::string w = p.substr(off, chars * 2);
  if (password)
    for (auto& c : w) {
      // Clients swap the halves of each password byte and then XOR it, so this goes backwards: 'a'
      // (0x61) arrives as B3, the XOR gives 16 and the swap 61.
      auto b = uint8_t(uint8_t(c) ^ 0xA5);
      c = char(uint8_t((b << 4) | (b >> 4)));
    }
  return Utf8(w);
}

}  // namespace

TdsResponder::TdsResponder(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->opt = o;
  // A bad script or certificate throws before the accept thread exists; a thread left unjoined by
  // a failed constructor would end the program.
  SetScript(o.script);
  if (!o.certFile.empty()) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    // Lowest and highest are the same, so a client that offers only TLS 1.3 fails the handshake
    // and is counted in tlsFailures.
    SSL_CTX_set_min_proto_version(impl_->tls, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(impl_->tls, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(impl_->tls, o.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The destructor does not run for a constructor that throws.
      SSL_CTX_free(impl_->tls);
      throw std::runtime_error("tds responder: cannot load " + o.certFile);
    }
  }
  listenFd_ = ListenLoopback(port_, "tds responder");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. Shutting the sockets down wakes blocked threads, and the lock is let go
// before the joins because Serve takes it on its way out. Once the accept thread has ended nothing
// adds to servers_, so the list can be walked without the lock, and the TLS context goes last.
TdsResponder::~TdsResponder() {
  StopBrowser();
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : servers_) t.join();
  if (impl_->tls) SSL_CTX_free(impl_->tls);
}

void TdsResponder::SetScript(const std::string& text) {
  // Parsed in full before the lock is taken, so a script that throws leaves the old rules in
  // force. A new one starts all use counts at 0.
  json j = json::parse(text);
  std::vector<Rule> rules;
  for (auto& r : j.value("rules", json::array())) rules.push_back(RuleOf(r));
  std::lock_guard l(impl_->mu);
  impl_->rules = std::move(rules);
  impl_->used.assign(impl_->rules.size(), 0);
}

// Holds for prelogins answered from now on; a connection past that step keeps what it was told.
void TdsResponder::SetEncryption(uint8_t e) {
  std::lock_guard l(impl_->mu);
  impl_->opt.encryption = e;
}

std::vector<uint8_t> TdsResponder::Prelogins() const {
  // The getters copy under the lock, as connection threads may append at the same time.
  std::lock_guard l(impl_->mu);
  return impl_->prelogins;
}
std::vector<TdsResponder::Login> TdsResponder::Logins() const {
  std::lock_guard l(impl_->mu);
  return impl_->logins;
}
std::vector<TdsResponder::Batch> TdsResponder::Batches() const {
  std::lock_guard l(impl_->mu);
  return impl_->batches;
}
int TdsResponder::TlsFailures() const {
  std::lock_guard l(impl_->mu);
  return impl_->tlsFailures;
}
int TdsResponder::Attentions() const {
  std::lock_guard l(impl_->mu);
  return impl_->attentions;
}

// Takes UDP port 1434 on loopback, the fixed port where clients look up instances. While another
// socket holds it, this tries again every 100 ms for up to waitMs, then returns false; a bind
// error of another kind returns false at once.
bool TdsResponder::StartBrowser(const std::string& instance, int waitMs) {
  StopBrowser();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("tds responder: no UDP socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1434);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard l(impl_->mu);
    impl_->browserInstance = instance;
  }
  browserFd_ = fd;
  browser_ = std::thread([this, fd] {
    char in[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // shut down
      uint8_t kind = uint8_t(in[0]);
      // The name ends at a zero byte or at the end of the datagram, whichever comes first.
      std::string asked = kind == 0x04 ? std::string(in + 1, strnlen(in + 1, size_t(n) - 1)) : "";
      std::string name;
      {
        std::lock_guard l(impl_->mu);
        impl_->browserRequests.push_back(asked);
        name = impl_->browserInstance;
      }
      bool all = kind == 0x02 || kind == 0x03;
      bool same = kind == 0x04 && asked.size() == name.size() &&
                  std::equal(asked.begin(), asked.end(), name.begin(),
                             [](char x, char y) { return std::toupper(uint8_t(x)) == std::toupper(uint8_t(y)); });
      // A wrong name gets no reply, so the client has to time out; the request has been recorded
      // by then.
      if (!all && !same) continue;
      std::string data = "ServerName;TOLVAN-TEST;InstanceName;" + name + ";IsClustered;No;Version;15.0.2000.5;tcp;" +
                         std::to_string(port_) + ";;";
      std::string out(1, char(0x05));
      Put16(out, unsigned(data.size()));
      out += data;
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  return true;
}

// Does nothing when no browser runs, so callers need not check. The descriptor is closed only
// after the join, so the thread cannot receive on a number the system has given out again.
void TdsResponder::StopBrowser() {
  if (browserFd_ < 0) return;
  ::shutdown(browserFd_, SHUT_RDWR);
  browser_.join();
  ::close(browserFd_);
  browserFd_ = -1;
}

std::vector<std::string> TdsResponder::BrowserRequests() const {
  std::lock_guard l(impl_->mu);
  return impl_->browserRequests;
}

void TdsResponder::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken after accept, which can block for long. Testing stopping and adding to fds under one
    // lock leaves no gap: a connection is either seen by the destructor's shutdown or closed here.
    std::lock_guard l(impl_->mu);
    if (fd < 0 || impl_->stopping) {
      if (fd >= 0) ::close(fd);
      if (fd < 0 && errno == EINTR && !impl_->stopping) continue;
      return;
    }
    impl_->fds.push_back(fd);
    int id = ++impl_->accepted;
    servers_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

// Takes one connection through prelogin, login and batches. A message out of turn, a failed read
// or a failed write leaves the loop, and the end of the function closes the socket.
void TdsResponder::Serve(int fd, int id) {
  Wire w(fd);
  uint8_t type;
  std::string p;
  // Stays so in the records if the client's prelogin names no encryption.
  uint8_t clientEnc = 0xFF;
  bool loggedIn = false, loginOnly = false;
  while (w.Read(type, p)) {
    if (type == kPktPrelogin && !loggedIn) {
      // Options: token, offset, length (big-endian), up to 0xFF.
      for (size_t i = 0; i + 5 <= p.size() && uint8_t(p[i]) != 0xFF; i += 5) {
        size_t off = (uint8_t(p[i + 1]) << 8) | uint8_t(p[i + 2]);
        if (p[i] == 0x01 && off < p.size()) clientEnc = uint8_t(p[off]);
      }
      uint8_t enc;
      {
        std::lock_guard l(impl_->mu);
        impl_->prelogins.push_back(clientEnc);
        enc = impl_->opt.encryption;
      }
      std::string r;
      // Three entries of five bytes and the end mark make 16, so the version starts at offset 16,
      // with encryption at 22 and the last option at 23. Another entry would shift all of these.
      const uint8_t head[] = {0x00, 0, 16, 0, 6, 0x01, 0, 22, 0, 1, 0x04, 0, 23, 0, 1, 0xFF};
      r.append(reinterpret_cast<const char*>(head), sizeof head);
      const uint8_t version[] = {15, 0, 0x07, 0xD0, 0, 0};
      r.append(reinterpret_cast<const char*>(version), sizeof version);
      r.push_back(char(enc));
      r.push_back(0);  // no MARS
      if (!w.Write(kPktReply, r)) break;
      if (enc == kEncryptNotSup || clientEnc == kEncryptNotSup) {
        // Clear; a side that insisted on encryption gives up here.
        if (enc == kEncryptReq || enc == kEncryptOn) break;
        continue;
      }
      if (!impl_->tls) break;
      if (!w.StartTls(impl_->tls)) {
        std::lock_guard l(impl_->mu);
        impl_->tlsFailures++;
        break;
      }
      // When both sides say off, only the login is encrypted.
      loginOnly = enc == kEncryptOff && clientEnc == kEncryptOff;
    } else if (type == kPktLogin7 && !loggedIn) {
      Login in;
      in.connection = id;
      in.clientEncryption = clientEnc;
      in.inTls = w.InTls();
      // The login has been read, so the reply and all that follows go in clear. inTls is noted
      // before this, as EndTls clears the state.
      if (loginOnly) w.EndTls();
      in.user = LoginString(p, 40);
      std::string password = LoginString(p, 44, true);
      in.app = LoginString(p, 48);
      in.database = LoginString(p, 68);
      std::string r;
      {
        std::lock_guard l(impl_->mu);
        in.accepted = in.user == impl_->opt.user && password == impl_->opt.password;
        // Refused logins are recorded too, so a test can see what the client sent.
        impl_->logins.push_back(in);
      }
      if (!in.accepted) {
        r = ErrorToken(18456, 14, "Login failed for user '" + in.user + "'.") + Done(0x0002, 0);
        w.Write(kPktReply, r);
        break;
      }
      std::string db = in.database.empty() ? "master" : in.database;
      // An empty list lets every database name through, and a login that names none gets master.
      bool known = impl_->opt.databases.empty() || in.database.empty();
      for (const auto& d : impl_->opt.databases) known = known || d == in.database;
      if (!known) {
        {
          std::lock_guard l(impl_->mu);
          impl_->logins.back().accepted = false;
        }
        r = ErrorToken(4060, 11, "Cannot open database \"" + in.database + "\" requested by the login. The login failed.") +
            Done(0x0002, 0);
        w.Write(kPktReply, r);
        break;
      }
      r += EnvChange(1, db, "master");
      std::string ack;
      ack.push_back(1);
      const uint8_t tds[] = {0x74, 0x00, 0x00, 0x04};
      ack.append(reinterpret_cast<const char*>(tds), 4);
      ack += BVarchar("tolvan TDS responder");
      const uint8_t ver[] = {15, 0, 0x07, 0xD0};
      ack.append(reinterpret_cast<const char*>(ver), 4);
      r.push_back(char(0xAD));
      Put16(r, unsigned(ack.size()));
      r += ack;
      // Must agree with Wire's packet_, by which Write cuts its packets.
      r += EnvChange(4, "4096", "4096");
      r += Done(0, 0);
      if (!w.Write(kPktReply, r)) break;
      loggedIn = true;
    } else if (type == kPktBatch && loggedIn) {
      // A batch begins with a block of headers whose first four bytes give its length, themselves
      // included; the lower three are read. The min below matters because substr throws when it
      // starts past the end.
      size_t skip = p.size() >= 4 ? (uint8_t(p[0]) | (uint8_t(p[1]) << 8) | (uint8_t(p[2]) << 16)) : 0;
      std::string sql = Utf8(p.substr(std::min(skip, p.size())));
      std::optional<Rule> rule;
      {
        std::lock_guard l(impl_->mu);
        impl_->batches.push_back({id, sql});
        // Script order decides, so special rules belong before general ones. A rule with times 1
        // ahead of another for the same SQL answers once, then the other takes over.
        for (size_t i = 0; i < impl_->rules.size(); i++) {
          Rule& r = impl_->rules[i];
          if (r.times >= 0 && impl_->used[i] >= r.times) continue;
          bool match = !r.sql.empty()      ? sql == r.sql
                       : !r.prefix.empty() ? sql.compare(0, r.prefix.size(), r.prefix) == 0
                       : r.regex           ? std::regex_search(sql, *r.regex)
                                           : true;
          if (!match) continue;
          impl_->used[i]++;
          // Copied, so that the delay and the building of the reply need no lock and SetScript may
          // replace the rules meanwhile.
          rule = r;
          break;
        }
      }
      if (!rule) {
        // The error names the SQL, which shows in the test what its script lacks, and the
        // connection stays usable.
        w.Write(kPktReply, ErrorToken(50000, 16, "scripted: no rule for: " + sql) + Done(0x0002, 0));
        continue;
      }
      // Doubles as the delay: if nothing arrives in that time, Readable returns false and the
      // scripted reply follows. A message that does arrive cuts the wait short, and the scripted
      // reply is never sent.
      if (rule->delayMs > 0 && w.Readable(int(rule->delayMs))) {
        // Only an attention may come while a batch runs; it ends the batch.
        if (!w.Read(type, p)) break;
        if (type == kPktAttention) {
          std::lock_guard l(impl_->mu);
          impl_->attentions++;
        }
        if (!w.Write(kPktReply, Done(0x0020, 0))) break;
        continue;
      }
      std::string r;
      try {
        if (rule->raw) {
          r = *rule->raw;
        } else if (!rule->results.empty()) {
          for (size_t i = 0; i < rule->results.size(); i++)
            r += StatementReply(rule->results[i], i + 1 < rule->results.size());
        } else {
          r = StatementReply(*rule, false);
        }
      } catch (const std::exception& e) {
        // Replaces whatever was built so far, so a cell that cannot be encoded gives a clean error
        // and not half a reply.
        r = ErrorToken(50000, 16, std::string("scripted: ") + e.what()) + Done(0x0002, 0);
      }
      if (!w.Write(kPktReply, r)) break;
    } else if (type == kPktAttention) {
      {
        // An attention can also come when no delayed batch is waiting, for instance just after the
        // reply went out; it gets its acknowledgement all the same.
        std::lock_guard l(impl_->mu);
        impl_->attentions++;
      }
      if (!w.Write(kPktReply, Done(0x0020, 0))) break;
    } else {
      break;
    }
  }
  // Held over both the close and the erase: otherwise the destructor could shut down a number that
  // already belongs to another socket.
  std::lock_guard l(impl_->mu);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(impl_->fds, fd);
}

}  // namespace tolvan::testpeer
