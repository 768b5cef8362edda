/*
 * Checks the codec against literal wire bytes, along with the time-out and score helpers. A fake
 * connection deals the bytes out in small reads, a Reader passes them to a builder, and the result
 * is compared as short text or as the exception thrown. Several tests put another reply behind the
 * one under test, because an oversized or refused reply must still leave the reader at the right
 * byte.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/resp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/connection.h"

namespace tolvan::redisclient {
namespace {

using namespace std::string_literals;

// Bytes served in reads of at most `chunk` bytes, so every boundary case of
// the buffer shows up.
class BytesConn : public net::Conn {
 public:
  BytesConn(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  size_t Read(void* p, size_t n) override {
    // Serves the least of what is asked for, the chunk size and what is left. At the end of the
    // data that is 0, which Reader takes as the end of the stream.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Write(const void*, size_t) override {}
  void Close() override {}
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
};

// A compact text form of a value for comparisons.
std::string Show(const Value& v) {
  std::string out;
  // Attributes come before the value they belong to. ValueBuilder stores them as a Map, so they
  // print as "attrs%[...]".
  if (v.attrs) out += "attrs" + Show(*v.attrs) + " ";
  switch (v.type) {
    case Type::Nil: return out + "nil";
    case Type::Simple: return out + "+" + v.str;
    case Type::Error: return out + "-" + v.str;
    case Type::Integer: return out + ":" + std::to_string(v.integer);
    case Type::Bulk: return out + "$" + v.str;
    case Type::Bool: return out + (v.boolean ? "#t" : "#f");
    case Type::Double: return out + "," + (std::isnan(v.dbl) ? "nan" : std::to_string(v.dbl));
    case Type::BigNumber: return out + "(" + v.str;
    case Type::BlobError: return out + "!" + v.str;
    case Type::Verbatim: return out + "=" + v.format + "|" + v.str;
    default: break;
  }
  const char* open = v.type == Type::Map ? "%[" : v.type == Type::Set ? "~[" : v.type == Type::Push ? ">[" : "*[";
  out += open;
  for (size_t i = 0; i < v.elems.size(); i++) out += (i ? " " : "") + Show(v.elems[i]);
  return out + "]";
}

// Gives each reply a fresh builder with its own cap and returns the values in wire order. Anything
// Read or Take throws goes on to the caller.
std::vector<Value> ReadAllValues(const std::string& wire, size_t chunk, uint64_t cap = 1 << 20) {
  BytesConn c(wire, chunk);
  Reader r(c);
  std::vector<Value> out;
  while (true) {
    try {
      // Separates a clean end from a cut reply: with no bytes left between two values the loop
      // stops, while an end inside Read escapes as UnexpectedEofError.
      r.PeekType();
    } catch (const net::UnexpectedEofError&) {
      break;
    }
    ValueBuilder b(cap);
    r.Read(b);
    out.push_back(b.Take(r.LastSize()));
  }
  return out;
}

TEST(RespTest, ReadsEveryTypeAtEveryBufferBoundary) {
  struct Case {
    std::string wire, want;
  } cases[] = {
      {"+OK\r\n", "+OK"},
      {"-WRONGTYPE Operation against a key\r\n", "-WRONGTYPE Operation against a key"},
      {":-42\r\n", ":-42"},
      {"$5\r\na\r\nb\0\r\n"s, "$a\r\nb"s + '\0'},
      {"$0\r\n\r\n", "$"},
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"_\r\n", "nil"},
      {"#t\r\n", "#t"},
      {",1.5\r\n", ",1.500000"},
      {",-inf\r\n", ",-inf"},
      {",nan\r\n", ",nan"},
      {"(3492890328409238509324850943850943825024385\r\n", "(3492890328409238509324850943850943825024385"},
      {"!21\r\nSYNTAX invalid syntax\r\n", "!SYNTAX invalid syntax"},
      {"=15\r\ntxt:Some string\r\n", "=txt|Some string"},
      {"=4\r\nmkd:\r\n", "=mkd|"},
      {"*3\r\n:1\r\n*0\r\n$1\r\nx\r\n", "*[:1 *[] $x]"},
      {"%2\r\n+b\r\n:2\r\n+a\r\n:1\r\n", "%[+b :2 +a :1]"},
      {"~2\r\n+x\r\n+y\r\n", "~[+x +y]"},
      {">3\r\n+message\r\n+ch\r\n$2\r\nhi\r\n", ">[+message +ch $hi]"},
      {"*2\r\n*1\r\n*1\r\n:7\r\n:8\r\n", "*[*[*[:7]] :8]"},
      // An attribute describes the value after it and fills no slot.
      {"|1\r\n+ttl\r\n:3\r\n*2\r\n:1\r\n|0\r\n:2\r\n", "attrs%[+ttl :3] *[:1 attrs%[] :2]"},
  };
  for (const auto& c : cases) {
    // Chunks of 1, 2 and 3 bytes split type bytes, lengths, CR LF pairs and texts in different
    // places and drive ReadLine through its line_ path. With 1000 the whole wire arrives in one
    // read.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(1000)}) {
      auto vs = ReadAllValues(c.wire, chunk);
      // Exactly one value proves that no bytes were left over to be read as another reply; it also
      // guards the vs[0] below.
      ASSERT_EQ(vs.size(), 1u) << c.wire;
      EXPECT_EQ(Show(vs[0]), c.want) << "chunk " << chunk << " wire " << c.wire;
    }
  }
}

TEST(RespTest, RefusesWhatIsNotTheProtocol) {
  const char* bad[] = {
      "?x\r\n",          // unknown type
      ":12a\r\n",        // integer with junk
      ":\r\n",           // empty integer
      "$-2\r\n",         // negative length
      "*-1x\r\n",        // junk length
      "%-1\r\n",         // nil is not a map length
      "$3\r\nabcd\r\n",  // bulk longer than said
      "#x\r\n",          // bad boolean
      ",1.5x\r\n",       // bad double
      "+OK\n",           // LF without CR
      "$?\r\n",          // streamed string
  };
  // Every entry must fail as a protocol error, not as the end of the stream. In "$3\r\nabcd\r\n"
  // the reader takes "abc", then finds "d" and CR where CR LF belongs.
  for (const char* w : bad) {
    EXPECT_THROW(ReadAllValues(w, 1000), ProtocolError) << w;
  }
  // A verbatim string must start with its format and a colon, wherever the
  // reads split it.
  for (const char* w : {"=3\r\ntxt\r\n", "=11\r\nhello world\r\n", "=0\r\n\r\n"}) {
    // Lengths 3 and 0 are refused before any text is read. "hello world" fails on its fourth byte,
    // an "l" where the colon belongs, and one-byte reads deliver that byte as a piece of its own.
    for (size_t chunk : {size_t(1), size_t(3), size_t(1000)}) {
      EXPECT_THROW(ReadAllValues(w, chunk), ProtocolError) << w << " chunk " << chunk;
    }
  }
  // Deep nesting is refused before it can exhaust a stack.
  std::string deep;
  // The reader refuses the 513th open array, so most of these 10000 levels are never parsed.
  for (int i = 0; i < 10000; i++) deep += "*1\r\n";
  deep += ":1\r\n";
  EXPECT_THROW(ReadAllValues(deep, 4096), ProtocolError);
  // A cut reply is the stream's end, not a value.
  EXPECT_THROW(ReadAllValues("*2\r\n:1\r\n", 1000), net::UnexpectedEofError);
}

TEST(RespTest, ReplyAboveTheCapIsReadThroughAndTheNextOneIsIntact) {
  std::string big(100000, 'x');
  // The first reply is above the cap by its single bulk. In the second, each bulk fits 50000
  // alone, but together they hold 80000 bytes, so the cap must count the whole reply.
  std::string wire = "$100000\r\n" + big + "\r\n" + "*3\r\n$40000\r\n" + big.substr(0, 40000) + "\r\n$40000\r\n" +
                     big.substr(0, 40000) + "\r\n:1\r\n" + "+OK\r\n";
  BytesConn c(wire, 7000);
  Reader r(c);
  for (int i = 0; i < 2; i++) {
    // A new builder for each reply, since one that has gone over its cap never recovers.
    ValueBuilder b(50000);
    r.Read(b);
    try {
      b.Take(r.LastSize());
      FAIL() << "reply " << i << " was kept";
    } catch (const ReplyTooLargeError& e) {
      // The size is the count of wire bytes, not of bytes held: 9 + 100000 + 2 = 100011 for the
      // first; 4 for the array head, twice 8 + 40000 + 2 and 4 for ":1" make 80028 for the second.
      std::string want = i == 0 ? "reply too large: 100011 bytes (limit 50000)" : "reply too large: 80028 bytes (limit 50000)";
      EXPECT_EQ(e.what(), want);
    }
  }
  ValueBuilder b(50000);
  r.Read(b);
  // Reading "+OK" shows that both oversized replies were consumed to their last byte.
  EXPECT_EQ(Show(b.Take(r.LastSize())), "+OK");
}

// One SCAN reply read by ScanBuilder, as "cursor:name,name" or the error's
// type and text; then the reply behind it, to show the stream kept step.
std::string ReadScan(const std::string& wire, size_t chunk, uint64_t cap = 1 << 20) {
  // The extra reply is a marker: if the builder or reader stopped too early or too late, the
  // second read below would not find "+NEXT".
  BytesConn c(wire + "+NEXT\r\n", chunk);
  Reader r(c);
  ScanBuilder b(cap);
  // Read throws nothing for a reply of the wrong shape, because ScanBuilder only notes it. The
  // errors come from Take, after the whole reply has been consumed.
  r.Read(b);
  std::string out;
  try {
    ScanPage p = b.Take(r.LastSize());
    out = std::to_string(p.cursor) + ":";
    for (size_t i = 0; i < p.keys.size(); i++) out += (i ? "," : "") + p.keys[i];
  } catch (const ServerError& e) {
    out = std::string("server ") + e.what();
  } catch (const NilError&) {
    out = "nil";
  } catch (const ProtocolError& e) {
    out = e.what();
  } catch (const ReplyTooLargeError& e) {
    out = e.what();
  }
  // Runs after failures as well, which is where losing step is most likely.
  ValueBuilder next(1024);
  r.Read(next);
  EXPECT_EQ(Show(next.Take(r.LastSize())), "+NEXT") << wire;
  return out;
}

TEST(RespTest, ScanRepliesAreReadStraightIntoAPage) {
  // At 300 bytes the name spans many reads at chunk sizes 1 and 3, so it has to be put together
  // from many pieces.
  std::string big(300, 'k');
  struct Case {
    std::string wire, want;
  } cases[] = {
      {"*2\r\n$3\r\n768\r\n*3\r\n$1\r\na\r\n$0\r\n\r\n$4\r\nb\r\nc\r\n", "768:a,,b\r\nc"},
      {"*2\r\n$1\r\n0\r\n*0\r\n", "0:"},
      {"*2\r\n+17\r\n*1\r\n+x\r\n", "17:x"},
      {"*2\r\n:17\r\n~1\r\n$1\r\nx\r\n", "17:x"},
      {"*2\r\n$20\r\n18446744073709551615\r\n*1\r\n$300\r\n" + big + "\r\n", "18446744073709551615:" + big},
      // Attributes describe a value and are passed over.
      {"|1\r\n+a\r\n*1\r\n:1\r\n*2\r\n$1\r\n5\r\n*2\r\n|1\r\n+b\r\n:2\r\n$1\r\nx\r\n$1\r\ny\r\n", "5:x,y"},
      {"-ERR unknown command 'SCAN'\r\n", "server ERR unknown command 'SCAN'"},
      {"!9\r\nNOPERM no\r\n", "server NOPERM no"},
      {"$-1\r\n", "nil"},
      {"_\r\n", "nil"},
      {"*1\r\n$1\r\n0\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"*3\r\n$1\r\n0\r\n*0\r\n*0\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"*2\r\n*0\r\n*0\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"*2\r\n$1\r\n0\r\n$1\r\na\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"*2\r\n$1\r\n0\r\n*1\r\n*1\r\n$1\r\na\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"*2\r\n$1\r\n0\r\n%1\r\n$1\r\na\r\n$1\r\nb\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"+OK\r\n", "redis: protocol error: unexpected SCAN reply"},
      {"*2\r\n$2\r\n1x\r\n*0\r\n", "redis: protocol error: invalid SCAN cursor"},
      {"*2\r\n$2\r\n-1\r\n*0\r\n", "redis: protocol error: invalid SCAN cursor"},
  };
  for (const auto& c : cases)
    for (size_t chunk : {size_t(1), size_t(3), size_t(1000)})
      EXPECT_EQ(ReadScan(c.wire, chunk), c.want) << "chunk " << chunk << " wire " << c.wire;

  // Above the cap nothing is kept, and the reply is still read through.
  EXPECT_EQ(ReadScan("*2\r\n$1\r\n0\r\n*2\r\n$300\r\n" + big + "\r\n$300\r\n" + big + "\r\n", 7, 500),
            "reply too large: 631 bytes (limit 500)");
}

// A reply read whole and replayed reaches a visitor as the wire gave it:
// attributes as attributes, not as a map in the value's place.
TEST(RespTest, ReplayedAttributesStayAttributes) {
  // One attribute stands before the whole reply and one before the first name, so both the top
  // level and a nested element are covered.
  const std::string wire = "|1\r\n+a\r\n:1\r\n*2\r\n$1\r\n5\r\n*2\r\n|1\r\n+b\r\n:2\r\n$1\r\nx\r\n$1\r\ny\r\n";
  BytesConn c(wire, 1000);
  Reader r(c);
  ValueBuilder b(1 << 20);
  r.Read(b);
  const Value v = b.Take(r.LastSize());

  ValueBuilder again(1 << 20);
  Replay(v, again);
  // No wire was read for a replay, so the size is 0; Take uses it only in the message for a reply
  // above the cap.
  EXPECT_EQ(Show(again.Take(0)), Show(v));
  ScanBuilder scan(1 << 20);
  // ScanBuilder shows the difference that Show could miss: an attribute replayed as a plain map
  // would stand where the outer array or a name belongs, and Take would refuse the page.
  Replay(v, scan);
  ScanPage p = scan.Take(0);
  EXPECT_EQ(p.cursor, 5u);
  EXPECT_EQ(p.keys, (std::vector<std::string>{"x", "y"}));
}

TEST(RespTest, StreamingHandsOverBulksInPieces) {
  // Keeps only totals and stores no bytes, as a streaming visitor can.
  struct Count : Visitor {
    uint64_t bytes = 0, pieces = 0, maxPiece = 0;
    int begins = 0, ends = 0;
    void Begin(Type, int64_t) override { begins++; }
    void End(Type) override { ends++; }
    void Scalar(const Value&) override {}
    void BulkBegin(Type, uint64_t) override {}
    void BulkPiece(std::string_view p) override {
      bytes += p.size();
      pieces++;
      maxPiece = std::max<uint64_t>(maxPiece, p.size());
    }
    void BulkEnd(Type) override {}
  } v;
  std::string wire = "*1\r\n$300000\r\n" + std::string(300000, 'z') + "\r\n";
  // The connection would hand over everything at once, so it is the reader's own buffer that
  // limits the pieces.
  BytesConn c(wire, 1 << 20);
  Reader r(c);
  r.Read(v);
  EXPECT_EQ(v.bytes, 300000u);
  EXPECT_LE(v.maxPiece, kPieceSize);
  // 300000 bytes in pieces of at most 65536 need at least five, since four cover only 262144.
  EXPECT_GE(v.pieces, 5u);
  EXPECT_EQ(v.begins, 1);
  EXPECT_EQ(v.ends, 1);
}

TEST(RespTest, CommandsAreBulkArraysAndSecretsStayOutOfTheirText) {
  // The length 5 is given explicitly, because a string made from the bare literal would end at the
  // NUL. CR, LF and NUL inside an argument must go out unchanged.
  EXPECT_EQ(EncodeCommand({"SET", "k", std::string("a\r\n\0b", 5)}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\r\n\0b\r\n"s);
  EXPECT_EQ(CommandString({"AUTH", "pw"}), "AUTH ?");
  EXPECT_EQ(CommandString({"auth", "user", "pw"}), "auth ? ?");
  // Only the two words after AUTH are hidden; the protocol number and the client name stay
  // readable.
  EXPECT_EQ(CommandString({"HELLO", "3", "AUTH", "u", "pw", "SETNAME", "n"}), "HELLO 3 AUTH ? ? SETNAME n");
  // Here AUTH is a key, not the command, so nothing is hidden.
  EXPECT_EQ(CommandString({"GET", "AUTH"}), "GET AUTH");
}

TEST(RespTest, BlockingCommandsExtendTheReadTime) {
  using std::chrono::milliseconds;
  EXPECT_EQ(BlockTime({"BLPOP", "q", "30"}), std::chrono::seconds(30));
  // Zero means waiting for ever and must stay distinct from nullopt, which stands for a command
  // that does not block.
  EXPECT_EQ(BlockTime({"blpop", "q", "0"}), Duration::zero());
  // BZMPOP has its time-out as the first argument, where BLPOP has it last, and fractions of a
  // second count.
  EXPECT_EQ(BlockTime({"BZMPOP", "0.5", "1", "z", "MIN"}), milliseconds(500));
  // The number after BLOCK is in milliseconds, unlike the seconds of the pop commands.
  EXPECT_EQ(BlockTime({"XREAD", "COUNT", "1", "BLOCK", "100", "STREAMS", "s", "$"}), milliseconds(100));
  // After STREAMS come key names and ids, so this BLOCK is a key and sets no time.
  EXPECT_EQ(BlockTime({"XREAD", "STREAMS", "BLOCK", "0"}), std::nullopt);
  EXPECT_EQ(BlockTime({"GET", "k"}), std::nullopt);
  // A time-out that is not a number gives nullopt, as for a command that does not block.
  EXPECT_EQ(BlockTime({"BLPOP", "q", "x"}), std::nullopt);
}

TEST(RespTest, ScoresReadBackAsTheSameDouble) {
  // The comparison is exact on purpose: a score that came back even one bit off would be a
  // different score.
  for (double d : {0.3, 1.0 / 3, 1e300, -2.5e-7, 0.0}) EXPECT_EQ(std::stod(FormatScore(d)), d);
  // Reading back correctly is not enough, as 0.29999999999999999 would do that too; the short form
  // is required.
  EXPECT_EQ(FormatScore(0.3), "0.3");
  EXPECT_EQ(FormatScore(INFINITY), "+inf");
  EXPECT_EQ(FormatScore(-INFINITY), "-inf");
}

}  // namespace
}  // namespace tolvan::redisclient
