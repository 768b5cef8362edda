#include "core/plugins/tolvan-plugin-docker/core/session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/worker_pool.h"
#include "core/common/tls/tls.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-docker/core/compose.h"
#include "core/plugins/tolvan-plugin-docker/core/console.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/images.h"
#include "core/plugins/tolvan-plugin-docker/core/logs.h"
#include "core/plugins/tolvan-plugin-docker/core/requests.h"
#include "core/plugins/tolvan-plugin-docker/core/runtime.h"
#include "core/plugins/tolvan-plugin-docker/core/stats.h"

namespace tolvan::docker {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

constexpr int64_t kReadLimit = 131072;
constexpr auto kPollInterval = std::chrono::seconds(3);
// A ping of a poll cycle that finds the engine silent gives up after this.
constexpr auto kPollPingLimit = std::chrono::seconds(10);
// Each request of a poll cycle, its body included: an engine that sends a
// head and then goes silent fails that request, and the cycle goes on.
std::atomic<int64_t> pollRequestLimitMs{30000};

constexpr const char* kNotAvailable = "not available yet";
// The longest wait a tab's "timeout" can ask for (a larger number would
// overflow the clock).
constexpr int64_t kMaxTimeoutSeconds = 86400;
// The connect to this backend's own endpoint for a route over SSH.
constexpr auto kBackendConnect = std::chrono::seconds(10);

std::string Text(std::exception_ptr err) {
  if (!err) return "closed";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void CloseWith(const rpc::ConnPtr& conn, std::exception_ptr err) {
  try {
    conn->Close(err);
  } catch (const std::exception& e) {
    log::Info("docker: close: {}", e.what());
  }
}

void CloseWith(const rpc::ConnPtr& conn, const std::string& text) { CloseWith(conn, std::make_exception_ptr(Error(text))); }

bool IsPassphraseProtected(const std::string& pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

tls::ClientOptions TlsOptions(const DockerConnConfig& c) {
  tls::ClientOptions o;
  o.serverName = c.Host;
  if (!c.TlsCa.empty()) {
    if (tls::CountCertificates(c.TlsCa) == 0) throw Error("tls: no certificate in tlsCa");
    o.caPem = c.TlsCa;
    o.systemRoots = false;
  } else {
    // Saved connections without a CA were made against engines whose
    // certificate nobody checks; they keep working, with a warning.
    o.insecureSkipVerify = true;
    log::Warn("docker: the certificate of the engine at {} is not verified (no tlsCa)",
              net::JoinHostPort(c.Host, uint16_t(c.Port)));
  }
  if (!c.TlsCert.empty() || !c.TlsKey.empty()) {
    if (c.TlsCert.empty() || c.TlsKey.empty()) throw Error("tls: tlsCert and tlsKey go together");
    if (IsPassphraseProtected(c.TlsKey)) throw Error("tls client key is passphrase protected");
    try {
      tls::CheckKeyPair(c.TlsCert, c.TlsKey);
    } catch (const std::exception& e) {
      throw Error(std::string("tls: client certificate: ") + e.what());
    }
    o.certPem = c.TlsCert;
    o.keyPem = c.TlsKey;
  }
  return o;
}

std::string HostPort(const DockerConnConfig& c) {
  if (c.Port < 0 || c.Port > 65535) throw Error("invalid port " + std::to_string(c.Port));
  return net::JoinHostPort(c.Host, uint16_t(c.Port));
}

template <typename F>
void Async(const rpc::ConnPtr& conn, const char* method, F f) {
  conn->HandleFuncAsync(method, [f](const rpc::ConnPtr& c, const packet::Packet& req) { f(c, req); });
}


using ChannelHandler = void (*)(const rpc::ConnPtr&, const rpc::ChannelPtr&, const packet::Packet&);

// The channels of the table; an empty handler is not served yet.
const std::map<std::string, ChannelHandler>& Channels() {
  static const std::map<std::string, ChannelHandler> table = {
      {"imagePull", imagePullHandle},     {"imagePush", imagePushHandle}, {"imageBuild", imageBuildHandle},
      {"imageExport", imageExportHandle}, {"imageImport", imageImportHandle}, {"containerLog", containerLogHandle},
      {"containerConsole", containerConsoleHandle},      {"composeAction", composeActionHandle}};
  return table;
}

void ChannelLoop(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    auto it = Channels().find(kind);
    if (it == Channels().end()) return {};
    ChannelHandler h = it->second;
    if (!h) return [](const rpc::ChannelPtr& ch, const packet::Packet&) { ch->Refuse(1, kNotAvailable); };
    return [conn, h](const rpc::ChannelPtr& ch, const packet::Packet& req) { h(conn, ch, req); };
  });
}

// Ends the engine connections when the tab ends: the idle ones now, the
// ones still answering (the poller's, a command's) as their answers end.
void OnSessionClose(const rpc::ConnPtr& conn, std::exception_ptr err) {
  log::Info("docker: rpc closed: {}", Text(err));
  // Commands still running in containers end with the tab.
  releaseRuntimeResources(conn->Session());
  if (auto c = conn->Session().Load(kClientKey)) {
    if (auto* client = std::any_cast<engine::ClientPtr>(&*c)) (*client)->Close();
  }
}

}  // namespace

