#include "core/plugins/tolvan-plugin-redis/core/basic/scan.h"

#include <algorithm>
#include <any>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::redis::basic {

namespace {

using redisclient::Args;
using redisclient::Value;

// SCANs on the server: the names of every SCAN are kept whole, so a page
// cut at its limit loses none of them (the rest wait for the next page).
constexpr const char* kScanScript = R"(local cursor = ARGV[1]
local pattern = ARGV[2]
local count = tonumber(ARGV[3])
local limit = tonumber(ARGV[4])
local maxIterations = tonumber(ARGV[5])
local results = {}
local iterations = 0
repeat
  local reply = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', count)
  cursor = reply[1]
  for _, key in ipairs(reply[2]) do
    results[#results + 1] = key
  end
  iterations = iterations + 1
until cursor == '0' or (limit > 0 and #results >= limit) or (maxIterations > 0 and iterations >= maxIterations)
return {cursor, results}
)";

constexpr int kMaxRounds = 1000;
constexpr int64_t kMinFilteredCount = 50000;
constexpr int64_t kSlotsPerScript = 200000;

// What a (db, pattern) scan keeps between its pages; its lock puts two
// scans of the same names one after the other.
struct ScanState {
  std::mutex mu;
  // The cursor the last page handed out, and the server's own behind it
  // (0: the server has nothing more).
  uint64_t handed = 0;
  uint64_t serverCursor = 0;
  // Names found beyond the last page's limit, in the order found.
  std::vector<std::string> waiting;
  // Cluster: each master's next cursor by node id; 0 once it reached its end.
  std::map<std::string, uint64_t> nodeCursors;
};

std::shared_ptr<ScanState> StateOf(rpc::SessionMap& session, int db, const std::string& pattern) {
  std::string key = "keyScan:" + std::to_string(db) + ":" + pattern;
  auto [v, loaded] = session.LoadOrStore(key, std::make_shared<ScanState>());
  return std::any_cast<std::shared_ptr<ScanState>>(v);
}

// Up to want names from the front of the waiting ones.
void TakeWaiting(ScanState& st, std::vector<std::string>& names, size_t want) {
  size_t n = std::min(want, st.waiting.size());
  names.insert(names.end(), st.waiting.begin(), st.waiting.begin() + long(n));
  st.waiting.erase(st.waiting.begin(), st.waiting.begin() + long(n));
}

// Cuts names to limit; the rest wait in front of what still waits.
void KeepRest(ScanState& st, std::vector<std::string>& names, size_t limit) {
  if (names.size() <= limit) return;
  st.waiting.insert(st.waiting.begin(), names.begin() + long(limit), names.end());
  names.resize(limit);
}

uint64_t ParseCursor(const std::string& text) {
  uint64_t c = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), c);
  if (ec != std::errc() || p != text.data() + text.size())
    throw Error("strconv.ParseUint: parsing \"" + text + "\": invalid syntax");
  return c;
}

// One filtered batch: the script, or a plain SCAN where the script cannot
// run (scripting refused, an odd reply).
ScanBatch FilteredBatch(const Context& ctx, redisclient::Cmdable& node, uint64_t cursor, const std::string& pattern,
                        int64_t count, int64_t limit) {
  try {
    return scanWithLuaInternal(ctx, node, cursor, pattern, count, limit, ScanIterations(count));
  } catch (const std::exception& e) {
    if (ctx.Done()) throw;
    log::Debug("redis: scan script not used: {}", e.what());
  }
  redisclient::ScanPage p = node.Scan(ctx, cursor, pattern, count);
  return {p.cursor, std::move(p.keys)};
}

// The COUNT of a filtered SCAN: eight names' worth per name asked, at least
// kMinFilteredCount, and never more than one script's share, whatever the
// page size (a limit of 1,000,000 would otherwise be one SCAN of 8,000,000).
int64_t FilteredCount(int64_t limit) {
  return std::min(std::max<int64_t>(8 * limit, kMinFilteredCount), kSlotsPerScript);
}

