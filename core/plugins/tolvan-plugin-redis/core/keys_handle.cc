/*
 * Serves the page's requests that read or change whole keys. Each handler does its work inside
 * Answer: it decodes the packet, takes a client for the database from getRedisCli, and calls
 * Success last, so a throw on the way leaves no success reply. The writes share ExpiryOf and
 * SetCommand, and the batches that accept prefixes expand them through BatchNames and
 * CollectPrefixed. Batches are not transactions: a failure part way leaves the earlier keys
 * changed.
 */
#include "core/plugins/tolvan-plugin-redis/core/keys_handle.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_set>

#include "core/common/util/strutil/strutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-redis/core/basic/scan.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/plugins/tolvan-plugin-redis/core/create/create.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"

namespace tolvan::redis::core {

namespace {

using redisclient::Args;
using redisclient::SetArgs;

// Bounds the size of one DEL and the time it holds the server: 2500 names go as 1000, 1000 and
// 500.
constexpr size_t kDeleteChunk = 1000;
// A hint for the work done per SCAN call, not a page size: a page may hold more names, fewer or
// none.
constexpr int64_t kPrefixScanCount = 1000;

// An expiry in milliseconds as SET sends it: EX when it is whole seconds.
SetArgs ExpiryOf(int64_t ms) {
  // Zero or less returns arguments without an expiry. 2000 becomes EX 2; 1500 stays PX 1500, since
  // dividing would cut it to one second.
  SetArgs a;
  if (ms <= 0) return a;
  if (ms % 1000 == 0) {
    a.expire = SetArgs::Expire::Seconds;
    a.ttl = ms / 1000;
  } else {
    a.expire = SetArgs::Expire::Milliseconds;
    a.ttl = ms;
  }
  return a;
}

// A SET without an expiry option also clears the expiry the key had, so callers that want to keep
// it must ask for KeepTtl.
Args SetCommand(const std::string& key, const std::string& value, const SetArgs& a) {
  Args c = {"SET", key, value};
  if (a.expire == SetArgs::Expire::Seconds) c.insert(c.end(), {"EX", std::to_string(a.ttl)});
  if (a.expire == SetArgs::Expire::Milliseconds) c.insert(c.end(), {"PX", std::to_string(a.ttl)});
  if (a.expire == SetArgs::Expire::KeepTtl) c.push_back("KEEPTTL");
  return c;
}

// Throws on malformed base64, so handlers decode before they send the first write.
std::string DecodeValue(const std::string& b64) { return util::Base64StdDecode(b64); }

// Appends to out without clearing it. SCAN may return a name twice, so callers pass the result
// through Unique.
void ScanAll(const Context& ctx, redisclient::Cmdable& node, const std::string& pattern, std::vector<std::string>& out) {
  uint64_t cursor = 0;
  do {
    redisclient::ScanPage p = node.Scan(ctx, cursor, pattern, kPrefixScanCount);
    out.insert(out.end(), std::make_move_iterator(p.keys.begin()), std::make_move_iterator(p.keys.end()));
    // Cursor 0 both starts and ends a scan; an empty page with another cursor does not end it.
    cursor = p.cursor;
  } while (cursor != 0);
}

// The set takes its own copy of a name before the name is moved out. {"a", "b", "a"} becomes {"a",
// "b"}.
void Unique(std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names)
    if (seen.insert(n).second) out.push_back(std::move(n));
  names = std::move(out);
}

}  // namespace

namespace {

// Callers unpack this by position as [db, from, to]; swapping from and to would still compile and
// rename the wrong way.
struct RenameReq {
  int db = 0;
  std::string from, to;
};

RenameReq DecodeRename(const packet::Packet& req) {
  RenameReq r;
  RequestFields f(req.Bytes());
  f.Int("db", r.db);
  f.Name("old", r.from);
  f.Name("new", r.to);
  return r;
}

// A batch request's names: its keys and every name under its prefixes, with
// the client of its database (not made for a request that names nothing).
std::vector<std::string> BatchNames(const rpc::ConnPtr& conn, const RequestFields& f, RedisCliPtr& cli) {
  // A lone empty prefix passes the check below and yields an empty list. cli is filled for the
  // caller, who goes on with the client that did the scan.
  int db = 0;
  std::vector<std::string> keys, prefixes;
  f.Int("db", db);
  f.Names("keys", keys);
  f.Names("prefixes", prefixes);
  if (keys.empty() && prefixes.empty()) throw Error("keys is empty");
  cli = getRedisCli(conn, db);
  return CollectPrefixed(conn->Ctx(), *cli, keys, prefixes);
}

}  // namespace

