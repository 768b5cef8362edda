/*
 * Runs the lines typed into a Redis terminal and writes the answers as terminal text.
 * ExecWithSubscribe splits a line into words, answers local commands itself, refuses those that
 * would upset the kept connection, and streams the rest into a ReplyFormatter, which prints while
 * the reply is read. A subscribe command instead returns a Subscription, which the caller passes
 * to ListenSubscription to print its messages. Failures are both written to err and thrown, so a
 * caller that catches them need not print them again. The caller's inMulti flag carries the
 * transaction state from one line to the next.
 */
#include "core/plugins/tolvan-plugin-redis/core/console/console.h"

#include <charconv>
#include <cmath>

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"

namespace tolvan::redis::console {

using redisclient::Type;
using redisclient::Value;

namespace {

constexpr const char* kClearScreen = "\x1b[2J\x1b[H";

// Writes a reply in the terminal's layout while the reader hands it over.
// Every aggregate keeps the depth it is written at and how many of its
// elements have been written; a label goes before each element, a line feed
// after each element of a list.
class ReplyFormatter : public redisclient::Visitor {
 public:
  // Keeps a reference to out, not a copy, so the Writer has to outlive the formatter.
  ReplyFormatter(const Writer& out, int depth) : out_(out), depth_(depth) {}

  void Begin(Type t, int64_t n) override {
    // Once skipping, each nested Begin adds one and each End takes one off, so output resumes just
    // after the End that matches the attribute.
    if (skip_ > 0 || t == Type::Attribute) {
      skip_++;  // what a server says about a reply is not part of it
      return;
    }
    BeforeValue();
    int depth = open_.empty() ? depth_ : open_.back().depth + 1;
    if (n == 0) out_(t == Type::Map ? "(empty hash)" : "(empty list or set)");
    // Pushed even when empty, because End pops once for each Begin that was not skipped.
    open_.push_back({t, depth, 0});
  }
  void End(Type) override {
    if (skip_ > 0) {
      skip_--;
      return;
    }
    // Popped first, so that AfterValue counts the finished aggregate as one element of its parent.
    open_.pop_back();
    AfterValue();
  }
  void Scalar(const Value& v) override {
    if (skip_ > 0) return;
    BeforeValue();
    switch (v.type) {
      case Type::Nil: out_("(nil)"); break;
      case Type::Bool: out_(v.boolean ? "(integer) 1" : "(integer) 0"); break;
      case Type::Integer: out_("(integer) " + std::to_string(v.integer)); break;
      case Type::Double: out_("\"" + FormatDouble(v.dbl) + "\""); break;
      case Type::Simple:
      case Type::Error: out_("\"" + v.str + "\""); break;
      default: out_(v.str);  // a big number as its digits
    }
    AfterValue();
  }
  void BulkBegin(Type t, uint64_t) override {
    if (skip_ > 0) return;
    BeforeValue();
    // A verbatim text comes with its format ("txt:") in front.
    formatLeft_ = t == Type::Verbatim ? 4 : 0;
    out_("\"");
  }
  void BulkPiece(std::string_view piece) override {
    if (skip_ > 0) return;
    // The prefix may be split over pieces: "tx" then "t:Hi" drops two bytes from each and prints
    // Hi.
    size_t drop = std::min<size_t>(formatLeft_, piece.size());
    formatLeft_ -= drop;
    piece.remove_prefix(drop);
    if (!piece.empty()) out_(piece);
  }
  void BulkEnd(Type) override {
    if (skip_ > 0) return;
    out_("\"");
    AfterValue();
  }

 private:
  // An aggregate that has begun and not yet ended; the innermost is last in open_.
  struct Open {
    Type type;
    int depth;
    int64_t written;  // elements (a map's keys and values each count)
  };

