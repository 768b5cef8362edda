// The wire codec: commands out as arrays of bulk strings, replies in as a
// stream of events (aggregate begin and end, scalars, bulk pieces) that a
// visitor turns into whatever it needs. ValueBuilder is the visitor that
// makes a Value under a memory cap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/value.h"

namespace tolvan::redisclient {

using Args = std::vector<std::string>;

// Appends one command (any bytes in each argument).
void AppendCommand(std::string& out, const Args& args);
std::string EncodeCommand(const Args& args);

// The command as text for logs and errors, with the secrets of AUTH and
// HELLO replaced by "?".
std::string CommandString(const Args& args);

// Bulk values are handed over in pieces of at most this many bytes.
inline constexpr size_t kPieceSize = 64 * 1024;

class Visitor {
 public:
  virtual ~Visitor() = default;
  // An aggregate of n elements (Map and Attribute: n pairs) begins; its
  // elements follow, then End. An Attribute precedes the value it describes.
  virtual void Begin(Type t, int64_t n) = 0;
  virtual void End(Type t) = 0;
  // Nil, Simple, Error, Integer, Bool, Double, BigNumber.
  virtual void Scalar(const Value& v) = 0;
  // Bulk, BlobError or Verbatim ("txt:" included in the bytes) of len bytes.
  virtual void BulkBegin(Type t, uint64_t len) = 0;
  virtual void BulkPiece(std::string_view piece) = 0;
  virtual void BulkEnd(Type t) = 0;
};

// Hands a value to v as the reader would have handed it over.
void Replay(const Value& value, Visitor& v);

// Reads replies from a stream through a buffer of its own.
class Reader {
 public:
  explicit Reader(net::Conn& conn) : conn_(conn) { buf_.resize(kPieceSize); }
  // Reads one whole value (attributes before it included) and hands it to v.
  // Throws ProtocolError on bytes that are not the protocol and the stream's
  // errors; either leaves the reader out of step.
  void Read(Visitor& v);
  // The type byte of the next value, waiting for it.
  char PeekType();
  // Bytes consumed by the last Read.
  uint64_t LastSize() const { return consumed_; }
  // True when bytes of the next reply are already buffered.
  bool Buffered() const { return pos_ < end_; }

 private:
  bool Fill();
  // The line without its CR LF; the view lives until the next read of the
  // stream.
  std::string_view ReadLine();
  int64_t ReadLength(std::string_view line, bool allowNil);

  net::Conn& conn_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
  std::string line_;  // a line that spans reads
};

// Builds a Value. When the value would hold more than cap bytes (texts plus
// each element's own record) it stops keeping anything and Take throws
// ReplyTooLargeError once the reply has been read through.
class ValueBuilder : public Visitor {
 public:
  explicit ValueBuilder(uint64_t cap) : cap_(cap) {}
  void Begin(Type t, int64_t n) override;
  void End(Type t) override;
  void Scalar(const Value& v) override;
  void BulkBegin(Type t, uint64_t len) override;
  void BulkPiece(std::string_view piece) override;
  void BulkEnd(Type t) override;
  // The value read; wireSize is what the reader consumed, for the error.
  Value Take(uint64_t wireSize);

 private:
  // A new element of type t in the open aggregate (or the root), with the
  // attributes read before it.
  Value* Add(Type t);
  bool Charge(uint64_t n);

  uint64_t cap_;
  uint64_t held_ = 0;
  bool over_ = false;
  Value root_;
  bool haveRoot_ = false;
  std::vector<Value*> stack_;
  std::vector<std::shared_ptr<Value>> attrs_;  // attribute maps being built
  Value* bulk_ = nullptr;
  std::shared_ptr<Value> pendingAttrs_;
};

// One SCAN reply: the next cursor and the names.
struct ScanPage {
  uint64_t cursor = 0;
  std::vector<std::string> keys;
};

// Builds a ScanPage straight from a SCAN reply, with no Value per name
// (listing a keyspace is name after name). Same cap as ValueBuilder: above
// it nothing more is kept and Take throws ReplyTooLargeError. Attributes are
// passed over.
class ScanBuilder : public Visitor {
 public:
  explicit ScanBuilder(uint64_t cap) : cap_(cap) {}
  void Begin(Type t, int64_t n) override;
  void End(Type t) override;
  void Scalar(const Value& v) override;
  void BulkBegin(Type t, uint64_t len) override;
  void BulkPiece(std::string_view piece) override;
  void BulkEnd(Type t) override;
  // The page; throws ServerError for an error reply, NilError for nil,
  // ProtocolError for anything but [cursor, [names...]].
  ScanPage Take(uint64_t wireSize);

 private:
  bool Charge(uint64_t n);

  uint64_t cap_, held_ = 0;
  bool over_ = false, bad_ = false, nil_ = false, failed_ = false;
  int depth_ = 0, skip_ = 0, slot_ = 0;  // slot_: elements of the reply done
  bool haveCursor_ = false;
  std::string cursor_, error_;
  std::string* bulk_ = nullptr;
  ScanPage page_;
};

}  // namespace tolvan::redisclient
