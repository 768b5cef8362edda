// The tunnel manager page ("/tunnel"): the saved forwardings of an SSH host
// (an asset), started and stopped on request, over one SSH client per asset.
// Every page that has the asset open shares its state and gets a
// "tunnelStatusChange" push for each start, failure and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/http/http.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel/tunnel.h"

namespace tolvan::remotecontrol::tunnel {

using ClientPtr = std::shared_ptr<sshclient::Client>;

struct TunnelConfigItem {
  std::string Id;
  std::string Name;
  int Type = 0;
  std::string BindIp;
  uint16_t BindPort = 0;
  std::string SrcIp;
  uint16_t SrcPort = 0;
  bool Disabled = false;
  std::string SocksUser;
  std::string SocksPassword;
};

struct sshAuth {
  int Type = 0;
  std::string Password;
  std::string PrivateKey;
  std::string AgentSocketPath;
};

struct SshConnectionConfig {
  std::string Host;
  uint16_t Port = 0;  // 0: 22
  std::string User;
  std::vector<sshAuth> Auths;
  int Timeout = 0;
  bool EnableCompression = false;
  netproxy::ProxyConf Proxy;  // absent: direct
};

struct TunnelConfig {
  std::string ConfId;
  std::string SshId;
  std::string SshConnToken;
  std::vector<TunnelConfigItem> Tunnels;
  std::optional<SshConnectionConfig> SshConf;
};

// Throws the decoder's text.
TunnelConfig DecodeTunnelConfig(std::string_view json);

// The status of one forwarding.
struct TunnelInfo {
  std::string Id;
  std::string Name;
  int Type = 0;
  std::string BindIp;
  uint16_t BindPort = 0;
  std::string SrcIp;
  uint16_t SrcPort = 0;
  bool Connected = false;
  std::string Error;
  int64_t StartTime = 0;  // ms since 1970
  // Never sent.
  ssh::tunnel::TunnelPtr Tunnel;
  ssh::tunnel::ConfigPtr Config;
};
std::string EncodeTunnelInfo(const TunnelInfo& t);

struct TunnelStatusEvent {
  std::string AssetId;
  std::string TunnelId;
  std::string TunnelName;
  bool Connected = false;
  std::string Error;
  int64_t Timestamp = 0;
  uint16_t BindPort = 0;
};
std::string EncodeTunnelStatusEvent(const TunnelStatusEvent& e);

using EventQueue = Chan<TunnelStatusEvent>;
using EventQueuePtr = std::shared_ptr<EventQueue>;

// One asset's client, forwardings and the queues of the pages that show it.
class SharedTunnelState {
 public:
  std::string AssetId;
  std::string SshId;
  ClientPtr SshClient;
  Context Ctx;
  CancelFunc Cancel;

  // Adds the forwarding when its id is new (false when it was there).
  bool AddTunnel(const TunnelConfigItem& item);
  EventQueuePtr AddListener();
  void RemoveListener(const EventQueuePtr& q);
  size_t ListenerCount();
  void BroadcastStatusChange(TunnelStatusEvent e);
  // Throws "tunnel not found: <id>" or the start's failure.
  void StartTunnel(const std::string& id);
  void StopTunnel(const std::string& id);
  void StartAllTunnels();
  void StopAllTunnels();
  std::vector<TunnelInfo> GetTunnelStatus();

  // The rest is the state's own and its registry's (state.cc).
  struct Entry {
    std::mutex mu;  // serialises start, stop, clean-up and status copies
    TunnelInfo info;
  };
  std::shared_ptr<Entry> find(const std::string& id);
  void startLocked(Entry& e);
  void stopLocked(Entry& e);
  void finishCleanup();

  SyncMap<std::string, std::shared_ptr<Entry>> Tunnels;
  std::shared_mutex mu;  // guards Listeners
  std::vector<EventQueuePtr> Listeners;
  std::mutex pagesMu;
  int pages = 0;                // open pages of the asset
  uint64_t generation = 0;      // bumped by each page that comes or goes
  bool cleaned = false;
  bool ownsClient = false;      // made by the set-up: closed with the state
};
using StatePtr = std::shared_ptr<SharedTunnelState>;

// The state of confId, made with client (owned: closed at the clean-up) when
// there is none; counts one more page whose context is pageCtx. The state is
// cleaned up 2 s after its last page ended.
StatePtr GetOrCreateSharedState(const std::string& confId, const std::string& sshId, const ClientPtr& client,
                                bool ownsClient, const Context& pageCtx);
StatePtr FindSharedState(const std::string& confId);
// Closes the queues and the running forwardings, removes the state; closes
// a client of its own.
void CleanupSharedState(const std::string& confId);

// "/tunnel".
void WsHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::remotecontrol::tunnel
