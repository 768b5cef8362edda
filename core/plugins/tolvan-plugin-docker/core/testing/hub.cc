#include "core/plugins/tolvan-plugin-docker/core/testing/hub.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::docker::testing {

namespace {

using json = nlohmann::json;

std::string Digest(const std::string& data) { return "sha256:" + util::HexEncode(util::Sha256Sum(data)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string FakeHub::Unavailable() {
  // The registry's own needs are checked first, so one answer covers both; only the first missing
  // program is named.
  if (auto why = Registry::Unavailable(); !why.empty()) return why;
  for (const char* p : {"node", "curl", "tar"}) {
    try {
      testpeer::FindProgram({p});
    } catch (const std::exception&) {
      return std::string(p) + " is not installed";
    }
  }
  return "";
}

// Destroyed at exit, so the registry and the hub end and their storage (the
// seeded layers, hundreds of MB) leaves /tmp with them.
FakeHub& FakeHub::Shared() {
  static FakeHub h;
  return h;
}

FakeHub::FakeHub() {
  dir_ = std::make_unique<testpeer::TempDir>("tolvan-fake-hub");
  const std::string d = dir_->path();
  std::filesystem::create_directories(d + "/certs");
  certs_ = tls::testcert::Make(d + "/certs");
  // The registry has to be up before the hub starts, because its address is one of the hub's
  // arguments.
  registry_ = std::make_unique<Registry>();
  testpeer::ProcessOptions ho;
  ho.logFile = d + "/hub.log";
  ho.env["NODE_PATH"] = pageclient::NodeModulesDir();
  std::string portFile = d + "/hub.port";
  hub_ = std::make_unique<testpeer::Process>(
      std::vector<std::string>{testpeer::FindProgram({"node"}), pageclient::ClientDir() + "/peers/fake-hub.js",
                               "http://" + registry_->Address(), certs_.serverCertFile,
                               certs_.serverKeyFile, portFile},
      ho);
  // The port file doubles as the ready signal: it is polled every 50 ms for at most 20 seconds,
  // and the check after the loop tells a start from a timeout.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !std::filesystem::exists(portFile) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(portFile)) throw Error("the fake hub did not start: " + ReadFile(d + "/hub.log"));
  hubPort_ = uint16_t(std::stoi(ReadFile(portFile)));
}

// Members go in reverse order of declaration: the hub, then the registry behind it, and the hub's
// folder last.
FakeHub::~FakeHub() = default;

std::string FakeHub::Url() const { return "https://127.0.0.1:" + std::to_string(hubPort_); }

SeededImage FakeHub::Seed(const std::string& name, const std::string& tag, const std::vector<Layer>& layers) {
  testpeer::TempDir work("tolvan-oci");
  const std::string oci = work.path() + "/oci";
  std::filesystem::create_directories(oci + "/blobs/sha256");
  auto put = [&](const std::string& data) {
    std::string dg = Digest(data);
    std::ofstream(oci + "/blobs/sha256/" + dg.substr(7), std::ios::binary) << data;
    return dg;
  };
  SeededImage out;
  json layerList = json::array(), diffIds = json::array();
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string root = work.path() + "/layer" + std::to_string(i);
    std::filesystem::create_directories(root);
    std::string file = root + "/file" + std::to_string(i);
    // A positive zeros wins over content. resize_file needs an existing file, so an empty one is
    // created and closed first, then extended.
    if (layers[i].zeros > 0) {
      { std::ofstream create(file); }
      std::filesystem::resize_file(file, layers[i].zeros);
    } else {
      std::ofstream(file, std::ios::binary) << layers[i].content;
    }
    std::string tarFile = work.path() + "/layer" + std::to_string(i) + ".tar";
    // Order, owner and times are fixed so they cannot change the digest from run to run. The file
    // name is part of the tar, so equal content in layers 0 and 1 (file0, file1) still gives two
    // different digests.
    testpeer::Run({testpeer::FindProgram({"tar"}), "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                   "--mtime=@0", "-cf", tarFile, "-C", root, "."},
                  {});
    std::filesystem::remove(file);
    // Hashed by a program that reads the file, since Digest would need the whole layer in memory;
    // the output starts with the 64 hex digits.
    std::string sum = testpeer::Run({testpeer::FindProgram({"sha256sum"}), tarFile}, {});
    std::string dg = "sha256:" + sum.substr(0, 64);
    auto size = std::filesystem::file_size(tarFile);
    std::filesystem::rename(tarFile, oci + "/blobs/sha256/" + dg.substr(7));
    out.layerDigests.push_back(dg);
    // diff_ids are digests of the uncompressed tars; these layers are stored uncompressed, so the
    // blob's digest serves for both.
    diffIds.push_back(dg);
    layerList.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", dg}, {"size", size}});
  }
  json config = {{"architecture", "amd64"}, {"os", "linux"}, {"config", json::object()},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}};
  std::string configText = config.dump();
  std::string configDigest = put(configText);
  out.layerDigests.push_back(configDigest);
  json manifest = {{"schemaVersion", 2},
                   {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", configDigest},
                               {"size", configText.size()}}},
                   {"layers", layerList}};
  std::string manifestText = manifest.dump();
  out.manifestDigest = put(manifestText);
  json index = {{"schemaVersion", 2},
                {"manifests", json::array({{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                            {"digest", out.manifestDigest},
                                            {"size", manifestText.size()},
                                            {"annotations", {{"org.opencontainers.image.ref.name", tag}}}}})}};
  std::ofstream(oci + "/index.json") << index.dump();
  std::ofstream(oci + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  // The tag finds the manifest by its ref.name annotation in index.json, so the whole layout must
  // be written by now.
  registry_->CopyIn("oci:" + oci + ":" + tag, name + ":" + tag);
  return out;
}

std::string FakeHub::Control(const std::string& path) const {
  // --fail turns an HTTP error status into a curl failure, and --cacert is needed because the
  // hub's certificate comes from the test CA.
  return testpeer::Run({testpeer::FindProgram({"curl"}), "-sS", "--fail", "--cacert", certs_.caFile, Url() + path}, {});
}

json FakeHub::Stats() const { return json::parse(Control("/control/stats")); }
void FakeHub::Corrupt(const std::string& digest) const { Control("/control/corrupt?digest=" + digest); }
void FakeHub::Heal() const { Control("/control/heal"); }

}  // namespace tolvan::docker::testing