DockerConnConfig DecodeDockerConnConfig(std::string_view text) {
  json j = json::parse(text);
  DockerConnConfig c;
  if (j.is_null()) return c;
  Object o(j, "DockerConnConfig");
  o.Read("name", c.Name);
  o.Read("timeout", c.Timeout);
  o.Read("protocol", c.Protocol);
  o.Read("path", c.Path);
  o.Read("host", c.Host);
  o.Read("port", c.Port);
  o.Read("sshConnToken", c.SshConnToken);
  o.Read("sshPassword", c.SshPassword);
  o.Read("tlsCa", c.TlsCa);
  o.Read("tlsCert", c.TlsCert);
  o.Read("tlsKey", c.TlsKey);
  if (const json* p = o.Find("proxy"); p && !p->is_null()) {
    if (!p->is_object()) jsonrecord::ThrowUnmarshal(*p, o.FieldName("proxy"), "ProxyConf");
    try {
      c.Proxy = p->get<netproxy::ProxyConf>();
    } catch (const json::exception& e) {
      throw Error(std::string("json: cannot unmarshal proxy: ") + e.what());
    }
  }
  return c;
}

std::string EngineUrl(const DockerConnConfig& c) {
  switch (c.Protocol) {
    case 0:
      return "http://" + HostPort(c);
    case 6:
      return "https://" + HostPort(c);
    default:
      return "http://localhost:2375";
  }
}

size_t ConnsPerHost(const DockerConnConfig& c) { return c.Protocol == 1 || c.Protocol == 2 ? 3 : 10; }

bool OverNc(const DockerConnConfig& c) { return !c.SshConnToken.empty() && (c.Protocol == 2 || c.Protocol == 3); }

bool InputEndLost(const DockerConnConfig& c) { return OverNc(c) && !c.NcHalfCloses; }

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}

namespace {

// A remote command's error text, gathered until it is whole, then told once.
class RemoteErrorText : public std::enable_shared_from_this<RemoteErrorText> {
 public:
  explicit RemoteErrorText(RemoteErrorFunc tell) : tell_(std::move(tell)) {}
  std::exception_ptr Add(const std::string& chunk) {
    std::string whole;
    {
      std::lock_guard l(mu_);
      if (told_) return std::make_exception_ptr(Error(text_));
      text_ += chunk;
      if (text_.empty() || (text_.back() != '\n' && text_.size() < kWhole)) {
        if (!waiting_) {
          waiting_ = true;
          std::weak_ptr<RemoteErrorText> self = shared_from_this();
          Go("docker-remote-error", [self] {
            std::this_thread::sleep_for(kRest);
            if (auto me = self.lock()) me->Tell();
          });
        }
        return nullptr;
      }
    }
    Tell();
    std::lock_guard l(mu_);
    return std::make_exception_ptr(Error(text_));
  }

