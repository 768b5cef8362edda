/*
 * Turns typed calls into argument lists, hands them to Do and converts the reply to the type the
 * caller wants. Do is virtual, so the same methods serve any class that implements it, the cluster
 * client among them, which finds the node from the arguments built here. Errors thrown by Do pass
 * through to the caller; Set alone catches one, the nil reply, and makes it a result.
 */
#include <charconv>
#include <cmath>

#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

namespace tolvan::redisclient {

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 0.1 becomes "0.1". That is at most 24 characters, well within the buffer.
// Infinities are spelt the way Redis accepts them.
std::string FormatScore(double d) {
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, p);
}

std::string Cmdable::Ping(const Context& ctx) { return Do(ctx, {"PING"}).Text(); }

std::string Cmdable::Info(const Context& ctx, const std::string& section) {
  Args a = {"INFO"};
  if (!section.empty()) a.push_back(section);
  return Do(ctx, a).Text();
}

std::vector<std::pair<std::string, std::string>> Cmdable::ConfigGet(const Context& ctx, const std::string& pattern) {
  Value v = Do(ctx, {"CONFIG", "GET", pattern});
  // Either shape ends up in elems as name, value, name, value, so one loop reads both; a last name
  // without a value is dropped.
  std::vector<std::pair<std::string, std::string>> out;
  // A map over protocol 3, a flat list of names and values over 2.
  for (size_t i = 0; i + 1 < v.elems.size(); i += 2) out.emplace_back(v.elems[i].Text(), v.elems[i + 1].Text());
  return out;
}

int64_t Cmdable::DBSize(const Context& ctx) { return Do(ctx, {"DBSIZE"}).Int(); }

void Cmdable::FlushDB(const Context& ctx) { Do(ctx, {"FLUSHDB"}); }

// The server counts a key as often as it is listed, so the result can exceed the number of
// distinct keys.
int64_t Cmdable::Exists(const Context& ctx, const std::vector<std::string>& keys) {
  Args a = {"EXISTS"};
  a.insert(a.end(), keys.begin(), keys.end());
  return Do(ctx, a).Int();
}

bool Cmdable::Set(const Context& ctx, const std::string& key, const std::string& value, const SetArgs& s) {
  Args a = {"SET", key, value};
  // The unit picks the option and ttl is sent as given: Seconds with 60 adds EX 60. KeepTtl and
  // None ignore ttl.
  switch (s.expire) {
    case SetArgs::Expire::Seconds: a.insert(a.end(), {"EX", std::to_string(s.ttl)}); break;
    case SetArgs::Expire::Milliseconds: a.insert(a.end(), {"PX", std::to_string(s.ttl)}); break;
    case SetArgs::Expire::KeepTtl: a.push_back("KEEPTTL"); break;
    case SetArgs::Expire::None: break;
  }
  if (s.nx) a.push_back("NX");
  // With NX the server answers nil when the key already exists, which Do throws as NilError; that
  // becomes false. Other errors go on to the caller.
  try {
    Do(ctx, a);
  } catch (const NilError&) {
    return false;
  }
  return true;
}

// A missing key is a nil reply and so throws NilError, which keeps it apart from a key holding an
// empty string.
std::string Cmdable::Get(const Context& ctx, const std::string& key) { return Do(ctx, {"GET", key}).Text(); }

namespace {
// Takes the command's opening words by value and appends name, value, name, value, keeping the
// order and any duplicates.
Args WithPairs(Args a, const std::vector<std::pair<std::string, std::string>>& fv) {
  for (const auto& [f, v] : fv) a.insert(a.end(), {f, v});
  return a;
}
Args WithAll(Args a, const std::vector<std::string>& items) {
  a.insert(a.end(), items.begin(), items.end());
  return a;
}
}  // namespace

int64_t Cmdable::HSet(const Context& ctx, const std::string& key, const std::vector<std::pair<std::string, std::string>>& fv) {
  return Do(ctx, WithPairs({"HSET", key}, fv)).Int();
}

