/*
 * Checks the encoded listing from both ends. One test compares exact bytes for empty input; the
 * other serves the page's own schema files from the test backend, lets a page scenario decode the
 * bytes and compares the rows. The schemas must be in place before the scenario runs.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/common/http/static.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"

#include "core/common/util/util.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::remotecontrol::common_file_browser {
namespace {

// The tag 0x0a is field 1 with a length-delimited value. The explicit length 2 keeps the zero
// byte, which would otherwise end the string.
TEST(ListingTest, DefaultsEncodeToNothing) {
  EXPECT_EQ(EncodeFilesResponse({}), "");
  // One all-default file is one empty element: its tag and a zero length.
  EXPECT_EQ(EncodeFilesResponse({FileInfo{}}), std::string("\x0a\x00", 2));
}

// The page's schema files, served at "/proto/<name>" as the backend serves them.
void ServePageSchemas() {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TOLVAN_WEB_DIST) + "/proto")) {
    std::ifstream in(e.path(), std::ios::binary);
    files["proto/" + e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  master::SetPublicStaticFS(http::FileTree::FromMap(std::move(files)));
}

TEST(ListingPeerTest, ThePageReadsTheListingWithTheServedSchema) {
  auto& backend = pageclient::Backend::Shared();
  ServePageSchemas();
  FileInfo dir{"dir", true, false, 1700000000123, 4096, "drwxr-xr-x", 0755, "root", "root", ""};
  FileInfo link{"l\xe6\x95\xb0", true, true, 1, 7, "Lrwxrwxrwx", 0777, "", "", "dir"};
  FileInfo raw{"\xff\xfe", false, false, -1, 0, "-rw-r--r--", 0644, "4242", "4242", ""};
  std::string bytes = EncodeFilesResponse({dir, link, raw});
  // Times and sizes are expected as decimal text. The name bytes ff fe are encoded unchanged, but
  // decoding as UTF-8 turns each into U+FFFD, hence two of them here.
  nlohmann::json want = nlohmann::json::array({
      {"dir", true, false, "1700000000123", "4096", "drwxr-xr-x", "root", "root", "", ""},
      {"l\xe6\x95\xb0", true, true, "1", "7", "Lrwxrwxrwx", "", "", "dir", ""},
      {"\xef\xbf\xbd\xef\xbf\xbd", false, false, "-1", "0", "-rw-r--r--", "4242", "4242", "", ""},
  });
  // Base64 is needed because dump() throws on strings that are not valid UTF-8, and these bytes
  // are not.
  nlohmann::json args = {{"bytes", util::Base64StdEncode(bytes)}, {"want", want}};
  auto r = pageclient::RunScenario(backend.Port(), "ftp", "listingSchema", args.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::remotecontrol::common_file_browser
