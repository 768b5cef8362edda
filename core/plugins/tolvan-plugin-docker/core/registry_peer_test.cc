// The process-wide registry proxy: its lifecycle, its read-only answers, and
// pulls by skopeo through it from an upstream that asks for Bearer tokens
// and sends blobs elsewhere (Debian's registry behind the fake hub).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/http/client.h"
#include "core/common/net/conn.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-docker/core/docker.h"
#include "core/plugins/tolvan-plugin-docker/core/testing/hub.h"

namespace tolvan::docker {
namespace {

using json = nlohmann::json;

struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;
};

Answer Ask(int port, const std::string& method, const std::string& path) {
  http::Client c;
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(30));
  auto resp = c.Do(ctx, req);
  Answer a{resp.status, resp.header, method == "HEAD" ? "" : resp.ReadAll()};
  resp.Close();
  cancel();
  return a;
}

bool Refused(int port) {
  try {
    net::DialTcp(Context(), "127.0.0.1", uint16_t(port))->Close();
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

TEST(DockerRegistryProxyTest, StartsOnceAnswersReadOnlyAndStartsAgainAfterClose) {
  GlobalProxyServer never;
  EXPECT_NO_THROW(never.Close());
  EXPECT_EQ(never.Port(), 0);
  EXPECT_FALSE(never.IsStarted());

  auto& g = GetGlobalProxyServer();
  g.Close();
  std::vector<std::thread> starters;
  std::vector<std::string> errors(2);
  std::vector<int> ports(2);
  for (int i = 0; i < 2; ++i)
    starters.emplace_back([&, i] {
      try {
        g.EnsureStarted();
        ports[i] = g.Port();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(2));
  ASSERT_GT(ports[0], 0);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_TRUE(g.IsStarted());
  int port = g.Port();

  auto v2 = Ask(port, "GET", "/v2/");
  EXPECT_EQ(v2.status, 200);
  EXPECT_EQ(v2.body, "{}");
  EXPECT_EQ(v2.header.Get("Docker-Distribution-API-Version"), "registry/2.0");
  EXPECT_EQ(v2.header.Get("X-Content-Type-Options"), "nosniff");

  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"PUT", "/v2/library/bb/manifests/1", 405, "UNSUPPORTED"},
      {"DELETE", "/v2/library/bb/blobs/" + digest, 405, "UNSUPPORTED"},
      {"POST", "/v2/library/bb/blobs/uploads/", 405, "UNSUPPORTED"},
      {"GET", "/v2/library/bb/blobs/sha256:abc", 400, "DIGEST_INVALID"},
      {"GET", "/v2/library/bb/blobs/md5:" + std::string(32, 'a'), 400, "DIGEST_INVALID"},
      {"GET", "/v2/library/bb/manifests/sha512:" + std::string(128, 'a'), 400, "DIGEST_INVALID"},
      {"GET", "/v2/Library/bb/manifests/1", 400, "NAME_INVALID"},
      {"GET", "/v2/library/bb/manifests/-x", 400, "TAG_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = Ask(port, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::parse(a.body)["errors"][0]["code"], c.code) << a.body;
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
  }

  g.Close();
  EXPECT_FALSE(g.IsStarted());
  EXPECT_EQ(g.Port(), 0);
  EXPECT_TRUE(Refused(port));
  g.EnsureStarted();
  EXPECT_TRUE(g.IsStarted());
  EXPECT_GT(g.Port(), 0);
  EXPECT_EQ(Ask(g.Port(), "GET", "/v2/").status, 200);
}

class DockerRegistryPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::FakeHub::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto& hub = testing::FakeHub::Shared();
    Configure({hub.Url(), hub.CaFile()});
    Restart();
  }
  void TearDown() override { Configure({}); }
  // A fresh proxy: its cache starts empty.
  static void Restart() {
    GetGlobalProxyServer().Close();
    GetGlobalProxyServer().EnsureStarted();
  }
  // skopeo's copy through the proxy into an OCI layout; the copied
  // manifest's digest.
  static std::string Copy(const std::string& image) {
    testpeer::TempDir out("tolvan-skopeo-out");
    testpeer::Run({testpeer::FindProgram({"skopeo"}), "copy", "--preserve-digests", "--src-tls-verify=false",
                   "--src-no-creds", "--retry-times=0",
                   "docker://127.0.0.1:" + std::to_string(GetGlobalProxyServer().Port()) + "/" + image,
                   "oci:" + out.path() + "/oci:x"},
                  {}, std::chrono::seconds(300));
    std::ifstream in(out.path() + "/oci/index.json");
    return json::parse(in)["manifests"][0]["digest"];
  }
  static int Fetches(const json& stats, const std::string& digest) {
    return stats["blobFetches"].contains(digest) ? stats["blobFetches"][digest].get<int>() : 0;
  }
};

TEST_F(DockerRegistryPullTest, PullsThroughWithOneTokenAndOneUpstreamFetchPerBlob) {
  auto& hub = testing::FakeHub::Shared();
  auto image = hub.Seed("library/bb", "1", {std::string(3 << 20, 'x'), "small layer"});
  auto before = hub.Stats();
  EXPECT_EQ(Copy("library/bb:1"), image.manifestDigest);
  auto after = hub.Stats();
  EXPECT_EQ(after["tokenRequests"].get<int>() - before["tokenRequests"].get<int>(), 1);
  EXPECT_EQ(after["storageAuth"], json::array()) << "no credentials go to the storage the upstream sends us to";
  for (const auto& d : image.layerDigests) EXPECT_EQ(Fetches(after, d) - Fetches(before, d), 1) << d;

  // Served from the cache: no blob is asked for again.
  EXPECT_EQ(Copy("library/bb:1"), image.manifestDigest);
  auto again = hub.Stats();
  for (const auto& d : image.layerDigests) EXPECT_EQ(Fetches(again, d), Fetches(after, d)) << d;

  auto v = Ask(GetGlobalProxyServer().Port(), "GET", "/v2/library/bb/manifests/1");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.header.Get("Docker-Content-Digest"), image.manifestDigest);
  EXPECT_EQ(v.header.Get("Content-Type"), "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(v.header.Get("Content-Length"), std::to_string(v.body.size()));
  auto head = Ask(GetGlobalProxyServer().Port(), "HEAD", "/v2/library/bb/blobs/" + image.layerDigests[0]);
  EXPECT_EQ(head.status, 200);
  // The layer is a tar of its one file: a little more than the file.
  EXPECT_GT(std::stoll("0" + head.header.Get("Content-Length")), int64_t(3 << 20));
  EXPECT_EQ(head.header.Get("Docker-Content-Digest"), image.layerDigests[0]);

  // Two copies at once into an empty cache: still one fetch per blob.
  Restart();
  auto beforeBoth = hub.Stats();
  std::vector<std::string> got(2);
  std::vector<std::thread> copies;
  for (int i = 0; i < 2; ++i)
    copies.emplace_back([&, i] {
      try {
        got[i] = Copy("library/bb:1");
      } catch (const std::exception& e) {
        got[i] = e.what();
      }
    });
  for (auto& t : copies) t.join();
  EXPECT_EQ(got, std::vector<std::string>(2, image.manifestDigest));
  auto afterBoth = hub.Stats();
  for (const auto& d : image.layerDigests) EXPECT_EQ(Fetches(afterBoth, d) - Fetches(beforeBoth, d), 1) << d;
}

TEST_F(DockerRegistryPullTest, ACorruptBlobIsNotKeptAndAnUnknownTagIsManifestUnknown) {
  auto& hub = testing::FakeHub::Shared();
  auto image = hub.Seed("library/cc", "1", {std::string(1 << 20, 'c')});
  const std::string layer = image.layerDigests[0];
  hub.Corrupt(layer);
  EXPECT_THROW(Copy("library/cc:1"), std::exception);
  int failed = Fetches(hub.Stats(), layer);
  EXPECT_GE(failed, 1);
  hub.Heal();
  // Nothing was kept: the next pull asks the upstream again.
  EXPECT_EQ(Copy("library/cc:1"), image.manifestDigest);
  EXPECT_EQ(Fetches(hub.Stats(), layer), failed + 1);

  auto unknown = Ask(GetGlobalProxyServer().Port(), "GET", "/v2/library/cc/manifests/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body)["errors"][0]["code"], "MANIFEST_UNKNOWN") << unknown.body;
  auto blob = Ask(GetGlobalProxyServer().Port(), "GET", "/v2/library/cc/blobs/sha256:" + std::string(64, '0'));
  EXPECT_EQ(blob.status, 404);
  EXPECT_EQ(json::parse(blob.body)["errors"][0]["code"], "BLOB_UNKNOWN") << blob.body;
}

// Memory follows the cache's cap, not the size of what is pulled: 600 MiB
// pulled twice, the cache evicting its oldest layers as it goes.
TEST_F(DockerRegistryPullTest, PullingMoreThanTheCapKeepsMemoryUnderIt) {
  auto& hub = testing::FakeHub::Shared();
  const size_t layer = size_t(200) << 20;
  auto image = hub.Seed("library/big", "1", {testing::Layer::Zeros(layer), testing::Layer::Zeros(layer),
                                             testing::Layer::Zeros(layer)});
  const size_t before = testpeer::ResidentBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), testpeer::ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Copy("library/big:1"), image.manifestDigest) << "pull " << i;
  done = true;
  sampler.join();
  // A layer evicted while a client still copies it lives until that copy
  // ends, and skopeo copies the layers side by side: the third layer of the
  // second pull can claim its room while the first is still being read out.
  EXPECT_LT(peak - before, (size_t(512) << 20) + layer + (size_t(64) << 20))
      << "peak growth " << ((peak - before) >> 20) << " MiB";
  // The second pull asked again for what the cap had pushed out, not for all.
  auto stats = hub.Stats();
  int total = 0;
  for (const auto& d : image.layerDigests) total += Fetches(stats, d);
  EXPECT_GT(total, int(image.layerDigests.size()));
}

}  // namespace
}  // namespace tolvan::docker
