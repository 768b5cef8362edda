// The "mysql" driver over MariaDB Connector/C. Statements go over the text
// protocol; arguments are written into the text with the connection's own
// escaping; result sets are streamed (mysql_use_result). A read of every row
// (QueryStream: a table's export, the SQL editor's queries) of a MariaDB
// server goes over the binary protocol in one round trip, its cells written
// here as the server writes them in text, which spares the server the
// formatting of numbers and dates. Connecting uses the
// library's non-blocking API so that a context can abandon it; a statement
// whose context ends is stopped with KILL QUERY from a side connection.
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/mysql_tls.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx::detail {

namespace {

constexpr auto kKillTimeout = std::chrono::seconds(3);
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kNeedReprepare = 1615;
constexpr unsigned kUnknownStatement = 1243;
// A binary read's cell buffer grows to this; a longer cell is read straight
// into its value, so that it is held once beside its packet.
constexpr size_t kBufferedCell = 16 << 10;
// DECIMAL(65,30) and DOUBLE(255,30) are the widest numbers.
constexpr unsigned long kZeroFillWidth = 512;

bool IsClientError(unsigned code) { return code >= 2000 && code < 3000; }

DbError MysqlError(MYSQL* m) {
  unsigned code = mysql_errno(m);
  return DbError(fmt::format("Error {} ({}): {}", code, mysql_sqlstate(m), mysql_error(m)), static_cast<int>(code),
                 mysql_sqlstate(m));
}

void SetOptions(MYSQL* m, const MysqlConfig& c) {
  mysql_options(m, MYSQL_SET_CHARSET_NAME, c.charset.c_str());
  if (c.readTimeoutSec) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &c.readTimeoutSec);
  if (c.writeTimeoutSec) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &c.writeTimeoutSec);
  if (c.maxAllowedPacket) mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &c.maxAllowedPacket);
  my_bool yes = 1, no = 0;
  if (c.allowCleartextPasswords) mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &yes);
  if (c.tlsConfig) {
    // Settings of the session's own: encrypted always; the chain checked
    // when a CA is given, the name too when asked.
    const MysqlTlsConfig& t = *c.tlsConfig;
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    if (!t.caFile.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, t.caFile.c_str());
    if (!t.certFile.empty() && !t.keyFile.empty()) {
      mysql_options(m, MYSQL_OPT_SSL_CERT, t.certFile.c_str());
      mysql_options(m, MYSQL_OPT_SSL_KEY, t.keyFile.c_str());
    }
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, t.verifyServerCert ? &yes : &no);
  } else if (c.tls == "true") {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
  } else if (c.tls == "skip-verify" || c.tls == "preferred") {
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (c.tls == "skip-verify") mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else if (c.tls == "false") {
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &no);
  }
}

unsigned long ClientFlags(const MysqlConfig& c) {
  unsigned long f = CLIENT_MULTI_RESULTS;
  if (c.multiStatements) f |= CLIENT_MULTI_STATEMENTS;
  if (c.clientFoundRows) f |= CLIENT_FOUND_ROWS;
  return f;
}

