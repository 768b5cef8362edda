#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/common/runtime/log.h"
#include "core/common/util/digest.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::indexcache {

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Dir() { return plugin::GetPersistentDir("database") + "/indexes"; }

std::string PathOf(std::string_view identity) { return Dir() + "/" + Hex(util::Md5Sum(identity)); }

std::optional<std::string> Read(std::string_view identity) {
  int fd = ::open(PathOf(identity).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Write(std::string_view identity, std::string_view content) {
  static std::atomic<uint64_t> seq{0};
  std::string dir = Dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log::Warn("index cache folder {}: {}", dir, std::strerror(errno));
    return false;
  }
  std::string target = PathOf(identity);
  std::string tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warn("index cache file {}: {}", tmp, std::strerror(errno));
    return false;
  }
  bool ok = WriteAll(fd, content);
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
  log::Warn("index cache file {}: {}", target, std::strerror(errno));
  ::unlink(tmp.c_str());
  return false;
}

void Remove(std::string_view identity) { ::unlink(PathOf(identity).c_str()); }

}  // namespace tolvan::indexcache
