/*
 * Runs a docker-registry process from a config written to a temporary folder, and drives it with
 * skopeo. The constructor waits until the port answers, so CopyIn and InspectDigest can follow at
 * once; both reach the registry at its loopback address, without TLS verification or credentials.
 */
#include "core/plugins/tolvan-plugin-docker/core/testing/registry.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"

namespace tolvan::docker::testing {

std::string Registry::Unavailable() {
  for (const char* p : {"docker-registry", "skopeo"}) {
    try {
      testpeer::FindProgram({p});
    } catch (const std::exception&) {
      return std::string(p) + " is not installed";
    }
  }
  return "";
}

Registry::Registry(const std::string& htpasswdFile) {
  dir_ = std::make_unique<testpeer::TempDir>("tolvan-registry");
  const std::string d = dir_->path();
  port_ = testpeer::FreePort();
  std::ofstream config(d + "/config.yml");
  config << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " << d
         << "/data\nhttp:\n  addr: 127.0.0.1:" << port_ << "\n";
  if (!htpasswdFile.empty()) config << "auth:\n  htpasswd:\n    realm: basic-realm\n    path: " << htpasswdFile << "\n";
  // Closed here so the whole config is written out before the process reads it.
  config.close();
  testpeer::ProcessOptions ro;
  ro.logFile = d + "/registry.log";
  proc_ = std::make_unique<testpeer::Process>(
      std::vector<std::string>{testpeer::FindProgram({"docker-registry"}), "serve", d + "/config.yml"}, ro);
  if (!testpeer::WaitPort(port_, std::chrono::seconds(20)))
    throw Error("the registry did not start: " + testpeer::Tail(d + "/registry.log"));
}

// proc_ is declared after dir_, so the process goes before the folder it stores into.
Registry::~Registry() = default;

std::string Registry::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void Registry::CopyIn(const std::string& source, const std::string& nameTag) const {
  // --preserve-digests makes skopeo fail rather than alter a manifest, so digests the caller
  // computed from its source still hold here; large layers get up to 300 seconds.
  testpeer::Run({testpeer::FindProgram({"skopeo"}), "copy", "--preserve-digests", "--dest-tls-verify=false",
                 "--dest-no-creds", source, "docker://" + Address() + "/" + nameTag},
                {}, std::chrono::seconds(300));
}

std::string Registry::InspectDigest(const std::string& nameTag) const {
  std::string out = testpeer::Run({testpeer::FindProgram({"skopeo"}), "inspect", "--tls-verify=false", "--no-creds",
                                   "docker://" + Address() + "/" + nameTag},
                                  {}, std::chrono::seconds(60));
  return nlohmann::json::parse(out).at("Digest").get<std::string>();
}

}  // namespace tolvan::docker::testing
