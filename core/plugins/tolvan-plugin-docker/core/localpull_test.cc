// The reference a local-network pull asks the engine for, and the refusals
// of registries and images that are not Docker Hub's.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-docker/core/localpull.h"

namespace tolvan::docker {
namespace {

// Sixty-four hex digits after "sha256:" are the length the reference grammar asks for; the
// shortened "sha256:12" further down is refused.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The forwarded registry's address takes the place of the image's domain, so
// "docker.io/library/bb:1" becomes "localhost:40123/library/bb:1" and the engine pulls from the
// tunnel.
TEST(DockerLocalPullTest, ReferencesOnTheForwardedRegistry) {
  struct Case {
    std::string image, registry, want;
  };
  // An empty registry and one of blanks both mean Docker Hub. A bare name gets "library/" but no
  // tag is made up for it, and where a tag and a digest are both given the tag is dropped.
  std::vector<Case> cases = {
      {"nginx", "", "localhost:40123/library/nginx"},
      {"nginx:1.25", "", "localhost:40123/library/nginx:1.25"},
      {" nginx:1.25 ", "registry-1.docker.io", "localhost:40123/library/nginx:1.25"},
      {"u/a@" + kDigest, "https://registry-1.docker.io/", "localhost:40123/u/a@" + kDigest},
      {"u/a:1@" + kDigest, "index.docker.io", "localhost:40123/u/a@" + kDigest},
      {"docker.io/library/bb:1", "http://docker.io", "localhost:40123/library/bb:1"},
      {"index.docker.io/bb", "  ", "localhost:40123/library/bb"},
      {"a/b/c:x_y.z-1", "", "localhost:40123/a/b/c:x_y.z-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " from " + c.registry);
    EXPECT_EQ(buildLocalNetworkPullImage("localhost:40123", c.image, c.registry), c.want);
  }
}

TEST(DockerLocalPullTest, RefusalsSayWhatWasAsked) {
  struct Case {
    std::string image, registry, error;
  };
  std::vector<Case> cases = {
      {"ghcr.io/x/y", "", "local network pull currently only supports Docker Hub images, got \"ghcr.io/x/y\""},
      {"localhost:5000/x", "", "local network pull currently only supports Docker Hub images, got \"localhost:5000/x\""},
      {"nginx", "quay.io", "local network pull currently only supports Docker Hub, got registry \"quay.io\""},
      {"nginx", "https://quay.io/", "local network pull currently only supports Docker Hub, got registry \"quay.io\""},
      {"nginx", "a\"b", "local network pull currently only supports Docker Hub, got registry \"a\\\"b\""},
      {"Nginx", "", "invalid reference format: repository name must be lowercase"},
      {"nginx:", "", "invalid reference format"},
      {"nginx@sha256:12", "", "invalid reference format"},
      {"", "", "invalid reference format"},
      {std::string(64, 'b'), "", "invalid repository name (" + std::string(64, 'b') +
                                      "), cannot specify 64-byte hexadecimal strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " from " + c.registry);
    try {
      std::string got = buildLocalNetworkPullImage("localhost:40123", c.image, c.registry);
      // The text is compared in the catch below, so without this line an image that was wrongly
      // accepted would pass the test unnoticed.
      ADD_FAILURE() << "accepted as " << got;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(DockerLocalPullTest, RegistryHostsAndSuffixes) {
  EXPECT_EQ(normalizeRegistryHost(""), "registry-1.docker.io");
  EXPECT_EQ(normalizeRegistryHost(" https://registry-1.docker.io/ "), "registry-1.docker.io");
  // One of each, in that order: "http://" after "https://" goes too.
  EXPECT_EQ(normalizeRegistryHost("https://http://h//"), "h/");
  // A digest hides the tag, a tag counts when there is no digest, and neither gives an empty
  // suffix.
  EXPECT_EQ(imageReferenceSuffix({"docker.io", "library/a", "1", kDigest}), "@" + kDigest);
  EXPECT_EQ(imageReferenceSuffix({"docker.io", "library/a", "1", ""}), ":1");
  EXPECT_EQ(imageReferenceSuffix({"docker.io", "library/a", "", ""}), "");
}

}  // namespace
}  // namespace tolvan::docker
