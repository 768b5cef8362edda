// Downloading a URL to a temporary file, with retries and progress, over the
// system proxy for the URL and TLS with verified certificates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/runtime/context.h"

namespace tolvan::httputil {

struct DownloadOptions {
  // Trusted certificate authorities (PEM) besides the system's store.
  std::string caPem;
  // Longest wait for the next bytes of the reply body; zero: no limit.
  Duration readIdleTimeout = std::chrono::seconds(60);
};

using ProgressFunc = std::function<void(int64_t total, int64_t current)>;

// Sees every block of a download: adds its size to Current and reports
// (Total, Current). Total is -1 when the size is unknown.
struct writeCounter {
  int64_t Total = -1;
  int64_t Current = 0;
  ProgressFunc Callback;

  size_t Write(const void* p, size_t n);
};

// DownloadFileToDir into TMPDIR (or /tmp).
std::string DownloadFile(const std::string& url, int attempts, const ProgressFunc& progress,
                         const DownloadOptions& opt = {});
// Downloads url into a new file "<uuid>.tmp" of dir (made when missing) and
// returns its path. Up to attempts GET requests, 2 s apart, until one
// answers 200; a failed transport gives its error, another status
// "error:<code>,<status line text>". The file is created exclusively with
// mode 0600 and removed on every failure.
std::string DownloadFileToDir(const std::string& url, const std::string& dir, int attempts,
                              const ProgressFunc& progress, const DownloadOptions& opt = {});

// A random version-4 UUID in its 36-character text form (util::NewUUID).
std::string RandomUUID();

}  // namespace tolvan::httputil
