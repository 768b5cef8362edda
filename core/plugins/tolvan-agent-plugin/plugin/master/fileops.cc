// File operations of the hot update: atomic JSON writes, retried removals
// and renames, the MD5 of a file.
#include "core/plugins/tolvan-agent-plugin/plugin/master/fileops.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/digest.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/util.h"

namespace fs = std::filesystem;

namespace tolvan::master {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  // Creating the folder and encoding the value stay outside the retry: a failure there is thrown
  // at once, and every try writes the same bytes.
  localfs::MkdirAll(localfs::Dir(path), 0755);
  std::string data = httputil::EncodeJson(value);
  // Every try writes a fresh temporary file and removes it when the rename fails.
  retryFileOp([&] { localfs::WriteFileAtomic(path, data, 0644); });
}

void retryFileOp(const std::function<void()>& op) {
  auto wait = std::chrono::milliseconds(100);
  for (int attempt = 1;; attempt++) {
    try {
      op();
      return;
    } catch (...) {
      // Any exception counts as a failed try, so op must be fit to run again from the start. A
      // lasting failure blocks the calling thread for 3.1 seconds of waiting before it is
      // rethrown.
      if (attempt == 6) throw;
    }
    std::this_thread::sleep_for(wait);
    // The test comes before the doubling, so 800 ms still grows to 1600 ms.
    if (wait < std::chrono::seconds(1)) wait *= 2;
  }
}

void removeAllRetried(const std::string& path) {
  retryFileOp([&] { localfs::RemoveAll(path); });
}

std::string computeFileMD5(const std::string& path) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw ErrnoError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw Error("md5: digest unavailable");
  std::vector<char> buf(1 << 16);
  for (;;) {
    // Reading in 64 KiB pieces keeps memory use flat for large packages; a read interrupted by a
    // signal is simply repeated.
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ErrnoError("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len comes back as 16 for MD5, and only those bytes of the larger buffer are encoded, giving 32
  // hex digits.
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace tolvan::master