// Stops the statement running under thread id tid: KILL QUERY from a side
// connection, and if the call still has not returned after that, the
// socket is shut so that the client library gives up.
void KillQuery(const MysqlConfig& c, unsigned long tid, int fd, std::atomic<bool>& broken, CallWatch::State& st) {
  MYSQL* k = mysql_init(nullptr);
  if (k) {
    unsigned t = static_cast<unsigned>(kKillTimeout.count());
    mysql_options(k, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(k, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(k, MYSQL_OPT_WRITE_TIMEOUT, &t);
    SetOptions(k, c);
    if (mysql_real_connect(k, c.socket.empty() ? c.host.c_str() : nullptr, c.user.c_str(), c.password.c_str(),
                           nullptr, c.port, c.socket.empty() ? nullptr : c.socket.c_str(), 0)) {
      std::string q = fmt::format("KILL QUERY {}", tid);
      if (mysql_real_query(k, q.data(), q.size())) log::Warn("mysql: kill query {} failed: {}", tid, mysql_error(k));
    } else {
      log::Warn("mysql: kill query {}: side connection failed: {}", tid, mysql_error(k));
    }
    mysql_close(k);
  }
  if (!st.WaitCallEnd(kKillTimeout)) {
    broken = true;
    shutdown(fd, SHUT_RDWR);
  }
}

std::string TypeName(const MYSQL_FIELD& f, ColumnType& col) {
  bool uns = f.flags & UNSIGNED_FLAG;
  bool bin = f.charsetnr == kBinaryCharset;
  auto num = [&](const char* n) { return uns ? std::string("UNSIGNED ") + n : std::string(n); };
  switch (f.type) {
    case MYSQL_TYPE_BIT: col.binary = true; return "BIT";
    case MYSQL_TYPE_TINY_BLOB: col.binary = bin; return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: col.binary = bin; return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: col.binary = bin; return bin ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: col.binary = bin; return bin ? "BLOB" : "TEXT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return num("DECIMAL");
    case MYSQL_TYPE_DOUBLE: return num("DOUBLE");
    case MYSQL_TYPE_FLOAT: return num("FLOAT");
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: col.binary = true; return "GEOMETRY";
    case MYSQL_TYPE_INT24: return num("MEDIUMINT");
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_LONG: return num("INT");
    case MYSQL_TYPE_LONGLONG: return num("BIGINT");
    case MYSQL_TYPE_SHORT: return num("SMALLINT");
    case MYSQL_TYPE_TINY: return num("TINYINT");
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      col.binary = bin;
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: col.binary = bin; return bin ? "VARBINARY" : "VARCHAR";
    default: return "";
  }
}

bool Ascii(const char* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Text of the connection's charset as UTF-8; nothing to do for UTF-8
// connections and for ASCII, which every supported charset spells alike.
class FromServer {
 public:
  explicit FromServer(const std::string& charset) {
    if (!charset.empty()) cv_ = std::make_unique<charsetutil::ExactConverter>(charset, "UTF-8");
  }
  bool Needed(const char* p, size_t n) const { return cv_ && !Ascii(p, n); }
  std::string Convert(const char* p, size_t n) { return cv_->Convert(std::string_view(p, n)); }
  // For messages: what cannot be converted stays as the server sent it.
  std::string Lenient(const char* p, size_t n) {
    if (!Needed(p, n)) return std::string(p, n);
    try {
      return Convert(p, n);
    } catch (const std::exception&) {
      return std::string(p, n);
    }
  }

 private:
  std::unique_ptr<charsetutil::ExactConverter> cv_;
};

void Describe(MYSQL_RES* res, std::vector<ColumnType>& cols, FromServer& text) {
  cols.clear();
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; i++) {
    const MYSQL_FIELD& f = fields[i];
    ColumnType c;
    c.name = text.Lenient(f.name, f.name_length);
    c.databaseTypeName = TypeName(f, c);
    // MariaDB sends JSON as LONGTEXT and names the format in the extended metadata.
    MARIADB_CONST_STRING fmtName{nullptr, 0};
    if (mariadb_field_attr(&fmtName, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && fmtName.length == 4 &&
        strncasecmp(fmtName.str, "json", 4) == 0)
      c.databaseTypeName = "JSON";
    c.nullable = !(f.flags & NOT_NULL_FLAG);
    bool uns = f.flags & UNSIGNED_FLAG;
    switch (f.type) {
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        c.precision = static_cast<int64_t>(f.length) - (f.decimals > 0 ? 1 : 0) - (uns ? 0 : 1);
        c.scale = f.decimals;
        break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_DATETIME2:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIMESTAMP2:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_TIME2:
        c.precision = f.decimals;
        c.scale = f.decimals;
        break;
      case MYSQL_TYPE_BIT: c.length = f.length; break;
      case MYSQL_TYPE_STRING:
      case MYSQL_TYPE_VARCHAR:
      case MYSQL_TYPE_VAR_STRING:
      case MYSQL_TYPE_TINY_BLOB:
      case MYSQL_TYPE_MEDIUM_BLOB:
      case MYSQL_TYPE_LONG_BLOB:
      case MYSQL_TYPE_BLOB: {
        // The server counts bytes; text lengths are in characters.
        unsigned mb = 1;
        if (f.charsetnr != kBinaryCharset)
          if (auto cs = mariadb_get_charset_by_nr(f.charsetnr); cs && cs->char_maxlen > 0) mb = cs->char_maxlen;
        c.length = static_cast<int64_t>(f.length / mb);
        break;
      }
      default: break;
    }
    cols.push_back(std::move(c));
  }
}

// A cell of a text or binary result as it came: the bytes of a binary
// column, else text converted from the connection's charset.
void SetCell(Value& v, const char* p, size_t n, const ColumnType& col, FromServer& text) {
  if (col.binary) {
    v.SetBytes(p, n);
  } else if (text.Needed(p, n)) {
    std::string utf8;
    try {
      utf8 = text.Convert(p, n);
    } catch (const std::exception& e) {
      throw Error("mysql: column " + col.name + ": " + e.what());
    }
    v.SetText(utf8.data(), utf8.size());
  } else {
    v.SetText(p, n);
  }
}

// The shortest decimal digits that read back as v (not 0): at most 17,
// and the place of the point, before digit `point` (1 for 1.5, -2 for
// 0.0015).
struct Shortest {
  char digits[20];
  int len = 0;
  int point = 0;
};

Shortest ShortestOf(double v) {
  Shortest sh;
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e = std::find(sci, r.ptr, 'e');
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
  for (const char* p = sci; p < e; p++)
    if (*p >= '0' && *p <= '9') sh.digits[sh.len++] = *p;
  sh.point = exp10 + 1;
  return sh;
}

// The binary protocol's cells as the text protocol writes them.
//
// A DOUBLE without fixed decimals: MariaDB writes the shortest digits that
// read back as the same double, in fixed notation while the decimal
// exponent (the digits' place before the point) is from -14 to 15, or 16
// with all 17 digits, and otherwise as d.ddd followed by "e" and the
// exponent without "+" or leading zeros ("1e20", "-2.5e-300"). Appends at
// most 25 bytes.
size_t AppendMariaDbDouble(double v, char* out) {
  if (v == 0) {
    *out = '0';
    return 1;
  }
  const Shortest sh = ShortestOf(v);
  const char* digits = sh.digits;
  const int len = sh.len, point = sh.point, exp10 = sh.point - 1;
  char* o = out;
  if (v < 0) *o++ = '-';
  if ((point >= -14 && point <= 15) || (point == 16 && len == 17)) {
    if (point <= 0) {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -point, '0');
      o = std::copy_n(digits, len, o);
    } else if (point >= len) {
      o = std::copy_n(digits, len, o);
      o = std::fill_n(o, point - len, '0');
    } else {
      o = std::copy_n(digits, point, o);
      *o++ = '.';
      o = std::copy_n(digits + point, len - point, o);
    }
  } else {
    *o++ = digits[0];
    if (len > 1) {
      *o++ = '.';
      o = std::copy_n(digits + 1, len - 1, o);
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, exp10).ptr;
  }
  return o - out;
}

// A DOUBLE or FLOAT of fixed decimals (DOUBLE(M,D), ROUND(x, 2)): the
// shortest digits, zeros after them up to the point and to the decimals;
// a value with more fraction digits than the decimals rounded to them (the
// exact value, ties to even: a sum a hair below zero is "-0.00"); zero
// without a sign. Appends at most kFixedText bytes (decimals are at most 30).
constexpr size_t kFixedText = 320 + 32;

size_t AppendMariaDbFixed(double v, unsigned decimals, char* out) {
  const int places = static_cast<int>(decimals);
  Shortest sh;  // zero: no digits
  if (v != 0) sh = ShortestOf(v);
  if (sh.len - sh.point > places)
    return std::to_chars(out, out + kFixedText, v, std::chars_format::fixed, places).ptr - out;
  char* o = out;
  if (v < 0) *o++ = '-';
  if (sh.point <= 0) {
    *o++ = '0';
  } else {
    o = std::copy_n(sh.digits, std::min(sh.point, sh.len), o);
    if (sh.point > sh.len) o = std::fill_n(o, sh.point - sh.len, '0');
  }
  if (places > 0) {
    *o++ = '.';
    for (int k = 0; k < places; k++) {
      int at = sh.point + k;
      *o++ = at >= 0 && at < sh.len ? sh.digits[at] : '0';
    }
  }
  return o - out;
}

char* TwoDigits(char* o, unsigned v) {
  *o++ = char('0' + v / 10 % 10);
  *o++ = char('0' + v % 10);
  return o;
}

// DATE "2024-01-02", DATETIME and TIMESTAMP "2024-01-02 03:04:05" and TIME
// "-838:59:59", each with the column's count of fraction digits.
size_t AppendMysqlTime(const MYSQL_TIME& t, enum_field_types type, unsigned decimals, char* out) {
  char* o = out;
  if (type != MYSQL_TYPE_TIME) {
    o = TwoDigits(o, t.year / 100);
    o = TwoDigits(o, t.year);
    *o++ = '-';
    o = TwoDigits(o, t.month);
    *o++ = '-';
    o = TwoDigits(o, t.day);
    if (type == MYSQL_TYPE_DATE) return o - out;
    *o++ = ' ';
    o = TwoDigits(o, t.hour);
  } else {
    if (t.neg) *o++ = '-';
    // Hours of a TIME go to 838.
    unsigned h = t.day * 24 + t.hour;
    if (h >= 100) o = std::to_chars(o, o + 10, h).ptr;
    else o = TwoDigits(o, h);
  }
  *o++ = ':';
  o = TwoDigits(o, t.minute);
  *o++ = ':';
  o = TwoDigits(o, t.second);
  if (decimals > 0) {
    *o++ = '.';
    char frac[6];
    unsigned long us = t.second_part;
    for (int i = 5; i >= 0; i--, us /= 10) frac[i] = char('0' + us % 10);
    o = std::copy_n(frac, decimals, o);
  }
  return o - out;
}

// How a column of a binary result is read and written as text: numbers and
// times here; the rest (FLOAT, a time of unstated fraction digits, NULL ...)
// converted by the client library, whose conversion writes them as the
// server's text protocol does. (Its conversion of a number of fixed
// decimals overruns its buffer beyond about 330 characters: ROUND(1e300, 30).)
enum class BinaryCell { Converted, Signed, Unsigned, Double, Fixed, Time, Bytes };

BinaryCell BinaryCellOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return f.flags & UNSIGNED_FLAG ? BinaryCell::Unsigned : BinaryCell::Signed;
    case MYSQL_TYPE_DOUBLE: return f.decimals >= 31 ? BinaryCell::Double : BinaryCell::Fixed;
    case MYSQL_TYPE_FLOAT: return f.decimals >= 31 ? BinaryCell::Converted : BinaryCell::Fixed;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME: return f.decimals <= 6 ? BinaryCell::Time : BinaryCell::Converted;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_GEOMETRY: return BinaryCell::Bytes;
    default: return BinaryCell::Converted;
  }
}

