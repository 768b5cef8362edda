// gzip in memory for the sealed layers.
#include <zlib.h>

#include <cstring>

#include "core/common/runtime/error.h"
#include "core/common/util/util.h"

namespace tolvan::util {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper only
constexpr size_t kChunk = 64 * 1024;

// Maps zlib's message on a data error to what callers of a gzip reader expect.
std::string InflateErrorText(const z_stream& zs) {
  const char* msg = zs.msg != nullptr ? zs.msg : "";
  if (std::strcmp(msg, "incorrect header check") == 0 || std::strcmp(msg, "unknown compression method") == 0 ||
      std::strcmp(msg, "unknown header flags set") == 0 || std::strcmp(msg, "header crc mismatch") == 0) {
    return "gzip: invalid header";
  }
  if (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0) {
    return "gzip: invalid checksum";
  }
  return std::string("gzip: corrupt input: ") + msg;
}

}  // namespace

std::string compressBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Error("gzip: cannot start compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error("gzip: compression failed");
  out.resize(written);
  return out;
}

std::string decompressBytes(std::string_view data) {
  if (data.size() > static_cast<size_t>(UINT32_MAX)) throw Error("gzip: input too large");
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) throw Error("gzip: cannot start decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::string error;
  for (;;) {
    size_t have = out.size();
    out.resize(have + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(kChunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + (kChunk - zs.avail_out));
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream, as gunzip reads them; bytes
      // after the last member must be another member.
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      error = InflateErrorText(zs);
      break;
    }
    if (rc == Z_MEM_ERROR) {
      error = "gzip: out of memory";
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      // No progress possible: the input ended inside the stream.
      error = "unexpected EOF";
      break;
    }
    if (rc != Z_OK) {
      error = "gzip: decompression failed";
      break;
    }
  }
  inflateEnd(&zs);
  if (!error.empty()) throw Error(error);
  return out;
}

}  // namespace tolvan::util
