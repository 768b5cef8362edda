/*
 * Converts a parsed Redis reply to the C++ type a caller asks for, and opens a pipeline result as
 * a value or a thrown error. Text, Int and Double compare the reply's type with what they accept,
 * throw NilError for nil, and throw an Error naming the type for the rest. Result keeps a failure
 * as an exception_ptr, so its readers rethrow it to learn what it holds.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/value.h"

#include <charconv>
#include <cmath>

namespace tolvan::redisclient {

const char* TypeName(Type t) {
  switch (t) {
    case Type::Nil: return "nil";
    case Type::Simple: return "simple string";
    case Type::Error: return "error";
    case Type::Integer: return "integer";
    case Type::Bulk: return "bulk string";
    case Type::Array: return "array";
    case Type::Bool: return "boolean";
    case Type::Double: return "double";
    case Type::BigNumber: return "big number";
    case Type::BlobError: return "blob error";
    case Type::Verbatim: return "verbatim string";
    case Type::Map: return "map";
    case Type::Set: return "set";
    case Type::Push: return "push";
    case Type::Attribute: return "attribute";
  }
  return "unknown";
}

std::string Value::Text() const {
  // A double comes back as its wire text, so no digits change through reformatting.
  if (IsText() || type == Type::Double) return str;
  if (type == Type::Integer) return std::to_string(integer);
  if (type == Type::Bool) return boolean ? "1" : "0";
  if (type == Type::Nil) throw NilError();
  throw Error(std::string("redis: unexpected ") + TypeName(type) + " reply, want a text");
}

int64_t Value::Int() const {
  if (type == Type::Integer) return integer;
  if (type == Type::Bool) return boolean ? 1 : 0;
  if (type == Type::Nil) throw NilError();
  if (IsText()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(str.data(), str.data() + str.size(), v);
    // The whole text has to be consumed: "12a" parses as 12 but stops at the 'a' and is refused,
    // as are an empty text and a number beyond int64_t.
    if (ec == std::errc() && p == str.data() + str.size() && !str.empty()) return v;
    throw Error("redis: reply \"" + str.substr(0, 64) + "\" is not an integer");
  }
  throw Error(std::string("redis: unexpected ") + TypeName(type) + " reply, want an integer");
}

double Value::Double() const {
  if (type == Type::Double) return dbl;
  if (type == Type::Integer) return static_cast<double>(integer);
  if (type == Type::Nil) throw NilError();
  if (IsText()) {
    std::string_view s = str;
    // std::from_chars accepts no leading plus sign, so "+1.5" is parsed as "1.5".
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
    throw Error("redis: reply \"" + str.substr(0, 64) + "\" is not a number");
  }
  throw Error(std::string("redis: unexpected ") + TypeName(type) + " reply, want a number");
}

std::string ServerError::Prefix() const {
  std::string s = what();
  // Without a space find gives npos and substr keeps the whole text.
  return s.substr(0, s.find(' '));
}

ReplyTooLargeError::ReplyTooLargeError(uint64_t size, uint64_t limit)
    : Error("reply too large: " + std::to_string(size) + " bytes (limit " + std::to_string(limit) + ")") {}

std::string Result::ErrorText() const {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool Result::IsNil() const {
  // Nil has two forms here: a nil value without an error, or a stored NilError. Other stored
  // errors count as not nil.
  if (!error) return value.IsNil();
  try {
    std::rethrow_exception(error);
  } catch (const NilError&) {
    return true;
  } catch (...) {
    return false;
  }
}

const Value& Result::Get() const& {
  if (error) std::rethrow_exception(error);
  return value;
}

Value Result::Get() && {
  if (error) std::rethrow_exception(error);
  return std::move(value);
}

}  // namespace tolvan::redisclient
