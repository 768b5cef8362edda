/*
 * Answers the page's requests to read and change the value of one Redis key. A request runs
 * through On, which builds a Req from its db and key fields and calls the handler's body; the body
 * reads further fields, sends its commands and replies through Json or Success, while a thrown
 * error becomes the reply instead. Whole-collection reads ask the server for the count and pass it
 * to Guard before fetching. Edits at a list position go through AtPosition, which repeats a
 * watched transaction when the list changes. Handlers keep no state between requests;
 * registerValueHandlers ties them to their method names.
 */
#include "core/plugins/tolvan-plugin-redis/core/values_handle.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/plugins/tolvan-plugin-redis/core/create/create.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"

namespace tolvan::redis::core {

namespace {

using json = nlohmann::json;
using redisclient::Args;
using redisclient::Value;

// One editor request: its fields, key and the client of its database.
struct Req {
  RequestFields f;
  std::string key;
  RedisCliPtr cli;
  Context ctx;
  // The fields are parsed before anything else, because db decides which client is fetched. A
  // failure here throws before the handler's body has run, so no editor command has been sent.
  Req(const rpc::ConnPtr& conn, const packet::Packet& p) : f(p.Bytes()), ctx(conn->Ctx()) {
    int db = 0;
    f.Int("db", db);
    f.Name("key", key);
    cli = getRedisCli(conn, db);
  }
  Value Do(const Args& a) const { return cli->Do(ctx, a); }
  // The text starts empty and stays so unless the field sets it, so callers test for empty rather
  // than for a missing field.
  std::string Text(std::string_view k) const {
    std::string v;
    f.Text(k, v);
    return v;
  }
  int64_t Int(std::string_view k) const {
    int64_t v = 0;
    f.Int(k, v);
    return v;
  }
  // No value means null, which handlers treat apart from an empty text: null deletes a hash field
  // or is refused, while "" decodes to a valid empty value. Illegal base64 throws.
  std::optional<std::string> Bytes(std::string_view k) const {
    std::optional<std::string> v;
    f.OptText(k, v);
    if (v) v = util::Base64StdDecode(*v);
    return v;
  }
  // The list's values decoded, nulls dropped; all decoded before any command.
  std::vector<std::string> Values(std::string_view k) const {
    // Optional elements keep a null apart from an empty text; the first is dropped below, the
    // second is kept as an empty element.
    std::vector<std::optional<std::string>> raw;
    f.OptTexts(k, raw);
    std::vector<std::string> out;
    for (auto& v : raw)
      if (v) out.push_back(util::Base64StdDecode(*v));
    return out;
  }
};

// JSON bytes of the reply; text that is not UTF-8 becomes U+FFFD.
void Json(const rpc::ConnPtr& conn, const packet::Packet& req, const json& v) {
  // By default dump throws on bytes that are not UTF-8, and hash field names are put into replies
  // undecorated, so the replace handler is what lets such a reply go out at all.
  Success(conn, req, v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Runs a handler's body inside Answer. The Req is built in there too, so a bad field or a failed
// connection is reported the same way as an error thrown by the body. A body that does not throw
// must send one reply on every path, which is why early exits are written as return Json(...).
template <typename F>
void On(const rpc::ConnPtr& conn, const packet::Packet& req, F f) {
  Answer(conn, req, [&] {
    Req r(conn, req);
    f(r);
  });
}

// Nil becomes JSON null and an empty string becomes "", so the page can tell a missing value from
// an empty one.
json B64OrNull(const Value& v) { return v.IsNil() ? json() : json(util::Base64StdEncode(v.str)); }

// A reply that may be nil as a value (no NilError).
Value Maybe(const Req& r, const Args& a) {
  try {
    return r.Do(a);
  } catch (const redisclient::NilError&) {
    // The default Value counts as nil for IsNil, which the callers test next.
    return Value{};
  }
}

// Call it with the count before the read it protects. The limit itself passes: 100000 elements
// load, 100001 throw.
void Guard(int64_t n) {
  if (n > kMaxLoadedElements)
    throw Error("too many elements to load at once: " + std::to_string(n) + " (at most " +
                std::to_string(kMaxLoadedElements) + ")");
}

// How many elements start..stop selects of n (the server's index rules).
int64_t RangeSize(int64_t n, int64_t start, int64_t stop) {
  // With n = 5, -2..-1 becomes 3..4 and gives 2. A start before the head is raised to 0, so -10..1
  // gives 2 as well.
  if (start < 0) start = std::max<int64_t>(0, n + start);
  if (stop < 0) stop = n + stop;
  // A stop beyond the tail is cut to the last index. For an empty list, 0..-1 becomes 0..-1 again,
  // start exceeds stop and the size is 0.
  stop = std::min(stop, n - 1);
  return start > stop ? 0 : stop - start + 1;
}

// Takes the command by value, so the caller's fixed part and the variable arguments become one
// list without changing either source.
Args With(Args a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Writes the shortest decimal form that reads back as the same double, so 0.3 is sent as 0.3 and
// not as a rounded or longer number. Infinity is spelled the way Redis accepts it.
std::string ScoreArg(double d) {
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// A score for the page: a number, or "inf"/"-inf", which JSON cannot carry.
json ScoreJson(const Value& v) {
  double d = v.Double();
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

// Turns a WITHSCORES reply into member and score objects in the order the server gave. An empty
// reply becomes null, not [].
json Members(const Value& v) {
  // RESP3 gives [member, score] pairs; RESP2 a flat list.
  json out = json::array();
  // The first element's shape decides for the whole reply: [["p", 0.3]] is read as pairs, ["p",
  // "0.3"] two steps at a time.
  if (!v.elems.empty() && v.elems[0].IsAggregate()) {
    for (auto& p : v.elems) out.push_back({{"member", util::Base64StdEncode(p.elems[0].str)}, {"score", ScoreJson(p.elems[1])}});
  } else {
    for (size_t i = 0; i + 1 < v.elems.size(); i += 2)
      out.push_back({{"member", util::Base64StdEncode(v.elems[i].str)}, {"score", ScoreJson(v.elems[i + 1])}});
  }
  return out.empty() ? json() : out;
}

// The JSON family's numbers: an integer, a text holding one, else 0.
json JsonInt(const Value& v) {
  // Null says that the key or path gave nothing, which is different from a length of 0.
  if (v.IsNil()) return json();
  if (v.type == redisclient::Type::Integer) return v.integer;
  if (v.IsText()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.str.data(), v.str.data() + v.str.size(), n);
    // The whole text must be a number: "7" gives 7, while "7x" falls through to 0, as an array
    // reply does.
    if (ec == std::errc() && p == v.str.data() + v.str.size()) return n;
  }
  return 0;
}

// An empty path means the document's root, written "." in the older path syntax of the JSON
// module.
std::string JsonPath(const Req& r) {
  std::string p = r.Text("path");
  return p.empty() ? "." : p;
}

// A list edit at one position inside a transaction: the element there is
// swapped for a marker nobody else holds, so the edit finds exactly it
// even when equal elements stand before it.
template <typename F>
Value AtPosition(const Req& r, F edit) {
  // The edit is called anew on each attempt, because the index check and the element it read are
  // stale once the list has changed. After three aborted attempts the caller gets an error instead
  // of an endless loop.
  for (int attempt = 0; attempt < 3; attempt++) {
    std::optional<Value> out;
    bool aborted = false;
    // WATCH concerns a single connection, so the watch, the reads of the edit and the transaction
    // must all run on this one session.
    r.cli->Exclusive(r.ctx, r.key, [&](redisclient::Session& s) {
      // Must come before the edit reads the list. A change by another client between here and EXEC
      // then aborts the transaction, so an index is never applied to a list other than the one it
      // was checked against.
      s.Do({"WATCH", r.key});
      try {
        std::vector<Args> cmds = edit(s);
        // An edit may return no commands to say that nothing is to be done; the watch is then
        // dropped and the result is a nil Value.
        if (cmds.empty()) {
          s.Do({"UNWATCH"});
          out = Value{};
          return;
        }
        auto res = s.Tx(cmds);
        // Commands in a transaction fail one by one without undoing the others, so every reply is
        // checked and the first error is rethrown.
        for (auto& x : res)
          if (!x.ok()) std::rethrow_exception(x.error);
        // The last command's reply is the result, so an edit has to end with the command whose
        // answer it wants to return.
        out = res.back().value;
      } catch (const redisclient::TxAbortedError&) {
        // EXEC has already ended the watch when it aborts, so no UNWATCH is needed before the next
        // attempt.
        aborted = true;
      } catch (...) {
        try {
          // An edit that throws, for example on an index out of range, has not reached EXEC, so
          // the watch would otherwise stay on the session.
          s.Do({"UNWATCH"});
        } catch (const std::exception&) {
          // The failure rethrown below is the one reported.
        }
        throw;
      }
    });
    if (!aborted) return *out;
  }
  throw Error("list changed during the edit");
}

// LINSERT and LREM search by value, so the marker must equal no stored element; the random part
// makes a clash practically impossible.
std::string Marker() { return "\x01tolvan-marker:" + util::Base64StdEncode(util::RandKey(16)); }

// hash

void hashSetHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::string field = r.Text("field");
    auto v = r.Bytes("value");
    // A null value removes the field, an empty one stores an empty string.
    if (v) r.Do({"HSET", r.key, field, *v});
    else r.Do({"HDEL", r.key, field});
    Success(c, q, "success");
  });
}
void hashGetHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, B64OrNull(Maybe(r, {"HGET", r.key, r.Text("field")}))); });
}
void hashDelHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::vector<std::string> fields;
    r.f.Texts("fields", fields);
    Json(c, q, r.Do(With({"HDEL", r.key}, fields)).Int());
  });
}
void hashGetAllHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Guard(r.Do({"HLEN", r.key}).Int());
    Value v = r.Do({"HGETALL", r.key});
    // The map orders the fields by their bytes, since the server returns them in no useful order.
    // The reply is read as a flat list of name, value, name, value.
    std::map<std::string, std::string> sorted;
    for (size_t i = 0; i + 1 < v.elems.size(); i += 2) sorted[v.elems[i].str] = v.elems[i + 1].str;
    json out = json::array();
    for (auto& [f, val] : sorted) out.push_back({{"field", f}, {"value", util::Base64StdEncode(val)}});
    Json(c, q, out);
  });
}
void hashKeysHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Guard(r.Do({"HLEN", r.key}).Int());
    // Starts as an array, so a missing key gives []. The names are sent as text, not as base64,
    // and in the server's order.
    json out = json::array();
    // The loop binds to a data member of the temporary reply, which keeps the whole reply alive
    // until the loop ends. An accessor function returning a reference would not do so.
    for (auto& e : r.Do({"HKEYS", r.key}).elems) out.push_back(e.str);
    Json(c, q, out);
  });
}
void hashValsHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Guard(r.Do({"HLEN", r.key}).Int());
    // Starts as null and turns into an array with the first push_back, so a missing key gives null
    // here, not [].
    json out;
    for (auto& e : r.Do({"HVALS", r.key}).elems) out.push_back(util::Base64StdEncode(e.str));
    Json(c, q, out);
  });
}
void hashLenHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, r.Do({"HLEN", r.key}).Int()); });
}
void hashExistsHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, r.Do({"HEXISTS", r.key, r.Text("field")}).Int() == 1); });
}