// A ZEROFILL number's text is the plain number's, led by zeros up to the
// column's width (YEAR's too: "0000"); the server sends DECIMAL so already.
bool ZeroFilled(const MYSQL_FIELD& f) {
  return (f.flags & ZEROFILL_FLAG) && f.type != MYSQL_TYPE_DECIMAL && f.type != MYSQL_TYPE_NEWDECIMAL;
}

// True when the statement is a query that the binary protocol runs as the
// text protocol would: it starts with SELECT or WITH after blanks, comments
// and opening parentheses, and has no "?", which a prepared statement would
// take for a placeholder (any "?" at all: one in a literal merely keeps the
// text protocol). A versioned comment ("/*!") may hold anything: not one.
// (The SQL utility's comment skipping sits above this layer.)
bool SelectLed(std::string_view q) {
  size_t i = 0;
  if (q.find('?') != std::string_view::npos) return false;
  while (i < q.size()) {
    char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '(') {
      i++;
    } else if (c == '#' || (c == '-' && q.substr(i, 2) == "--" && i + 2 < q.size() &&
                            static_cast<unsigned char>(q[i + 2]) <= ' ')) {
      i = q.find('\n', i);
    } else if (q.substr(i, 2) == "/*") {
      if (i + 2 < q.size() && (q[i + 2] == '!' || q[i + 2] == 'M')) return false;
      size_t end = q.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  if (i >= q.size()) return false;
  auto word = [&](std::string_view w) {
    if (q.size() - i < w.size() || strncasecmp(q.data() + i, w.data(), w.size()) != 0) return false;
    if (q.size() - i == w.size()) return true;
    unsigned char next = q[i + w.size()];
    return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
  };
  return word("SELECT") || word("WITH");
}

// The escape changes only these bytes and copies every other one as it
// stands: a text without any of them (most cells of a bulk load) is the same
// escaped, whatever the charset.
constexpr auto kEscaped = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\\', '\'', '"', '\0', '\n', '\r', '\x1a'}) t[c] = true;
  return t;
}();

bool Plain(std::string_view s) {
  bool plain = true;
  for (char c : s) plain &= !kEscaped[static_cast<unsigned char>(c)];
  return plain;
}

// Appends v as a literal; a text through text(out, bytes).
template <typename TextFn>
void AppendValue(std::string& out, const Value& v, TextFn&& text) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "NULL"; return;
    case Value::Kind::Int:
    case Value::Kind::UInt: out += v.ToString(); return;
    case Value::Kind::Bool: out += v.AsBool() ? "1" : "0"; return;
    case Value::Kind::Float: {
      double d = v.AsFloat();
      if (!std::isfinite(d)) throw Error("mysql: cannot write a non-finite float");
      fmt::format_to(std::back_inserter(out), "{}", d);
      return;
    }
    case Value::Kind::Text: text(out, v.Str()); return;
    case Value::Kind::Bytes: {
      if (v.Str().empty()) {
        out += "_binary''";
        return;
      }
      out += "X'" + HexUpper(v.Str()) + "'";
      return;
    }
    case Value::Kind::Time:
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Out: CheckBindable(v); break;
  }
  out += "NULL";
}

