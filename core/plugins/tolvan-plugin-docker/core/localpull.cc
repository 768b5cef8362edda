/*
 * Lets an engine reached over SSH pull Docker Hub images through a proxy in this process.
 * setupLocalNetworkPull creates a manager that starts the shared proxy, opens a websocket to the
 * agent's forwarding route and waits for one packet naming the bound port.
 * buildLocalNetworkPullImage then puts that port in front of the image path, so the engine takes
 * the proxy for its registry. The forwarding lasts as long as the websocket, which Close shuts and
 * which also ends with the connection. The socket, port and proxy address are guarded by mu_.
 */
#include "core/plugins/tolvan-plugin-docker/core/localpull.h"

#include <re2/re2.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "core/common/http/beast_stream.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"
#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-docker/core/images.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Three names for the same registry; isDockerHubHost accepts each of them, and an empty registry
// setting becomes the last.
constexpr const char* kHubDomain = "docker.io";
constexpr const char* kHubIndexHost = "index.docker.io";
constexpr const char* kHubRegistryHost = "registry-1.docker.io";
// Each step has its own limit: ten seconds to dial, ten more for the websocket handshake and ten
// for the tunnel's answer.
constexpr auto kTunnelAnswerWait = std::chrono::seconds(10);
constexpr auto kBackendConnect = std::chrono::seconds(10);
// The tunnel's answer is one short packet.
constexpr size_t kTunnelAnswerLimit = 64 << 10;

// The grammar of image references (name, optional tag, optional digest).
const RE2& ReferenceRe() {
  // The three captures are the name with its domain, the tag and the digest. A tag has at most 128
  // characters and a digest at least 32 hex digits. An absent tag or digest leaves its string
  // empty.
  static const RE2 re(
      "((?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*"
      "(?::[0-9]+)?/)?"
      "[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*)"
      "(?::([\\w][\\w.-]{0,127}))?"
      "(?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?");
  return re;
}

}  // namespace

// Expands a short name before checking it: "nginx:1" becomes "docker.io/library/nginx:1", which
// gives the domain "docker.io", the path "library/nginx" and the tag "1". "localhost:5000/a/b"
// keeps its own domain and gets no "library/". Text outside the grammar throws.
ImageReference ParseNormalizedNamed(const std::string& text) {
  static const RE2 hex64("[a-f0-9]{64}");
  // A bare string of 64 hex digits has the form of an image id, so it is refused as a name.
  if (RE2::FullMatch(text, hex64))
    throw Error("invalid repository name (" + text + "), cannot specify 64-byte hexadecimal strings");
  // Split off the domain: a first part without ".", ":" or upper case that
  // is not "localhost" is a path, and the name is Docker Hub's.
  std::string domain = kHubDomain, remainder = text;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    std::string first = text.substr(0, slash);
    bool isDomain = first.find_first_of(".:") != std::string::npos || first == "localhost" ||
                    strutil::AsciiLower(first) != first;
    if (isDomain) {
      domain = first;
      remainder = text.substr(slash + 1);
    }
  }
  if (domain == kHubIndexHost) domain = kHubDomain;
  if (domain == kHubDomain && remainder.find('/') == std::string::npos) remainder = "library/" + remainder;
  // Only the name has to be lower case, so the tag or digest is cut off before the check and
  // "bb:RC1" passes.
  std::string name = remainder.substr(0, remainder.find_first_of(":@"));
  if (strutil::AsciiLower(name) != name) throw Error("invalid reference format: repository name must be lowercase");
  std::string whole = domain + "/" + remainder;
  std::string nameOut, tag, digest;
  if (!RE2::FullMatch(whole, ReferenceRe(), &nameOut, &tag, &digest)) throw Error("invalid reference format");
  if (nameOut.size() > 255) throw Error("repository name must not be more than 255 characters");
  ImageReference r;
  r.domain = domain;
  // The match covers the domain as well; skipping its length and the slash leaves the path. For
  // "localhost:5000/a/b" that skips 15 characters and gives "a/b".
  r.path = nameOut.substr(domain.size() + 1);
  r.tag = tag;
  r.digest = digest;
  return r;
}

bool isDockerHubHost(const std::string& host) {
  return host == kHubDomain || host == kHubIndexHost || host == kHubRegistryHost;
}

std::string normalizeRegistryHost(const std::string& host) {
  std::string h(strutil::TrimSpace(host));
  if (h.rfind("https://", 0) == 0) h.erase(0, 8);
  if (h.rfind("http://", 0) == 0) h.erase(0, 7);
  if (!h.empty() && h.back() == '/') h.pop_back();
  if (h.empty()) return kHubRegistryHost;
  return h;
}

// A digest takes precedence over a tag, since it fixes the exact content: a reference with both
// keeps only "@" and the digest.
std::string imageReferenceSuffix(const ImageReference& ref) {
  if (!ref.digest.empty()) return "@" + ref.digest;
  if (!ref.tag.empty()) return ":" + ref.tag;
  return "";
}

