/*
 * Fetches a URL into a fresh temporary file and passes ownership of it to the caller by returning
 * its path. The file is opened before the first request, so an unusable directory fails without
 * network traffic. Retries cover only obtaining a 200 reply; an exception while the body is copied
 * ends the download. Scope guards release the response and the file on each exit.
 */
#include "core/common/util/httputil/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/common/http/client.h"
#include "core/common/net/conn.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/util.h"

namespace fs = std::filesystem;

namespace tolvan::httputil {
namespace {

constexpr auto kRetryWait = std::chrono::seconds(2);

// The temporary file: closed on every way out, removed unless kept.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// write may accept only part of a block: if 10000 of 32768 bytes go out, the loop continues with
// the other 22768. A zero return sets no errno, so it is reported as EIO.
void WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw ErrnoError("write", path, w < 0 ? errno : EIO);
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

size_t writeCounter::Write(const void*, size_t n) {
  Current += int64_t(n);
  // With Total 50000 and blocks of 32768 and 17232, the callback sees 32768 and then 50000.
  if (Callback) Callback(Total, Current);
  return n;
}

std::string DownloadFile(const std::string& url, int attempts, const ProgressFunc& progress,
                         const DownloadOptions& opt) {
  return DownloadFileToDir(url, "", attempts, progress, opt);
}

std::string DownloadFileToDir(const std::string& url, const std::string& dir, int attempts,
                              const ProgressFunc& progress, const DownloadOptions& opt) {
  std::string d = dir;
  if (d.empty()) {
    const char* t = std::getenv("TMPDIR");
    d = t && *t ? t : "/tmp";
  }
  util::MakeDirs(d, 0755);
  TempFile file;
  std::string path = (fs::path(d) / (RandomUUID() + ".tmp")).string();
  // Exclusive and private: an existing path (a planted link) is never opened.
  file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) throw ErrnoError("open", path, errno);
  // Set only after a successful open, so the destructor never unlinks a path this call didn't
  // create.
  file.path = path;

  http::Client client = SystemProxyClient(url, {opt.caPem});
  http::ClientRequest req;
  req.url = url;
  http::ClientResponse resp;
  bool ok = false;
  std::string transportErr;
  for (int i = 0; i < attempts; i++) {
    try {
      resp = client.Do(Context(), req);
      // The last attempt decides the error: a transport failure followed by a 404 reports the 404.
      transportErr.clear();
      if (resp.status == 200) {
        ok = true;
        break;
      }
      resp.Close();
    } catch (const std::exception& e) {
      transportErr = e.what();
      resp = {};
    }
    std::this_thread::sleep_for(kRetryWait);
  }
  if (!ok) {
    // Status 0 without a transport error covers a loop that never ran, as with attempts of 0.
    if (!transportErr.empty() || resp.status == 0) throw Error(transportErr.empty() ? "no attempt made" : transportErr);
    throw Error("error:" + std::to_string(resp.status) + "," + resp.statusText);
  }
  struct Closer {
    http::ClientResponse& r;
    ~Closer() { r.Close(); }
  } closer{resp};

  writeCounter counter{resp.contentLength, 0, progress};
  std::vector<char> buf(32 * 1024);
  for (;;) {
    // Renewed before each read, so it limits silence between blocks, not the total time.
    if (opt.readIdleTimeout > Duration::zero() && resp.conn) resp.conn->SetReadDeadline(Clock::now() + opt.readIdleTimeout);
    size_t n = resp.body ? resp.body->Read(buf.data(), buf.size()) : 0;
    if (n == 0) break;
    counter.Write(buf.data(), n);
    WriteAll(file.fd, buf.data(), n, path);
  }
  int fd = file.fd;
  // The descriptor leaves the guard before close, so it can't be closed twice. keep is set only
  // afterwards, so a failed close still removes the file.
  file.fd = -1;
  if (::close(fd) != 0) throw ErrnoError("close", path, errno);
  file.keep = true;
  return path;
}

std::string RandomUUID() { return util::NewUUID(); }

}  // namespace tolvan::httputil
