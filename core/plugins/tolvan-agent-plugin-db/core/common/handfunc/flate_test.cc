#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/flate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvan::handfunc {
namespace {

// Raw inflate (no header): what the page does with a batch.
std::string Inflate(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string out(in.size() * 8 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_FINISH);
  } while (rc == Z_BUF_ERROR || rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Each call is a whole stream of its own, whatever the pooled compressor
// did before, also from several tasks at once and for inputs far larger
// than the pooled buffer.
TEST(CompressFlate, EveryCallIsAWholeRawStream) {
  std::string random;
  uint32_t x = 12345;
  for (int i = 0; i < 3 << 20; i++) {
    x = x * 1103515245 + 12345;
    random.push_back(static_cast<char>(x >> 24));
  }
  for (const std::string& in : {std::string(), std::string("a"), std::string(1 << 20, 'x'), random}) {
    auto out = compressFlate(in);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(static_cast<unsigned char>(out[0]), 0x78) << "a zlib header";
    EXPECT_EQ(Inflate(out), in);
  }
  std::vector<std::thread> tasks;
  std::vector<int> ok(6, 0);
  for (size_t t = 0; t < ok.size(); t++) {
    tasks.emplace_back([t, &ok] {
      bool all = true;
      for (int i = 0; i < 50; i++) {
        std::string in(1000 + t * 97 + i, static_cast<char>('a' + t));
        all = all && Inflate(compressFlate(in)) == in;
      }
      ok[t] = all;
    });
  }
  for (auto& t : tasks) t.join();
  for (int b : ok) EXPECT_TRUE(b);
}

}  // namespace
}  // namespace tolvan::handfunc