  // A list's first label carries no indent because it continues the line of its parent's label.
  // For [[a,b],c] at depth 0 the output is 1), tab, 1), tab, "a"; then a tab, 2), tab, "b"; an
  // empty line; then 2), tab, "c".
  void BeforeValue() {
    if (open_.empty()) return;
    Open& o = open_.back();
    if (o.type == Type::Map) {
      // Only keys are labelled, by their place among keys and values together: the first key gets
      // 1), the second 3).
      if (o.written % 2 == 0) out_(std::to_string(o.written + 1) + ")");
      return;
    }
    if (o.written == 0) {
      out_("1)\t");
      return;
    }
    out_(std::string(size_t(o.depth), '\t') + std::to_string(o.written + 1) + ")\t");
  }
  void AfterValue() {
    // A value outside any aggregate gets no line feed; ending that line is left to the caller.
    if (open_.empty()) return;
    Open& o = open_.back();
    if (o.type != Type::Map) out_("\n");
    o.written++;
  }

  const Writer& out_;
  int depth_;
  std::vector<Open> open_;
  // Number of open aggregates being dropped, the attribute itself included; 0 means output is on.
  int skip_ = 0;
  size_t formatLeft_ = 0;
};

// The terminal gets the text with "(error) " in front, the exception gets it bare. It does not
// return, so the checks that call it need no else.
[[noreturn]] void Refuse(const Writer& err, const std::string& text) {
  err("(error) " + text);
  throw Error(text);
}

}  // namespace

// Uses the shortest digits that read back as the same double. Exponents from -4 to 5 are written
// plainly, others in scientific form: 100000 stays 100000, 1000000 becomes 1e+06, 0.0001 stays and
// 0.00001 becomes 1e-05.
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, size_t(r.ptr - sci));
  int exp = 0;
  std::string_view e = s.substr(s.find('e') + 1);
  // from_chars accepts a minus but no plus, and to_chars writes e+06; with the plus left in, exp
  // would stay 0.
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, size_t(r.ptr - fixed));
}

const std::string& HelpText() {
  static const std::string text =
      "\n"
      "Redis terminal: every Redis command can be run here.\n"
      "=====================================================\n"
      "\n"
      "Special commands:\n"
      "  HELP                      show this help\n"
      "  QUIT / EXIT               leave the terminal\n"
      "  CLEAR / CLS               clear the screen\n"
      "\n"
      "Redis commands examples:\n"
      "  PING\n"
      "  SET key value\n"
      "  GET key\n"
      "  MSET key1 value1 key2 value2\n"
      "  MGET key1 key2\n"
      "  DEL key\n"
      "  EXISTS key\n"
      "  KEYS pattern\n"
      "  HSET key field value\n"
      "  HGET key field\n"
      "  HGETALL key\n"
      "  HMSET key field1 value1 field2 value2\n"
      "  LPUSH key value\n"
      "  RPUSH key value\n"
      "  LRANGE key start stop\n"
      "  SADD key member\n"
      "  SMEMBERS key\n"
      "  ZADD key score member\n"
      "  ZRANGE key start stop [WITHSCORES]\n"
      "  TTL key\n"
      "  EXPIRE key seconds\n"
      "  INCR key\n"
      "  DECR key\n"
      "  APPEND key value\n"
      "  INFO [section]\n"
      "  CONFIG GET parameter\n"
      "  FLUSHDB\n"
      "  FLUSHALL\n"
      "\n"
      "Type any valid Redis command to run it.\n";
  return text;
}