 private:
  static constexpr size_t kWhole = 4096;
  static constexpr auto kRest = std::chrono::milliseconds(200);
  void Tell() {
    std::string text;
    {
      std::lock_guard l(mu_);
      if (told_) return;
      told_ = true;
      text = text_;
    }
    if (tell_) tell_(text);
  }
  RemoteErrorFunc tell_;
  std::mutex mu_;
  std::string text_;
  bool waiting_ = false, told_ = false;
};

engine::DialFunc MakeSshDialer(const DockerConnConfig& c, RemoteErrorFunc onRemoteError) {
  std::string base = plugin::Env().AgentEndpoint + "/remote-control";
  std::string token = strutil::QueryEscape(c.SshConnToken);
  switch (c.Protocol) {
    case 0:
    case 6:
    case 1: {
      std::string url = base + "/ssh-tunnel?token=" + token + "&addr=" +
                        strutil::QueryEscape(c.Protocol == 1 ? c.Path : HostPort(c)) +
                        "&protocol=" + (c.Protocol == 1 ? "unix" : "tcp");
      return [url](const Context& ctx, const std::string&, const std::string&) {
        return plugin::NewSshTunnelConn(url, plugin::Env().Token, plugin::Env().CurrentPluginId, ctx, kBackendConnect);
      };
    }
    case 2:
    case 3: {
      bool sudo = c.Protocol == 2;
      // With -N nc shuts the socket's writing side when its input ends, so
      // the engine sees the end of a command's input.
      std::string cmd = std::string(sudo ? "sudo -S " : "") + (c.NcHalfCloses ? "nc -N -U " : "nc -U ") + ShellQuote(c.Path);
      std::string url = base + "/ssh-exec?token=" + token + "&cmd=" + strutil::QueryEscape(cmd);
      std::string password = sudo ? c.SshPassword : "";
      return [url, password, sudo, onRemoteError](const Context& ctx, const std::string&, const std::string&) -> net::ConnPtr {
        // What the command says on its error stream (nc's failures, sudo's
        // refusal) ends the tab with that text. A program writes its message
        // in pieces ("nc: ", then the reason): the text is whole at a line
        // end, or once the stream has rested a moment (a prompt has no line
        // end).
        auto text = std::make_shared<RemoteErrorText>(onRemoteError);
        auto cb = [text](const std::string& chunk) { return text->Add(chunk); };
        return plugin::NewSshExecConn(url, plugin::Env().Token, plugin::Env().CurrentPluginId, password, ctx,
                                      kBackendConnect, sudo, cb);
      };
    }
    default: {
      auto p = c.Protocol;
      return [p](const Context&, const std::string&, const std::string&) -> net::ConnPtr {
        throw Error("protocol " + std::to_string(p) + " cannot reach an engine through an ssh connection");
      };
    }
  }
}

// nc -h prints its options on the error stream; openbsd's names -N as
// "Shutdown the network socket after EOF on stdin". Run by sh whatever the
// account's shell, and answered on the output stream.
constexpr const char* kNcHasN = "nc -h 2>&1 | grep -q -e '-N[[:space:]]*Shutdown'";
constexpr auto kNcProbeLimit = std::chrono::seconds(5);

}  // namespace

bool HostNcHalfCloses(const DockerConnConfig& c, const Context& ctx) {
  if (!OverNc(c)) return false;
  std::string probe = kNcHasN;
  // Through sudo, -N only where sudo lets the account run that very command
  // (a rule naming "nc -U <path>" would refuse the -N form). The password
  // goes on the probe's input, never its command line; a wrong one meets
  // the input's end and fails at once.
  const bool sudo = c.Protocol == 2;
  if (sudo) probe += " && sudo -S -p '' -l nc -N -U " + ShellQuote(c.Path) + " >/dev/null 2>&1";
  probe += " && echo N";
  std::string url = plugin::Env().AgentEndpoint + "/remote-control/ssh-exec?token=" +
                    strutil::QueryEscape(c.SshConnToken) + "&cmd=" +
                    strutil::QueryEscape("sh -c " + ShellQuote(probe));
  auto [pctx, cancel] = WithTimeout(ctx, kNcProbeLimit);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  try {
    auto conn = plugin::NewSshExecConn(url, plugin::Env().Token, plugin::Env().CurrentPluginId, "", pctx,
                                       kBackendConnect, false, nullptr);
    CancelScope stop(pctx, [conn] { conn->Close(); });
    if (sudo && !c.SshPassword.empty()) conn->Write(c.SshPassword + "\n");
    conn->CloseWrite();
    conn->SetReadDeadline(Clock::now() + kNcProbeLimit);
    std::string out;
    char buf[64];
    while (out.size() < 64) {
      size_t n = conn->Read(buf, sizeof buf);
      if (n == 0) break;
      out.append(buf, n);
    }
    conn->Close();
    // The last line: a login script may print before it.
    std::string_view text = strutil::TrimSpace(out);
    size_t nl = text.rfind('\n');
    if (nl != std::string_view::npos) text = strutil::TrimSpace(text.substr(nl + 1));
    return text == "N";
  } catch (const std::exception& e) {
    // The connection that follows meets the same trouble and reports it.
    log::Info("docker: asking the host about its nc: {}", e.what());
    return false;
  }
}

