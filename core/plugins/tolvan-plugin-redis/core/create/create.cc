/*
 * Creates a Redis key of a given type from a JSON value, and only when the key does not exist yet.
 * The create functions for the types talk to no server: they check the value's shape and return
 * the commands as word lists, or throw. CreateKeyWithType picks one of them and runs its commands
 * as a transaction on an exclusive session, guarded by WATCH. Values become command words through
 * ArgumentForm, while whole JSON documents go through EncodeJsonDocument; both treat numbers as
 * doubles.
 */
#include "core/plugins/tolvan-plugin-redis/core/create/create.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>

namespace tolvan::redis::create {

namespace {

using json = nlohmann::json;
using redisclient::Args;

// Redis keeps no empty hash, list, set or sorted set, so a key made without a value needs one
// member to exist.
constexpr const char* kPlaceholder = "placeholder";

// Being noreturn, it can end the create functions without a return statement after it.
[[noreturn]] void Refuse(const std::string& what) { throw Error("unsupported value type for " + what + " key"); }

bool IsNull(const json& v) { return v.is_null(); }
bool IsEmptyObject(const json& v) { return v.is_object() && v.empty(); }
bool IsEmptyArray(const json& v) { return v.is_array() && v.empty(); }

std::string Shortest(double d, std::chars_format f) {
  char buf[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, f);
  if (ec != std::errc()) throw Error("failed to format a number");
  return std::string(buf, end);
}

// The shortest digits that read back as d, written without an exponent
// (the digits beyond them are zeros, not the binary value's own digits).
std::string PlainDecimal(double d) {
  // Works on the scientific form: 123.45 is "1.2345e+02", giving digits "12345" and exponent 2, so
  // the point goes after three digits. 1.5e-7 gives "15" and -7, written as "0.", six zeros and
  // "15". 1e21 gives "1" followed by 21 zeros.
  std::string e = Shortest(d, std::chars_format::scientific);
  std::string sign;
  if (e[0] == '-') {
    sign = "-";
    e.erase(0, 1);
  }
  size_t at = e.find('e');
  // atoi accepts the sign and leading zero of "+02" and "-07".
  int exp = std::atoi(e.c_str() + at + 1);
  std::string digits = e.substr(0, at);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int n = int(digits.size());
  std::string out;
  if (exp < 0) out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  else if (exp + 1 >= n) out = digits + std::string(size_t(exp + 1 - n), '0');
  else out = digits.substr(0, size_t(exp + 1)) + "." + digits.substr(size_t(exp + 1));
  // Zero is handled last, so negative zero loses its sign too.
  return digits == "0" ? "0" : sign + out;
}

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // These three are legal in JSON as they are; a reader decodes the escapes back to the same
      // characters.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in some script readers.
          out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // The loop's own step takes the first byte of the three, this takes the other two.
          i += 2;
        } else {
          // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it was.
          out += char(c);
        }
    }
  }
  out += '"';
}

void Encode(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no way to write infinity or NaN.
      if (!std::isfinite(d)) throw Error("json: unsupported value: " + Shortest(d, std::chars_format::general));
      double a = std::fabs(d);
      // Very small and very large numbers keep an exponent: 0.000001 is written plainly, 0.0000001
      // as 1e-7, and 1e21 as 1e+21.
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string e = Shortest(d, std::chars_format::scientific);
        // 1e-07 is written 1e-7.
        size_t n = e.size();
        // Only a negative two-digit exponent with a leading zero matches, so 1e-10 is left alone.
        // The large numbers start at exponent 21 and have no leading zero to drop.
        if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
        out += e;
      } else {
        out += PlainDecimal(d);
      }
      break;
    }
    case json::value_t::string: AppendQuoted(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Encode(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // Members are held sorted by name.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, it.key());
        out += ':';
        Encode(out, it.value());
      }
      out += '}';
      break;
    }
    default: throw Error("json: unsupported type: " + std::string(v.type_name()));
  }
}

// The command's first words come in by value and are extended. An element that is itself an array
// or object makes ArgumentForm throw, so no command is returned.
Args WithElements(Args a, const json& list) {
  for (const auto& e : list) a.push_back(ArgumentForm(e));
  return a;
}

Args WithMembers(Args a, const json& obj) {
  // Members come out sorted by name, not in the order they were typed.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    a.push_back(it.key());
    a.push_back(ArgumentForm(it.value()));
  }
  return a;
}

}  // namespace

// One value as one command word: null is an empty word, true is "1", 1e3 is "1000". Arrays and
// objects have no such form and throw.
std::string ArgumentForm(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "";
    case json::value_t::boolean: return v.get<bool>() ? "1" : "0";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return PlainDecimal(v.get<double>());
    default: throw Error("redis: can't marshal " + std::string(v.type_name()) + " (implement encoding.BinaryMarshaler)");
  }
}

