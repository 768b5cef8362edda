#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/myioutil/read_ahead.h"
#include "core/common/util/util.h"

namespace tolvan::datautil {
namespace {

constexpr size_t kMaxInlineBytes = 0x10000000;  // GetBlobInfo: 256 MiB
constexpr size_t kMaxKeptBytes = 0xFFFFF;       // GetBlobReaderInfo: 1 MiB - 1
constexpr size_t kSniffBytes = 0x10000;       // GetBlobInfo: 64 KiB
constexpr size_t kReadBlock = 256 * 1024;
constexpr size_t kReadAheadBlocks = 4;

std::string Label(const fileutil::FileType& t, int64_t size) {
  std::string sz = fileutil::FileSizeConvert(size);
  if (!t.found) return "(blob)" + sz;
  return "(blob:" + t.extension + ")" + sz;
}

class Md5Stream {
 public:
  void Update(const void* p, size_t n) { d_.Update(p, n); }
  std::string HexSum() { return util::HexEncode(d_.Sum()); }

 private:
  util::DigestStream d_{util::DigestStream::Kind::Md5};
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const BlobInfo& b) {
  j = nlohmann::ordered_json{{"data", b.Data}, {"mime", b.Mime}, {"ext", b.Ext},
                             {"md5", b.Md5},   {"size", b.Size}, {"label", b.Label}};
}

BlobInfo GetBlobInfo(std::string_view bytes) {
  BlobInfo b;
  // The type is in the head: sniffing a large value whole takes its size
  // many times over in memory and time.
  auto t = fileutil::DetectFileType(bytes.substr(0, kSniffBytes));
  b.Mime = t.mime;
  b.Ext = t.extension;
  b.Size = int64_t(bytes.size());
  b.Label = Label(t, b.Size);
  b.Md5 = util::HexEncode(util::Md5Sum(bytes));
  if (bytes.size() < kMaxInlineBytes) b.Data = util::Base64StdEncode(bytes);
  return b;
}

BlobInfo GetBlobReaderInfo(myioutil::Reader& r) {
  Md5Stream md5;
  std::string kept;
  kept.reserve(65535);
  int64_t total = 0;
  auto take = [&](const char* p, size_t n) {
    md5.Update(p, n);
    total += int64_t(n);
    if (size_t(total) <= kMaxKeptBytes) kept.append(p, n);
  };
  // The head is read here: most values end within it and want no task.
  bool more = true;
  {
    std::string buf(kReadBlock, '\0');
    while (more && size_t(total) <= kMaxKeptBytes) {
      size_t n = r.Read(buf.data(), buf.size());
      more = n > 0;
      take(buf.data(), n);
    }
  }
  if (more) {
    // A large value: its receive runs ahead on a second core while the
    // digest, the slower of the two, takes the blocks read before.
    myioutil::ReadAhead ahead(r, kReadBlock, kReadAheadBlocks);
    for (std::string_view b; !(b = ahead.Next()).empty();) take(b.data(), b.size());
  }
  // Sniffing the kept head rather than the whole content keeps a large body
  // from sitting in memory while it is described.
  auto t = fileutil::DetectFileType(kept);
  BlobInfo b;
  b.Mime = t.mime;
  b.Ext = t.extension;
  b.Size = total;
  b.Label = Label(t, total);
  b.Md5 = md5.HexSum();
  if (size_t(total) <= kMaxKeptBytes) b.Data = util::Base64StdEncode(kept);
  return b;
}

}  // namespace tolvan::datautil