engine::DialFunc MakeDialer(const DockerConnConfig& c, RemoteErrorFunc onRemoteError) {
  if (!c.SshConnToken.empty()) return MakeSshDialer(c, std::move(onRemoteError));
  switch (c.Protocol) {
    case 0:
    case 6: {
      std::string addr = HostPort(c);
      std::string host = c.Host;
      auto port = uint16_t(c.Port);
      std::optional<netproxy::ProxyConf> proxy = c.Proxy;
      return [addr, host, port, proxy](const Context& ctx, const std::string&, const std::string&) {
        if (proxy) return proxy->Dial(ctx, "tcp", addr);
        return net::DialTcp(ctx, host, port, net::DialOptions{Duration::zero(), true, true});
      };
    }
    case 1:
    case 2:
    case 3: {
      std::string path = c.Path;
      return [path](const Context& ctx, const std::string&, const std::string&) { return net::DialUnix(ctx, path); };
    }
    default: {
      auto limit = std::chrono::seconds(std::clamp<int64_t>(c.Timeout, 0, kMaxTimeoutSeconds));
      return [limit](const Context& ctx, const std::string&, const std::string& address) {
        auto [host, port] = net::SplitHostPort(address);
        return net::DialTcp(ctx, host, port, net::DialOptions{limit, true, true});
      };
    }
  }
}

engine::ClientPtr NewApiClient(const DockerConnConfig& c, RemoteErrorFunc onRemoteError) {
  engine::Options o;
  o.baseUrl = EngineUrl(c);
  if (c.Protocol == 6) o.tls = TlsOptions(c);
  o.dial = MakeDialer(c, std::move(onRemoteError));
  if (OverNc(c)) {
    // nc on the host keeps running while the engine keeps the socket open,
    // whatever happens to its input: a last request that the engine answers
    // by closing lets it end.
    o.closeIdle = [](net::Conn& conn) {
      auto* exec = dynamic_cast<plugin::SshExecConn*>(&conn);
      if (!exec) return;
      static constexpr std::string_view kGoodbye = "GET /_ping HTTP/1.1\r\nHost: localhost:2375\r\nConnection: close\r\n\r\n";
      exec->DireWrite(kGoodbye.data(), kGoodbye.size());
      exec->CloseWrite();
    };
  }
  o.maxIdleConns = 100;
  o.maxConnsPerHost = o.maxIdleConnsPerHost = ConnsPerHost(c);
  o.idleConnTimeout = std::chrono::hours(24);
  return engine::Client::New(std::move(o));
}

bool SendText(const rpc::ChannelPtr& ch, const char* method, const std::string& text) {
  try {
    ch->Send(packet::CreatePacket(method, 0, text));
    return true;
  } catch (const std::exception& e) {
    log::Info("docker: channel send: {}", e.what());
    return false;
  }
}

std::string PluginUrl(const rpc::ConnPtr& conn, const std::string& path) {
  auto v = conn->Session().Load(kHttpReqKey);
  if (!v) throw Error("the session has no request to build links from");
  return plugin::FormatPluginUrl(*std::any_cast<std::shared_ptr<http::Request>>(*v), path);
}

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Info("docker: channel close: {}", e.what());
  }
}

void Success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v) { rpc::ReplyOk(conn, req, v); }
void Fail(const rpc::ConnPtr& conn, const packet::Packet& req, const std::exception& err) {
  rpc::ReplyError(conn, req, err.what());
}
void Fail(const rpc::ConnPtr& conn, const packet::Packet& req, std::string_view text) { rpc::ReplyError(conn, req, text); }

engine::ClientPtr getApiClient(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(kClientKey);
  if (!v) throw Error("the session has no engine client");
  return std::any_cast<engine::ClientPtr>(*v);
}