// How a session escapes text literals: what mysql_real_escape_string reads
// of it. Bytewise: a UTF-8 connection whose client charset never hides an
// ASCII byte inside a multi-byte character (the utf8 family, single-byte
// charsets), where that escape is a plain byte-by-byte one.
struct Escaping {
  unsigned charset = 0;
  bool noBackslashEscapes = false;
  bool bytewise = false;
  bool operator==(const Escaping&) const = default;
};

// Arguments a prepared statement takes as the text would have spelled
// them: texts (sent as strings, which the server converts as it converts a
// quoted literal) and NULLs, within the protocol's count of placeholders. A
// number, float or binary value keeps the text, whose literal the server
// reads as another type.
bool SentApart(const Args& args) {
  if (args.empty() || args.size() > 65535) return false;
  for (const auto& a : args)
    if (a.kind() != Value::Kind::Text && a.kind() != Value::Kind::Null) return false;
  return true;
}

// Statements written ahead with a bytewise escaping: the same text as the
// connection writes with mysql_real_escape_string under that escaping. On
// a MariaDB connection a statement whose arguments are SentApart is left
// unwritten: it runs as a prepared statement (see ExecWritten).
class MysqlWriter : public StatementWriter {
 public:
  MysqlWriter(Escaping e, bool prepares) : escaping_(e), prepares_(prepares) {}
  const Escaping& escaping() const { return escaping_; }
  bool prepares() const { return prepares_; }
  std::string Write(const std::string& sql, const Args& args) const override {
    if (args.empty()) return sql;
    if (prepares_ && SentApart(args)) return {};
    const bool quotesOnly = escaping_.noBackslashEscapes;
    return InterpolateAppending(sql, SqlSyntax::MySql(), kQuestion, args, [quotesOnly](std::string& out, const Value& v) {
      AppendValue(out, v, [quotesOnly](std::string& o, const std::string& s) { AppendEscaped(o, s, quotesOnly); });
    });
  }

 private:
  // mysql_real_escape_string of a bytewise charset: with NO_BACKSLASH_ESCAPES
  // quotes doubled, else the seven bytes backslash-escaped.
  static void AppendEscaped(std::string& out, const std::string& s, bool quotesOnly) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('\'');
    if (Plain(s)) {
      out.append(s);
      out.push_back('\'');
      return;
    }
    for (char c : s) {
      if (quotesOnly) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
        continue;
      }
      switch (c) {
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\x1a': out += "\\Z"; break;
        case '\\':
        case '\'':
        case '"':
          out.push_back('\\');
          out.push_back(c);
          break;
        default: out.push_back(c);
      }
    }
    out.push_back('\'');
  }

  Escaping escaping_;
  bool prepares_;
};

class MysqlConn;

class MysqlRows : public DriverRows {
 public:
  MysqlRows(MysqlConn* conn, std::unique_ptr<CallWatch> watch) : conn_(conn), watch_(std::move(watch)) {}
  ~MysqlRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context& ctx) override;
  void Close() override;
  // Takes the current result of the connection: true when it has columns.
  bool Take(const Context& ctx);

 private:
  MysqlConn* conn_;
  std::unique_ptr<CallWatch> watch_;
  MYSQL_RES* res_ = nullptr;
  std::vector<ColumnType> cols_;
  bool closed_ = false;
};

// A result of the binary protocol (see QueryStream): cells bound to native
// numbers and times, which are written as the text protocol writes them,
// and to buffers of up to kBufferedCell for the rest.
class MysqlStmtRows : public DriverRows {
 public:
  MysqlStmtRows(MysqlConn* conn, std::unique_ptr<CallWatch> watch, MYSQL_STMT* st)
      : conn_(conn), watch_(std::move(watch)), st_(st) {}
  ~MysqlStmtRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context& ctx) override;
  void Close() override;
  // Prepares and runs the statement in one round trip and binds its
  // columns; false when the server would not prepare it (it has not run).
  bool Run(const Context& ctx, const std::string& q);

 private:
  struct Cell {
    BinaryCell kind = BinaryCell::Bytes;
    enum_field_types type = MYSQL_TYPE_NULL;
    unsigned decimals = 0;
    unsigned long width = 0;  // a ZEROFILL column's
    union {
      long long i;
      double d;
      MYSQL_TIME t;
    } num{};
    std::vector<char> bytes;
    unsigned long length = 0;
    my_bool isNull = 0;
  };
  [[noreturn]] void Fail(const Context& ctx);
  void Bind(MYSQL_RES* meta);
  // Reads cell i of the row, longer than its buffer, into v.
  void ReadWhole(const Context& ctx, size_t i, Value& v);

  MysqlConn* conn_;
  std::unique_ptr<CallWatch> watch_;
  MYSQL_STMT* st_;
  std::vector<ColumnType> cols_;
  std::vector<Cell> cells_;
  std::vector<MYSQL_BIND> binds_;
  std::string padded_;  // a ZEROFILL cell's text
  bool done_ = false;
  bool closed_ = false;
};

class MysqlConn : public DriverConn {
 public:
  MysqlConn(MYSQL* m, std::shared_ptr<const MysqlConfig> cfg) : m_(m), cfg_(std::move(cfg)), fromServer_(cfg_->iconvCharset) {
    if (!cfg_->iconvCharset.empty())
      toServer_ = std::make_unique<charsetutil::ExactConverter>("UTF-8", cfg_->iconvCharset);
  }
  ~MysqlConn() override {
    // A connection left mid-protocol cannot say goodbye: shut the socket
    // first so that closing never waits on the server.
    if (broken_) shutdown(mysql_get_socket(m_), SHUT_RDWR);
    DropPrepared();
    mysql_close(m_);
  }

  MYSQL* m() const { return m_; }

  std::unique_ptr<CallWatch> Watch(const Context& ctx) {
    auto cfg = cfg_;
    unsigned long tid = mysql_thread_id(m_);
    int fd = mysql_get_socket(m_);
    auto* broken = &broken_;
    return std::make_unique<CallWatch>(ctx, [cfg, tid, fd, broken](CallWatch::State& st) {
      KillQuery(*cfg, tid, fd, *broken, st);
    });
  }

  // Ends a watch; an interrupt that is still running leaves the connection unusable.
  void EndWatch(std::unique_ptr<CallWatch>& w) {
    if (w && !w->End(kKillTimeout * 3)) broken_ = true;
    w.reset();
  }