std::vector<std::string> CollectSingle(const Context& ctx, rpc::SessionMap& session, RedisCli& cli, int db,
                                       uint64_t cursor, int64_t limit, const std::string& pattern, uint64_t& next) {
  if (pattern == "*") {
    redisclient::ScanPage p = cli.Cmd().Scan(ctx, cursor, "*", limit);
    next = p.cursor;
    return std::move(p.keys);
  }
  auto st = StateOf(session, db, pattern);
  std::lock_guard l(st->mu);
  std::vector<std::string> names;
  uint64_t cur = cursor;
  bool serverLeft = true;
  if (cursor != 0 && cursor == st->handed) {
    TakeWaiting(*st, names, size_t(limit));
    cur = st->serverCursor;
    serverLeft = cur != 0;
  } else {
    st->waiting.clear();
  }
  int64_t count = FilteredCount(limit);
  for (int round = 0; serverLeft && names.size() < size_t(limit) && round < kMaxRounds; round++) {
    ScanBatch b = FilteredBatch(ctx, cli.Cmd(), cur, pattern, count, limit - int64_t(names.size()));
    cur = b.cursor;
    names.insert(names.end(), std::make_move_iterator(b.keys.begin()), std::make_move_iterator(b.keys.end()));
    serverLeft = cur != 0;
  }
  KeepRest(*st, names, size_t(limit));
  st->serverCursor = serverLeft ? cur : 0;
  st->handed = st->serverCursor != 0 ? st->serverCursor : (st->waiting.empty() ? 0 : 1);
  next = st->handed;
  return names;
}

// One pass over the masters that have not reached their end; true while any
// has more. A key lives on exactly one master (replicas only copy it), so
// the masters list every key once.
bool ClusterPass(const Context& ctx, redisclient::ClusterClient& cluster, ScanState& st, const std::string& pattern,
                 int64_t limit, int64_t count, std::vector<std::string>& names) {
  std::mutex mu;
  std::unordered_set<std::string> seen(names.begin(), names.end());
  std::vector<std::pair<std::string, std::exception_ptr>> failed;
  cluster.ForEachMaster(ctx, [&](redisclient::Client& node, const redisclient::NodeInfo& info) {
    uint64_t start = 0;
    {
      std::lock_guard l(mu);
      auto it = st.nodeCursors.find(info.id);
      if (it != st.nodeCursors.end()) {
        if (it->second == 0) return;  // this node is through
        start = it->second;
      }
    }
    ScanBatch b;
    try {
      if (pattern == "*") {
        redisclient::ScanPage p = node.Scan(ctx, start, "*", limit > 0 ? limit : 1000);
        b = {p.cursor, std::move(p.keys)};
      } else {
        b = FilteredBatch(ctx, node, start, pattern, count, limit);
      }
    } catch (const std::exception&) {
      std::lock_guard l(mu);
      failed.emplace_back(info.addr, std::current_exception());
      return;
    }
    std::lock_guard l(mu);
    st.nodeCursors[info.id] = b.cursor;
    for (auto& k : b.keys)
      if (seen.insert(k).second) names.push_back(std::move(k));
  });
  if (!failed.empty()) std::rethrow_exception(failed.front().second);
  return std::any_of(st.nodeCursors.begin(), st.nodeCursors.end(), [](auto& e) { return e.second != 0; });
}

std::vector<std::string> CollectCluster(const Context& ctx, rpc::SessionMap& session, redisclient::ClusterClient& cluster,
                                        int db, uint64_t cursor, int64_t limit, const std::string& pattern,
                                        uint64_t& next) {
  auto st = StateOf(session, db, pattern);
  std::lock_guard l(st->mu);
  std::vector<std::string> names;
  bool left = true;
  if (cursor == 0) {
    st->nodeCursors.clear();
    st->waiting.clear();
  } else if (cursor == st->handed) {
    TakeWaiting(*st, names, size_t(limit));
    left = st->nodeCursors.empty() ||
           std::any_of(st->nodeCursors.begin(), st->nodeCursors.end(), [](auto& e) { return e.second != 0; });
  } else {
    st->waiting.clear();
  }
  if (pattern == "*") {
    if (names.empty() && left) left = ClusterPass(ctx, cluster, *st, pattern, limit, 0, names);
  } else {
    int64_t count = FilteredCount(limit);
    for (int round = 0; left && names.size() < size_t(limit) && round < kMaxRounds; round++)
      left = ClusterPass(ctx, cluster, *st, pattern, limit - int64_t(names.size()), count, names);
    KeepRest(*st, names, size_t(limit));
  }
  st->handed = left || !st->waiting.empty() ? 1 : 0;
  next = st->handed;
  return names;
}

// Step 1 of a batch: MEMORY USAGE of its first name alone tells whether the
// batch can ask for memory at all (an old server, a user without the
// command, or the key gone: then nobody's memory is asked).
bool MemoryProbe(const Context& ctx, RedisCli& cli, const std::string& first) {
  try {
    cli.Do(ctx, {"MEMORY", "USAGE", first});
    return true;
  } catch (const std::exception& e) {
    if (ctx.Done()) throw;
    return false;
  }
}