// set

void setAddRem(const rpc::ConnPtr& c, const packet::Packet& q, const char* cmd) {
  // Shared body of SADD and SREM; the reply counts the members really added or removed, so adding
  // one that is already there counts 0.
  On(c, q, [&](Req& r) {
    auto members = r.Values("members");
    // The server rejects the command without a member, so an empty list, or one holding nulls
    // alone, answers 0 without sending it.
    if (members.empty()) return Json(c, q, 0);
    Json(c, q, r.Do(With({cmd, r.key}, members)).Int());
  });
}
void setAddHandle(const rpc::ConnPtr& c, const packet::Packet& q) { setAddRem(c, q, "SADD"); }
void setRemHandle(const rpc::ConnPtr& c, const packet::Packet& q) { setAddRem(c, q, "SREM"); }
void setMembersHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Guard(r.Do({"SCARD", r.key}).Int());
    std::vector<std::string> m;
    for (auto& e : r.Do({"SMEMBERS", r.key}).elems) m.push_back(std::move(e.str));
    // Compares bytes as unsigned, so 0xff sorts after "a" even where char is signed.
    std::sort(m.begin(), m.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
    });
    json out;
    for (auto& e : m) out.push_back(util::Base64StdEncode(e));
    Json(c, q, out);
  });
}
void setCardHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, r.Do({"SCARD", r.key}).Int()); });
}
void setIsMemberHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    auto m = r.Bytes("member");
    // A null member cannot be in a set, so the answer is known without asking the server.
    if (!m) return Json(c, q, false);
    Json(c, q, r.Do({"SISMEMBER", r.key, *m}).Int() == 1);
  });
}

