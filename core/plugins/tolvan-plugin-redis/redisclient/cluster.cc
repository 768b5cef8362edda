/*
 * Sends Redis commands to the cluster node that serves their key and follows slots when they move.
 * SlotOf finds a command's slot, Owner looks up its address in the cached slot map, and Node
 * supplies the Client for that address; Route then repeats the command where a redirect, a
 * retry-later error or a failed dial leads. The shared State keeps the map, the node clients and
 * the command table. Its refreshMu is taken before mu, and mu is released before a node is asked
 * for anything.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/cluster.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "core/common/util/byteutil/crc16.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::redisclient {

namespace {

// Counts the repeats after the first try, so a command is tried at most 6 times.
constexpr int kMaxRedirects = 5;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// "MOVED 3999 127.0.0.1:6381" -> (3999, address).
bool ParseRedirect(const std::string& text, const char* word, int& slot, std::string& addr) {
  std::istringstream in(text);
  std::string w, s;
  if (!(in >> w >> s >> addr) || w != word) return false;
  try {
    slot = std::stoi(s);
  } catch (const std::exception&) {
    return false;
  }
  return slot >= 0 && slot < kClusterSlots;
}

bool IsRetryLater(const std::string& prefix) { return prefix == "TRYAGAIN" || prefix == "CLUSTERDOWN"; }

// How a command names its first key, from the server's command table.
struct KeySpec {
  int firstKey = 0;
  bool movable = false;
  bool container = false;  // has subcommands ("object|encoding" ...)
};

}  // namespace

// Only a non-empty part between the first "{" and the next "}" is hashed, so related keys can
// share a slot. "{user1}.a" has its braces at 0 and 6 and hashes "user1", as does "{user1}.b";
// "foo{}bar" is hashed whole.
int KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask works as a modulo because the number of slots, 16384, is a power of two.
  return byteutil::Crc16(key) & (kClusterSlots - 1);
}

std::vector<std::string> parseClusterNodes(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    std::string line = Trim(raw);
    if (line.empty()) continue;
    auto f = Fields(line);
    // Eight fields come before the slots on a node line; a shorter line is cut off or something
    // else.
    if (f.size() < 8) continue;
    // The client address ends at "@", where the cluster bus port begins.
    std::string addr = f[1].substr(0, f[1].find('@'));
    const std::string& flags = f[2];
    if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

// Reads the CLUSTER NODES text into one entry per node that has an address. Nodes in a bad state
// are kept here with their flags; ClusterClient::Nodes sorts them out.
std::vector<NodeInfo> ParseNodeLines(const std::string& text) {
  std::vector<NodeInfo> out;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    auto f = Fields(raw);
    if (f.size() < 8) continue;
    NodeInfo n;
    n.id = f[0];
    n.addr = f[1].substr(0, f[1].find_first_of("@,"));
    if (n.addr.empty() || n.addr[0] == ':') continue;  // a node without an address yet
    n.flags = f[2];
    n.role = n.flags.find("master") != std::string::npos ? "master" : "replica";
    n.masterId = f[3] == "-" ? "" : f[3];
    for (size_t i = 8; i < f.size(); i++) {
      if (f[i].empty() || f[i][0] == '[') continue;  // a slot being migrated or imported
      size_t dash = f[i].find('-');
      try {
        int a = std::stoi(f[i].substr(0, dash));
        // Ranges include both ends: "0-5460" gives (0, 5460), and a lone "42" gives (42, 42).
        int b = dash == std::string::npos ? a : std::stoi(f[i].substr(dash + 1));
        n.slots.emplace_back(a, b);
      } catch (const std::exception&) {
        continue;
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

// What all calls on one ClusterClient share. The mutex mu guards closed, the clients, the slot map
// with its version and time, and rng. It is not recursive, so a method must release it before
// calling another one that locks it.
struct ClusterClient::State {
  explicit State(ClusterOptions o) : opt(std::move(o)), slotNode(kClusterSlots, -1), rng(std::random_device{}()) {
    // These options go to the clients of many nodes, so no single server name from the caller may
    // be carried over to all of them.
    if (opt.node.tls) opt.node.tls->serverName.clear();
  }

  ClusterOptions opt;

  std::mutex mu;
  bool closed = false;
  std::map<std::string, std::unique_ptr<Client>> clients;
  std::vector<std::string> masters;  // addresses the slot map names
  // The indices mean something only together with masters, so both are replaced under one lock.
  std::vector<int> slotNode;         // index into masters, -1 unknown
  bool haveMap = false;
  // Grows by one with each full load. A caller remembers the version it found wanting and passes
  // it to Refresh as seen.
  uint64_t mapVersion = 0;
  TimePoint lastRefresh{};
  std::mt19937 rng;

  // Held during the whole load, network included, so that callers who need a new map at the same
  // time wait for one load instead of each starting their own.
  std::mutex refreshMu;

  std::once_flag tableOnce;
  // Filled inside call_once and not written afterwards, which is why SlotOf reads it without a
  // lock.
  std::unordered_map<std::string, KeySpec> table;

  // Makes the client on the first use of an address. Entries are not removed from the map, not
  // even by Close, so the returned reference stays valid as long as this State lives.
  Client& Node(const std::string& addr) {
    std::lock_guard l(mu);
    if (closed) throw ClientClosedError();
    auto& c = clients[addr];
    if (!c) {
      Options o = opt.node;
      o.addr = addr;
      // Redis Cluster serves database 0 only, and the address is already known, so the settings
      // for another database or for Sentinel are dropped.
      o.db = 0;
      o.sentinel.reset();
      c = std::make_unique<Client>(o);
    }
    return *c;
  }

  // Where to ask about the cluster: the masters of the map in random order,
  // then the seeds.
  std::vector<std::string> Candidates() {
    std::vector<std::string> out;
    {
      std::lock_guard l(mu);
      out = masters;
      std::shuffle(out.begin(), out.end(), rng);
    }
    // Seeds already listed as masters are not asked twice. Before the first load the seeds are all
    // there is.
    for (const auto& s : opt.seeds)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
  }

  // Loads the slot map again unless another caller did so after `seen`.
  void Refresh(const Context& ctx, uint64_t seen) {
    std::lock_guard r(refreshMu);
    {
      std::lock_guard l(mu);
      // With two callers that both saw version 7, the first loads version 8; the second then gets
      // refreshMu, finds 8 instead of 7 and returns without asking.
      if (mapVersion != seen) return;
    }
    AskAnyNode(ctx, [&](const std::string& addr) {
      Value v = Node(addr).Do(ctx, {"CLUSTER", "SLOTS"});
      std::vector<std::string> ms;
      std::vector<int> map(kClusterSlots, -1);
      std::string askedHost = net::SplitHostPort(addr).first;
      for (const Value& e : v.elems) {
        // An entry is first slot, last slot, master, then replicas; the master is itself a list
        // that starts with host and port.
        if (e.elems.size() < 3 || e.elems[2].elems.size() < 2) continue;
        int64_t a = e.elems[0].Int(), b = e.elems[1].Int();
        std::string host = e.elems[2].elems[0].IsText() ? e.elems[2].elems[0].str : "";
        // A node that does not know its own host leaves it empty or sends "?". The host that just
        // answered is then the one to use.
        if (host.empty() || host == "?") host = askedHost;
        int64_t port = e.elems[2].elems[1].Int();
        // Checked before the loop below uses a and b as indices into the map.
        if (a < 0 || b >= kClusterSlots || a > b || port <= 0 || port > 65535) continue;
        std::string m = net::JoinHostPort(host, uint16_t(port));
        auto it = std::find(ms.begin(), ms.end(), m);
        // A master with several ranges is listed once: if its ranges are 0-100 and 200-300, both
        // get the same index. For a new one, it points to the end, so idx is already the place
        // push_back will fill.
        int idx = int(it - ms.begin());
        if (it == ms.end()) ms.push_back(m);
        for (int64_t s = a; s <= b; s++) map[size_t(s)] = idx;
      }
      // Thrown inside AskAnyNode, so it only moves the search on to the next node; the old map
      // stays in use.
      if (ms.empty()) throw Error("redis: " + addr + " serves no slots");
      // The new map was built without the lock and is put in place in one step, so no reader sees
      // new indices with old addresses.
      std::lock_guard l(mu);
      masters = std::move(ms);
      slotNode = std::move(map);
      haveMap = true;
      mapVersion++;
      lastRefresh = Clock::now();
    });
  }

  uint64_t Version() {
    std::lock_guard l(mu);
    return mapVersion;
  }

  // Reloads the map when no other caller has; a failure leaves the old map
  // (only the context's end is thrown).
  void TryRefresh(const Context& ctx) {
    uint64_t seen = Version();
    try {
      Refresh(ctx, seen);
    } catch (const std::exception&) {
      ctx.ThrowIfDone();
    }
  }

  // fn on the first node that answers: the masters of the map in random
  // order, then the seeds. The context's end stops the search.
  template <typename F>
  auto AskAnyNode(const Context& ctx, F&& fn) -> decltype(fn(std::string())) {
    std::string last = "no seed address";
    for (const std::string& addr : Candidates()) {
      ctx.ThrowIfDone();
      try {
        // Also works for a function without a result, as in Refresh. Any exception from fn other
        // than the context's end counts as this node not answering.
        return fn(addr);
      } catch (const CanceledError&) {
        throw;
      } catch (const DeadlineExceededError&) {
        throw;
      } catch (const std::exception& e) {
        last = e.what();
      }
    }
    throw Error("redis: no cluster node answered: " + last);
  }

  // The master of a slot (-1: of a random slot), loading the map first.
  std::string Owner(const Context& ctx, int slot) {
    // The first pass uses the map as it is and loads it if it has no answer; the second looks
    // again and does not load. A slot that nobody serves thus costs one load and then an error.
    for (int pass = 0; pass < 2; pass++) {
      uint64_t seen;
      {
        std::lock_guard l(mu);
        seen = mapVersion;
        if (haveMap) {
          if (slot < 0) {
            // A random master spreads the commands without keys over the nodes. The draw changes
            // rng, so it must happen under mu.
            if (!masters.empty()) return masters[std::uniform_int_distribution<size_t>(0, masters.size() - 1)(rng)];
          } else if (slotNode[size_t(slot)] >= 0) {
            return masters[size_t(slotNode[size_t(slot)])];
          }
        }
      }
      if (pass == 0) Refresh(ctx, seen);
    }
    throw Error("redis: no cluster node serves slot " + std::to_string(slot));
  }

  // A MOVED answer names the slot's new owner: note it at once, and load
  // the whole map again (at most every 100 ms) as more slots may have moved.
  void NoteMoved(const Context& ctx, int slot, const std::string& addr) {
    uint64_t seen;
    bool stale;
    {
      std::lock_guard l(mu);
      auto it = std::find(masters.begin(), masters.end(), addr);
      // The insert may move the vector's contents, so only the iterator it returns may be used
      // afterwards.
      if (it == masters.end()) it = masters.insert(masters.end(), addr);
      slotNode[size_t(slot)] = int(it - masters.begin());
      seen = mapVersion;
      // After a resharding many commands get MOVED at nearly the same time; the limit keeps each
      // of them from loading the map again.
      stale = Clock::now() - lastRefresh > std::chrono::milliseconds(100);
    }
    if (stale) {
      try {
        Refresh(ctx, seen);
      } catch (const std::exception&) {
        ctx.ThrowIfDone();  // the noted owner serves meanwhile
      }
    }
  }

  void LoadTable(const Context& ctx) {
    std::call_once(tableOnce, [&] {
      try {
        Value v = Node(Owner(ctx, -1)).Do(ctx, {"COMMAND"});
        auto add = [&](const Value& e) {
          // The fields used here are the name at 0, the flags at 2 and the first key's position at
          // 3. Servers that list subcommands put them at 9.
          if (e.elems.size() < 6 || !e.elems[0].IsText()) return;
          KeySpec k;
          k.firstKey = int(e.elems[3].Int());
          for (const Value& f : e.elems[2].elems)
            if (f.IsText() && f.str == "movablekeys") k.movable = true;
          k.container = e.elems.size() >= 10 && !e.elems[9].elems.empty();
          // Names are stored in lower case, as SlotOf looks them up. A subcommand comes with its
          // full name, such as "object|encoding".
          table[strutil::AsciiLower(e.elems[0].str)] = k;
        };
        for (const Value& e : v.elems) {
          add(e);
          if (e.elems.size() >= 10)
            for (const Value& sub : e.elems[9].elems) add(sub);
        }
      } catch (const std::exception&) {
        // Without the table every command is routed by its second word.
        table.clear();
      }
    });
  }

  // The slot of the command's first key; -1 for a command without keys.
  int SlotOf(const Context& ctx, const Args& args) {
    if (args.size() < 2) return -1;
    LoadTable(ctx);
    std::string name = strutil::AsciiLower(args[0]);
    auto it = table.find(name);
    // A command the server did not list is taken to have its key right after the name.
    if (it == table.end()) return KeySlot(args[1]);
    if (it->second.container) {
      // {"OBJECT", "ENCODING", "k"} finds "object|encoding", whose first key is at 2, and so uses
      // the slot of "k". The entry for "object" alone would not tell where the key is.
      auto sub = table.find(name + "|" + strutil::AsciiLower(args[1]));
      if (sub != table.end()) it = sub;
    }
    const KeySpec& k = it->second;
    if (k.firstKey > 0) return size_t(k.firstKey) < args.size() ? KeySlot(args[size_t(k.firstKey)]) : -1;
    if (!k.movable) return -1;
    if (name == "eval" || name == "evalsha" || name == "eval_ro" || name == "evalsha_ro" || name == "fcall" ||
        name == "fcall_ro") {
      // The script or function is at 1, the number of keys at 2 and the first key at 3; with a
      // count of 0 what follows are plain arguments.
      return args.size() > 3 && args[2] != "0" ? KeySlot(args[3]) : -1;
    }
    // In XREAD COUNT 2 STREAMS s 0 the word is at 3 and the first key at 4. The loop bound makes
    // sure that something follows the word.
    for (size_t i = 1; i + 1 < args.size(); i++)
      if (strutil::AsciiUpper(args[i]) == "STREAMS") return KeySlot(args[i + 1]);
    // Any other command with keys in odd places: ask the server.
    Args q = {"COMMAND", "GETKEYS"};
    q.insert(q.end(), args.begin(), args.end());
    try {
      Value keys = Node(Owner(ctx, -1)).Do(ctx, q);
      return keys.elems.empty() ? -1 : KeySlot(keys.elems[0].Text());
    } catch (const ServerError&) {
      // The server answers with an error when the command has no keys, so any node will do.
      return -1;
    }
  }
};

ClusterClient::ClusterClient(ClusterOptions opt) : st_(std::make_shared<State>(std::move(opt))) {}

ClusterClient::~ClusterClient() { Close(); }

Client& ClusterClient::Node(const std::string& addr) { return st_->Node(addr); }

std::string ClusterClient::SlotOwner(const Context& ctx, int slot) { return st_->Owner(ctx, slot); }

Value ClusterClient::Do(const Context& ctx, const Args& args) {
  Value out;
  Route(ctx, args, [&](Client& c, bool asking) {
    if (!asking) {
      out = c.Do(ctx, args);
      return;
    }
    std::vector<Result> r;
    // ASKING holds only for the very next command on the same connection. Exclusive keeps other
    // callers from slipping one in between.
    c.Exclusive(ctx, [&](Session& s) { r = s.Pipeline({{"ASKING"}, args}); });
    // r[0] answers ASKING and r[1] the command. Nil and errors are thrown so that Route sees them
    // just as it does after a plain Do.
    if (r[1].IsNil()) throw NilError();
    out = std::move(r[1]).Get();
  });
  return out;
}

void ClusterClient::DoStream(const Context& ctx, const Args& args, Visitor& v) {
  Route(ctx, args, [&](Client& c, bool asking) {
    if (!asking) return c.DoStream(ctx, args, v);
    // A slot on the move: the one command after ASKING, read whole.
    std::vector<Result> r;
    c.Exclusive(ctx, [&](Session& s) { r = s.Pipeline({{"ASKING"}, args}); });
    // An error must reach Route before the visitor has seen anything; nil is a normal reply and is
    // replayed.
    if (!r[1].ok() && !r[1].IsNil()) r[1].Get();
    Replay(r[1].value, v);
  });
}

// Decides where the next attempt goes and sets addr and asking for it. False means the error is no
// redirect, or one that cannot be read, and the caller passes it on.
bool ClusterClient::Redirect(const Context& ctx, int slot, int attempt, const ServerError& e, std::string& addr,
                             bool& asking) {
  State& st = *st_;
  std::string prefix = e.Prefix();
  int s = 0;
  std::string to;
  if (prefix == "MOVED" && ParseRedirect(e.what(), "MOVED", s, to)) {
    moved_++;
    st.NoteMoved(ctx, s, to);
    addr = to;
    asking = false;
  } else if (prefix == "ASK" && ParseRedirect(e.what(), "ASK", s, to)) {
    // The slot still belongs to the old node while its keys move, so the map stays as it is and
    // only the next attempt goes elsewhere.
    asked_++;
    addr = to;
    asking = true;
  } else if (IsRetryLater(prefix)) {
    // The wait doubles with each attempt: 25, 50, 100, 200, 400 ms, then 800 is capped at 500.
    ctx.WaitFor(std::chrono::milliseconds(std::min(25 << attempt, 500)));
    if (prefix == "CLUSTERDOWN") st.TryRefresh(ctx);
    // Back to the owner in the map, since addr may still point to the target of an earlier ASK.
    addr = st.Owner(ctx, slot);
    asking = false;
  } else {
    return false;
  }
  return true;
}

void ClusterClient::AfterLostNode(const Context& ctx, int slot, int attempt, std::string& addr, bool& asking) {
  // Gives the cluster time to promote a replica: 50 ms at first, doubling up to a cap of 1 s.
  ctx.WaitFor(std::chrono::milliseconds(std::min(50 << attempt, 1000)));
  ctx.ThrowIfDone();
  st_->TryRefresh(ctx);
  addr = st_->Owner(ctx, slot);
  asking = false;
}

// Calls call with a node and the asking flag until one attempt succeeds, so call may run several
// times. Which exception arrives decides whether that is allowed: only a refused command or one
// that was not sent is repeated.
void ClusterClient::Route(const Context& ctx, const Args& args, const std::function<void(Client&, bool asking)>& call) {
  State& st = *st_;
  int slot = st.SlotOf(ctx, args);
  std::string addr = st.Owner(ctx, slot);
  bool asking = false;
  std::exception_ptr last;
  for (int attempt = 0; attempt <= kMaxRedirects; attempt++) {
    ctx.ThrowIfDone();
    try {
      call(st.Node(addr), asking);
      return;
    } catch (const ServerError& e) {
      last = std::current_exception();
      if (!Redirect(ctx, slot, attempt, e, addr, asking)) throw;
    } catch (const DialError&) {
      // The node is gone: nothing was sent, so ask another node where the
      // slot lives now and try there.
      last = std::current_exception();
      AfterLostNode(ctx, slot, attempt, addr, asking);
    } catch (const NilError&) {
      // Nil is the node's answer and not a failure. Without this clause the one below would load
      // the map for every missing key.
      throw;
    } catch (const std::exception&) {
      // The command may have reached the node: not repeated, but the map is
      // loaded again so the next command finds the slot's owner.
      ctx.ThrowIfDone();
      st.TryRefresh(ctx);
      throw;
    }
  }
  // Every attempt that gets this far has set last, so the caller sees the error of the final one.
  std::rethrow_exception(last);
}

// Splits the commands by owning node, runs one pipeline per node at the same time and puts the
// results back in the caller's order. Order of execution holds only among commands for the same
// node, and a command that has to be retried runs after all the groups.
std::vector<Result> ClusterClient::Pipeline(const Context& ctx, const std::vector<Args>& cmds) {
  State& st = *st_;
  std::vector<Result> out(cmds.size());
  std::string keyless;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < cmds.size(); i++) {
    int slot = st.SlotOf(ctx, cmds[i]);
    // One node is drawn for all commands without keys, so they stay together in one pipeline.
    if (slot < 0 && keyless.empty()) keyless = st.Owner(ctx, -1);
    groups[slot < 0 ? keyless : st.Owner(ctx, slot)].push_back(i);
  }
  auto runGroup = [&](const std::string& addr, const std::vector<size_t>& idx) {
    std::vector<Args> part;
    part.reserve(idx.size());
    for (size_t i : idx) part.push_back(cmds[i]);
    try {
      auto res = st.Node(addr).Pipeline(ctx, part);
      // idx maps back to the caller's positions: with idx {0, 3}, res[1] goes to out[3]. Each
      // position belongs to one group, so the threads write to different elements and need no
      // lock.
      for (size_t k = 0; k < idx.size(); k++) out[idx[k]] = std::move(res[k]);
    } catch (const std::exception&) {
      // The pipeline failed as a whole, so each of its commands gets the same error and is judged
      // by itself below.
      for (size_t i : idx) out[i].error = std::current_exception();
    }
  };
  std::vector<std::thread> side;
  auto it = groups.begin();
  for (auto g = std::next(it); g != groups.end(); ++g) side.emplace_back([&, g] { runGroup(g->first, g->second); });
  if (it != groups.end()) runGroup(it->first, it->second);
  for (auto& t : side) t.join();
  // The threads stored a cancelled context as ordinary errors; here it ends the whole call
  // instead.
  ctx.ThrowIfDone();
  // Redirected, refused for now, or never sent: each such command alone.
  for (size_t i = 0; i < cmds.size(); i++) {
    if (out[i].ok()) continue;
    bool retry = false;
    try {
      std::rethrow_exception(out[i].error);
    } catch (const ServerError& e) {
      std::string p = e.Prefix();
      retry = p == "MOVED" || p == "ASK" || IsRetryLater(p);
    } catch (const DialError&) {
      retry = true;
    } catch (const std::exception&) {
      // Any other failure is final: no retry.
    }
    if (!retry) continue;
    Result r;
    try {
      // Do starts again at the owner, which may already be corrected by an earlier command's MOVED
      // in this loop, and follows redirects itself.
      r.value = Do(ctx, cmds[i]);
    } catch (const NilError&) {
      r.error = std::current_exception();
    } catch (const ServerError&) {
      r.error = std::current_exception();
    } catch (const ReplyTooLargeError&) {
      r.error = std::current_exception();
    } catch (const std::exception&) {
      ctx.ThrowIfDone();
      r.error = std::current_exception();
    }
    out[i] = std::move(r);
  }
  return out;
}

void ClusterClient::Exclusive(const Context& ctx, const std::string& key, const std::function<void(Session&)>& fn) {
  State& st = *st_;
  // The caller names the key, so the command table is not needed; everything fn does must stay in
  // this one slot.
  const int slot = KeySlot(key);
  std::string addr = st.Owner(ctx, slot);
  bool asking = false;
  // A node that does not serve the slot refuses fn's first command on the
  // key, so nothing of fn took effect there: it runs again where the answer
  // points (a MOVED also corrects the map for every later command).
  for (int attempt = 0;; attempt++) {
    ctx.ThrowIfDone();
    try {
      st.Node(addr).Exclusive(ctx, fn, asking);
      return;
    } catch (const ServerError& e) {
      // Redirect may wait and load the map, so the attempt count is tested first. Here the last
      // error is thrown at once, without another wait.
      if (attempt >= kMaxRedirects || !Redirect(ctx, slot, attempt, e, addr, asking)) throw;
    } catch (const DialError&) {
      if (attempt >= kMaxRedirects) throw;
      AfterLostNode(ctx, slot, attempt, addr, asking);
    }
  }
}

std::unique_ptr<PubSub> ClusterClient::Subscribe(const Context& ctx, SubKind kind, const std::vector<std::string>& names) {
  if (names.empty()) throw Error("redis: nothing to subscribe to");
  // Ordinary messages reach all nodes, so any master will do for channels and patterns. Shard
  // messages stay with their slot, and only the first name picks the node: all the names must hash
  // to the same slot.
  int slot = kind == SubKind::Shard ? KeySlot(names[0]) : -1;
  return st_->Node(st_->Owner(ctx, slot)).Subscribe(ctx, kind, names);
}

std::vector<NodeInfo> ClusterClient::Nodes(const Context& ctx) {
  return st_->AskAnyNode(ctx, [&](const std::string& addr) {
    std::string text = st_->Node(addr).Do(ctx, {"CLUSTER", "NODES"}).Text();
    std::vector<NodeInfo> all = ParseNodeLines(text), out;
    for (auto& n : all)
      if (n.flags.find("fail") == std::string::npos && n.flags.find("handshake") == std::string::npos &&
          n.flags.find("noaddr") == std::string::npos)
        out.push_back(std::move(n));
    // Masters come first and ids break ties, so the order does not depend on which node answered.
    std::sort(out.begin(), out.end(), [](const NodeInfo& a, const NodeInfo& b) {
      if (a.role != b.role) return a.role == "master";
      return a.id < b.id;
    });
    return out;
  });
}

// Runs fn for all chosen nodes at once, each on its own thread, so fn must cope with being called
// in parallel. It waits for all of them even if one fails, then throws the first error in node
// order; other errors are dropped.
void ClusterClient::RunEach(const Context& ctx, bool mastersOnly, const std::function<void(Client&, const NodeInfo&)>& fn) {
  std::vector<NodeInfo> nodes = Nodes(ctx);
  if (mastersOnly)
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const NodeInfo& n) { return n.role != "master"; }), nodes.end());
  std::vector<std::exception_ptr> errs(nodes.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < nodes.size(); i++) {
    ts.emplace_back([&, i] {
      try {
        fn(st_->Node(nodes[i].addr), nodes[i]);
      } catch (...) {
        errs[i] = std::current_exception();
      }
    });
  }
  for (auto& t : ts) t.join();
  for (auto& e : errs)
    if (e) std::rethrow_exception(e);
}

void ClusterClient::ForEachMaster(const Context& ctx, const std::function<void(Client&, const NodeInfo&)>& fn) {
  RunEach(ctx, true, fn);
}

void ClusterClient::ForEachNode(const Context& ctx, const std::function<void(Client&, const NodeInfo&)>& fn) {
  RunEach(ctx, false, fn);
}

int64_t ClusterClient::DBSize(const Context& ctx) {
  // Atomic because the callbacks add to it from several threads. Replicas are left out, as their
  // copies would count keys twice.
  std::atomic<int64_t> total{0};
  ForEachMaster(ctx, [&](Client& c, const NodeInfo&) { total += c.DBSize(ctx); });
  return total;
}

void ClusterClient::Close() {
  // The node clients stay (callers may hold references); they only close.
  std::lock_guard l(st_->mu);
  // Set under the same lock that Node takes, so no new client can appear after the loop has closed
  // the existing ones.
  st_->closed = true;
  for (auto& [addr, c] : st_->clients) c->Close();
}

}  // namespace tolvan::redisclient