void executeBatchRegularKeyInfo(const Context& ctx, RedisCli& cli, const std::vector<std::string>& names, size_t from,
                                size_t to, bool showValue, std::vector<proto_model::KeyInfo>& out) {
  bool memory = MemoryProbe(ctx, cli, names[from]);
  std::vector<Args> cmds;
  cmds.reserve((to - from) * (memory ? 3 : 2));
  for (size_t i = from; i < to; i++) {
    cmds.push_back({"TYPE", names[i]});
    cmds.push_back({"TTL", names[i]});
    if (memory) cmds.push_back({"MEMORY", "USAGE", names[i]});
  }
  std::vector<redisclient::Result> res = cli.Pipeline(ctx, cmds);
  for (auto& r : res)
    if (!r.ok() && !r.IsNil()) std::rethrow_exception(r.error);
  size_t step = memory ? 3 : 2;
  std::vector<size_t> strings;
  for (size_t i = from; i < to; i++) {
    const size_t at = (i - from) * step;
    proto_model::KeyInfo k;
    k.set_key(names[i]);
    k.set_name(names[i]);
    k.set_rawkey(names[i]);
    k.set_type(res[at].IsNil() ? "none" : res[at].value.Text());
    int64_t ttl = res[at + 1].IsNil() ? -2 : res[at + 1].value.Int();
    k.set_ttl(ttl < 0 ? 0 : ttl);
    if (memory) k.set_memoryusage(res[at + 2].IsNil() ? -1 : res[at + 2].value.Int());
    if (k.type() == "string") strings.push_back(out.size());
    out.push_back(std::move(k));
  }
  if (!showValue || strings.empty()) return;
  Args mget = {"MGET"};
  for (size_t at : strings) mget.push_back(out[at].key());
  try {
    Value v = cli.Do(ctx, mget);
    for (size_t j = 0; j < strings.size() && j < v.elems.size(); j++) {
      if (v.elems[j].IsNil()) continue;
      out[strings[j]].set_value(v.elems[j].str);
      out[strings[j]].set_text(v.elems[j].str);
    }
  } catch (const std::exception& e) {
    if (ctx.Done()) throw;
    log::Debug("redis: MGET of the page's strings: {}", e.what());
  }
}

// Display form: names and values as the page can show them (no two names
// alike; the exact one stays in rawKey), expiry as a time.
void Convert(proto_model::KeyInfo& k, int64_t now, bool showValue) {
  k.set_key(strutil::ToUtf8Name(k.key()));
  k.set_name(strutil::ToUtf8Name(k.name()));
  k.set_text(strutil::ToUtf8(k.text()));
  if (k.ttl() > 0) k.set_endtime(now + k.ttl());
  k.set_showvalue(showValue && k.type() != "dir");
  for (auto& c : *k.mutable_children()) Convert(c, now, showValue);
}

std::vector<std::string> SplitKeep(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string::npos) break;
    parts.push_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  parts.push_back(s.substr(pos));
  return parts;
}

}  // namespace

int64_t ScanIterations(int64_t count) { return std::max<int64_t>(1, kSlotsPerScript / std::max<int64_t>(count, 1)); }

ScanBatch parseLuaScanResult(const Value& v) {
  if (!v.IsAggregate() || v.elems.size() < 2) throw Error("invalid lua script result format");
  ScanBatch b;
  const Value& c = v.elems[0];
  if (c.type == redisclient::Type::Integer) {
    if (c.integer < 0) throw Error("invalid cursor type in lua script result");
    b.cursor = uint64_t(c.integer);
  } else if (c.type == redisclient::Type::Bulk || c.type == redisclient::Type::Simple ||
             c.type == redisclient::Type::Verbatim) {
    b.cursor = ParseCursor(c.str);
  } else {
    throw Error("invalid cursor type in lua script result");
  }
  const Value& keys = v.elems[1];
  if (!keys.IsAggregate() || keys.type == redisclient::Type::Map) throw Error("invalid keys format in lua script result");
  b.keys.reserve(keys.elems.size());
  for (const auto& k : keys.elems)
    if (k.type == redisclient::Type::Bulk || k.type == redisclient::Type::Simple || k.type == redisclient::Type::Verbatim)
      b.keys.push_back(k.str);
  return b;
}

ScanBatch scanWithLuaInternal(const Context& ctx, redisclient::Cmdable& node, uint64_t cursor, const std::string& pattern,
                              int64_t count, int64_t limit, int64_t iterations) {
  Value v = node.Eval(ctx, kScanScript, {},
                      {std::to_string(cursor), pattern, std::to_string(count), std::to_string(limit), std::to_string(iterations)});
  return parseLuaScanResult(v);
}

std::string EscapeRedisPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A backslash makes the next character literal, itself included: "]" cannot
  // stand inside a class ("[]]" matches nothing), and a bare backslash would
  // make a prefix "a\b" match "ab...".
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