// sorted set

void zsetAddHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Args a = {"ZADD", r.key};
    if (const json* list = r.f.Raw("members")) {
      if (!list->is_array()) jsonrecord::ThrowUnmarshal(*list, "members", "[]zsetMemberScore");
      for (const auto& e : *list) {
        // These defaults stand for a null element, which is added as an empty member with score 0.
        double score = 0;
        std::string member;
        if (e.is_object()) {
          // The element is written out and parsed again so that its fields are read by the same
          // rules as those of the request.
          RequestFields m(e.dump());
          std::optional<std::string> b;
          m.OptText("member", b);
          if (b) member = util::Base64StdDecode(*b);
          m.Float("score", score);
        } else if (!e.is_null()) {
          jsonrecord::ThrowUnmarshal(e, "members", "zsetMemberScore");
        }
        // ZADD wants the score before its member.
        a.push_back(ScoreArg(score));
        a.push_back(member);
      }
    }
    Json(c, q, r.Do(a).Int());
  });
}
void zsetRemHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::vector<std::string> members;
    r.f.Texts("members", members);
    // Decodes all members before the command is built, so one illegal text fails the request with
    // nothing removed.
    for (auto& m : members) m = util::Base64StdDecode(m);
    Json(c, q, r.Do(With({"ZREM", r.key}, members)).Int());
  });
}
void zsetRangeHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    int64_t start = r.Int("start"), stop = r.Int("stop");
    // Checks the size of the range, not of the set: 0..99 of a set with a million members counts
    // as 100 and loads.
    Guard(RangeSize(r.Do({"ZCARD", r.key}).Int(), start, stop));
    Json(c, q, Members(r.Do({"ZRANGE", r.key, std::to_string(start), std::to_string(stop), "WITHSCORES"})));
  });
}
void zsetRangeByScoreHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    // The bounds go to the server as text, so its own notation such as -inf or (5 for an exclusive
    // bound works. ZCOUNT gets the same bounds, so it counts just what the range would return.
    std::string min = r.Text("min"), max = r.Text("max");
    Guard(r.Do({"ZCOUNT", r.key, min, max}).Int());
    Json(c, q, Members(r.Do({"ZRANGEBYSCORE", r.key, min, max, "WITHSCORES"})));
  });
}
void zsetCardHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, r.Do({"ZCARD", r.key}).Int()); });
}
void zsetScoreHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::string m = r.Text("member");
    // Uses Do and not Maybe, so a member that is not in the set is reported as an error instead of
    // null.
    Json(c, q, ScoreJson(r.Do({"ZSCORE", r.key, util::Base64StdDecode(m)})));
  });
}
void zsetCountHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, r.Do({"ZCOUNT", r.key, r.Text("min"), r.Text("max")}).Int()); });
}

