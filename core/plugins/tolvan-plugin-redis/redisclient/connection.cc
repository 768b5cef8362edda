/*
 * Speaks the Redis protocol over one socket: commands are written whole, and replies are read back
 * in the order sent, so callers must read one reply per command or later ones are matched wrongly.
 * Setup comes first, because the protocol it settles on decides whether pushes are looked for
 * between replies. Receive and ReceiveAll put a server error or nil into the Result, while
 * ReceiveStream throws a top-level error. Every read starts by arming a deadline that makes room
 * for commands that block on the server.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/connection.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "core/common/util/strutil/text.h"

namespace tolvan::redisclient {

namespace {

// A time-out argument in seconds (a decimal) as a duration; nullopt when it
// is not a number, so the command is not treated as blocking.
std::optional<Duration> Seconds(std::string_view s, double scale) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters such as "5x" are refused too, and !(v >= 0) turns away NaN along with
  // negative numbers.
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || !std::isfinite(v)) return std::nullopt;
  // The scale brings milliseconds to seconds: "1500" with 0.001 is 1.5 s.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(v * scale));
}

}  // namespace

// Tells how long the server may hold back the reply. nullopt means the command does not block;
// zero means it may wait for ever, so callers must keep the two apart.
std::optional<Duration> BlockTime(const Args& args) {
  if (args.empty()) return std::nullopt;
  const std::string name = strutil::AsciiUpper(args[0]);
  if (name == "BLPOP" || name == "BRPOP" || name == "BZPOPMIN" || name == "BZPOPMAX" || name == "BRPOPLPUSH" ||
      name == "BLMOVE") {
    if (args.size() < 3) return std::nullopt;
    return Seconds(args.back(), 1);
  }
  if (name == "BLMPOP" || name == "BZMPOP") {
    if (args.size() < 2) return std::nullopt;
    // These two put the time-out right after the name, not at the end.
    return Seconds(args[1], 1);
  }
  if (name == "XREAD" || name == "XREADGROUP") {
    // The search ends at STREAMS because keys and ids follow it, and a stream may itself be called
    // BLOCK. XREAD BLOCK 500 STREAMS s 0 gives half a second.
    for (size_t i = 1; i + 1 < args.size(); i++) {
      if (strutil::AsciiUpper(args[i]) == "STREAMS") break;
      if (strutil::AsciiUpper(args[i]) == "BLOCK") return Seconds(args[i + 1], 0.001);
    }
    return std::nullopt;
  }
  if (name == "WAIT" && args.size() == 3) return Seconds(args[2], 0.001);
  return std::nullopt;
}

Connection::Connection(net::ConnPtr raw, Duration readTimeout, Duration writeTimeout, uint64_t replyCap)
    : raw_(std::move(raw)), reader_(*raw_), readTimeout_(readTimeout), writeTimeout_(writeTimeout), cap_(replyCap) {}

Connection::~Connection() { raw_->Close(); }

// The deadline is set anew for each write; without a write time-out it is cleared, so that an
// earlier one cannot linger.
void Connection::Send(const std::string& bytes) {
  if (writeTimeout_ > Duration::zero()) raw_->SetWriteDeadline(Clock::now() + writeTimeout_);
  else raw_->SetWriteDeadline(std::nullopt);
  raw_->Write(bytes);
}

// The server's waiting time is added to the read time-out: 3 s and BLPOP with 5 allow 8 s. A block
// of zero, or no read time-out, means no deadline.
void Connection::ArmRead(std::optional<Duration> block) {
  if (readTimeout_ <= Duration::zero() || (block && *block == Duration::zero())) {
    raw_->SetReadDeadline(std::nullopt);
    return;
  }
  raw_->SetReadDeadline(Clock::now() + readTimeout_ + block.value_or(Duration::zero()));
}

void Connection::SkipPushes() {
  // Pushes (client-side caching invalidations and the like) are not replies.
  while (protocol_ == 3 && reader_.PeekType() == '>') {
    // A push has to be read to its end, or the next read would start inside it.
    ValueBuilder skip(cap_);
    reader_.Read(skip);
  }
}

Result Connection::Receive(std::optional<Duration> block, bool keepPush) {
  ArmRead(block);
  return ReceiveArmed(keepPush);
}

// One deadline covers the whole batch, set from the longest blocking time in it: blocks of 2 and 5
// seconds count as 5, plus the read time-out.
std::vector<Result> Connection::ReceiveAll(const std::vector<Args>& cmds) {
  std::optional<Duration> block;
  for (const auto& a : cmds) {
    auto b = BlockTime(a);
    if (!b) continue;
    // Zero stands for endless and must stick once seen; a plain max of 0 and 5 would turn it into
    // 5 seconds.
    if (*b == Duration::zero() || (block && *block == Duration::zero())) block = Duration::zero();
    else block = std::max(block.value_or(Duration::zero()), *b);
  }
  ArmRead(block);
  std::vector<Result> res;
  res.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); i++) res.push_back(ReceiveArmed(false));
  return res;
}

// Expects the deadline to be armed already. Failures of the reader itself are thrown, whereas an
// error or nil reply is stored in the Result, with its value kept. Only the outermost reply is
// looked at, so an error inside an array stays an element.
Result Connection::ReceiveArmed(bool keepPush) {
  if (!keepPush) SkipPushes();
  ValueBuilder b(cap_);
  reader_.Read(b);
  Result r;
  try {
    // The size error surfaces here, after Read has taken the whole reply off the wire, so the next
    // reply can still be read.
    r.value = b.Take(reader_.LastSize());
  } catch (const ReplyTooLargeError&) {
    r.error = std::current_exception();
    return r;
  }
  if (r.value.type == Type::Error || r.value.type == Type::BlobError)
    r.error = std::make_exception_ptr(ServerError(r.value.str));
  else if (r.value.type == Type::Nil)
    r.error = std::make_exception_ptr(NilError());
  return r;
}

// Error replies go to the visitor like any other value; the return value is the size of the reply.
uint64_t Connection::ReceiveInto(Visitor& v) {
  ArmRead(std::nullopt);
  SkipPushes();
  reader_.Read(v);
  return reader_.LastSize();
}

namespace {

// Hands a streamed reply on, keeping the read time-out a limit on silence
// rather than on the whole reply (a huge value may take longer than that to
// pass), and taking a top-level error reply out of the stream.
class StreamRelay : public Visitor {
 public:
  StreamRelay(Visitor& to, std::function<void()> rearm) : to_(to), rearm_(std::move(rearm)) {}
  void Begin(Type t, int64_t n) override {
    rearm_();
    // Zero means outside any array or map. Only an error met there is the reply itself; one inside
    // an aggregate is passed on.
    depth_++;
    to_.Begin(t, n);
  }
  void End(Type t) override {
    depth_--;
    to_.End(t);
  }
  void Scalar(const Value& v) override {
    rearm_();
    if (depth_ == 0 && v.type == Type::Error) {
      error_ = v.str;
      failed_ = true;
      return;
    }
    to_.Scalar(v);
  }
  void BulkBegin(Type t, uint64_t len) override {
    rearm_();
    if (depth_ == 0 && t == Type::BlobError) {
      // From here the pieces are collected as error text and the target visitor sees nothing of
      // them.
      failed_ = inError_ = true;
      return;
    }
    to_.BulkBegin(t, len);
  }
  void BulkPiece(std::string_view piece) override {
    rearm_();
    if (!inError_) return to_.BulkPiece(piece);
    // An error text is short; a huge one is only its beginning.
    error_.append(piece.substr(0, kPieceSize - std::min(kPieceSize, error_.size())));
  }
  void BulkEnd(Type t) override {
    if (inError_) {
      inError_ = false;
      return;
    }
    to_.BulkEnd(t);
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  Visitor& to_;
  std::function<void()> rearm_;
  int depth_ = 0;
  bool failed_ = false, inError_ = false;
  std::string error_;
};

}  // namespace

// The blocking time counts only until the first data arrives; after that each event gets a fresh
// read time-out, so a long reply passes as long as it keeps moving.
void Connection::ReceiveStream(Visitor& v, std::optional<Duration> block) {
  ArmRead(block);
  SkipPushes();
  StreamRelay relay(v, [this] {
    if (readTimeout_ > Duration::zero()) raw_->SetReadDeadline(Clock::now() + readTimeout_);
  });
  reader_.Read(relay);
  // Thrown only after the reply has been read to its end, which leaves the connection at the start
  // of the next one.
  if (relay.failed()) throw ServerError(relay.error());
}

Result Connection::Call(const Args& args) {
  Send(EncodeCommand(args));
  return Receive(BlockTime(args));
}

// Starts from protocol 2 and moves to 3 only when HELLO succeeds. Login comes before SELECT, since
// a server that asks for a password refuses other commands first.
void Connection::Setup(const std::string& user, const std::string& password, int db, bool resp3) {
  protocol_ = 2;
  if (resp3) {
    Args hello = {"HELLO", "3"};
    if (!password.empty()) {
      // AUTH inside HELLO needs a user name, so an empty one becomes Redis's built-in "default".
      hello.insert(hello.end(), {"AUTH", user.empty() ? "default" : user, password});
    }
    Result r = Call(hello);
    if (r.ok()) {
      protocol_ = 3;
    } else {
      std::string text = r.ErrorText();
      // A refused login is the answer; any other error means no HELLO (an
      // old server, or one that renamed the command away).
      if (text.rfind("WRONGPASS", 0) == 0) r.Get();
      // Sends the login through the plain AUTH below, as HELLO did not carry it out.
      resp3 = false;
    }
  }
  if (!resp3 && !password.empty()) {
    Args auth = {"AUTH"};
    // Without a user the one-argument form is sent, which servers that know no user names also
    // understand.
    if (!user.empty()) auth.push_back(user);
    auth.push_back(password);
    Call(auth).Get();
  }
  // A new connection is already on database 0, so that case saves a round trip.
  if (db != 0) Call({"SELECT", std::to_string(db)}).Get();
}

}  // namespace tolvan::redisclient
