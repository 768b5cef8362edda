/*
 * Checks that a blob is described the same way from memory and from a stream. Streams come from a
 * reader that hands out small pieces, and expected digests and base64 are computed from the same
 * bytes. The size cases sit on both sides of the streamed copy's limit, where the base64 text
 * disappears but type, digest and size must stay right.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/util/digest.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/test_png.h"

namespace tolvan::datautil {
namespace {

// Hands the data out in reads of at most `step` bytes, as a socket would.
std::shared_ptr<myioutil::Reader> Chunked(const std::string& data, size_t step) {
  // The position is shared because the lambda's own captures are const; it advances through the
  // pointer.
  auto pos = std::make_shared<size_t>(0);
  return myioutil::ReadFunc([data, step, pos](void* p, size_t n) {
    // At the end of the data this is 0, which GetBlobReaderInfo takes as the end of the stream.
    size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(p, data.data() + *pos, k);
    *pos += k;
    return k;
  });
}

TEST(BlobInfoTest, MemoryAndStreamAgree) {
  std::string png = testing::MakePng(40, 30);
  std::string hex = util::HexEncode(util::Md5Sum(png));
  BlobInfo a = GetBlobInfo(png);
  BlobInfo b = GetBlobReaderInfo(*Chunked(png, 100));
  for (const BlobInfo& i : {a, b}) {
    EXPECT_EQ(i.Mime, "image/png");
    EXPECT_EQ(i.Ext, "png");
    EXPECT_EQ(i.Md5, hex);
    EXPECT_EQ(i.Size, int64_t(png.size()));
    EXPECT_EQ(i.Data, util::Base64StdEncode(png));
    EXPECT_EQ(i.Label, "(blob:png)" + fileutil::FileSizeConvert(int64_t(png.size())));
  }
  nlohmann::ordered_json j = a;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "mime", "ext", "md5", "size", "label"}));
}

TEST(BlobInfoTest, UnknownBytesAndEmpty) {
  BlobInfo u = GetBlobInfo(std::string("\x01\x02\xfe", 3));
  EXPECT_EQ(u.Mime, "application/octet-stream");
  EXPECT_EQ(u.Ext, "");
  EXPECT_EQ(u.Label, "(blob:)3B");
  BlobInfo e = GetBlobReaderInfo(*Chunked("", 1));
  EXPECT_EQ(e.Size, 0);
  EXPECT_EQ(e.Md5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(BlobInfoTest, StreamKeepsOnlyTheFirstMegabyte) {
  // The kept copy ends at 1,048,575 bytes; MD5 and size cover the rest.
  for (size_t size : {size_t(0xFFFFF), size_t(0x100000), size_t(3 << 20)}) {
    std::string data = testing::MakePng(8, 8);
    // The padding keeps the PNG signature in front, so the type is still found. 0xFFFFF bytes fit
    // exactly, 0x100000 is one byte over.
    data.resize(size, 'x');
    BlobInfo i = GetBlobReaderInfo(*Chunked(data, 65536));
    EXPECT_EQ(i.Size, int64_t(size));
    EXPECT_EQ(i.Md5, util::HexEncode(util::Md5Sum(data))) << size;
    EXPECT_EQ(i.Data.empty(), size > 0xFFFFF) << size;
    EXPECT_EQ(i.Mime, "image/png") << size;  // sniffed from the kept head
  }
}

}  // namespace
}  // namespace tolvan::datautil