// list

void listPush(const rpc::ConnPtr& c, const packet::Packet& q, const char* cmd) {
  // LPUSH puts the values at the head one after another, so x, y ends up as y, x; RPUSH keeps
  // their order.
  On(c, q, [&](Req& r) {
    auto values = r.Values("values");
    if (values.empty()) return Json(c, q, 0);
    Json(c, q, r.Do(With({cmd, r.key}, values)).Int());
  });
}
void listLPushHandle(const rpc::ConnPtr& c, const packet::Packet& q) { listPush(c, q, "LPUSH"); }
void listRPushHandle(const rpc::ConnPtr& c, const packet::Packet& q) { listPush(c, q, "RPUSH"); }
void listLPopHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, B64OrNull(Maybe(r, {"LPOP", r.key}))); });
}
void listRPopHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, B64OrNull(Maybe(r, {"RPOP", r.key}))); });
}
void listRangeHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    int64_t start = r.Int("start"), stop = r.Int("stop");
    Guard(RangeSize(r.Do({"LLEN", r.key}).Int(), start, stop));
    // A JSON array of Base64 texts, which need no escaping: written as it
    // goes rather than built as a tree first (pages run to 100,000 elements).
    Value items = r.Do({"LRANGE", r.key, std::to_string(start), std::to_string(stop)});
    size_t size = 2;
    // Base64 turns each started group of 3 bytes into 4 characters, and 3 more cover two quotes
    // and a comma: 4 bytes need 2 * 4 + 3 = 11. The first element has no comma, so the sum is one
    // more than is written.
    for (auto& e : items.elems) size += (e.str.size() + 2) / 3 * 4 + 3;
    std::string out;
    out.reserve(size);
    out += '[';
    for (size_t i = 0; i < items.elems.size(); i++) {
      out += i ? ",\"" : "\"";
      util::Base64StdAppend(out, items.elems[i].str);
      out += '"';
    }
    out += ']';
    // An empty range is sent as null, as hashVals and the sorted-set ranges do.
    if (items.elems.empty()) out = "null";
    Success(c, q, out);
  });
}
void listLenHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, r.Do({"LLEN", r.key}).Int()); });
}
void listIndexHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) { Json(c, q, B64OrNull(Maybe(r, {"LINDEX", r.key, std::to_string(r.Int("index"))}))); });
}
void listSetHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    int64_t index = r.Int("index");
    auto v = r.Bytes("value");
    // Redis lists hold no null, so this is refused before any command. A negative index is left to
    // the server, which counts it from the tail.
    if (!v) throw Error("cannot set null value to list index");
    r.Do({"LSET", r.key, std::to_string(index), *v});
    Success(c, q, "success");
  });
}
void listRemHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    // The sign sets the direction: a positive count removes that many matches from the head, a
    // negative one from the tail, and 0 removes all matches.
    int64_t count = r.Int("count");
    auto v = r.Bytes("value");
    if (!v) return Json(c, q, 0);
    Json(c, q, r.Do({"LREM", r.key, std::to_string(count), *v}).Int());
  });
}
void listInsertAtIndexHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    int64_t index = r.Int("index");
    auto values = r.Values("values");
    if (values.empty()) return Json(c, q, 0);
    Value out = AtPosition(r, [&](redisclient::Session& s) -> std::vector<Args> {
      int64_t n = s.Do({"LLEN", r.key}).Int();
      // An index equal to the length is allowed and means append; negative ones are refused,
      // unlike in listSet.
      if (index < 0 || index > n) throw Error("index out of range");
      // The ends need no marker, and a missing key (length 0, index 0) has no element to swap.
      // LPUSH reverses the values, so the loop below does the same in the middle.
      if (index == 0) return {With({"LPUSH", r.key}, values)};
      if (index == n) return {With({"RPUSH", r.key}, values)};
      Value pivot = s.Do({"LINDEX", r.key, std::to_string(index)});
      std::string mark = Marker();
      std::vector<Args> cmds = {{"LSET", r.key, std::to_string(index), mark}};
      // Inserting x, y at 1 into a, b goes a M, then a y M, then a y x M, where M is the marker.
      // Each value lands directly before the marker, after those inserted earlier.
      for (auto it = values.rbegin(); it != values.rend(); ++it) cmds.push_back({"LINSERT", r.key, "BEFORE", mark, *it});
      // The marker has moved right by the number of values, from 1 to 1 + 2 = 3 in that example,
      // and the element saved in pivot is put back there.
      cmds.push_back({"LSET", r.key, std::to_string(index + int64_t(values.size())), pivot.str});
      // Makes the new length the last reply, which is what LPUSH and RPUSH return at the ends.
      cmds.push_back({"LLEN", r.key});
      return cmds;
    });
    Json(c, q, out.Int());
  });
}
void listDelAtIndexHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    int64_t index = r.Int("index");
    Value out = AtPosition(r, [&](redisclient::Session& s) -> std::vector<Args> {
      int64_t n = s.Do({"LLEN", r.key}).Int();
      if (index < 0 || index >= n) throw Error("index out of range");
      std::string mark = Marker();
      // LREM alone would remove the first equal element; after the swap the marker matches at the
      // asked index and nowhere else, and the reply is 1.
      return {{"LSET", r.key, std::to_string(index), mark}, {"LREM", r.key, "1", mark}};
    });
    Json(c, q, out.Int());
  });
}