int64_t KeyspaceCount(const std::string& info, int db) {
  std::istringstream in(info);
  bool inKeyspace = false;
  const std::string entry = "db" + std::to_string(db) + ":";
  for (std::string line; std::getline(in, line);) {
    std::string_view l = strutil::TrimSpace(line);
    if (!l.empty() && l[0] == '#') {
      inKeyspace = strutil::TrimSpace(l.substr(1)) == "Keyspace";
      continue;
    }
    if (!inKeyspace || l.rfind(entry, 0) != 0) continue;
    std::string_view rest = l.substr(entry.size());
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (item.rfind("keys=", 0) == 0) {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(item.data() + 5, item.data() + item.size(), n);
        return ec == std::errc() && p == item.data() + item.size() ? n : -1;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    return -1;
  }
  return -1;
}

std::vector<proto_model::KeyInfo> batchGetRegularKeyInfo(const Context& ctx, RedisCli& cli,
                                                         const std::vector<std::string>& names, int batchSize,
                                                         bool showValue) {
  size_t size = batchSize < 1 ? 10000 : size_t(batchSize);
  std::vector<proto_model::KeyInfo> out;
  out.reserve(names.size());
  for (size_t from = 0; from < names.size(); from += size)
    executeBatchRegularKeyInfo(ctx, cli, names, from, std::min(names.size(), from + size), showValue, out);
  return out;
}

void FoldKeyTree(std::vector<proto_model::KeyInfo>& entries, const std::string& separator,
                 google::protobuf::RepeatedPtrField<proto_model::KeyInfo>& top) {
  // Elements of a repeated field stay where they are as others are added.
  std::unordered_map<std::string, proto_model::KeyInfo*> dirs;
  for (auto& e : entries) {
    std::vector<std::string> parts = SplitKeep(e.key(), separator);
    std::string path = "dir:";
    proto_model::KeyInfo* parent = nullptr;
    for (size_t j = 0; j + 1 < parts.size(); j++) {
      path += parts[j];
      auto it = dirs.find(path);
      if (it != dirs.end()) {
        it->second->set_subcount(it->second->subcount() + 1);
        parent = it->second;
      } else {
        proto_model::KeyInfo* d = parent ? parent->add_children() : top.Add();
        d->set_key(path);
        d->set_rawkey(path.substr(4));
        d->set_name(parts[j]);
        d->set_type("dir");
        d->set_depth(int32_t(j));
        d->set_subcount(1);
        dirs.emplace(path, d);
        parent = d;
      }
      path += separator;
    }
    e.set_depth(int32_t(parts.size()));
    e.set_name(parts.back());
    if (parent) *parent->add_children() = std::move(e);
    else *top.Add() = std::move(e);
  }
}

proto_model::ScanResult ScanTopLevelKeysWithInfo(const Context& ctx, rpc::SessionMap& session, RedisCli& cli, int db,
                                                 uint64_t cursor, int64_t limit, std::string pattern, int batchSize,
                                                 const std::string& separator, bool showValue) {
  proto_model::ScanResult out;
  if (limit < 1) return out;
  if (pattern.empty()) pattern = "*";
  out.set_cursor(cursor);
  out.set_total(-1);
  out.set_totalpage(-1);
  if (!cli.IsCluster()) {
    try {
      int64_t total = KeyspaceCount(cli.Cmd().Info(ctx), db);
      if (total >= 0) {
        out.set_total(total);
        out.set_totalpage(int64_t(std::ceil(double(total) / double(limit))));
      }
    } catch (const std::exception& e) {
      if (ctx.Done()) throw;
      log::Debug("redis: INFO for the key count: {}", e.what());
    }
  }
  uint64_t next = 0;
  std::vector<std::string> names =
      cli.IsCluster() ? CollectCluster(ctx, session, *cli.Cluster(), db, cursor, limit, pattern, next)
                      : CollectSingle(ctx, session, cli, db, cursor, limit, pattern, next);
  std::sort(names.begin(), names.end());
  out.set_cursor(next);
  std::vector<proto_model::KeyInfo> entries = batchGetRegularKeyInfo(ctx, cli, names, batchSize, showValue);
  // The tree folds the exact names; what the page is shown is made after.
  if (separator.empty()) {
    for (auto& e : entries) *out.add_keys() = std::move(e);
  } else {
    FoldKeyTree(entries, separator, *out.mutable_keys());
  }
  int64_t now = int64_t(std::time(nullptr));
  for (auto& e : *out.mutable_keys()) Convert(e, now, showValue);
  out.set_hasnext(out.cursor() != 0);
  return out;
}

}  // namespace tolvan::redis::basic
