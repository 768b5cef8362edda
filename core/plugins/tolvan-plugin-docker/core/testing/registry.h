// Debian's registry on loopback over plain HTTP, with a folder of its own
// for its storage; optionally behind an htpasswd login. Images come in by
// skopeo, which copies from any source it reads (a `docker save` archive,
// an OCI layout).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::docker::testing {

class Registry {
 public:
  // htpasswdFile: "" for a registry that asks no login.
  explicit Registry(const std::string& htpasswdFile = "");
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Why none runs here ("" when it does): a program missing.
  static std::string Unavailable();

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;
  // skopeo copy of source (e.g. "docker-archive:/x.tar", "oci:/dir:tag") to
  // name:tag here, digests kept.
  void CopyIn(const std::string& source, const std::string& nameTag) const;
  // The digest of name:tag's manifest as skopeo inspect reads it.
  std::string InspectDigest(const std::string& nameTag) const;

 private:
  std::unique_ptr<testpeer::TempDir> dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testpeer::Process> proc_;
};

}  // namespace tolvan::docker::testing