  [[noreturn]] void Fail(const Context& ctx) { Fail(ctx, mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)); }

  // The failure of a statement: the connection's or a prepared statement's.
  [[noreturn]] void Fail(const Context& ctx, unsigned code, const char* state, const char* msg) {
    if (IsClientError(code)) broken_ = true;
    if (ctx.Done()) ctx.ThrowIfDone();
    DbError err(fmt::format("Error {} ({}): {}", code, state, toServer_ ? fromServer_.Lenient(msg, strlen(msg)) : msg),
                static_cast<int>(code), state);
    // An error packet carries no server status: inside a transaction one
    // cheap statement tells whether the server rolled it back with the error.
    if (!broken_ && (m_->server_status & SERVER_STATUS_IN_TRANS) && mysql_real_query(m_, "DO 0", 4) != 0 &&
        IsClientError(mysql_errno(m_)))
      broken_ = true;
    throw err;
  }

  // Appends the value as a literal of this connection's character set.
  void AppendLiteral(std::string& out, const Value& v) {
    AppendValue(out, v, [this](std::string& o, const std::string& text) {
      if (toServer_) {
        // A literal of UTF-8 text, escaped as the server reads it now
        // (NO_BACKSLASH_ESCAPES from its status); Text converts it with
        // the whole statement.
        AppendMysqlQuoted(o, text, m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
        return;
      }
      if (Plain(text)) {
        o.reserve(o.size() + text.size() + 2);
        o.push_back('\'');
        o.append(text);
        o.push_back('\'');
        return;
      }
      // Escaped in place: at most two bytes for each, and the escape's
      // closing NUL.
      const size_t at = o.size();
      o.resize(at + 1 + text.size() * 2 + 1);
      o[at] = '\'';
      unsigned long n = mysql_real_escape_string(m_, o.data() + at + 1, text.data(), text.size());
      o.resize(at + 1 + n);
      o.push_back('\'');
    });
  }

  // The statement as it goes to the server: arguments written into it, then
  // the whole converted into the connection's charset (a character it lacks
  // fails the statement rather than reaching the server as another).
  std::string Text(const std::string& sql, const Args& args) {
    std::string q = args.empty() ? sql
                                 : InterpolateAppending(sql, SqlSyntax::MySql(), kQuestion, args,
                                                        [this](std::string& out, const Value& v) { AppendLiteral(out, v); });
    if (!toServer_ || Ascii(q.data(), q.size())) return q;
    try {
      return toServer_->Convert(q);
    } catch (const std::exception& e) {
      throw Error("mysql: the statement cannot be written in the connection charset " + cfg_->charset + ": " + e.what());
    }
  }

  FromServer& Received() { return fromServer_; }

  void Send(const Context& ctx, const std::string& q) {
    if (mysql_real_query(m_, q.data(), q.size())) Fail(ctx);
  }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    ctx.ThrowIfDone();
    return Run(ctx, Text(sql, args));
  }

  std::shared_ptr<const StatementWriter> Writer() override {
    const Escaping now = EscapingNow();
    if (!now.bytewise) return nullptr;
    if (!writer_ || !(writer_->escaping() == now))
      writer_ = std::make_shared<const MysqlWriter>(now, mariadb_connection(m_));
    return writer_;
  }

  Result ExecWritten(const Context& ctx, const std::string& text, const StatementWriter* writer,
                     const std::string& sql, const Args& args) override {
    auto* w = dynamic_cast<const MysqlWriter*>(writer);
    if (!w || !(w->escaping() == EscapingNow())) return Exec(ctx, sql, args);
    ctx.ThrowIfDone();
    if (w->prepares() && SentApart(args)) return RunPrepared(ctx, sql, args);
    return Run(ctx, text);
  }

  // Runs sql as a statement prepared on the server (kept for the next
  // statement of the same text: an import's batches), its arguments sent
  // apart, which spares the server reading every value of a long INSERT as
  // SQL. A statement the server does not prepare, or one with a result,
  // runs as Exec runs it.
  Result RunPrepared(const Context& ctx, const std::string& sql, const Args& args) {
    bool asText = false;
    Result r = Watched(ctx, [&](Result& r) {
      MYSQL_STMT* st = PreparedFor(ctx, sql, args.size());
      if (!st) {
        asText = true;
        return;
      }
      std::vector<MYSQL_BIND> binds(args.size(), MYSQL_BIND{});
      std::vector<unsigned long> lengths(args.size());
      for (size_t i = 0; i < args.size(); i++) {
        if (args[i].IsNull()) {
          binds[i].buffer_type = MYSQL_TYPE_NULL;
          continue;
        }
        const std::string& t = args[i].Str();
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = const_cast<char*>(t.data());
        binds[i].buffer_length = lengths[i] = t.size();
        binds[i].length = &lengths[i];
      }
      if (mysql_stmt_bind_param(st, binds.data()) != 0 || mysql_stmt_execute(st) != 0) {
        unsigned code = mysql_stmt_errno(st);
        if (code == 0) Fail(ctx);
        std::string state = mysql_stmt_sqlstate(st), msg = mysql_stmt_error(st);
        // A statement the server could not prepare again after a change
        // of its table is prepared anew for the next batch.
        if (IsClientError(code) || code == kNeedReprepare || code == kUnknownStatement) DropPrepared();
        Fail(ctx, code, state.c_str(), msg.c_str());
      }
      r.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
      r.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st));
    });
    return asText ? Exec(ctx, sql, args) : r;
  }

  // Runs run(result) under a watch of ctx, which ends on every way out.
  template <typename F>
  Result Watched(const Context& ctx, F&& run) {
    auto w = Watch(ctx);
    Result r;
    try {
      run(r);
      if (ctx.Done()) ctx.ThrowIfDone();
    } catch (...) {
      EndWatch(w);
      throw;
    }
    EndWatch(w);
    return r;
  }

  // Runs the statement's text as it goes to the server.
  Result Run(const Context& ctx, const std::string& q) {
    return Watched(ctx, [&](Result& r) {
      Send(ctx, q);
      for (;;) {
        MYSQL_RES* res = mysql_use_result(m_);
        if (res) {
          mysql_free_result(res);
          if (mysql_errno(m_)) Fail(ctx);
        } else if (mysql_field_count(m_) != 0) {
          Fail(ctx);
        } else {
          r.rowsAffected = static_cast<int64_t>(mysql_affected_rows(m_));
          r.lastInsertId = static_cast<int64_t>(mysql_insert_id(m_));
        }
        int st = mysql_next_result(m_);
        if (st > 0) Fail(ctx);
        if (st < 0) break;
      }
    });
  }

  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    ctx.ThrowIfDone();
    std::string q = Text(sql, args);
    auto rows = std::make_unique<MysqlRows>(this, Watch(ctx));
    Send(ctx, q);
    rows->Take(ctx);
    return rows;
  }

  // A MariaDB server's rows of a query over the binary protocol (see
  // SelectLed); another statement, and one the server will not prepare, as
  // Query reads it. The prepare and execution go together, the execution
  // naming "the statement prepared last": a prepare the server refuses
  // before it holds the statement (too many prepared) would leave that name
  // to the statement kept for ExecWritten, which the execution would run
  // and the close end; a connection that keeps one reads as text.
  std::unique_ptr<DriverRows> QueryStream(const Context& ctx, const std::string& sql) override {
    ctx.ThrowIfDone();
    if (!mariadb_connection(m_) || prepared_.st || !SelectLed(sql)) return Query(ctx, sql, {});
    std::string q = Text(sql, {});
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) throw Error("mysql: out of memory");
    auto rows = std::make_unique<MysqlStmtRows>(this, Watch(ctx), st);
    if (!rows->Run(ctx, q)) {
      rows.reset();
      return Query(ctx, sql, {});
    }
    return rows;
  }

  void Ping(const Context& ctx) override {
    ctx.ThrowIfDone();
    auto w = Watch(ctx);
    bool failed = mysql_ping(m_) != 0;
    EndWatch(w);
    if (failed) Fail(ctx);
  }

  void Begin(const Context& ctx, const TxOptions& o) override {
    const char* level = IsolationSql(o.isolation);
    if (!level && o.isolation != IsolationLevel::Default) throw Error("mysql: unsupported isolation level");
    if (level) Exec(ctx, std::string("SET TRANSACTION ISOLATION LEVEL ") + level, {});
    Exec(ctx, o.readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION", {});
  }
  void Commit(const Context& ctx) override { Exec(ctx, "COMMIT", {}); }
  void Rollback(const Context& ctx) override { Exec(ctx, "ROLLBACK", {}); }

  bool Healthy() const override { return !broken_; }
  // The server's own flag, so a transaction begun by the caller's SQL counts.
  bool InTransaction() const override { return m_ && (m_->server_status & SERVER_STATUS_IN_TRANS); }
  bool Alive() override {
    if (broken_) return false;
    // An idle connection has nothing to read; anything readable is the
    // server closing it (or an error packet before that).
    pollfd p{mysql_get_socket(m_), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

  void MarkBroken() { broken_ = true; }

  // A kept INSERT of thousands of placeholders holds server memory and one
  // of the server's prepared statements: it is kept for one user only.
  void Idle() override {
    if (!broken_) DropPrepared();
  }

 private:
  // The session's escaping as the last answer left it: the client library
  // follows SET NAMES (session tracking) and sql_mode (server status).
  Escaping EscapingNow() const {
    Escaping e;
    e.noBackslashEscapes = m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES;
    if (const auto* cs = m_->charset) {
      e.charset = cs->nr;
      e.bytewise = !toServer_ && (cs->char_maxlen == 1 || std::strncmp(cs->csname, "utf8", 4) == 0);
    }
    return e;
  }

  // The prepared statement of sql, the one kept or a new one; null when the
  // server refuses to prepare it (remembered, so that the next batch does
  // not ask again) or it does not take n arguments and return no rows.
  MYSQL_STMT* PreparedFor(const Context& ctx, const std::string& sql, size_t n) {
    if (prepared_.sql == sql && (prepared_.st || prepared_.refused)) return prepared_.st;
    DropPrepared();
    prepared_.sql = sql;
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) throw Error("mysql: out of memory");
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      unsigned code = mysql_stmt_errno(st);
      std::string state = mysql_stmt_sqlstate(st), msg = mysql_stmt_error(st);
      mysql_stmt_close(st);
      if (IsClientError(code)) {
        prepared_.sql.clear();
        Fail(ctx, code, state.c_str(), msg.c_str());
      }
      prepared_.refused = true;
      return nullptr;
    }
    if (mysql_stmt_param_count(st) != n || mysql_stmt_field_count(st) != 0) {
      mysql_stmt_close(st);
      prepared_.refused = true;
      return nullptr;
    }
    prepared_.st = st;
    return st;
  }

  void DropPrepared() {
    if (prepared_.st) mysql_stmt_close(prepared_.st);
    prepared_ = {};
  }

  struct Prepared {
    std::string sql;
    MYSQL_STMT* st = nullptr;
    bool refused = false;
  };

  MYSQL* m_;
  std::shared_ptr<const MysqlConfig> cfg_;
  std::atomic<bool> broken_{false};
  Prepared prepared_;
  FromServer fromServer_;
  std::unique_ptr<charsetutil::ExactConverter> toServer_;  // null: a UTF-8 connection
  std::shared_ptr<const MysqlWriter> writer_;  // the last one handed out
};