// stream

void streamAddHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::string id = r.Text("id");
    // With "*" the server chooses the id.
    Args a = {"XADD", r.key, id.empty() ? "*" : id};
    if (const json* v = r.f.Raw("values")) {
      if (v->is_object()) {
        // An object gives alternating names and values, in name order because the JSON library
        // keeps its keys sorted. An array is taken as that alternating list already.
        for (auto it = v->begin(); it != v->end(); ++it) {
          a.push_back(it.key());
          a.push_back(create::ArgumentForm(it.value()));
        }
      } else if (v->is_array()) {
        for (const auto& e : *v) a.push_back(create::ArgumentForm(e));
      } else {
        a.push_back(create::ArgumentForm(*v));
      }
    }
    // ArgumentForm throws on nested values while the arguments are still being gathered, so a bad
    // value leaves the stream untouched. The reply is the id of the new entry.
    Success(c, q, r.Do(a).Text());
  });
}
void streamDelHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::vector<std::string> ids;
    r.f.Texts("ids", ids);
    if (ids.empty()) return Json(c, q, 0);
    Json(c, q, r.Do(With({"XDEL", r.key}, ids)).Int());
  });
}
void streamListHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Guard(r.Do({"XLEN", r.key}).Int());
    json out = json::array();
    for (auto& e : r.Do({"XRANGE", r.key, "-", "+"}).elems) {
      if (e.elems.size() < 2) continue;
      // Names shown as names are (no two alike), values as ToUtf8 shows
      // them: every field is kept, whatever its bytes.
      json fields = json::object();
      const auto& kv = e.elems[1].elems;
      for (size_t i = 0; i + 1 < kv.size(); i += 2) fields[strutil::ToUtf8Name(kv[i].str)] = strutil::ToUtf8(kv[i + 1].str);
      // The fields travel as a JSON text inside the reply. If encoding fails, the entry is still
      // listed by its id with {} and the reason is logged.
      std::string text = "{}";
      try {
        text = create::EncodeJsonDocument(fields);
      } catch (const std::exception& e) {
        log::Warn("redis: stream entry not shown: {}", e.what());
      }
      out.push_back({{"id", e.elems[0].Text()}, {"values", text}});
    }
    Json(c, q, out);
  });
}

