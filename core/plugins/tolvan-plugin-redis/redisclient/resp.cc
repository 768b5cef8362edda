/*
 * Turns commands into wire bytes, and turns reply bytes into visitor events that builders assemble
 * into results. Reader::Read pulls lines and bulk bytes through one buffer, follows open
 * aggregates on its own stack, and calls the visitor as items arrive; Replay produces the same
 * events from a finished Value. ValueBuilder and ScanBuilder consume them, and once over their cap
 * they stop storing but still accept events, so the reader reaches the end of the reply and the
 * next one starts in the right place. A builder serves one reply: Read first, then Take, which
 * reports errors and gives up the result.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/common/util/strutil/text.h"

namespace tolvan::redisclient {

namespace {

// Deeper than any reply a server makes; bounds the parser's stack and the
// recursion of a Value's destructor.
constexpr size_t kMaxDepth = 512;
// A status or error line longer than this is not a reply.
constexpr size_t kMaxLine = 64 * 1024 * 1024;

// A uint64_t has at most 20 decimal digits, so 24 bytes always suffice and the error code needs no
// check.
void AppendDecimal(std::string& out, uint64_t n) {
  char tmp[24];
  auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, n);
  out.append(tmp, p);
}

}  // namespace

// The counts are byte counts, and no argument is scanned or escaped: {"GET", "k"} becomes *2, $3,
// GET, $1, k, with CR LF after each. Appending to out lets several commands share one buffer.
void AppendCommand(std::string& out, const Args& args) {
  out.push_back('*');
  AppendDecimal(out, args.size());
  out.append("\r\n");
  for (const auto& a : args) {
    out.push_back('$');
    AppendDecimal(out, a.size());
    out.append("\r\n");
    out.append(a);
    out.append("\r\n");
  }
}

std::string EncodeCommand(const Args& args) {
  std::string out;
  AppendCommand(out, args);
  return out;
}

std::string CommandString(const Args& args) {
  std::string out;
  // Only this copy is upper-cased for the comparisons; the text keeps the caller's spelling, so
  // {"auth", "user", "pw"} gives "auth ? ?".
  std::string name = args.empty() ? "" : strutil::AsciiUpper(args[0]);
  for (size_t i = 0; i < args.size(); i++) {
    if (i) out.push_back(' ');
    bool secret = false;
    if (name == "AUTH" && i >= 1) secret = true;
    // HELLO protover [AUTH user pass] [SETNAME name]: the two words after AUTH.
    if (name == "HELLO" && i >= 3 && strutil::AsciiUpper(args[i - 2]) == "AUTH") secret = true;
    if (name == "HELLO" && i >= 2 && i + 1 < args.size() && strutil::AsciiUpper(args[i - 1]) == "AUTH") secret = true;
    out += secret ? "?" : args[i];
  }
  return out;
}

// Overwrites the buffer from its start, so it may be called only when pos_ has reached end_; any
// view into buf_ is dead afterwards. A read of 0 bytes is the end of the stream.
bool Reader::Fill() {
  pos_ = 0;
  end_ = conn_.Read(buf_.data(), buf_.size());
  return end_ > 0;
}

// Does not advance pos_ or count the byte, so the following Read still sees it.
char Reader::PeekType() {
  if (pos_ == end_ && !Fill()) throw net::UnexpectedEofError();
  return buf_[pos_];
}

std::string_view Reader::ReadLine() {
  if (pos_ == end_ && !Fill()) throw net::UnexpectedEofError();
  const char* start = buf_.data() + pos_;
  const char* nl = static_cast<const char*>(memchr(start, '\n', end_ - pos_));
  std::string_view line;
  if (nl) {
    // The usual case: the whole line is in the buffer.
    size_t take = size_t(nl - start) + 1;
    pos_ += take;
    consumed_ += take;
    line = std::string_view(start, take);
  } else {
    // The line runs past the buffered bytes. They are copied to line_ before Fill overwrites them,
    // and the loop goes on until a read brings the LF.
    line_.clear();
    for (;;) {
      if (pos_ == end_ && !Fill()) throw net::UnexpectedEofError();
      start = buf_.data() + pos_;
      nl = static_cast<const char*>(memchr(start, '\n', end_ - pos_));
      size_t take = nl ? size_t(nl - start) + 1 : end_ - pos_;
      line_.append(start, take);
      pos_ += take;
      consumed_ += take;
      if (nl) break;
      if (line_.size() > kMaxLine) throw ProtocolError("line too long");
    }
    line = line_;
  }
  // The shortest line is a type byte, CR and LF, such as the empty status "+\r\n". Callers may
  // therefore read line[0] without a check of their own.
  if (line.size() < 3 || line[line.size() - 2] != '\r') throw ProtocolError("malformed line");
  return line.substr(0, line.size() - 2);
}

int64_t Reader::ReadLength(std::string_view line, bool allowNil) {
  std::string_view s = line.substr(1);
  if (s == "?") throw ProtocolError("streamed values are not supported");
  int64_t n = 0;
  // A length comes before every element: short ones are read by hand,
  // anything else as from_chars reads it.
  std::string_view digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
  // 18 digits stay below 10^18, which int64_t holds, so the loop needs no overflow check. Longer
  // numbers go to from_chars, which reports overflow.
  bool plain = !digits.empty() && digits.size() <= 18;
  for (size_t i = 0; plain && i < digits.size(); i++) {
    unsigned d = unsigned(digits[i]) - '0';
    if (d > 9) plain = false;
    else n = n * 10 + int64_t(d);
  }
  if (plain) {
    // The sizes differ only when a minus sign was cut off: "-1" has one digit in a string of two
    // characters.
    if (digits.size() != s.size()) n = -n;
  } else {
    n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end pointer must reach the end of the text, or "1x" would pass as 1.
    if (ec != std::errc() || p != s.data() + s.size()) throw ProtocolError("invalid length \"" + std::string(s.substr(0, 32)) + "\"");
  }
  if (n < -1 || (n == -1 && !allowNil)) throw ProtocolError("invalid length " + std::to_string(n));
  return n;
}

// Nesting is kept in open rather than by recursion; left is the number of elements an aggregate
// still waits for. For *2, :1, *1, :7 the outer array starts at 2 and drops to 1 after :1. The :7
// then closes the inner array, which in turn takes the outer one to 0, and the empty stack ends
// the read.
void Reader::Read(Visitor& v) {
  // Counting restarts for each Read, so LastSize covers one value together with the attributes
  // before it.
  consumed_ = 0;
  struct Open {
    Type type;
    int64_t left;
  };
  std::vector<Open> open;
  for (;;) {
    std::string_view line = ReadLine();
    char tag = line[0];
    Type done;
    bool opened = false;
    switch (tag) {
      case '+':
      case '-':
      case '(': {
        Value s;
        s.type = tag == '+' ? Type::Simple : tag == '-' ? Type::Error : Type::BigNumber;
        s.str = line.substr(1);
        v.Scalar(s);
        done = s.type;
        break;
      }
      case ':': {
        Value s;
        s.type = Type::Integer;
        auto [p, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), s.integer);
        // The whole line must be digits with an optional minus: ":12a" stops early and ":+5" is
        // refused, as from_chars takes no plus sign.
        if (ec != std::errc() || p != line.data() + line.size() || line.size() == 1)
          throw ProtocolError("invalid integer \"" + std::string(line.substr(1, 32)) + "\"");
        v.Scalar(s);
        done = Type::Integer;
        break;
      }
      case '_': {
        if (line.size() != 1) throw ProtocolError("invalid null");
        v.Scalar(Value{});
        done = Type::Nil;
        break;
      }
      case '#': {
        Value s;
        s.type = Type::Bool;
        if (line == "#t") s.boolean = true;
        else if (line != "#f") throw ProtocolError("invalid boolean \"" + std::string(line.substr(1, 32)) + "\"");
        // The integer field mirrors the flag as 1 or 0.
        s.integer = s.boolean;
        v.Scalar(s);
        done = Type::Bool;
        break;
      }
      case ',': {
        Value s;
        s.type = Type::Double;
        s.str = line.substr(1);
        std::string_view t = s.str;
        // from_chars refuses a leading plus, so "+inf" is parsed as "inf"; s.str keeps the text as
        // it came.
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), s.dbl);
        if (ec != std::errc() || p != t.data() + t.size() || t.empty())
          throw ProtocolError("invalid double \"" + s.str.substr(0, 32) + "\"");
        v.Scalar(s);
        done = Type::Double;
        break;
      }
      case '$':
      case '!':
      case '=': {
        Type t = tag == '$' ? Type::Bulk : tag == '!' ? Type::BlobError : Type::Verbatim;
        // Only '$' has a nil form, "$-1"; a length of -1 after '!' or '=' throws.
        int64_t n = ReadLength(line, tag == '$');
        if (n < 0) {
          v.Scalar(Value{});
          done = Type::Nil;
          break;
        }
        // A verbatim string starts with its three-letter format and a colon;
        // without them every reader would cut or misplace its first bytes.
        if (t == Type::Verbatim && n < 4) throw ProtocolError("verbatim string without its format");
        v.BulkBegin(t, uint64_t(n));
        uint64_t left = uint64_t(n);
        while (left > 0) {
          if (pos_ == end_ && !Fill()) throw net::UnexpectedEofError();
          // A piece stops at the end of the bulk, of the buffered bytes or of kPieceSize,
          // whichever comes first. It never runs into the closing CR LF or the next reply.
          size_t take = std::min<uint64_t>({left, end_ - pos_, kPieceSize});
          // The number of bytes already handed over. The colon is due at offset 3 and is checked
          // in the piece that covers it: with 1 byte delivered and 3 in hand, it is the third byte
          // of this piece.
          uint64_t at = uint64_t(n) - left;
          if (t == Type::Verbatim && at <= 3 && at + take > 3 && buf_[pos_ + (3 - at)] != ':')
            throw ProtocolError("verbatim string without its format");
          v.BulkPiece(std::string_view(buf_.data() + pos_, take));
          pos_ += take;
          consumed_ += take;
          left -= take;
        }
        // CR and LF may arrive in different reads, so each is fetched with its own check for an
        // empty buffer.
        char crlf[2];
        for (char& c : crlf) {
          if (pos_ == end_ && !Fill()) throw net::UnexpectedEofError();
          c = buf_[pos_++];
        }
        consumed_ += 2;
        if (crlf[0] != '\r' || crlf[1] != '\n') throw ProtocolError("bulk string without its line end");
        v.BulkEnd(t);
        done = t;
        break;
      }
      case '*':
      case '~':
      case '>':
      case '%':
      case '|': {
        Type t = tag == '*' ? Type::Array : tag == '~' ? Type::Set : tag == '>' ? Type::Push : tag == '%' ? Type::Map : Type::Attribute;
        int64_t n = ReadLength(line, tag == '*');
        if (n < 0) {
          v.Scalar(Value{});
          done = Type::Nil;
          break;
        }
        int64_t count = (t == Type::Map || t == Type::Attribute) ? n * 2 : n;
        if (n > (int64_t(1) << 40)) throw ProtocolError("invalid length " + std::to_string(n));
        v.Begin(t, n);
        // An empty aggregate ends here, since no element will come to close it. Left on the stack,
        // it would swallow the next item of the reply.
        if (count == 0) {
          v.End(t);
          done = t;
          break;
        }
        // Only aggregates with elements occupy the stack, so 512 may be open at once and the next
        // one is refused.
        if (open.size() >= kMaxDepth) throw ProtocolError("reply nested too deep");
        // The visitor is told pairs but the stack counts single items: %2 gives Begin(Map, 2) and
        // a left of 4.
        open.push_back({t, count});
        opened = true;
        break;
      }
      default:
        throw ProtocolError("unknown reply type byte " + std::to_string(static_cast<unsigned char>(tag)));
    }
    if (opened) continue;
    // The finished item fills a slot of the aggregate around it, which may
    // finish that one too. An attribute fills no slot: its value follows.
    for (;;) {
      if (done == Type::Attribute) break;
      // Nothing is open, so the finished item was the top-level value and the reply is complete.
      if (open.empty()) return;
      if (--open.back().left > 0) break;
      done = open.back().type;
      open.pop_back();
      v.End(done);
    }
  }
}

void Replay(const Value& value, Visitor& v) {
  // The attributes are kept as a map; a visitor must see them as the wire
  // gave them, or it takes them for the value itself.
  if (value.attrs) {
    v.Begin(Type::Attribute, int64_t(value.attrs->Size()));
    for (const Value& e : value.attrs->elems) Replay(e, v);
    v.End(Type::Attribute);
  }
  switch (value.type) {
    case Type::Bulk:
    case Type::BlobError:
    case Type::Verbatim: {
      // The builder cut the format off the text, so it is joined again: "txt" and "Some string"
      // give the 15 bytes that BulkBegin announces.
      std::string bytes = value.type == Type::Verbatim ? value.format + ":" + value.str : value.str;
      v.BulkBegin(value.type, bytes.size());
      for (size_t i = 0; i < bytes.size(); i += kPieceSize)
        v.BulkPiece(std::string_view(bytes).substr(i, kPieceSize));
      v.BulkEnd(value.type);
      return;
    }
    case Type::Array:
    case Type::Set:
    case Type::Push:
    case Type::Map:
    case Type::Attribute:
      v.Begin(value.type, int64_t(value.Size()));
      for (const Value& e : value.elems) Replay(e, v);
      v.End(value.type);
      return;
    default:
      v.Scalar(value);
  }
}

// ---- ValueBuilder ----

bool ValueBuilder::Charge(uint64_t n) {
  if (over_) return false;
  held_ += n;
  if (held_ <= cap_) return true;
  // stack_ and bulk_ point into the values dropped here, so they are cleared together. From now on
  // End and the bulk methods return on over_ before touching them.
  over_ = true;
  root_ = Value();
  stack_.clear();
  attrs_.clear();
  pendingAttrs_.reset();
  bulk_ = nullptr;
  return false;
}

Value* ValueBuilder::Add(Type t) {
  // Made in its place: a reply may hold a million elements, and each move
  // of a Value costs about as much as reading its bytes.
  Value* v;
  if (stack_.empty()) {
    root_ = Value();
    haveRoot_ = true;
    v = &root_;
  } else {
    // This may move the earlier elements of the same aggregate. It breaks no pointer in stack_,
    // because a sibling that was open has been popped by then. The pointer returned holds only
    // until the next sibling is added.
    v = &stack_.back()->elems.emplace_back();
  }
  v->type = t;
  // The move leaves pendingAttrs_ empty, so the attributes go to this one value and not to its
  // successors.
  if (pendingAttrs_) v->attrs = std::move(pendingAttrs_);
  return v;
}

void ValueBuilder::Begin(Type t, int64_t n) {
  if (!Charge(sizeof(Value))) return;
  uint64_t slots = uint64_t(n) * ((t == Type::Map || t == Type::Attribute) ? 2 : 1);
  if (t == Type::Attribute) {
    auto a = std::make_shared<Value>();
    a->type = Type::Map;
    a->elems.reserve(std::min<uint64_t>(slots, 1024));
    // attrs_ owns the map while stack_ points to it. It is not added to the enclosing aggregate,
    // just as it fills no slot in the reader.
    attrs_.push_back(a);
    stack_.push_back(a.get());
    return;
  }
  Value* v = Add(t);
  // The announced count is not charged, so it only guides a bounded reservation: an array of
  // 1000000 starts with 4096 places and grows as elements arrive and are charged.
  v->elems.reserve(std::min<uint64_t>(slots, 4096));
  stack_.push_back(v);
}

void ValueBuilder::End(Type t) {
  if (over_) return;
  stack_.pop_back();
  if (t == Type::Attribute) {
    // The finished map waits here until Add makes the value it describes.
    pendingAttrs_ = std::move(attrs_.back());
    attrs_.pop_back();
  }
}

void ValueBuilder::Scalar(const Value& v) {
  if (!Charge(sizeof(Value) + v.str.size())) return;
  Value* slot = Add(v.type);
  // Add has just attached the attributes taken from the events; assigning v would replace them, so
  // they are set aside and put back.
  auto attrs = std::move(slot->attrs);
  *slot = v;
  slot->attrs = std::move(attrs);
}

void ValueBuilder::BulkBegin(Type t, uint64_t len) {
  // The length is known before the bytes: a bulk above the cap is never
  // started, so its memory is never taken.
  if (len > cap_ || !Charge(sizeof(Value) + len)) {
    // A len above cap_ was never charged, and charging cap_ + 1 puts the builder over. If the
    // first Charge failed, it is over already and this returns at once.
    Charge(cap_ + 1);
    return;
  }
  bulk_ = Add(t);
  bulk_->str.reserve(len);
}

void ValueBuilder::BulkPiece(std::string_view piece) {
  if (over_) return;
  bulk_->str.append(piece);
}

void ValueBuilder::BulkEnd(Type t) {
  if (over_) return;
  // "txt:Some string" becomes the format "txt" and the text "Some string"; "mkd:" leaves an empty
  // text.
  if (t == Type::Verbatim && bulk_->str.size() >= 4 && bulk_->str[3] == ':') {
    bulk_->format = bulk_->str.substr(0, 3);
    bulk_->str.erase(0, 4);
  }
  bulk_ = nullptr;
}

Value ValueBuilder::Take(uint64_t wireSize) {
  // Checked first, because going over has emptied root_, and haveRoot_ may still be set from
  // before.
  if (over_) throw ReplyTooLargeError(wireSize, cap_);
  if (!haveRoot_) throw ProtocolError("no reply");
  haveRoot_ = false;
  return std::move(root_);
}

bool ScanBuilder::Charge(uint64_t n) {
  if (over_) return false;
  held_ += n;
  if (held_ <= cap_) return true;
  over_ = true;
  // Only the names are dropped. Depth and slot counting go on, so Take can still tell a malformed
  // reply from one that is too large.
  page_.keys = {};
  return false;
}

// The reply is [cursor, [name ...]] at depths 0, 1 and 2; anything else
// marks it bad, and what is nested deeper is passed over.
void ScanBuilder::Begin(Type t, int64_t n) {
  // skip_ counts the nesting inside a skipped part, so the matching End calls lead back to the
  // exact place where it began.
  if (skip_ > 0 || t == Type::Attribute) {
    skip_++;
    return;
  }
  if (depth_ == 0) {
    if (t != Type::Array || n != 2) bad_ = true;
  } else if (depth_ == 1) {
    // Slot 1 is the list of names; a set or push passes as well as an array. The string records
    // are charged here from the announced count, so the names later add only their text.
    if (slot_ != 1 || t == Type::Map) bad_ = true;
    else if (Charge(uint64_t(n) * sizeof(std::string))) page_.keys.reserve(std::min<uint64_t>(uint64_t(n), 1 << 16));
  } else {
    bad_ = true;
    skip_++;
    return;
  }
  // Also done for a bad reply, to keep the End calls balanced.
  depth_++;
}

void ScanBuilder::End(Type) {
  if (skip_ > 0) {
    skip_--;
    return;
  }
  // Falling back to depth 1 means that an element of the outer array has just closed.
  if (--depth_ == 1) slot_++;
}

void ScanBuilder::Scalar(const Value& v) {
  if (skip_ > 0) return;
  if (depth_ == 0) {
    if (v.type == Type::Error) {
      failed_ = true;
      error_ = v.str;
    } else if (v.type == Type::Nil) {
      nil_ = true;
    } else {
      bad_ = true;
    }
  } else if (depth_ == 1) {
    // The cursor may come as a bulk, a status line or a number: "+17" and ":17" both give 17.
    if (slot_ == 0 && (v.IsText() || v.type == Type::Integer)) {
      cursor_ = v.Text();
      haveCursor_ = true;
    } else {
      bad_ = true;
    }
    slot_++;
  } else if (Charge(v.str.size())) {
    page_.keys.push_back(v.str);
  }
}

void ScanBuilder::BulkBegin(Type t, uint64_t len) {
  bulk_ = nullptr;
  if (skip_ > 0) return;
  if (depth_ == 0) {
    if (t == Type::BlobError) {
      failed_ = true;
      bulk_ = &error_;
    } else {
      bad_ = true;
    }
  } else if (depth_ == 1) {
    if (slot_ == 0) {
      haveCursor_ = true;
      bulk_ = &cursor_;
    } else {
      bad_ = true;
    }
  } else if (len <= cap_ && Charge(len)) {
    bulk_ = &page_.keys.emplace_back();
    bulk_->reserve(len);
  } else {
    // Forces the over state as in ValueBuilder; bulk_ stays null, so the pieces of this name are
    // ignored.
    Charge(cap_ + 1);
  }
}

void ScanBuilder::BulkPiece(std::string_view piece) {
  if (!bulk_) return;
  // An error text is short; a huge one is only its beginning.
  if (bulk_ == &error_ || bulk_ == &cursor_) piece = piece.substr(0, kPieceSize - std::min(kPieceSize, bulk_->size()));
  bulk_->append(piece);
}

void ScanBuilder::BulkEnd(Type t) {
  // A bulk directly in the outer array fills a slot even when its bytes were not kept; one inside
  // an attribute does not.
  if (skip_ == 0 && depth_ == 1) slot_++;
  if (bulk_ && t == Type::Verbatim && bulk_ != &error_ && bulk_->size() >= 4 && (*bulk_)[3] == ':') bulk_->erase(0, 4);
  bulk_ = nullptr;
}

ScanPage ScanBuilder::Take(uint64_t wireSize) {
  // Error and nil replies carry no cursor, so they are sorted out before the shape check would
  // call them malformed. The shape is checked before the cap, so a wrong reply is reported as
  // wrong even when it is also too large.
  if (failed_) throw ServerError(error_);
  if (nil_) throw NilError();
  if (bad_ || !haveCursor_ || slot_ != 2) throw ProtocolError("unexpected SCAN reply");
  if (over_) throw ReplyTooLargeError(wireSize, cap_);
  auto [p, ec] = std::from_chars(cursor_.data(), cursor_.data() + cursor_.size(), page_.cursor);
  // Parsing into an unsigned field up to the last byte refuses both "-1" and "1x".
  if (ec != std::errc() || p != cursor_.data() + cursor_.size()) throw ProtocolError("invalid SCAN cursor");
  return std::move(page_);
}

}  // namespace tolvan::redisclient
