// The Docker tab's session: one WebSocket ("/ws") bound to one engine. Its
// settings, the engine client it makes, the set-up, the request and channel
// table, the reply functions every handler answers with, and the statistics
// poller.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/http/headers.h"
#include "core/common/http/http.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"

namespace tolvan::docker {

// Session keys.
inline constexpr const char* kGlobalDataIdKey = "globalDataId";
inline constexpr const char* kClientKey = "client";
inline constexpr const char* kConfigKey = "config";
// A std::shared_ptr<http::Request>: the request that opened the tab, from
// which links for the browser are built.
inline constexpr const char* kHttpReqKey = "httpReq";
inline constexpr const char* kContainerListKey = "containerList";
inline constexpr const char* kStatsKey = "stats";
inline constexpr const char* kContainerStatsMapKey = "containerStatsMap";

// The first packet's settings.
struct DockerConnConfig {
  std::string Name;
  int64_t Timeout = 0;  // seconds
  int64_t Protocol = 0;
  std::string Path;
  std::string Host;
  int64_t Port = 0;
  std::string SshConnToken;
  std::string SshPassword;
  std::optional<netproxy::ProxyConf> Proxy;
  // TLS (protocol 6): the CA that signs the engine's certificate, and the
  // client certificate and key the engine may ask for, all PEM.
  std::string TlsCa, TlsCert, TlsKey;
  // Learnt from the host, not sent by the page: its nc passes the end of
  // its input on to the engine ("nc -N").
  bool NcHalfCloses = false;
};
// Keys match exactly, else without regard to case; throws the decoder's error.
DockerConnConfig DecodeDockerConnConfig(std::string_view text);

// What the plugin's registry holds for a tab under its "globalDataId".
struct SessionEntry {
  std::weak_ptr<rpc::Conn> conn;
};

// One single-quoted word for a remote shell (a quote inside as '\'').
std::string ShellQuote(std::string_view s);

// The engine URL and connections per host of a transport code.
std::string EngineUrl(const DockerConnConfig& c);
size_t ConnsPerHost(const DockerConnConfig& c);
// The engine is reached through nc on the SSH terminal's host (protocols 2
// and 3 with a terminal's token).
bool OverNc(const DockerConnConfig& c);
// Over nc, without -N: the end of a command's input never reaches the engine.
bool InputEndLost(const DockerConnConfig& c);
// Asks the terminal's host whether its nc has -N (bounded by ctx and a few
// seconds; false when it cannot tell).
bool HostNcHalfCloses(const DockerConnConfig& c, const Context& ctx);
// Told the text a remote command wrote on its error stream (the "nc"
// transports over SSH); the tab closes with it.
using RemoteErrorFunc = std::function<void(const std::string& text)>;
// The session's dialer. With an SSH terminal's token every connection goes
// through that terminal: a tunnel (protocols 0, 1, 6) or "nc -U" on the
// host (3; 2 through "sudo -S", answered with SshPassword).
engine::DialFunc MakeDialer(const DockerConnConfig& c, RemoteErrorFunc onRemoteError = {});
// The engine client of the settings, TLS checked before anything is dialled.
engine::ClientPtr NewApiClient(const DockerConnConfig& c, RemoteErrorFunc onRemoteError = {});

void WsHandle(http::ResponseWriter& w, http::Request& r);
void registerHandle(const rpc::ConnPtr& conn);

// Sends one packet (method, text) on the channel; false (logged) when it
// cannot go out.
bool SendText(const rpc::ChannelPtr& ch, const char* method, const std::string& text);
// An absolute URL of the plugin's route path for the page, built from the
// session's upgrade request ("httpReq").
std::string PluginUrl(const rpc::ConnPtr& conn, const std::string& path);

// Closes a channel once; a close that cannot be sent is logged.
void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason);

// Replies under the request's own method; a failed reply is logged.
void Success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v);
// Logs the error and replies "error" with its text.
void Fail(const rpc::ConnPtr& conn, const packet::Packet& req, const std::exception& err);
void Fail(const rpc::ConnPtr& conn, const packet::Packet& req, std::string_view text);
// The session's engine client; throws when the session has none.
engine::ClientPtr getApiClient(const rpc::ConnPtr& conn);

// The statistics poller of a session, until the connection ends.
void RunPoller(const rpc::ConnPtr& conn);
// The limit of each poll request (30 s unless a test sets a shorter one).
void SetPollRequestLimitForTesting(std::chrono::milliseconds limit);

// The statistics requests.
void getConnIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void statsHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void containerStatsMapHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void containerStatsHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

}  // namespace tolvan::docker