void registerHandle(const rpc::ConnPtr& conn) {
  conn->HandleFunc("getConnId", getConnIdHandle);
  registerRequestHandlers(conn);
  Async(conn, "composeConfigRead", composeConfigReadHandle);
  Async(conn, "composeConfigWrite", composeConfigWriteHandle);
  Async(conn, "stats", statsHandle);
  Async(conn, "containerStatsMap", containerStatsMapHandle);
  Async(conn, "containerStats", containerStatsHandle);
  registerRuntimeHandle(conn);
  rpc::GoSafe(conn, [conn] { ChannelLoop(conn); });
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context::Background(), kReadLimit);
  } catch (const std::exception& e) {
    log::Error("docker: accept: {}", e.what());
    return;
  }
  packet::Packet first;
  DockerConnConfig config;
  try {
    first = conn->Read();
  } catch (const std::exception& e) {
    log::Error("docker: read the settings: {}", e.what());
    return CloseWith(conn, std::current_exception());
  }
  try {
    config = DecodeDockerConnConfig(first.Bytes());
  } catch (const std::exception& e) {
    log::Error("docker: decode the settings: {}", e.what());
    return CloseWith(conn, e.what());
  }
  Go("docker-reader", [conn] {
    try {
      if (auto err = conn->StartHandler()) log::Info("docker: connection ended: {}", Text(err));
    } catch (const std::exception& e) {
      log::Error("docker: reader failed: {}", e.what());
    }
  });
  conn->OnClose(OnSessionClose);

  if (OverNc(config)) config.NcHalfCloses = HostNcHalfCloses(config, conn->Ctx());
  engine::ClientPtr client;
  try {
    std::weak_ptr<rpc::Conn> weak = conn;
    client = NewApiClient(config, [weak](const std::string& text) {
      if (auto c = weak.lock()) CloseWith(c, text);
    });
  } catch (const std::exception& e) {
    log::Error("docker: engine client: {}", e.what());
    return CloseWith(conn, e.what());
  }
  conn->Session().Store(kClientKey, client);

  auto limit = std::chrono::seconds(std::clamp<int64_t>(config.Timeout, 5, kMaxTimeoutSeconds));
  {
    auto [pctx, cancel] = WithTimeout(conn->Ctx(), limit);
    try {
      client->Ping(pctx);
      cancel();
    } catch (const std::exception& e) {
      bool expired = pctx.Done() && !conn->Ctx().Done();
      cancel();
      log::Error("docker: ping: {}", e.what());
      if (expired) return CloseWith(conn, std::make_exception_ptr(rpc::TimeoutError()));
      return CloseWith(conn, e.what());
    }
  }

  std::string key = globaldata::Store(SessionEntry{conn}, conn->Ctx());
  conn->Session().Store(kGlobalDataIdKey, key);
  try {
    conn->Session().Store(kContainerListKey, client->ContainerList(conn->Ctx(), true));
  } catch (const std::exception& e) {
    log::Error("docker: container list: {}", e.what());
    return CloseWith(conn, e.what());
  }
  conn->Session().Store(kConfigKey, config);
  auto opened = std::make_shared<http::Request>();
  opened->method = r.method;
  opened->target = r.target;
  opened->path = r.path;
  opened->rawPath = r.rawPath;
  opened->rawQuery = r.rawQuery;
  opened->scheme = r.scheme;
  opened->host = r.host;
  opened->header = r.header;
  opened->tls = r.tls;
  opened->remoteAddr = r.remoteAddr;
  conn->Session().Store(kHttpReqKey, opened);
  registerHandle(conn);
  Go("docker-poller", [conn] { RunPoller(conn); });
  try {
    conn->Reply("init", key, first);
  } catch (const std::exception& e) {
    log::Error("docker: init reply: {}", e.what());
    return CloseWith(conn, e.what());
  }
}

// ---- poller ----

namespace {

// f(rctx) under a child context bounded by the poll request limit; a request
// cut by that limit fails with an error that names it.
template <class F>
std::string PollRequest(const Context& ctx, const char* what, F f) {
  auto limit = std::chrono::milliseconds(pollRequestLimitMs.load());
  auto [rctx, cancel] = WithTimeout(ctx, limit);
  try {
    std::string out = f(rctx);
    cancel();
    return out;
  } catch (const std::exception& e) {
    cancel();
    if (rctx.Done() && !ctx.Done())
      throw Error(std::string(what) + ": no whole answer within the poll request limit of " +
                  std::to_string(limit.count()) + " ms");
    throw;
  }
}

}  // namespace