// Wraps errors from Encode, so that the caller sees they came from building the document.
std::string EncodeJsonDocument(const json& v) {
  std::string out;
  try {
    Encode(out, v);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to marshal JSON data: ") + e.what());
  }
  return out;
}

std::vector<Args> createStringKey(const std::string& key, const json& v) {
  if (IsNull(v)) return {{"SET", key, ""}};
  // Booleans are refused here, although ArgumentForm has a form for them inside lists and hashes.
  if (v.is_string() || v.is_number()) return {{"SET", key, ArgumentForm(v)}};
  Refuse("string");
}

std::vector<Args> createHashKey(const std::string& key, const json& v) {
  if (IsNull(v) || IsEmptyObject(v)) return {{"HSET", key, kPlaceholder, ""}};
  if (v.is_object()) return {WithMembers({"HMSET", key}, v)};
  Refuse("hash");
}

std::vector<Args> createListKey(const std::string& key, const json& v) {
  if (IsNull(v) || IsEmptyArray(v)) return {{"LPUSH", key, kPlaceholder}};
  // LPUSH puts each element at the head, so ["a","b"] reads back as b, a.
  if (v.is_array()) return {WithElements({"LPUSH", key}, v)};
  Refuse("list");
}

std::vector<Args> createSetKey(const std::string& key, const json& v) {
  if (IsNull(v) || IsEmptyArray(v)) return {{"SADD", key, kPlaceholder}};
  if (v.is_array()) return {WithElements({"SADD", key}, v)};
  Refuse("set");
}

std::vector<Args> createZSetKey(const std::string& key, const json& v) {
  // In ZADD the score comes before the member, so "0" is the placeholder's score.
  if (IsNull(v)) return {{"ZADD", key, "0", kPlaceholder}};
  Refuse("zset");
}

std::vector<Args> createStreamKey(const std::string& key, const json& v) {
  // An empty stream: a placeholder entry of a fixed id, removed at once, so
  // that both fit in the one transaction.
  if (IsNull(v) || IsEmptyObject(v)) return {{"XADD", key, "0-1", "init", kPlaceholder}, {"XDEL", key, "0-1"}};
  // The "*" lets the server choose the entry's id.
  if (v.is_object()) return {WithMembers({"XADD", key, "*"}, v)};
  Refuse("stream");
}

std::vector<Args> createJsonKey(const std::string& key, const json& v) {
  if (IsNull(v)) return {{"JSON.SET", key, ".", "{}"}};
  // A string is taken as the document's own JSON text and sent unquoted, so the server parses it.
  // Arrays and objects are encoded first; bare numbers and booleans are refused.
  if (v.is_string()) return {{"JSON.SET", key, ".", v.get<std::string>()}};
  if (v.is_array() || v.is_object()) return {{"JSON.SET", key, ".", EncodeJsonDocument(v)}};
  Refuse("JSON");
}

void CreateKeyWithType(const Context& ctx, core::RedisCli& cli, const std::string& key, const KeyType& type,
                       const json& value) {
  const std::string exists = "key " + key + " already exists";
  // WATCH belongs to one connection, so the watch, the check and the transaction must all run on
  // this session.
  cli.Exclusive(ctx, key, [&](redisclient::Session& s) {
    // Must come before EXISTS. A key created between the two calls then aborts the transaction;
    // with the order reversed it would go unnoticed.
    s.Do({"WATCH", key});
    std::vector<Args> cmds;
    // The commands are built inside the try, so a refused value or unknown type also reaches
    // UNWATCH and the connection does not keep the watch.
    try {
      if (s.Do({"EXISTS", key}).Int() > 0) throw Error(exists);
      if (type == "string") cmds = createStringKey(key, value);
      else if (type == "hash") cmds = createHashKey(key, value);
      else if (type == "list") cmds = createListKey(key, value);
      else if (type == "set") cmds = createSetKey(key, value);
      else if (type == "zset") cmds = createZSetKey(key, value);
      else if (type == "stream") cmds = createStreamKey(key, value);
      else if (type == "ReJSON-RL") cmds = createJsonKey(key, value);
      else throw Error("unsupported key type: " + type);
    } catch (...) {
      s.Do({"UNWATCH"});
      throw;
    }
    std::vector<redisclient::Result> res;
    try {
      res = s.Tx(cmds);
    } catch (const redisclient::TxAbortedError&) {
      // Someone else wrote the key since EXISTS.
      throw Error(exists);
    }
    // A command that fails inside the transaction is reported in its result, not thrown by Tx. The
    // first such error is rethrown; Redis does not undo the other commands.
    for (auto& r : res)
      if (!r.ok()) std::rethrow_exception(r.error);
  });
}

}  // namespace tolvan::redis::create
