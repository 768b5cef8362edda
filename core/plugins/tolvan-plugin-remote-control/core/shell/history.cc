// The local shell's command history: one file per asset and day, one line
// per entry, "<unix ms> <base64 of the command>\n".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/util/digest.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/shell/shell.h"

namespace tolvan::remotecontrol::shell {

namespace {

// A name that is safe as one path element as it stands.
bool PlainName(const std::string& id) {
  // "." and ".." consist of allowed characters, so they have to be refused by name; the empty name
  // would leave no path element at all.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::string HexSha256(const std::string& s) {
  std::string out;
  // Two digits a byte give 64 characters, all of them letters or digits.
  for (unsigned char c : util::Sha256Sum(s)) out += fmt::format("{:02x}", c);
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The digits are checked first because stoll alone would take "12abc" as 12 and skip leading
// blanks. What still fails there is a number outside the 64-bit range, which returns false.
bool ParseInt(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  try {
    *v = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

std::string HistoryPath(const std::string& persistentDir, const std::string& id,
                        std::chrono::system_clock::time_point day) {
  // "a1" stays as it is, while "a/b" becomes 64 hex digits, so a slash in an id cannot add a
  // directory level.
  std::string name = PlainName(id) ? id : HexSha256(id);
  return fileutil::AppendDateSuffix(persistentDir + "/history/shell/" + name, day);
}

void AppendHistory(const std::string& path, const HistoryItem& item) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error("mkdir " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("open " + path + ": " + ErrnoText(errno));
  // Base64 contains neither blanks nor line breaks, so a command of several lines still fills one
  // line and the first blank ends the time.
  std::string line = fmt::format("{} {}\n", item.time, util::Base64StdEncode(item.cmd));
  // The line goes out in one write on an O_APPEND descriptor, so it lands at the file's current
  // end even when another session has appended since the open.
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) throw Error("write " + path + ": " + ErrnoText(n < 0 ? e : EIO));
}

std::vector<HistoryItem> ReadHistory(const std::string& path, int64_t limit) {
  std::vector<HistoryItem> out;
  if (::access(path.c_str(), F_OK) != 0) return out;
  std::string text = Trim(fileutil::ReadFile(path));
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = Trim(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    // Going one past the end after the last line stops the loop, which would otherwise run again
    // at start == size.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    HistoryItem item;
    if (!ParseInt(line.substr(0, sp), &item.time)) continue;
    try {
      item.cmd = util::Base64StdDecode(line.substr(sp + 1));
    } catch (...) {
      continue;  // a damaged entry is skipped
    }
    out.push_back(std::move(item));
  }
  // With four entries a limit of 2 drops the first two; a limit of 5 keeps all four.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.erase(out.begin(), out.end() - limit);
  return out;
}

}  // namespace tolvan::remotecontrol::shell
