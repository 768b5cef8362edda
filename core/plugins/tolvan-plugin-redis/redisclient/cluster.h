// The cluster client: one Client per node, commands routed to the master of
// their first key's slot, the slot map learnt from CLUSTER SLOTS and mended
// by MOVED, ASK followed without changing it, and work run on every node side
// by side.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

namespace tolvan::redisclient {

inline constexpr int kClusterSlots = 16384;

// CRC16 (XMODEM) of the key, or of its hash tag ({...}, when not empty),
// modulo 16384.
int KeySlot(std::string_view key);

// The addresses of the masters in CLUSTER NODES text that are not marked
// failed (or suspected): host:port without the bus port, each once, in the
// order of the lines. Lines of fewer than 8 fields are left out.
std::vector<std::string> parseClusterNodes(const std::string& text);

struct NodeInfo {
  std::string id;
  std::string addr;   // host:port
  std::string role;   // "master" or "replica"
  std::string flags;  // as the server lists them: "myself,master"
  std::string masterId;  // a replica's master
  std::vector<std::pair<int, int>> slots;  // ranges, inclusive
};

// Every line of CLUSTER NODES as a record (nodes without an address left out).
std::vector<NodeInfo> ParseNodeLines(const std::string& text);

struct ClusterOptions {
  std::vector<std::string> seeds;
  // The settings of every node's client (its addr and db are not used; the
  // TLS name checked is each node's own host).
  Options node;
};

class ClusterClient : public Cmdable {
 public:
  explicit ClusterClient(ClusterOptions opt);
  ~ClusterClient() override;
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  // Routed by the command's first key; a keyless command goes to the master
  // of a random slot. MOVED, ASK, TRYAGAIN, CLUSTERDOWN and lost nodes are
  // followed up to 5 times, then the last error is thrown.
  Value Do(const Context& ctx, const Args& args) override;
  // Do with the reply handed to v as it arrives (Client::DoStream).
  void DoStream(const Context& ctx, const Args& args, Visitor& v);
  // The sum over the masters.
  int64_t DBSize(const Context& ctx) override;
  // Commands grouped by node and sent side by side, each node's in order;
  // results in the caller's order. A redirected command is retried alone.
  std::vector<Result> Pipeline(const Context& ctx, const std::vector<Args>& cmds);
  // fn holds the connection of the master of key's slot.
  void Exclusive(const Context& ctx, const std::string& key, const std::function<void(Session&)>& fn);
  // SUBSCRIBE and PSUBSCRIBE on one master; SSUBSCRIBE on the master of the
  // first shard channel's slot.
  std::unique_ptr<PubSub> Subscribe(const Context& ctx, SubKind kind, const std::vector<std::string>& names);

  // The nodes as CLUSTER NODES of a reachable node lists them, failed ones
  // left out: masters first, then replicas, each group by node id.
  std::vector<NodeInfo> Nodes(const Context& ctx);
  // fn on every master (or every node), side by side; the first error is
  // thrown once all have ended.
  void ForEachMaster(const Context& ctx, const std::function<void(Client&, const NodeInfo&)>& fn);
  void ForEachNode(const Context& ctx, const std::function<void(Client&, const NodeInfo&)>& fn);
  // The client of one node address (made on first use).
  Client& Node(const std::string& addr);
  // The address the slot map names for a slot ("" before the first map).
  std::string SlotOwner(const Context& ctx, int slot);

  uint64_t MovedCount() const { return moved_; }
  uint64_t AskCount() const { return asked_; }
  void Close();

  struct State;

 private:
  // call on the node that serves the command, followed to where the
  // cluster redirects it.
  void Route(const Context& ctx, const Args& args, const std::function<void(Client&, bool asking)>& call);
  // Where a command refused by addr goes next (MOVED and ASK name the node,
  // TRYAGAIN and CLUSTERDOWN wait and ask the map again); false when e is no
  // redirection.
  bool Redirect(const Context& ctx, int slot, int attempt, const ServerError& e, std::string& addr, bool& asking);
  // The node is gone (nothing was sent): wait, reload the map, ask it again.
  void AfterLostNode(const Context& ctx, int slot, int attempt, std::string& addr, bool& asking);
  void RunEach(const Context& ctx, bool mastersOnly, const std::function<void(Client&, const NodeInfo&)>& fn);
  std::shared_ptr<State> st_;
  std::atomic<uint64_t> moved_{0}, asked_{0};
};

}  // namespace tolvan::redisclient
