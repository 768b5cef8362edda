// The web proxy of a terminal: a SOCKS5 server on this machine's loopback
// whose connections go through the terminal's SSH client and whose names are
// resolved on the remote host, and a small DNS server answering with the same
// look-ups.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-plugin-remote-control/core/socks5/socks5.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/webproxy/dns.h"

namespace tolvan::remotecontrol::ssh::webproxy {

// (name without its final dot, type) to an address in text form; throws.
using DNSResolveFunc = std::function<std::string(const std::string& name, DNSQueryType type)>;

struct WebProxyConfig {
  std::string BindAddress;  // "" : 127.0.0.1
  int Port = 0;             // 0: a free port
  DNSResolveFunc Resolve;
};

// The SOCKS5 server's resolver: the remote look-up, else this machine's.
class sshDNSResolver : public socks5::NameResolver {
 public:
  explicit sshDNSResolver(DNSResolveFunc f) : resolveFunc(std::move(f)) {}
  std::pair<Context, std::string> Resolve(const Context& ctx, const std::string& name) override;
  DNSResolveFunc resolveFunc;
};

class WebProxy : public std::enable_shared_from_this<WebProxy> {
 public:
  ~WebProxy();
  void Start();
  void Stop();
  int Port() const { return port; }
  int DNSPort() const { return dnsPort; }
  std::string Addr() const;
  std::string DNSAddr() const;
  void SetDNSResolveFunc(DNSResolveFunc f);
  // Answers one DNS request (bytes) with the reply's bytes; "" when the
  // request does not parse or the reply cannot be packed.
  std::string handleDNSRequest(std::string_view request);

 private:
  friend std::shared_ptr<WebProxy> NewWebProxy(std::shared_ptr<sshclient::Client>, const WebProxyConfig*);
  WebProxy() = default;
  void serveDNS();
  std::string systemResolve(const std::string& name, DNSQueryType t);
  DNSResolveFunc resolveFunc();

  std::shared_ptr<sshclient::Client> sshClient;
  std::shared_ptr<socks5::Server> socks5Server;
  std::shared_ptr<net::Listener> listener;
  std::mutex sendMu;   // the UDP socket's close waits for a reply being sent
  int dnsServer = -1;  // the UDP socket
  int dnsPort = 0, port = 0;
  std::string bindIP;
  std::mutex mu;  // guards dnsResolveFunc
  DNSResolveFunc dnsResolveFunc;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<Chan<bool>> wg = std::make_shared<Chan<bool>>(2);
  int started = 0;
  std::atomic<bool> closed{false};
};
using WebProxyPtr = std::shared_ptr<WebProxy>;

// Throws "sshClient cannot be nil", "failed to listen on %s: %w", "failed to
// create DNS server: failed to create UDP listener: %w".
WebProxyPtr NewWebProxy(std::shared_ptr<sshclient::Client> client, const WebProxyConfig* conf);

// True for a host name of letters, digits, '-' and dots (labels of 1-63
// characters, not starting or ending with '-'; 253 at most): the only names
// that go to a remote program.
bool IsLdhName(const std::string& name);

}  // namespace tolvan::remotecontrol::ssh::webproxy