// JSON documents

void jsonGetHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Value v = Maybe(r, {"JSON.GET", r.key, JsonPath(r)});
    if (v.IsNil()) return Json(c, q, json());
    if (!v.IsText()) throw Error("unexpected JSON.GET reply");
    Json(c, q, util::Base64StdEncode(v.str));
  });
}
void jsonSetHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    std::string path = JsonPath(r);
    auto doc = r.Bytes("value");
    if (!doc) throw Error("JSON value cannot be null");
    r.Do({"JSON.SET", r.key, path, *doc});
    Success(c, q, "OK");
  });
}
void jsonDelHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    json n = JsonInt(Maybe(r, {"JSON.DEL", r.key, JsonPath(r)}));
    // A missing key or path deleted nothing, so null becomes 0 here; the length requests pass null
    // on.
    Json(c, q, n.is_null() ? json(0) : n);
  });
}
void jsonTypeHandle(const rpc::ConnPtr& c, const packet::Packet& q) {
  On(c, q, [&](Req& r) {
    Value v = Maybe(r, {"JSON.TYPE", r.key, JsonPath(r)});
    if (v.IsNil()) return Json(c, q, json());
    Success(c, q, v.IsText() ? v.str : std::string());
  });
}
void jsonLen(const rpc::ConnPtr& c, const packet::Packet& q, const char* cmd) {
  On(c, q, [&](Req& r) { Json(c, q, JsonInt(Maybe(r, {cmd, r.key, JsonPath(r)}))); });
}
void jsonStrLenHandle(const rpc::ConnPtr& c, const packet::Packet& q) { jsonLen(c, q, "JSON.STRLEN"); }
void jsonObjLenHandle(const rpc::ConnPtr& c, const packet::Packet& q) { jsonLen(c, q, "JSON.OBJLEN"); }
void jsonArrLenHandle(const rpc::ConnPtr& c, const packet::Packet& q) { jsonLen(c, q, "JSON.ARRLEN"); }

}  // namespace