void RunPoller(const rpc::ConnPtr& conn) {
  engine::ClientPtr client = getApiClient(conn);
  const Context ctx = conn->Ctx();
  WorkerPool pool(3);
  std::map<std::string, Stats> raw;
  ContainerStatsMapPtr current = std::make_shared<const ContainerStatsMap>();

  auto cycle = [&]() -> bool {
    std::string list;
    bool listed = false;
    try {
      list = PollRequest(ctx, "container list", [&](const Context& c) { return client->ContainerList(c, true); });
      listed = true;
    } catch (const std::exception& e) {
      log::Info("docker: poll: container list: {}", e.what());
    }
    EngineInfo info;
    try {
      info = DecodeEngineInfo(PollRequest(ctx, "info", [&](const Context& c) { return client->Info(c); }));
    } catch (const std::exception& e) {
      log::Info("docker: poll: info: {}", e.what());
    }
    if (conn->IsClosed()) return false;
    if (!listed) {
      std::string last;
      bool alive = false;
      for (int i = 0; i < 3 && !alive; i++) {
        auto [pctx, cancel] = WithTimeout(Context::Background(), kPollPingLimit);
        try {
          client->Ping(pctx);
          alive = true;
        } catch (const engine::BusyError& e) {
          // Streams hold every connection (nc over SSH allows three).
          log::Info("docker: poll: {}", e.what());
          alive = true;
        } catch (const std::exception& e) {
          last = e.what();
        }
        cancel();
      }
      if (!alive) {
        log::Info("docker: the engine stopped answering: {}", last);
        CloseWith(conn, last);
        return false;
      }
    } else {
      conn->Session().Store(kContainerListKey, list);
      std::vector<std::string> ids;
      try {
        json j = json::parse(list);
        if (j.is_array())
          for (auto& c : j)
            if (c.is_object() && c.contains("Id") && c["Id"].is_string()) ids.push_back(c["Id"]);
      } catch (const json::exception& e) {
        log::Info("docker: poll: container list: {}", e.what());
      }
      auto next = std::make_shared<ContainerStatsMap>();
      std::mutex mu;
      std::condition_variable cv;
      size_t pending = ids.size();
      ContainerStatsMapPtr prev = current;
      for (const std::string& id : ids) {
        auto job = [&, id] {
          try {
            std::string text =
                PollRequest(ctx, "statistics", [&](const Context& c) { return client->ContainerStatsOneShot(c, id); });
            Stats s = DecodeStats(text);
            std::lock_guard l(mu);
            auto r = raw.find(id);
            auto p = prev->find(id);
            next->emplace(id, Summarize(id, s, r == raw.end() ? nullptr : &r->second, p == prev->end() ? nullptr : &p->second,
                                        std::chrono::system_clock::now()));
            raw[id] = s;
          } catch (const std::exception& e) {
            log::Info("docker: poll: statistics of {}: {}", id, e.what());
          }
          std::lock_guard l(mu);
          if (--pending == 0) cv.notify_all();
        };
        if (pool.WaitingQueueSize() < 3) {
          pool.Submit(job);
        } else {
          pool.SubmitWait(job);
        }
      }
      std::unique_lock l(mu);
      cv.wait(l, [&] { return pending == 0; });
      // Samples of containers that are gone are not kept.
      std::set<std::string> listedIds(ids.begin(), ids.end());
      std::erase_if(raw, [&](const auto& kv) { return !listedIds.count(kv.first); });
      current = next;
    }
    conn->Session().Store(kStatsKey, SumStats(*current, info));
    conn->Session().Store(kContainerStatsMapKey, current);
    return true;
  };

  while (!conn->IsClosed()) {
    if (!cycle()) break;
    if (ctx.WaitFor(kPollInterval)) break;
  }
  pool.StopWait();
}

void SetPollRequestLimitForTesting(std::chrono::milliseconds limit) { pollRequestLimitMs = limit.count(); }

// ---- requests ----

void getConnIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto v = conn->Session().Load(kGlobalDataIdKey);
  Success(conn, req, v ? std::any_cast<std::string>(*v) : std::string());
}

void statsHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto v = conn->Session().Load(kStatsKey);
  if (!v) return Fail(conn, req, "no data");
  Success(conn, req, EncodeStatsSummary(std::any_cast<StatsSummary>(*v)));
}

void containerStatsMapHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto v = conn->Session().Load(kContainerStatsMapKey);
  if (!v) return Success(conn, req, std::string("{}"));
  Success(conn, req, EncodeContainerStatsMap(*std::any_cast<ContainerStatsMapPtr>(*v)));
}

void containerStatsHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  std::string id;
  try {
    json j = json::parse(req.Bytes());
    Object o(j, "ContainerReq");
    o.Read("id", id);
  } catch (const std::exception& e) {
    return Fail(conn, req, e);
  }
  auto v = conn->Session().Load(kContainerStatsMapKey);
  if (!v) return Fail(conn, req, "no data");
  const auto& m = *std::any_cast<ContainerStatsMapPtr>(*v);
  auto it = m.find(id);
  if (it == m.end()) return Fail(conn, req, "no data");
  Success(conn, req, EncodeContainerStats(it->second));
}

}  // namespace tolvan::docker