// With the proxy "localhost:41000", the image "nginx:1" becomes "localhost:41000/library/nginx:1".
// Registry and image are checked separately, because an image can carry a domain of its own, as in
// "localhost:5000/a", even when the registry field is empty.
std::string buildLocalNetworkPullImage(const std::string& proxy, const std::string& image,
                                       const std::string& registry) {
  std::string reg = normalizeRegistryHost(registry);
  if (!isDockerHubHost(reg))
    throw Error("local network pull currently only supports Docker Hub, got registry " + strutil::QuoteLiteral(reg));
  ImageReference ref = ParseNormalizedNamed(std::string(strutil::TrimSpace(image)));
  if (!isDockerHubHost(normalizeRegistryHost(ref.domain)))
    throw Error("local network pull currently only supports Docker Hub images, got " + strutil::QuoteLiteral(image));
  return proxy + "/" + ref.path + imageReferenceSuffix(ref);
}

// Adds the websocket layer to a connection the manager also holds as wsConn_. Deadlines and Close
// go to the connection itself, messages through the stream.
struct ImagePullTunnelManager::Ws {
  explicit Ws(net::ConnPtr c) : stream(http::BeastStream(std::move(c))) {}
  websocket::stream<http::BeastStream> stream;
};

std::string ImagePullTunnelManager::GetProxyURL() const {
  std::lock_guard l(mu_);
  return proxyURL_;
}

int ImagePullTunnelManager::GetTunnelPort() const {
  std::lock_guard l(mu_);
  return tunnelPort_;
}

// May be called more than once: the connection is moved out under the lock, so a later call finds
// none to close. Cancelling and closing happen after the lock is released, and the cancel wakes
// the watcher task, which calls Close again.
void ImagePullTunnelManager::Close() {
  CancelFunc cancel;
  net::ConnPtr conn;
  {
    std::lock_guard l(mu_);
    cancel = cancel_;
    conn = std::move(wsConn_);
  }
  if (cancel) cancel();
  // Closing the socket ends the forwarding on the SSH host.
  if (conn) conn->Close();
}

