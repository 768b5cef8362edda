// The shared state of an asset: its forwardings and the pages' event queues.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/handover/handover.h"
#include "core/plugins/tolvan-plugin-remote-control/core/tunnel/tunnel.h"

namespace tolvan::remotecontrol::tunnel {

namespace {

// Keeps one state per confId in a process-wide map and counts the pages that use it. Starts and
// stops change an entry under its own mutex and copy an event into each page's queue; a page that
// joins gets the existing state, and the last one to leave sets off a delayed clean-up. Locks are
// taken in a fixed order: the map's before pagesMu, and an entry's before mu, which a broadcast
// holds shared. The clean-up removes the state from the map first and closes things only after
// letting go of the map's lock.
constexpr size_t kQueueSize = 100;
constexpr auto kBlockedListener = std::chrono::seconds(1);
constexpr auto kCleanupDelay = std::chrono::seconds(2);

// Wall-clock time, as the page shows it as a date; it can jump when the system clock is set, so it
// is no measure of durations.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// confId to state; made and removed under the lock, read through it too.
struct States {
  std::mutex mu;
  std::map<std::string, StatePtr> m;
};
States& globalTunnelStates() {
  static auto* s = new States();  // outlives every page task at exit
  return *s;
}

}  // namespace

// Written field by field, so the live tunnel and its config, which holds the SOCKS password, stay
// out of the text. A new field of TunnelInfo reaches the page only when it is added here.
std::string EncodeTunnelInfo(const TunnelInfo& t) {
  nlohmann::ordered_json j;
  j["id"] = t.Id;
  j["name"] = t.Name;
  j["type"] = t.Type;
  j["bindIp"] = t.BindIp;
  j["bindPort"] = t.BindPort;
  j["srcIp"] = t.SrcIp;
  j["srcPort"] = t.SrcPort;
  j["connected"] = t.Connected;
  j["error"] = t.Error;
  j["startTime"] = t.StartTime;
  return j.dump();
}

std::string EncodeTunnelStatusEvent(const TunnelStatusEvent& e) {
  nlohmann::ordered_json j;
  j["assetId"] = e.AssetId;
  j["tunnelId"] = e.TunnelId;
  j["tunnelName"] = e.TunnelName;
  j["connected"] = e.Connected;
  j["error"] = e.Error;
  j["timestamp"] = e.Timestamp;
  j["bindPort"] = e.BindPort;
  return j.dump();
}

// Builds the entry completely before it is stored, because other threads can find it from that
// moment. With a known id the new entry is dropped and the old one keeps its settings and its
// running tunnel.
bool SharedTunnelState::AddTunnel(const TunnelConfigItem& item) {
  auto e = std::make_shared<Entry>();
  TunnelInfo& t = e->info;
  t.Id = item.Id;
  t.Name = item.Name;
  t.Type = item.Type;
  t.BindIp = item.BindIp;
  t.BindPort = item.BindPort;
  t.SrcIp = item.SrcIp;
  t.SrcPort = item.SrcPort;
  auto c = std::make_shared<ssh::SshTunnelConfig>();
  c->Type = item.Type;
  c->BindIp = item.BindIp;
  c->BindPort = item.BindPort;
  c->SrcIp = item.SrcIp;
  c->SrcPort = item.SrcPort;
  c->SocksUser = item.SocksUser;
  c->SocksPassword = item.SocksPassword;
  t.Config = c;
  // The second value tells whether the id was there already, so false means that this entry was
  // stored.
  return Tunnels.LoadOrStore(item.Id, e).second == false;
}

EventQueuePtr SharedTunnelState::AddListener() {
  auto q = std::make_shared<EventQueue>(kQueueSize);
  std::unique_lock lock(mu);
  // A state already cleaned up hands out a closed queue, so its reader ends at once instead of
  // waiting for events that cannot come. The flag is read under the lock under which finishCleanup
  // sets it.
  if (cleaned) q->Close();
  else Listeners.push_back(q);
  return q;
}

// Closing under the exclusive lock means that no broadcast is using the queue at that moment. A
// queue that finishCleanup has already dropped is not found, and nothing happens.
void SharedTunnelState::RemoveListener(const EventQueuePtr& q) {
  std::unique_lock lock(mu);
  for (auto it = Listeners.begin(); it != Listeners.end(); ++it) {
    if (*it == q) {
      Listeners.erase(it);
      q->Close();
      return;
    }
  }
}

size_t SharedTunnelState::ListenerCount() {
  std::shared_lock lock(mu);
  return Listeners.size();
}

// Takes the event by value because it fills in AssetId, which callers leave empty. Joining,
// leaving and cleaning up need mu exclusively and so wait until the broadcast is over.
void SharedTunnelState::BroadcastStatusChange(TunnelStatusEvent e) {
  e.AssetId = AssetId;
  std::shared_lock lock(mu);
  for (const auto& q : Listeners) {
    if (q->TrySend(e)) continue;
    // Reached when the queue is full: with 100 events unread, the 101st waits up to a second and
    // is then lost for this page alone. Pages are served in turn, so three full queues can hold a
    // start or stop for three seconds.
    auto [ctx, cancel] = WithTimeout(Context(), kBlockedListener);
    bool sent = q->Send(e, ctx);
    cancel();
    if (!sent) log::Warn("Failed to send status event: listener blocked");
  }
}

std::shared_ptr<SharedTunnelState::Entry> SharedTunnelState::find(const std::string& id) {
  auto e = Tunnels.Load(id);
  if (!e) throw Error("tunnel not found: " + id);
  return *e;
}

// The caller holds e.mu for the whole start, so a second start or a stop of the same forwarding
// waits for the outcome. Two events go out: connected with port 0 before the attempt, then either
// connected with the port or disconnected with the error.
void SharedTunnelState::startLocked(Entry& e) {
  TunnelInfo& t = e.info;
  // Starting a running forwarding succeeds silently and sends no event.
  if (t.Connected) return;
  t.Connected = true;
  t.Error.clear();
  TunnelStatusEvent ev{"", t.Id, t.Name, true, "", NowMs(), 0};
  BroadcastStatusChange(ev);
  try {
    t.Tunnel = ssh::tunnel::NewTunnel(Ctx, SshClient, t.Config);
    t.Tunnel->Start();
  } catch (const std::exception& err) {
    // Null when NewTunnel itself threw; otherwise Start failed and the tunnel has to be closed
    // before it is let go.
    if (t.Tunnel) t.Tunnel->Close();
    t.Tunnel = nullptr;
    t.Connected = false;
    // Kept in the entry, so that a page asking for the status later still sees why the start
    // failed. The next start or a stop of a running forwarding clears it.
    t.Error = err.what();
    BroadcastStatusChange({"", t.Id, t.Name, false, t.Error, NowMs(), 0});
    throw;
  }
  t.StartTime = NowMs();
  // Read back from the config object shared with the tunnel, so a port changed there during Start
  // is the one reported.
  t.BindPort = t.Config->BindPort;
  BroadcastStatusChange({"", t.Id, t.Name, true, "", NowMs(), t.BindPort});
}

void SharedTunnelState::stopLocked(Entry& e) {
  TunnelInfo& t = e.info;
  // A forwarding that is not running sends no event and keeps the error of its last failed start.
  if (!t.Connected) return;
  if (t.Tunnel) t.Tunnel->Close();
  t.Tunnel = nullptr;
  t.Connected = false;
  t.Error.clear();
  BroadcastStatusChange({"", t.Id, t.Name, false, "", NowMs(), 0});
}

void SharedTunnelState::StartTunnel(const std::string& id) {
  auto e = find(id);
  std::lock_guard lock(e->mu);
  startLocked(*e);
}

void SharedTunnelState::StopTunnel(const std::string& id) {
  auto e = find(id);
  std::lock_guard lock(e->mu);
  stopLocked(*e);
}

void SharedTunnelState::StartAllTunnels() {
  Tunnels.Range([&](const std::string&, const std::shared_ptr<Entry>& e) {
    // Caught for each entry, so one failure does not end the round; callers therefore see no
    // error, and the pages learn of it from the events.
    try {
      std::lock_guard lock(e->mu);
      startLocked(*e);
    } catch (const std::exception& err) {
      // The entry's lock is released by now. Id can still be read, as it is set before the entry
      // is stored and not written afterwards.
      log::Error("tunnel {}: start: {}", e->info.Id, err.what());
    }
    return true;
  });
}

void SharedTunnelState::StopAllTunnels() {
  Tunnels.Range([&](const std::string&, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(e->mu);
    stopLocked(*e);
    return true;
  });
}

// Copies each entry under its lock and so waits for a start in progress: the result shows how the
// start ended, not the early "connected" that the first event announces.
std::vector<TunnelInfo> SharedTunnelState::GetTunnelStatus() {
  std::vector<TunnelInfo> out;
  Tunnels.Range([&](const std::string&, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(e->mu);
    out.push_back(e->info);
    return true;
  });
  return out;
}

namespace {

// After a page ended: with no page left, the state goes 2 s later unless a
// page came meanwhile.
void ReleasePage(const StatePtr& s) {
  // The generation tells this clean-up from later ones. If the last page leaves at generation 3, a
  // new page within the delay makes it 4, and its leaving makes it 5; the first task then finds no
  // pages, but 5 instead of 3, and leaves the work to the second.
  uint64_t gen;
  {
    std::lock_guard lock(s->pagesMu);
    if (--s->pages > 0) return;
    gen = ++s->generation;
  }
  std::weak_ptr<SharedTunnelState> weak = s;
  Go("tunnel-state-cleanup", [weak, gen] {
    std::this_thread::sleep_for(kCleanupDelay);
    auto st = weak.lock();
    if (!st) return;
    {
      // Under the map's lock, so that no page takes the state meanwhile.
      auto& g = globalTunnelStates();
      std::lock_guard lock(g.mu);
      // Map first, then pages, the same order as in GetOrCreateSharedState; the reverse could
      // deadlock with a page that is just joining.
      std::lock_guard pl(st->pagesMu);
      if (st->pages > 0 || st->generation != gen) return;
      auto it = g.m.find(st->AssetId);
      // CleanupSharedState may have removed this state during the delay, and a newer one may stand
      // under the same id; that one must not be erased.
      if (it == g.m.end() || it->second != st) return;
      g.m.erase(it);
    }
    // Runs after both locks are released, since it waits for entries that are being started and
    // closes connections.
    st->finishCleanup();
  });
}

}  // namespace

StatePtr GetOrCreateSharedState(const std::string& confId, const std::string& sshId, const ClientPtr& client,
                                bool ownsClient, const Context& pageCtx) {
  auto& g = globalTunnelStates();
  StatePtr s;
  {
    // Search and creation happen under one lock, so two pages opening together share one state.
    // For the later page sshId, client and ownsClient are ignored.
    std::lock_guard lock(g.mu);
    auto it = g.m.find(confId);
    if (it != g.m.end()) {
      s = it->second;
    } else {
      s = std::make_shared<SharedTunnelState>();
      s->AssetId = confId;
      s->SshId = sshId;
      s->SshClient = client;
      s->ownsClient = ownsClient;
      // The state gets a context of its own instead of the page's, or its forwardings would end
      // with the first page while others still use them.
      auto [ctx, cancel] = WithCancel(Context());
      s->Ctx = ctx;
      s->Cancel = cancel;
      g.m[confId] = s;
    }
    // Counted while the map's lock is still held, so a waiting clean-up either sees the page or
    // has removed the state before the search.
    std::lock_guard pl(s->pagesMu);
    s->pages++;
    s->generation++;
  }
  std::weak_ptr<SharedTunnelState> weak = s;
  pageCtx.OnCancel([weak] {
    if (auto st = weak.lock()) ReleasePage(st);
  });
  return s;
}

// Does not count a page: the pointer keeps the object in memory, but its clean-up can still run.
StatePtr FindSharedState(const std::string& confId) {
  auto& g = globalTunnelStates();
  std::lock_guard lock(g.mu);
  auto it = g.m.find(confId);
  return it == g.m.end() ? nullptr : it->second;
}

// Acts at once, whatever the number of open pages. The state leaves the map first, so a page
// arriving during the clean-up makes a new one.
void CleanupSharedState(const std::string& confId) {
  StatePtr s;
  {
    auto& g = globalTunnelStates();
    std::lock_guard lock(g.mu);
    auto it = g.m.find(confId);
    if (it == g.m.end()) return;
    s = it->second;
    g.m.erase(it);
  }
  s->finishCleanup();
}

// Both callers erase the state from the map first, so it runs once per state. Queues are closed
// before the forwardings, so no stop events go out, and the forwardings before the client that
// carries them.
void SharedTunnelState::finishCleanup() {
  {
    std::unique_lock lock(mu);
    cleaned = true;
    for (auto& q : Listeners) q->Close();
    Listeners.clear();
  }
  Tunnels.Range([](const std::string&, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(e->mu);
    if (e->info.Connected && e->info.Tunnel) e->info.Tunnel->Close();
    e->info.Tunnel = nullptr;
    e->info.Connected = false;
    return true;
  });
  // The registry entry under sshId hangs on this context.
  if (Cancel) Cancel();
  // A borrowed client is left open for its owner; one made by the set-up is closed here, after the
  // cancel above has withdrawn it from the registry.
  if (ownsClient && SshClient) {
    try {
      SshClient->Close();
    } catch (const std::exception& e) {
      log::Error("tunnel {}: ssh client close: {}", AssetId, e.what());
    }
  }
}

}  // namespace tolvan::remotecontrol::tunnel