bool MysqlRows::Take(const Context& ctx) {
  MYSQL* m = conn_->m();
  res_ = mysql_use_result(m);
  if (!res_) {
    if (mysql_field_count(m) != 0) conn_->Fail(ctx);
    cols_.clear();
    return false;
  }
  Describe(res_, cols_, conn_->Received());
  return true;
}

bool MysqlRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (!res_) return false;
  MYSQL* m = conn_->m();
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (!r) {
    if (mysql_errno(m)) conn_->Fail(ctx);
    if (ctx.Done()) ctx.ThrowIfDone();
    return false;
  }
  unsigned long* len = mysql_fetch_lengths(res_);
  size_t n = cols_.size();
  row.resize(n);
  FromServer& text = conn_->Received();
  for (size_t i = 0; i < n; i++) {
    if (!r[i]) {
      row[i].SetNull();
    } else {
      SetCell(row[i], r[i], len[i], cols_[i], text);
    }
  }
  return true;
}

bool MysqlRows::NextResultSet(const Context& ctx) {
  MYSQL* m = conn_->m();
  for (;;) {
    if (res_) {
      mysql_free_result(res_);
      res_ = nullptr;
      if (mysql_errno(m)) conn_->Fail(ctx);
    }
    cols_.clear();
    if (!mysql_more_results(m)) return false;
    int st = mysql_next_result(m);
    if (st > 0) conn_->Fail(ctx);
    if (st < 0) return false;
    if (Take(ctx)) return true;
  }
}