void ImagePullTunnelManager::setupSSHTunnel(const Context& ctx, const std::string& sshConnToken) {
  auto& proxy = GetGlobalProxyServer();
  try {
    proxy.EnsureStarted();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to start global proxy server: ") + e.what());
  }
  // The port is read only after EnsureStarted, as it becomes the address the tunnel forwards to.
  int port = proxy.Port();
  const auto& env = plugin::Env();
  std::string url = env.AgentEndpoint + "/remote-control/ssh-tunnel-forwarding-to-local?token=" +
                    strutil::QueryEscape(sshConnToken) + "&bindAddr=" + strutil::QueryEscape("127.0.0.1:0") +
                    "&srcAddr=" + strutil::QueryEscape("127.0.0.1:" + std::to_string(port));
  if (size_t at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");

  std::string hostPort, target;
  {
    const std::string scheme = "ws://";
    size_t start = url.rfind(scheme, 0) == 0 ? scheme.size() : 0;
    size_t slash = url.find('/', start);
    hostPort = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    target = slash == std::string::npos ? "/" : url.substr(slash);
  }
  net::ConnPtr conn;
  std::shared_ptr<Ws> ws;
  try {
    auto [host, p] = net::SplitHostPort(hostPort);
    net::DialOptions d;
    d.timeout = kBackendConnect;
    conn = net::DialTcp(ctx, host, p, d);
    ws = std::make_shared<Ws>(conn);
    ws->stream.set_option(websocket::stream_base::decorator([&env](websocket::request_type& req) {
      req.set("Token", env.Token);
      req.set("PluginId", env.CurrentPluginId);
    }));
    // The handshake blocks and does not watch ctx itself; closing the connection when ctx ends
    // makes it return with an error.
    CancelScope stop(ctx, [conn] { conn->Close(); });
    conn->SetReadDeadline(Clock::now() + kBackendConnect);
    websocket::response_type res;
    beast::error_code ec;
    ws->stream.handshake(res, hostPort, target, ec);
    // The deadline was for the handshake only and must not stay on a connection that has to last
    // for the whole pull.
    conn->SetReadDeadline(std::nullopt);
    if (ec) {
      // A declined upgrade is reported with the HTTP status and body, which hold the route's own
      // reason. Otherwise the stream's last error is preferred to the general error code's text.
      std::string why = ec == websocket::error::upgrade_declined
                            ? "websocket: bad handshake: " + std::to_string(res.result_int()) + " " + res.body()
                            : (ws->stream.next_layer().last_error().empty() ? ec.message()
                                                                            : ws->stream.next_layer().last_error());
      throw Error(why);
    }
  } catch (const std::exception& e) {
    if (conn) conn->Close();
    throw Error(std::string("failed to connect to SSH plugin: ") + e.what());
  }
  {
    // Set before the wait for the answer, because waitForTunnelResponse takes both from the
    // members and, if it fails, the Close in NewImagePullTunnelManager finds the socket there.
    std::lock_guard l(mu_);
    wsConn_ = conn;
    ws_ = ws;
  }
  uint16_t bound;
  try {
    bound = waitForTunnelResponse();
  } catch (const std::exception& e) {
    throw Error(std::string("failed to get tunnel response: ") + e.what());
  }
  {
    std::lock_guard l(mu_);
    tunnelPort_ = bound;
    // Has no scheme, because it is used as the registry part of an image reference.
    proxyURL_ = "localhost:" + std::to_string(bound);
  }
  // The watcher holds only a weak pointer, so it does not keep the manager alive while it waits.
  // It closes the tunnel when the connection's context ends before the pull has closed it.
  std::weak_ptr<ImagePullTunnelManager> weak = weak_from_this();
  Go("docker-image-pull-tunnel", [ctx, weak] {
    ctx.Wait();
    if (auto self = weak.lock()) self->Close();
  });
}

// Reads exactly one message and returns the port bound on the far side. An error packet, an
// unknown method, unreadable data or a timeout throws.
uint16_t ImagePullTunnelManager::waitForTunnelResponse() {
  net::ConnPtr conn;
  std::shared_ptr<Ws> ws;
  {
    std::lock_guard l(mu_);
    conn = wsConn_;
    ws = ws_;
  }
  if (!conn || !ws) throw Error("conn is closed");
  conn->SetReadDeadline(Clock::now() + kTunnelAnswerWait);
  // Takes the deadline off on every way out, including the throws below.
  struct Clear {
    net::ConnPtr c;
    ~Clear() { c->SetReadDeadline(std::nullopt); }
  } clear{conn};
  ws->stream.read_message_max(kTunnelAnswerLimit);
  beast::flat_buffer buf;
  beast::error_code ec;
  ws->stream.read(buf, ec);
  if (ec) {
    std::string why = ws->stream.next_layer().last_error().empty() ? ec.message() : ws->stream.next_layer().last_error();
    throw Error("failed to read response: " + why);
  }
  // The route sends its packets as binary messages; a text one is taken too.
  std::string bytes = beast::buffers_to_string(buf.data());
  packet::Packet p;
  try {
    p = packet::DecodePacket(bytes, true);
  } catch (const std::exception& e) {
    throw Error(std::string("failed to decode packet: ") + e.what());
  }
  if (p.Method() == "error") {
    std::string text = p.String();
    // The error text may be a JSON string or plain text. "port in use" with its quotes loses them,
    // while text that does not parse is kept as it is, since this form of parse does not throw.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_string()) text = j.get<std::string>();
    throw Error("tunnel failed: " + text);
  }
  if (p.Method() == "startTunnel") {
    TunnelResponse r;
    try {
      auto j = nlohmann::json::parse(p.Bytes());
      r.BindHost = j.value("bindHost", "");
      r.BindPort = j.value("bindPort", uint16_t(0));
      r.SrcIP = j.value("srcIp", "");
      r.SrcPort = j.value("srcPort", uint16_t(0));
    } catch (const std::exception& e) {
      throw Error(std::string("failed to parse tunnel response: ") + e.what());
    }
    return r.BindPort;
  }
  throw Error("unexpected packet method: " + p.Method());
}

// Needs a connection made through SSH, as its token opens the forwarding route. The new context is
// a child of the connection's, so the tunnel ends with the connection as well as by Close.
ImagePullTunnelManagerPtr NewImagePullTunnelManager(const rpc::ConnPtr& conn, const LocalPullOptions& opt) {
  auto v = conn->Session().Load(kConfigKey);
  if (!v) throw Error("connection config not found");
  auto config = std::any_cast<DockerConnConfig>(*v);
  if (config.SshConnToken.empty()) throw Error("local network pull is only available through SSH tunnel connection");
  auto m = std::make_shared<ImagePullTunnelManager>();
  auto [ctx, cancel] = WithCancel(conn->Ctx());
  // Set before the setup starts, so that the Close after a failure also cancels the context.
  m->cancel_ = cancel;
  m->registry_ = opt.registry;
  m->auth_ = opt.auth;
  try {
    m->setupSSHTunnel(ctx, config.SshConnToken);
  } catch (const std::exception& e) {
    m->Close();
    throw Error(std::string("failed to setup SSH tunnel: ") + e.what());
  }
  return m;
}

// Does not check that the registry is Docker Hub; buildLocalNetworkPullImage does so once the
// tunnel is open, so the caller must close the tunnel if that throws.
ImagePullTunnelManagerPtr setupLocalNetworkPull(const rpc::ConnPtr& conn, const ImagePullReq& req) {
  LocalPullOptions o;
  o.registry = req.Registry.empty() ? kHubRegistryHost : req.Registry;
  o.image = req.Image;
  o.auth = req.Auth;
  return NewImagePullTunnelManager(conn, o);
}

}  // namespace tolvan::docker