std::vector<std::string> CollectPrefixed(const Context& ctx, RedisCli& cli, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& prefixes) {
  // Explicit keys are taken without checking that they exist, so a batch set can create them.
  std::vector<std::string> names = keys;
  for (const auto& prefix : prefixes) {
    // An empty prefix would turn into the pattern "*" and select the whole database.
    if (prefix.empty()) continue;
    std::string pattern = basic::EscapeRedisPattern(prefix) + "*";
    if (auto* cluster = cli.Cluster()) {
      // Guards names and failed, which the callbacks for different nodes share; each callback
      // scans into its own list first, so the lock is held briefly.
      std::mutex mu;
      std::exception_ptr failed;
      cluster->ForEachNode(ctx, [&](redisclient::Client& node, const redisclient::NodeInfo&) {
        std::vector<std::string> found;
        try {
          ScanAll(ctx, node, pattern, found);
        } catch (const std::exception&) {
          std::lock_guard l(mu);
          if (!failed) failed = std::current_exception();
          return;
        }
        std::lock_guard l(mu);
        names.insert(names.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      });
      // One failed node fails the whole call, so a batch does not run on a partial list.
      if (failed) std::rethrow_exception(failed);
    } else {
      ScanAll(ctx, cli.Cmd(), pattern, names);
    }
  }
  Unique(names);
  return names;
}

void getKeyInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = 0;
    std::string key;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Name("key", key);
    }
    RedisCliPtr cli = getRedisCli(conn, db);
    const Context& ctx = conn->Ctx();
    std::string type = cli->Cmd().TypeOf(ctx, key);
    // These defaults are the answer for a missing key, whose type is "none". Types other than
    // string and JSON keep the null value.
    nlohmann::ordered_json out = {{"key", strutil::ToUtf8Name(key)}, {"ttl", 0}, {"type", type}, {"mem", 0}, {"value", nullptr}, {"text", ""}};
    if (type == "string") {
      // The length is asked first so that a large value is not transferred; exactly 3 MiB is still
      // read.
      int64_t size = cli->Do(ctx, {"STRLEN", key}).Int();
      if (size > kMaxShownValue) {
        out["size"] = size;
        out["tooLarge"] = true;
      } else {
        try {
          std::string v = cli->Cmd().Get(ctx, key);
          out["value"] = util::Base64StdEncode(v);
          out["text"] = strutil::ToUtf8(v);
        } catch (const redisclient::NilError&) {
          // The key went away: no value.
        }
      }
    } else if (type == "ReJSON-RL") {
      try {
        redisclient::Value v = cli->Do(ctx, {"JSON.GET", key, "."});
        if (!v.IsText()) throw Error("unexpected JSON.GET reply");
        out["value"] = util::Base64StdEncode(v.str);
        out["text"] = strutil::ToUtf8(v.str);
      } catch (const redisclient::NilError&) {
        // The key went away: no value.
      }
    }
    int64_t ttl = cli->Cmd().TTL(ctx, key);
    // TTL answers -1 for no expiry and -2 for no key; both are shown as 0.
    out["ttl"] = ttl < 0 ? 0 : ttl;
    try {
      out["mem"] = cli->Cmd().MemoryUsage(ctx, key);
    } catch (const std::exception&) {
      // Memory use is optional and stays 0 when the command fails, but a finished context still
      // ends the request.
      if (ctx.Done()) throw;
    }
    Success(conn, req, out);
  });
}

// ttl is in milliseconds: above 0 sets a new expiry, 0 keeps the present one, below 0 removes it.
// An absent value writes an empty string.
void setHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = 0;
    std::string key;
    std::optional<std::string> value;
    int64_t ttl = 0;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Name("key", key);
      f.OptText("value", value);
      f.Int("ttl", ttl);
    }
    std::string raw = value ? DecodeValue(*value) : std::string();
    RedisCliPtr cli = getRedisCli(conn, db);
    const Context& ctx = conn->Ctx();
    if (ttl != 0) {
      cli->Do(ctx, SetCommand(key, raw, ExpiryOf(ttl)));
    } else {
      // Keep the expiry the key has, exactly: KEEPTTL, or on a server
      // before 6.0 the time PTTL reads just before.
      SetArgs keep;
      keep.expire = SetArgs::Expire::KeepTtl;
      try {
        cli->Do(ctx, SetCommand(key, raw, keep));
      } catch (const redisclient::ServerError& e) {
        // Only the refusal of the unknown option leads to the fallback; other server errors go to
        // the caller.
        if (std::string(e.what()).find("syntax error") == std::string::npos) throw;
        int64_t left = cli->Cmd().PTTL(ctx, key);
        cli->Do(ctx, SetCommand(key, raw, ExpiryOf(left > 0 ? left : 0)));
      }
    }
    Success(conn, req, "success");
  });
}

void setTTLHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = 0;
    std::string key;
    int64_t ttl = 0;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Name("key", key);
      f.Int("ttl", ttl);
    }
    RedisCliPtr cli = getRedisCli(conn, db);
    // Seconds here, unlike "set". EXPIRE with zero or less would delete the key, hence PERSIST.
    // The reply is not examined, so a missing key also answers "success".
    if (ttl > 0) cli->Do(conn->Ctx(), {"EXPIRE", key, std::to_string(ttl)});
    else cli->Do(conn->Ctx(), {"PERSIST", key});
    Success(conn, req, "success");
  });
}

void renameHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    auto [db, from, to] = DecodeRename(req);
    RedisCliPtr cli = getRedisCli(conn, db);
    // Never over an existing key: its value would be lost.
    if (cli->Do(conn->Ctx(), {"RENAMENX", from, to}).Int() == 0) throw Error("key " + to + " already exists");
    Success(conn, req, "success");
  });
}

void delHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = 0;
    std::vector<std::string> keys;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Names("keys", keys);
    }
    RedisCliPtr cli = getRedisCli(conn, db);
    Args del = {"DEL"};
    del.insert(del.end(), keys.begin(), keys.end());
    cli->Do(conn->Ctx(), del);
    Success(conn, req, "success");
  });
}

void batchRenamePrefixHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    auto [db, from, to] = DecodeRename(req);
    RedisCliPtr cli = getRedisCli(conn, db);
    // A new name usually hashes to another slot, and RENAMENX cannot move a key between nodes.
    if (cli->IsCluster()) throw Error("redis cluster client batch rename not implement");
    const Context& ctx = conn->Ctx();
    std::vector<std::string> names;
    // The names are collected before the first rename; otherwise the scan could meet renamed keys
    // again, and "a" to "ab" would turn a1 into ab1 and then abb1. An empty old prefix selects
    // every key here.
    ScanAll(ctx, cli->Cmd(), basic::EscapeRedisPattern(from) + "*", names);
    Unique(names);
    int64_t renamed = 0;
    // Stays null when nothing fails; the first push_back turns it into an array.
    nlohmann::json failed = nullptr;
    for (const auto& n : names) {
      if (n.rfind(from, 0) != 0) continue;
      bool ok = false;
      try {
        ok = cli->Do(ctx, {"RENAMENX", n, to + n.substr(from.size())}).Int() == 1;
      } catch (const std::exception&) {
        if (ctx.Done()) throw;
      }
      if (ok) renamed++;
      else failed.push_back(strutil::ToUtf8Name(n));
    }
    nlohmann::ordered_json out = {{"totalKeys", names.size()},
                                  {"successCount", renamed},
                                  {"failedKeys", failed},
                                  {"message", "批量前缀替换操作完成"}};
    Success(conn, req, out);
  });
}

void batchDeleteHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    RedisCliPtr cli;
    std::vector<std::string> names = BatchNames(conn, RequestFields(req.Bytes()), cli);
    const Context& ctx = conn->Ctx();
    for (size_t from = 0; from < names.size(); from += kDeleteChunk) {
      size_t to = std::min(names.size(), from + kDeleteChunk);
      Args del = {"DEL"};
      del.insert(del.end(), names.begin() + long(from), names.begin() + long(to));
      // One DEL for the chunk is tried first; a cluster refuses it when the keys lie in different
      // slots. Repeating a delete is harmless, as DEL answers 0 for a missing key.
      try {
        cli->Do(ctx, del);
        continue;
      } catch (const std::exception&) {
        if (ctx.Done()) throw;
      }
      // Keys of many slots: one DEL each, sent as one pipeline per node.
      std::vector<Args> each;
      for (size_t i = from; i < to; i++) each.push_back({"DEL", names[i]});
      for (auto& r : cli->Pipeline(ctx, each))
        if (!r.ok()) std::rethrow_exception(r.error);
    }
    Success(conn, req, "");
  });
}

void batchSetHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int64_t ttl = 0;
    std::string value;
    RedisCliPtr cli;
    std::vector<std::string> names;
    {
      RequestFields f(req.Bytes());
      f.Text("value", value);
      f.Int("ttl", ttl);
      names = BatchNames(conn, f, cli);
    }
    const Context& ctx = conn->Ctx();
    // Answered before the value is decoded, so bad base64 is not reported when no name matched.
    if (names.empty()) return Success(conn, req, "");
    std::string raw = DecodeValue(value);
    // Unlike in setHandle, a ttl of 0 removes the expiry.
    SetArgs expiry = ExpiryOf(ttl);
    std::vector<Args> sets;
    sets.reserve(names.size());
    for (const auto& n : names) sets.push_back(SetCommand(n, raw, expiry));
    for (auto& r : cli->Pipeline(ctx, sets))
      if (!r.ok()) std::rethrow_exception(r.error);
    Success(conn, req, "success");
  });
}

void createKeyHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = 0;
    std::string key, type;
    nlohmann::json value;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Name("key", key);
      f.Text("type", type);
      // Without a "value" field value stays null, so creation treats it like an explicit null.
      if (const nlohmann::json* v = f.Raw("value")) value = *v;
    }
    RedisCliPtr cli = getRedisCli(conn, db);
    create::CreateKeyWithType(conn->Ctx(), *cli, key, type, value);
    Success(conn, req, "");
  });
}

}  // namespace tolvan::redis::core