void MysqlRows::Close() {
  if (closed_) return;
  closed_ = true;
  MYSQL* m = conn_->m();
  try {
    // Reads what the server still sends of this result and of the
    // statements after it.
    if (res_) mysql_free_result(res_);
    res_ = nullptr;
    while (mysql_more_results(m)) {
      int st = mysql_next_result(m);
      if (st != 0) break;
      if (MYSQL_RES* r = mysql_use_result(m)) mysql_free_result(r);
    }
    if (IsClientError(mysql_errno(m))) conn_->MarkBroken();
  } catch (...) {
    conn_->MarkBroken();
  }
  conn_->EndWatch(watch_);
}

void MysqlStmtRows::Bind(MYSQL_RES* meta) {
  Describe(meta, cols_, conn_->Received());
  const unsigned n = mysql_num_fields(meta);
  // The statement's own fields, which the library converts by.
  MYSQL_FIELD* fields = mariadb_stmt_fetch_fields(st_);
  cells_.resize(n);
  for (unsigned i = 0; i < n; i++) {
    Cell& c = cells_[i];
    MYSQL_FIELD& f = fields[i];
    c.kind = BinaryCellOf(f);
    c.type = f.type;
    c.decimals = f.decimals;
    // A width beyond any number's is not a number's (nor memory to give).
    if (ZeroFilled(f) && f.length <= kZeroFillWidth) {
      c.width = f.length;
      // The zeros are written here: the library's own leave the previous
      // row's text in place of a number longer than the width.
      f.flags &= ~ZEROFILL_FLAG;
    }
  }
  binds_.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; i++) {
    Cell& c = cells_[i];
    MYSQL_BIND& b = binds_[i];
    b.length = &c.length;
    b.is_null = &c.isNull;
    switch (c.kind) {
      case BinaryCell::Signed:
      case BinaryCell::Unsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = c.kind == BinaryCell::Unsigned;
        b.buffer = &c.num.i;
        break;
      case BinaryCell::Double:
      case BinaryCell::Fixed:
        // A FLOAT's value widened, which its text is written from too.
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.num.d;
        break;
      case BinaryCell::Time:
        b.buffer_type = c.type;
        b.buffer = &c.num.t;
        break;
      default:
        // Cells longer than this are fetched again once their buffer has
        // grown to the length the row holds.
        c.bytes.resize(64);
        b.buffer_type = c.kind == BinaryCell::Converted ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
  }
}

void MysqlStmtRows::Fail(const Context& ctx) {
  if (mysql_stmt_errno(st_) != 0) conn_->Fail(ctx, mysql_stmt_errno(st_), mysql_stmt_sqlstate(st_), mysql_stmt_error(st_));
  // An error the server sends among the rows is left on the connection; a
  // read that failed with neither is not trusted further.
  if (mysql_errno(conn_->m()) != 0) conn_->Fail(ctx);
  conn_->Fail(ctx, 2000, "HY000", "mysql: a binary result ended without an error");
}

bool MysqlStmtRows::Run(const Context& ctx, const std::string& q) {
  if (mariadb_stmt_execute_direct(st_, q.data(), q.size()) != 0) {
    // A statement whose prepare failed is left as new, and no statement is
    // prepared on the connection for its execution to run (see
    // QueryStream); one with placeholders (":a" in sql_mode ORACLE) was
    // refused for the values it was not sent. Neither has run: the text
    // protocol runs it, or reports what is wrong with it in its own words.
    const bool ran = st_->state != MYSQL_STMT_INITTED && mysql_stmt_param_count(st_) == 0;
    if (!ran && !IsClientError(mysql_stmt_errno(st_))) return false;
    Fail(ctx);
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
  if (!meta) {
    // No columns: SELECT ... INTO.
    done_ = true;
    return true;
  }
  Bind(meta);
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(st_, binds_.data()) != 0) Fail(ctx);
  return true;
}

bool MysqlStmtRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (done_) return false;
  int st = mysql_stmt_fetch(st_);
  if (st == 1) Fail(ctx);
  // A cell's length past what its packet holds (the library checks):
  // nothing of the row is trusted, nor the connection.
  if (st == MYSQL_DATA_MALFORMED) conn_->Fail(ctx, CR_MALFORMED_PACKET, "HY000", mysql_stmt_error(st_));
  if (st != 0 && st != MYSQL_DATA_TRUNCATED && st != MYSQL_NO_DATA) Fail(ctx);
  if (st == MYSQL_NO_DATA) {
    done_ = true;
    if (ctx.Done()) ctx.ThrowIfDone();
    return false;
  }
  const size_t n = cells_.size();
  row.resize(n);
  FromServer& text = conn_->Received();
  char buf[kFixedText];
  bool moved = false;
  for (size_t i = 0; i < n; i++) {
    Cell& c = cells_[i];
    if (c.isNull) {
      row[i].SetNull();
      continue;
    }
    const char* p = buf;
    size_t len = 0;
    switch (c.kind) {
      case BinaryCell::Signed: len = std::to_chars(buf, buf + sizeof buf, c.num.i).ptr - buf; break;
      case BinaryCell::Unsigned:
        len = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(c.num.i)).ptr - buf;
        break;
      case BinaryCell::Double: len = AppendMariaDbDouble(c.num.d, buf); break;
      case BinaryCell::Fixed: len = AppendMariaDbFixed(c.num.d, std::min(c.decimals, 30u), buf); break;
      case BinaryCell::Time: len = AppendMysqlTime(c.num.t, c.type, c.decimals, buf); break;
      default:
        if (c.length > kBufferedCell) {
          ReadWhole(ctx, i, row[i]);
          continue;
        }
        if (c.length > c.bytes.size()) {
          c.bytes.resize(c.length);
          MYSQL_BIND& b = binds_[i];
          b.buffer = c.bytes.data();
          b.buffer_length = c.bytes.size();
          if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) Fail(ctx);
          moved = true;
        }
        p = c.bytes.data();
        len = c.length;
    }
    if (c.width > len) {
      padded_.assign(c.width - len, '0');
      padded_.append(p, len);
      p = padded_.data();
      len = padded_.size();
    }
    if (c.kind == BinaryCell::Bytes || c.kind == BinaryCell::Converted) {
      SetCell(row[i], p, len, cols_[i], text);
    } else {
      row[i].SetText(p, len);
    }
  }
  // Buffers that changed are bound for the next rows; binding anew forgets
  // where this row's cells stand, so it waits until all are read.
  if (moved && mysql_stmt_bind_result(st_, binds_.data()) != 0) Fail(ctx);
  return true;
}