// Quotes group text without ending a word, so a"b c"d is the single word ab cd. Backslash escapes
// work inside either kind of quote; outside quotes a backslash is an ordinary character. A quote
// left open runs to the end of the line.
std::vector<std::string> ParseCommand(const std::string& line) {
  std::string_view s = strutil::TrimSpace(line);
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (!quote) {
      if (c == ' ' || c == '\t') {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == quote) {
      quote = 0;
    } else if (c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case '"':
        case '\'':
        case '\\': cur.push_back(n); break;
        case 'n': cur.push_back('\n'); break;
        case 'r': cur.push_back('\r'); break;
        case 't': cur.push_back('\t'); break;
        default:
          // An unknown escape keeps its backslash, so "\d" reaches the server as two characters.
          cur.push_back('\\');
          cur.push_back(n);
      }
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

void handleSelectCommand(const std::vector<std::string>& words, const SelectFunc& selectDb, const Writer& out,
                         const Writer& err) {
  if (words.size() != 2) Refuse(err, "ERR wrong number of arguments for 'select' command");
  const std::string& n = words[1];
  int64_t db = 0;
  // A leading plus is stepped over because from_chars refuses it. The whole word has to be used
  // up: "+5" gives 5, while "3x" stops at the x and is invalid, as is a number too large for
  // int64_t.
  auto [p, ec] = std::from_chars(n.data() + (n.size() > 1 && n[0] == '+' ? 1 : 0), n.data() + n.size(), db);
  if (n.empty() || ec != std::errc() || p != n.data() + n.size()) Refuse(err, "ERR invalid DB index");
  if (db < 0 || db > 15) Refuse(err, "ERR DB index is out of range");
  try {
    selectDb(int(db));
  } catch (const std::exception& e) {
    Refuse(err, std::string("ERR ") + e.what());
  }
  // Written only after selectDb has returned, so a failed switch never shows OK.
  out("OK");
}

SubscriptionPtr handleSubscribeCommand(const Context& ctx, core::RedisCli& cli, const std::vector<std::string>& words,
                                       bool pattern, bool shard, const Writer& out, const Writer& err,
                                       Duration confirmWait) {
  if (words.size() < 2) Refuse(err, "ERR wrong number of arguments for '" + strutil::AsciiLower(words[0]) + "' command");
  std::vector<std::string> names(words.begin() + 1, words.end());
  auto kind = shard ? redisclient::SubKind::Shard : pattern ? redisclient::SubKind::Pattern : redisclient::SubKind::Channel;
  // This limit covers only the wait for the confirmation; ListenSubscription later runs under a
  // context of its own.
  auto [wctx, cancel] = WithTimeout(ctx, confirmWait);
  auto sub = std::make_shared<Subscription>();
  sub->pattern = pattern;
  sub->shard = shard;
  try {
    sub->sub = cli.Cluster() ? cli.Cluster()->Subscribe(wctx, kind, names) : cli.Single()->Subscribe(wctx, kind, names);
  } catch (const std::exception& e) {
    // Has to be read before cancel(), which itself makes wctx done. If wctx is done while ctx is
    // not, the limit ran out and the caller did not stop.
    bool timedOut = wctx.Done() && !ctx.Done();
    cancel();
    // A server that never confirms would otherwise hold the terminal.
    Refuse(err, timedOut ? "timeout" : e.what());
  }
  cancel();
  std::string text;
  for (size_t i = 0; i < names.size(); i++) {
    text += std::to_string(3 * i + 1) + ") \"subscribe\"\n";
    text += std::to_string(3 * i + 2) + ") \"" + names[i] + "\"\n";
    text += std::to_string(3 * i + 3) + ") (integer) " + std::to_string(i + 1) + "\n";
  }
  text += "\x1b[90mReading messages... (press Ctrl-C to quit)\x1b[0m\n";
  out(text);
  return sub;
}

// Blocks until the queue yields nothing more or ctx ends; a message that arrives as ctx ends is
// dropped.
void ListenSubscription(const Context& ctx, Subscription& sub, const Writer& out, const Writer&) {
  if (!sub.sub) return;
  auto& q = sub.sub->Messages();
  for (;;) {
    auto m = q.Recv(ctx);
    if (!m || ctx.Done()) return;
    if (sub.pattern)
      out("1) \"pmessage\"\n2) \"" + m->pattern + "\"\n3) \"" + m->channel + "\"\n4) \"" + m->payload + "\"\n");
    else
      out("1) \"message\"\n2) \"" + m->channel + "\"\n3) \"" + m->payload + "\"\n");
  }
}

// Replays a complete value through the same visitor that streamed replies use, so both come out in
// the same layout. The depth indents the later elements of an outermost list.
void formatOutput(const Value& reply, int depth, const Writer& out, const Writer&) {
  ReplyFormatter f(out, depth);
  redisclient::Replay(reply, f);
}

// Nil is an answer and returns normally. Any other error is written and then rethrown with its own
// type. With neither reply nor error nothing is printed.
void printResult(const Value* reply, std::exception_ptr error, const Writer& out, const Writer& err) {
  if (!error) {
    if (reply) formatOutput(*reply, 0, out, err);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const redisclient::NilError&) {
    out("(nil)");
  } catch (const std::exception& e) {
    err(std::string("(error) ") + e.what());
    throw;
  }
}

std::unique_ptr<redisclient::Visitor> NewReplyFormatter(const Writer& out, int depth) {
  // The formatter refers to out, so the caller has to keep that Writer alive as long as the
  // returned object.
  return std::make_unique<ReplyFormatter>(out, depth);
}

// Returns null for everything but the subscribe commands. opt.inMulti may be null, and then no
// transaction state is kept. EXEC and DISCARD clear the flag before they are sent, since a failure
// would throw past any later step.
SubscriptionPtr ExecWithSubscribe(const Context& ctx, core::RedisCli& cli, const std::string& line,
                                  const SelectFunc& selectDb, const Writer& out, const Writer& err,
                                  const ExecOptions& opt) {
  std::vector<std::string> words = ParseCommand(line);
  if (words.empty()) return nullptr;
  // Upper case serves only the comparisons here; the words are sent as typed.
  std::string name = strutil::AsciiUpper(words[0]);
  if (name == "CLS" || name == "CLEAR") {
    out(kClearScreen);
    return nullptr;
  }
  if (name == "HELP") {
    out(HelpText());
    return nullptr;
  }
  if (name == "SELECT") {
    // The queued commands live on this connection; another database is another connection.
    if (opt.inMulti && *opt.inMulti) Refuse(err, "ERR SELECT inside MULTI is not supported in this console");
    handleSelectCommand(words, selectDb, out, err);
    return nullptr;
  }
  if (name == "SUBSCRIBE" || name == "PSUBSCRIBE" || name == "SSUBSCRIBE")
    return handleSubscribeCommand(ctx, cli, words, name == "PSUBSCRIBE", name == "SSUBSCRIBE", out, err, opt.confirmWait);
  // The console reads one reply per line on a connection it keeps: a
  // connection that streams the server's commands, or answers nothing,
  // would leave every later line waiting for a reply that is not its own.
  if (name == "MONITOR") Refuse(err, "ERR MONITOR is not supported in this console");
  // RESET and AUTH change the connection's database and user, HELLO its
  // protocol, behind the console's back: what it shows would no longer be
  // where its lines run.
  if (name == "RESET" || name == "HELLO" || name == "AUTH")
    Refuse(err, "ERR " + name + " is not supported in this console");
  // CLIENT REPLY ON passes, since the server goes on answering after it; without a third word the
  // command goes to the server as it is.
  if (name == "CLIENT" && words.size() > 2 && strutil::AsciiUpper(words[1]) == "REPLY" &&
      strutil::AsciiUpper(words[2]) != "ON")
    Refuse(err, "ERR CLIENT REPLY " + strutil::AsciiUpper(words[2]) + " is not supported in this console");
  // Formatted while it is read: a huge value or a long list never sits
  // whole in memory.
  ReplyFormatter f(out, 0);
  // EXEC and DISCARD end a transaction whatever they answer.
  if (opt.inMulti && (name == "EXEC" || name == "DISCARD")) *opt.inMulti = false;
  try {
    if (auto* c = cli.Cluster()) c->DoStream(ctx, words, f);
    else cli.Single()->DoStream(ctx, words, f);
  } catch (...) {
    // Throws again for everything but nil, so the lines below run only when the server has
    // answered.
    printResult(nullptr, std::current_exception(), out, err);
  }
  // Set only after MULTI succeeded; a refused MULTI leaves SELECT usable.
  if (opt.inMulti && name == "MULTI") *opt.inMulti = true;
  return nullptr;
}

}  // namespace tolvan::redis::console