// Ties each page method name to its handler; a handler that is not in this table cannot be
// reached.
void registerValueHandlers(const rpc::ConnPtr& conn) {
  using H = void (*)(const rpc::ConnPtr&, const packet::Packet&);
  const std::pair<const char*, H> table[] = {
      {"hashSet", hashSetHandle}, {"hashGet", hashGetHandle}, {"hashDel", hashDelHandle},
      {"hashGetAll", hashGetAllHandle}, {"hashKeys", hashKeysHandle}, {"hashVals", hashValsHandle},
      {"hashLen", hashLenHandle}, {"hashExists", hashExistsHandle},
      {"setAdd", setAddHandle}, {"setRem", setRemHandle}, {"setMembers", setMembersHandle},
      {"setCard", setCardHandle}, {"setIsMember", setIsMemberHandle},
      {"zsetAdd", zsetAddHandle}, {"zsetRem", zsetRemHandle}, {"zsetRange", zsetRangeHandle},
      {"zsetRangeByScore", zsetRangeByScoreHandle}, {"zsetCard", zsetCardHandle}, {"zsetScore", zsetScoreHandle},
      {"zsetCount", zsetCountHandle},
      {"listLPush", listLPushHandle}, {"listRPush", listRPushHandle}, {"listLPop", listLPopHandle},
      {"listRPop", listRPopHandle}, {"listRange", listRangeHandle}, {"listLen", listLenHandle},
      {"listIndex", listIndexHandle}, {"listSet", listSetHandle}, {"listRem", listRemHandle},
      {"listInsertAtIndex", listInsertAtIndexHandle}, {"listDelAtIndex", listDelAtIndexHandle},
      {"streamAdd", streamAddHandle}, {"streamDel", streamDelHandle}, {"streamList", streamListHandle},
      {"jsonGet", jsonGetHandle}, {"jsonSet", jsonSetHandle}, {"jsonDel", jsonDelHandle}, {"jsonType", jsonTypeHandle},
      {"jsonStrLen", jsonStrLenHandle}, {"jsonObjLen", jsonObjLenHandle}, {"jsonArrLen", jsonArrLenHandle},
  };
  // The table is gone when this function returns, so the lambda copies the function pointer
  // instead of referring to the entry.
  for (auto& [name, h] : table)
    conn->HandleFuncAsync(name, [h](const rpc::ConnPtr& c, const packet::Packet& req) { h(c, req); });
}

}  // namespace tolvan::redis::core
