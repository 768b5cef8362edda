// The typed form of a Redis reply (both protocol versions) and the errors
// every caller of the client tells apart.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace tolvan::redisclient {

enum class Type : uint8_t {
  Nil,        // $-1, *-1, _
  Simple,     // +
  Error,      // - (inside an aggregate; a top-level error is thrown as ServerError)
  Integer,    // :
  Bulk,       // $
  Array,      // *
  Bool,       // #
  Double,     // ,
  BigNumber,  // (  (kept as its text)
  BlobError,  // !
  Verbatim,   // =  (str holds the text after "txt:", format the three letters)
  Map,        // %  (elems: key, value, key, value ... in wire order)
  Set,        // ~
  Push,       // >
  Attribute,  // |  (only as Value::attrs, a Map)
};

const char* TypeName(Type t);

struct Value {
  Type type = Type::Nil;
  bool boolean = false;
  int64_t integer = 0;
  double dbl = 0;
  std::string str;            // Simple, Error, Bulk, BigNumber, BlobError, Verbatim; Double's wire text
  std::string format;         // Verbatim only
  std::vector<Value> elems;   // Array, Set, Push, Map (flattened pairs)
  std::shared_ptr<Value> attrs;  // a | attribute map that came before this value, if any

  bool IsNil() const { return type == Type::Nil; }
  bool IsAggregate() const { return type == Type::Array || type == Type::Set || type == Type::Push || type == Type::Map; }
  bool IsText() const {
    return type == Type::Simple || type == Type::Bulk || type == Type::Verbatim || type == Type::BigNumber ||
           type == Type::Error || type == Type::BlobError;
  }
  // The text of a text reply, an integer or double in decimal; throws for
  // anything else.
  std::string Text() const;
  // An integer reply, or a text that is a whole number (RESP2 sends some
  // counts as text); throws otherwise.
  int64_t Int() const;
  // A double reply, an integer, or a text that parses as one ("inf" too).
  double Double() const;
  // Number of pairs of a map, of elements otherwise.
  size_t Size() const { return type == Type::Map ? elems.size() / 2 : elems.size(); }
};

// The server answered nil where a value was asked for.
class NilError : public Error {
 public:
  NilError() : Error("redis: nil") {}
};

// An error reply, its text exactly as the server sent it ("WRONGTYPE ...").
class ServerError : public Error {
 public:
  explicit ServerError(const std::string& text) : Error(text) {}
  // The first word ("ERR", "WRONGTYPE", "MOVED" ...).
  std::string Prefix() const;
};

// The peer sent something that is not the protocol; the connection is dropped.
class ProtocolError : public Error {
 public:
  explicit ProtocolError(const std::string& what) : Error("redis: protocol error: " + what) {}
};

// A reply above the command's cap; it was read through and dropped.
class ReplyTooLargeError : public Error {
 public:
  ReplyTooLargeError(uint64_t size, uint64_t limit);
};

// WATCH saw a change: EXEC answered nil.
class TxAbortedError : public Error {
 public:
  TxAbortedError() : Error("transaction aborted") {}
};

// The caller's turn on the shared connection did not come in time.
class PoolTimeoutError : public Error {
 public:
  PoolTimeoutError() : Error("connection pool timeout") {}
};

// No connection could be made: nothing of the command was sent, so it can
// be tried elsewhere.
class DialError : public Error {
 public:
  explicit DialError(const std::string& what) : Error(what) {}
};

// A client used after Close.
class ClientClosedError : public Error {
 public:
  ClientClosedError() : Error("redis: client is closed") {}
};

// One command's outcome in a pipeline: a value or the error it failed with.
struct Result {
  Value value;
  std::exception_ptr error;

  bool ok() const { return !error; }
  // The error's text, "" on success.
  std::string ErrorText() const;
  bool IsNil() const;
  // The value, or the error thrown (moved out of a temporary result).
  const Value& Get() const&;
  Value Get() &&;
};

}  // namespace tolvan::redisclient
