// The pull's reference and masking, and the id of a load report.
#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"
#include "core/plugins/tolvan-plugin-docker/core/images.h"

namespace tolvan::docker {
namespace {

// Each row gives one request, the reference it must produce, and a progress line before and after
// masking.
TEST(DockerImagesTest, PullReferenceAndMasking) {
  struct Case {
    std::string image, registry, originalName, ref, line, masked;
  };
  // In the first row the registry stays visible: the request wrote it with a scheme and a slash,
  // and the line has it without them. The third row shows that only the first occurrence of the
  // name is replaced.
  std::vector<Case> cases = {
      {"library/bb:1", "https://reg.example:5000/", "bb:pulled", "reg.example:5000/library/bb:1",
       "Status: Downloaded newer image for reg.example:5000/library/bb:1",
       "Status: Downloaded newer image for reg.example:5000/bb:1"},
      // The registry is masked as the request wrote it.
      {"library/bb:1", "localhost:5000", "bb:pulled", "localhost:5000/library/bb:1",
       "Status: Downloaded newer image for localhost:5000/library/bb:1", "Status: Downloaded newer image for **Tolvan**/bb:1"},
      {"library/bb", "http://localhost:5000", "bb", "localhost:5000/library/bb", "library/bb library/bb", "bb library/bb"},
      {"nginx:1", "", "web:1", "nginx:1", "Pulling from library/nginx", "Pulling from library/web"},
      // Nothing to replace with an empty name part.
      {":1", "", "x:1", ":1", "a:1", "a:1"},
  };
  for (const auto& c : cases) {
    ImagePullReq r;
    r.Image = c.image;
    r.Registry = c.registry;
    r.OriginalName = c.originalName;
    EXPECT_EQ(PullReference(r), c.ref) << c.image << " " << c.registry;
    EXPECT_EQ(MaskPullText(r, c.line), c.masked) << c.line;
  }
}

TEST(DockerImagesTest, LoadedImageIdAndReferences) {
  // The escaped line end in the report must not become part of the id.
  EXPECT_EQ(LoadedImageId(R"({"stream":"Loaded image ID: sha256:abc123\n"})"), "sha256:abc123");
  EXPECT_EQ(LoadedImageId(R"({"stream":"Loaded image: bb:1\n"})"), "");
  // The match stops at the quote and loses only its first escaped line end, so the second one
  // stays.
  EXPECT_EQ(LoadedImageId("sha256:x\\ny\\n\"z"), "sha256:xy\\n");
  using engine::SplitReference;
  // The colon before a port is not taken for the start of a tag, and neither is the one inside a
  // digest.
  EXPECT_EQ(SplitReference("localhost:5000/a/b:1"), std::make_pair(std::string("localhost:5000/a/b"), std::string("1")));
  EXPECT_EQ(SplitReference("localhost:5000/a/b"), std::make_pair(std::string("localhost:5000/a/b"), std::string("")));
  EXPECT_EQ(SplitReference("a@sha256:00"), std::make_pair(std::string("a@sha256:00"), std::string("")));
  // Keys match in any case, while a number for a text field or an array for the whole request
  // throws.
  EXPECT_EQ(DecodeImagePullReq(R"({"IMAGE":"x","Desensitization":true})").Image, "x");
  EXPECT_THROW(DecodeImageBuildReq(R"({"name":1})"), std::exception);
  EXPECT_THROW(DecodeImageExportReq("[]"), std::exception);
}

}  // namespace
}  // namespace tolvan::docker
