// Pulls of Docker Hub images over this machine's network for an engine
// behind an SSH terminal: the in-process registry proxy, forwarded to the
// SSH host's loopback by the remote-control plugin, is where the engine
// pulls from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::docker {

struct ImagePullReq;

// A Docker image reference, normalised: the domain always set (Docker Hub's
// for a name without one, with "library/" before a one-part path).
struct ImageReference {
  std::string domain, path, tag, digest;
};
// Throws "invalid reference format" (and its variants) for text the
// reference grammar does not take.
ImageReference ParseNormalizedNamed(const std::string& text);

// The payload of the forwarding route's "startTunnel" packet.
struct TunnelResponse {
  std::string BindHost;
  uint16_t BindPort = 0;
  std::string SrcIP;
  uint16_t SrcPort = 0;
};

struct LocalPullOptions {
  std::string registry, image, auth;
};

class ImagePullTunnelManager : public std::enable_shared_from_this<ImagePullTunnelManager> {
 public:
  std::string GetProxyURL() const;
  int GetTunnelPort() const;
  // Ends the forwarding; harmless twice.
  void Close();

 private:
  friend std::shared_ptr<ImagePullTunnelManager> NewImagePullTunnelManager(const rpc::ConnPtr& conn,
                                                                            const LocalPullOptions& opt);
  void setupSSHTunnel(const Context& ctx, const std::string& sshConnToken);
  uint16_t waitForTunnelResponse();

  mutable std::mutex mu_;
  net::ConnPtr wsConn_;
  int tunnelPort_ = 0;
  std::string proxyURL_;
  CancelFunc cancel_;
  std::string registry_;
  std::string auth_;
  // The socket's Beast state (reads only inside waitForTunnelResponse).
  struct Ws;
  std::shared_ptr<Ws> ws_;
};
using ImagePullTunnelManagerPtr = std::shared_ptr<ImagePullTunnelManager>;

// Throws with the texts of the steps (a wrapped error's text after ": ").
ImagePullTunnelManagerPtr NewImagePullTunnelManager(const rpc::ConnPtr& conn, const LocalPullOptions& opt);
ImagePullTunnelManagerPtr setupLocalNetworkPull(const rpc::ConnPtr& conn, const ImagePullReq& req);

// The reference the engine pulls from the forwarded registry; throws when
// the registry or the image is not Docker Hub's, or the image no reference.
std::string buildLocalNetworkPullImage(const std::string& proxy, const std::string& image,
                                       const std::string& registry);
// White space trimmed, one "https://", then one "http://", then one trailing
// "/" removed; "" gives Docker Hub's registry API host.
std::string normalizeRegistryHost(const std::string& host);
// "@digest", ":tag" or "".
std::string imageReferenceSuffix(const ImageReference& ref);
// docker.io, index.docker.io or registry-1.docker.io.
bool isDockerHubHost(const std::string& host);

}  // namespace tolvan::docker
