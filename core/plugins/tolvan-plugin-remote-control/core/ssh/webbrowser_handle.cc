// "startTunnelForWebBrowser": a browser whose connections go through the
// terminal's SSH client and whose host names the remote host resolves.
#include <arpa/inet.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/webproxy/webproxy.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// The cap holds for each NameCache, so the IPv4 and the IPv6 cache may keep this many names
// apiece.
constexpr size_t kCacheNames = 4096;
constexpr auto kRemoteLookupLimit = std::chrono::seconds(30);

// Names to addresses, the oldest dropped beyond the cap.
class NameCache {
 public:
  std::optional<std::string> Get(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = m_.find(name);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  // The first address stored for a name stays: emplace refuses a second one, and returning early
  // keeps each name in order_ just once. Storing the 4097th name erases the one stored first. Get
  // does not renew a name's place, so age counts from storing, not from use.
  void Put(const std::string& name, const std::string& addr) {
    std::lock_guard lock(mu_);
    if (!m_.emplace(name, addr).second) return;
    order_.push_back(name);
    if (order_.size() > kCacheNames) {
      m_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
  std::deque<std::string> order_;
};

// One of these is shared by every copy of the function RemoteResolve returns, so the SOCKS5
// resolver and the DNS server fill and read the same caches.
struct RemoteLookup {
  std::mutex mu;  // one remote look-up at a time
  NameCache v4, v6;
};

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// The remote host's answer through dig; only plain host names are asked
// (dig reads an argument that starts with '-' as an option even quoted).
webproxy::DNSResolveFunc RemoteResolve(const ClientPtr& client) {
  auto look = std::make_shared<RemoteLookup>();
  // The function may be copied and kept for long, so by itself it does not keep the SSH client
  // alive.
  std::weak_ptr<sshclient::Client> weak = client;
  return [look, weak](const std::string& name, webproxy::DNSQueryType t) -> std::string {
    if (t != webproxy::TypeA && t != webproxy::TypeAAAA) throw Error("unsupported query type");
    const char* kind = t == webproxy::TypeA ? "A" : "AAAA";
    NameCache& cache = t == webproxy::TypeA ? look->v4 : look->v6;
    if (auto hit = cache.Get(name)) return *hit;
    // Throwing here is how a name is handed on: both callers in the web proxy catch it and ask
    // this machine's resolver.
    if (!webproxy::IsLdhName(name)) throw Error("not a host name: left to this machine's resolver");
    std::lock_guard lock(look->mu);
    // A caller that waited for the lock may find that the one before it has just stored this name;
    // without this second look dig would run again.
    if (auto hit = cache.Get(name)) return *hit;
    auto cl = weak.lock();
    if (!cl) throw Error("ssh connection closed");
    // A silent server or a hanging dig must not hold the caller for ever.
    auto [ctx, stop] = WithTimeout(Context(), kRemoteLookupLimit);
    // Ends the timeout context on every way out, the throws below included.
    struct Stop {
      CancelFunc f;
      ~Stop() { f(); }
    } stopper{stop};
    std::exception_ptr err;
    std::string out;
    try {
      auto session = cl->NewSession(ctx);
      out = session->CombinedOutput(std::string("dig +short ") + kind + " " + shellQuote(name), &err, ctx);
      session->Close();
    } catch (...) {
      // Kept rather than rethrown, so that a failed session and a failed command meet the same
      // checks below.
      err = std::current_exception();
    }
    // Comes before the general case, which would otherwise report a timeout as any other failure.
    // The 30 in the text repeats kRemoteLookupLimit; change both together.
    if (err && ctx.Err() == kContextDeadlineExceeded) throw Error("dig command failed: no answer within 30 s");
    if (err) throw Error("dig command failed: " + ExceptionMessage(err));
    std::string text(strutil::TrimSpace(out));
    if (text.empty()) throw Error(std::string("no ") + kind + " record found");
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line(strutil::TrimSpace(std::string_view(text).substr(start, nl - start)));
      bool ok = t == webproxy::TypeA ? IsIPv4(line) : (IsIPv6(line) && !IsIPv4(line));
      if (ok) {
        // Failures are not stored, so a name that failed is asked again next time.
        cache.Put(name, line);
        return line;
      }
      start = nl + 1;
    }
    throw Error(std::string("no valid ") + kind + " record found");
  };
}

}  // namespace

// Builds the proxy on the connection's SSH client, starts it, then opens the browser with the
// proxy's address. The order matters, since the browser's address needs the port chosen when the
// proxy was made. A std::exception from any step becomes an error reply.
void startTunnelForWebBrowser(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    // The payload is a startTunnelReq; nothing of it is used.
    {
      // An empty payload is read as JSON null, because parsing an empty text would throw.
      auto j = nlohmann::json::parse(req.Bytes().empty() ? std::string_view("null") : req.Bytes());
      jsonrecord::BasicObject<nlohmann::json> o(j, "startTunnelReq");
      o.Get<std::string>("tunnelId");
      o.Get<bool>("autoClose");
    }
    auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient);
    if (!client || !*client) throw Error("ssh connection disconnected");
    webproxy::WebProxyConfig conf;
    conf.BindAddress = "127.0.0.1";
    conf.Resolve = RemoteResolve(*client);
    auto proxy = webproxy::NewWebProxy(*client, &conf);
    proxy->Start();
    std::string proxyAddr = "socks5://" + proxy->Addr();
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be removed costs a warning
    // and the browser still opens.
    std::filesystem::remove_all(std::filesystem::path(plugin::GetPersistentDir("remote-control")) / "chrome-data", ec);
    if (ec) log::Warn("web browser: chrome-data not removed: {}", ec.message());
    try {
      executil::OpenChrome("", proxyAddr, nullptr, {}, "", true);
    } catch (...) {
      // The started tasks hold the proxy themselves, so letting go of this pointer would not end
      // it, and the close action is not registered yet.
      proxy->Stop();
      throw;
    }
    // The proxy ends with the terminal; the browser lives on.
    common::AddCloseAction(conn, [proxy](const rpc::ConnPtr&, std::exception_ptr) { proxy->Stop(); });
    conn->Reply("startTunnelForWebBrowser", std::string(), req);
  } catch (const std::exception& e) {
    rpc::ReplyError(conn, req, e.what());
  }
}

}  // namespace tolvan::remotecontrol::ssh
