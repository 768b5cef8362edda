// An upstream registry for the registry proxy's tests: Debian's registry on
// loopback behind a stand-in for Docker Hub (test/pageclient/peers/
// fake-hub.js on TLS with certificates of its own: the Bearer challenge and
// token service, blobs sent to a storage path by 307), seeded with images
// made here as OCI layouts and copied in by skopeo.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/testcert.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/registry.h"

namespace tolvan::docker::testing {

struct SeededImage {
  std::string manifestDigest;
  std::vector<std::string> layerDigests;  // the layers', then the config's
};

// One layer: a file of this content, or of this many zero bytes (written
// and digested without holding them here).
struct Layer {
  Layer(std::string c) : content(std::move(c)) {}  // NOLINT: a layer is its content
  Layer(const char* c) : content(c) {}             // NOLINT
  static Layer Zeros(size_t n) {
    Layer l("");
    l.zeros = n;
    return l;
  }
  std::string content;
  size_t zeros = 0;
};

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  static FakeHub& Shared();
  // Why none runs here ("" when it does): a program missing.
  static std::string Unavailable();
  // https://127.0.0.1:<port>, and the CA that signed its certificate.
  std::string Url() const;
  const std::string& CaFile() const { return certs_.caFile; }
  uint16_t RegistryPort() const { return registry_->Port(); }
  // The registry behind the stand-in, which engines reach directly too.
  const Registry& PlainRegistry() const { return *registry_; }
  // Makes an image of one file per layer (its content as given) and pushes
  // it to name:tag on the registry.
  SeededImage Seed(const std::string& name, const std::string& tag, const std::vector<Layer>& layers);
  // What the stand-in counted: tokenRequests, blobFetches {digest: n},
  // manifestFetches, storageAuth [Authorization values].
  nlohmann::json Stats() const;
  void Corrupt(const std::string& digest) const;
  void Heal() const;

 private:
  std::string Control(const std::string& path) const;
  std::unique_ptr<testpeer::TempDir> dir_;
  tls::testcert::Set certs_;
  uint16_t hubPort_ = 0;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<testpeer::Process> hub_;
};

}  // namespace tolvan::docker::testing