void Cmdable::HMSet(const Context& ctx, const std::string& key, const std::vector<std::pair<std::string, std::string>>& fv) {
  Do(ctx, WithPairs({"HMSET", key}, fv));
}

int64_t Cmdable::LPush(const Context& ctx, const std::string& key, const std::vector<std::string>& values) {
  return Do(ctx, WithAll({"LPUSH", key}, values)).Int();
}

int64_t Cmdable::SAdd(const Context& ctx, const std::string& key, const std::vector<std::string>& members) {
  return Do(ctx, WithAll({"SADD", key}, members)).Int();
}

int64_t Cmdable::ZAdd(const Context& ctx, const std::string& key, const std::vector<std::pair<double, std::string>>& sm) {
  Args a = {"ZADD", key};
  // ZADD wants the score before its member: {1.5, "m"} is sent as 1.5 m.
  for (const auto& [score, member] : sm) a.insert(a.end(), {FormatScore(score), member});
  return Do(ctx, a).Int();
}

std::string Cmdable::XAdd(const Context& ctx, const std::string& key, const std::string& id,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  // An empty id becomes "*", which lets the server choose one; the reply is the id the entry got.
  return Do(ctx, WithPairs({"XADD", key, id.empty() ? "*" : id}, fields)).Text();
}

int64_t Cmdable::XDel(const Context& ctx, const std::string& key, const std::vector<std::string>& ids) {
  return Do(ctx, WithAll({"XDEL", key}, ids)).Int();
}

void Cmdable::Select(const Context& ctx, int db) { Do(ctx, {"SELECT", std::to_string(db)}); }

// Filters left empty, or a count of 0 or less, are not sent, so the server's defaults apply.
// Cursor 0 with match "a*" and count 100 gives SCAN 0 MATCH a* COUNT 100.
Args ScanCommand(uint64_t cursor, const std::string& match, int64_t count, const std::string& type) {
  Args a = {"SCAN", std::to_string(cursor)};
  if (!match.empty()) a.insert(a.end(), {"MATCH", match});
  if (count > 0) a.insert(a.end(), {"COUNT", std::to_string(count)});
  if (!type.empty()) a.insert(a.end(), {"TYPE", type});
  return a;
}

ScanPage Cmdable::Scan(const Context& ctx, uint64_t cursor, const std::string& match, int64_t count, const std::string& type) {
  ScanBuilder b(UINT64_MAX);
  // Do has already returned the whole reply, so it is played back into the builder, which is a
  // visitor like those that read from the wire.
  Replay(Do(ctx, ScanCommand(cursor, match, count, type)), b);
  return b.Take(0);
}

Value Cmdable::Eval(const Context& ctx, const std::string& script, const std::vector<std::string>& keys,
                    const std::vector<std::string>& args) {
  // The number of keys tells the server where keys end and arguments begin: one key and two
  // arguments give EVAL script 1 k a b.
  Args a = {"EVAL", script, std::to_string(keys.size())};
  a.insert(a.end(), keys.begin(), keys.end());
  a.insert(a.end(), args.begin(), args.end());
  return Do(ctx, a);
}

std::string Cmdable::TypeOf(const Context& ctx, const std::string& key) { return Do(ctx, {"TYPE", key}).Text(); }

// The server answers -1 for a key without expiry and -2 for a missing key; both come back as plain
// numbers, not errors.
int64_t Cmdable::TTL(const Context& ctx, const std::string& key) { return Do(ctx, {"TTL", key}).Int(); }

int64_t Cmdable::PTTL(const Context& ctx, const std::string& key) { return Do(ctx, {"PTTL", key}).Int(); }

int64_t Cmdable::MemoryUsage(const Context& ctx, const std::string& key) {
  return Do(ctx, {"MEMORY", "USAGE", key}).Int();
}

}  // namespace tolvan::redisclient