void MysqlStmtRows::ReadWhole(const Context& ctx, size_t i, Value& v) {
  // The length is within the row's packet: the library checked it (see Next).
  const Cell& c = cells_[i];
  const ColumnType& col = cols_[i];
  std::string& s = v.MutableStr(col.binary ? Value::Kind::Bytes : Value::Kind::Text);
  s.resize(c.length);
  MYSQL_BIND b = binds_[i];
  unsigned long got = 0;
  my_bool isNull = 0;
  b.buffer = s.data();
  b.buffer_length = s.size();
  b.length = &got;
  b.is_null = &isNull;
  if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0) != 0) Fail(ctx);
  if (got != c.length) conn_->Fail(ctx, CR_MALFORMED_PACKET, "HY000", "mysql: a cell read again changed its length");
  FromServer& text = conn_->Received();
  if (!col.binary && text.Needed(s.data(), s.size())) {
    const std::string raw = std::move(s);
    SetCell(v, raw.data(), raw.size(), col, text);
  }
}

bool MysqlStmtRows::NextResultSet(const Context& ctx) {
  // A prepared query has one result: what is left of it is dropped.
  if (!done_) {
    done_ = true;
    // What the server sends among the dropped rows is on the connection.
    mysql_stmt_free_result(st_);
    if (mysql_errno(conn_->m())) conn_->Fail(ctx);
  }
  if (ctx.Done()) ctx.ThrowIfDone();
  cols_.clear();
  return false;
}

void MysqlStmtRows::Close() {
  if (closed_) return;
  closed_ = true;
  // Freeing reads what the server still sends of the result; closing the
  // statement sends no reply.
  if (mysql_stmt_free_result(st_) != 0 && IsClientError(mysql_stmt_errno(st_))) conn_->MarkBroken();
  if (mysql_stmt_close(st_) != 0) conn_->MarkBroken();
  if (IsClientError(mysql_errno(conn_->m()))) conn_->MarkBroken();
  conn_->EndWatch(watch_);
}

class MysqlConnector : public Connector {
 public:
  explicit MysqlConnector(MysqlConfig c) : cfg_(std::make_shared<const MysqlConfig>(std::move(c))) {}

  std::vector<std::string> Secrets() const override { return {cfg_->password}; }

  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    const MysqlConfig& c = *cfg_;
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw Error("mysql: out of memory");
    SetOptions(m, c);
    // The argument is the coroutine's stack size; none means the default.
    if (mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
      mysql_close(m);
      throw Error("mysql: non-blocking mode unavailable");
    }
    std::optional<TimePoint> until = ctx.Deadline();
    if (c.connectTimeoutMs) {
      auto t = Clock::now() + std::chrono::milliseconds(c.connectTimeoutMs);
      if (!until || t < *until) until = t;
    }
    Waker waker;
    WakeScope wake(ctx, waker);
    MYSQL* ret = nullptr;
    int st = mysql_real_connect_start(&ret, m, c.socket.empty() ? c.host.c_str() : nullptr, c.user.c_str(),
                                      c.password.c_str(), c.dbname.empty() ? nullptr : c.dbname.c_str(), c.port,
                                      c.socket.empty() ? nullptr : c.socket.c_str(), ClientFlags(c));
    auto abandon = [&] {
      shutdown(mysql_get_socket(m), SHUT_RDWR);
      mysql_close(m);
    };
    while (st != 0) {
      std::optional<TimePoint> wait = until;
      if (st & MYSQL_WAIT_TIMEOUT) {
        auto lib = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
        if (!wait || lib < *wait) wait = lib;
      }
      WaitResult r = WaitFd(mysql_get_socket(m), st & MYSQL_WAIT_READ, st & MYSQL_WAIT_WRITE, &waker, wait);
      if (r == WaitResult::Woken || ctx.Done()) {
        abandon();
        ctx.ThrowIfDone();
        throw Error("mysql: connect interrupted");
      }
      int event = 0;
      if (r == WaitResult::Timeout) {
        if (until && Clock::now() >= *until) {
          abandon();
          if (ctx.Done()) ctx.ThrowIfDone();
          throw Error(fmt::format("dial tcp {}:{}: i/o timeout", c.host, c.port));
        }
        event = MYSQL_WAIT_TIMEOUT;
      } else {
        event = st & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
      }
      st = mysql_real_connect_cont(&ret, m, event);
    }
    if (!ret) {
      DbError e = MysqlError(m);
      mysql_close(m);
      throw e;
    }
    auto conn = std::make_unique<MysqlConn>(m, cfg_);
    for (auto& s : c.initStatements) conn->Exec(ctx, s, {});
    return conn;
  }

 private:
  std::shared_ptr<const MysqlConfig> cfg_;
};

class MysqlDriver : public Driver {
 public:
  MysqlDriver() { mysql_library_init(0, nullptr, nullptr); }
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    return std::make_unique<MysqlConnector>(ParseMysqlDsn(dsn));
  }
};

}  // namespace

std::shared_ptr<Driver> NewMysqlDriver() { return std::make_shared<MysqlDriver>(); }

}  // namespace tolvan::sqlx::detail
