// Whole-file reads and writes, owners, the download folder and sniffing.
#include <fcntl.h>
#include <grp.h>
#include <magic.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/fileutil/pathname.h"

namespace tolvan::fileutil {

namespace fs = std::filesystem;

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsExist(const std::string& path) { return PathExists(path); }

std::string ReadFile(const std::string& path) { return localfs::ReadFile(path); }

void WriteFile(const std::string& path, std::string_view data) {
  std::string dir = internal::Dir(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    try {
      localfs::MkdirAll(dir, 0700);
    } catch (const ErrnoError&) {
      // The open below fails on the missing folder and names the file.
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw ErrnoError("open", path, errno);
  try {
    localfs::WriteAll(fd, data, path);
  } catch (const ErrnoError&) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw ErrnoError("close", path, errno);
}

UserGroup GetUserGroup(const struct stat& st) {
  UserGroup ug;
  ug.uid = std::to_string(st.st_uid);
  ug.gid = std::to_string(st.st_gid);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw, *pwr = nullptr;
  while (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwr) == ERANGE) buf.resize(buf.size() * 2);
  ug.hasUser = pwr != nullptr;
  if (pwr && pwr->pw_gecos) {
    // The first field of the comment is the full name.
    std::string gecos = pwr->pw_gecos;
    ug.userName = gecos.substr(0, gecos.find(','));
  }
  struct group gr, *grr = nullptr;
  while (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grr) == ERANGE) buf.resize(buf.size() * 2);
  ug.hasGroup = grr != nullptr;
  if (grr && grr->gr_name) ug.groupName = grr->gr_name;
  return ug;
}

std::string GetDownloadDir(std::string* listErr) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("$HOME is not defined");
  std::string h = home;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(h, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    if (listErr) *listErr = "open " + h + ": " + ErrnoText(ec.value());
    return h;
  }
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "download" && lower != "downloads" && name != "下载") continue;
    std::string p = h + "/" + name;
    if (fs::is_directory(p, ec)) return p;
  }
  return h;
}

// --- sniffing ---------------------------------------------------------------

namespace {

// The usual extension of the types the sniffer names; its own guess covers the rest.
const std::map<std::string, std::string>& KnownExtensions() {
  static const std::map<std::string, std::string> m = {
      {"text/plain", "txt"},
      {"text/html", "html"},
      {"text/xml", "xml"},
      {"application/xml", "xml"},
      {"text/csv", "csv"},
      {"text/rtf", "rtf"},
      {"application/json", "json"},
      {"image/svg+xml", "svg"},
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/bmp", "bmp"},
      {"image/x-ms-bmp", "bmp"},
      {"image/tiff", "tiff"},
      {"image/vnd.microsoft.icon", "ico"},
      {"application/pdf", "pdf"},
      {"application/zip", "zip"},
      {"application/gzip", "gz"},
      {"application/x-bzip2", "bz2"},
      {"application/x-xz", "xz"},
      {"application/zstd", "zst"},
      {"application/x-7z-compressed", "7z"},
      {"application/x-rar", "rar"},
      {"application/vnd.rar", "rar"},
      {"application/x-tar", "tar"},
      {"application/x-sqlite3", "sqlite"},
      {"application/vnd.sqlite3", "sqlite"},
      {"application/wasm", "wasm"},
      {"application/java-archive", "jar"},
      {"application/msword", "doc"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"audio/mpeg", "mp3"},
      {"audio/x-wav", "wav"},
      {"audio/ogg", "ogg"},
      {"audio/flac", "flac"},
      {"video/mp4", "mp4"},
      {"video/webm", "webm"},
      {"video/x-matroska", "mkv"},
      {"video/x-msvideo", "avi"},
      {"font/woff", "woff"},
      {"font/woff2", "woff2"},
      {"font/sfnt", "ttf"},
  };
  return m;
}

class Sniffer {
 public:
  Sniffer() {
    mime_ = magic_open(MAGIC_MIME_TYPE);
    ext_ = magic_open(MAGIC_EXTENSION);
    text_ = magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_SOFT);
    if (mime_ && magic_load(mime_, nullptr) != 0) Drop(mime_);
    if (ext_ && magic_load(ext_, nullptr) != 0) Drop(ext_);
    if (text_ && magic_load(text_, nullptr) != 0) Drop(text_);
    // The whole content is looked at, however large: the byte limit of the
    // magic tests and the separate one of the text-or-binary decision.
    size_t all = SIZE_MAX;
    for (magic_t m : {mime_, ext_, text_}) {
      if (!m) continue;
      magic_setparam(m, MAGIC_PARAM_BYTES_MAX, &all);
      magic_setparam(m, MAGIC_PARAM_ENCODING_MAX, &all);
    }
  }

  FileType Sniff(std::string_view data) {
    FileType t{"application/octet-stream", "", true};
    // No bytes are empty text, as for any sniffer that reads UTF-8 as text.
    if (data.empty()) return {"text/plain", "txt", true};
    std::lock_guard l(mu_);
    const char* m = mime_ ? magic_buffer(mime_, data.data(), data.size()) : nullptr;
    if (!m) return t;
    t.mime = m;
    // Source code, scripts and other plain text are text to the user.
    if (t.mime.rfind("text/", 0) == 0 && !KnownExtensions().count(t.mime)) t.mime = "text/plain";
    if (t.mime == "application/x-empty") t.mime = "text/plain";
    auto known = KnownExtensions().find(t.mime);
    if (known != KnownExtensions().end()) {
      t.extension = known->second;
    } else if (const char* e = ext_ ? magic_buffer(ext_, data.data(), data.size()) : nullptr) {
      std::string guess = e;
      guess = guess.substr(0, guess.find('/'));
      if (guess != "???") t.extension = guess;
    }
    return t;
  }

  // The sniffer's own text checks (character sets, JSON, CSV) without its
  // database of formats: microseconds instead of milliseconds.
  std::optional<FileType> Text(std::string_view data) {
    if (data.empty()) return FileType{"text/plain", "txt", true};
    std::lock_guard l(textMu_);
    const char* m = text_ ? magic_buffer(text_, data.data(), data.size()) : nullptr;
    if (!m) return std::nullopt;
    std::string mime = m;
    if (mime != "text/plain" && mime != "text/csv") return std::nullopt;
    return FileType{mime, KnownExtensions().at(mime), true};
  }

 private:
  static void Drop(magic_t& m) {
    magic_close(m);
    m = nullptr;
  }
  std::mutex mu_;  // a magic cookie serves one call at a time
  std::mutex textMu_;
  magic_t mime_ = nullptr;
  magic_t ext_ = nullptr;
  magic_t text_ = nullptr;
};

Sniffer& TheSniffer() {
  static Sniffer s;
  return s;
}

}  // namespace

FileType DetectFileType(std::string_view data) { return TheSniffer().Sniff(data); }

namespace {

// One line of printable ASCII that begins with a letter or a digit, shorter
// than a tar header: every text check of the sniffer calls it plain text
// (JSON needs an object or array, CSV a second line, the binary formats
// bytes outside this range), so it is answered without the sniffer's lock
// and its per-call cost, which short text cells of a grid pay row after row.
bool PlainAsciiLine(std::string_view data) {
  if (data.size() < 2 || data.size() >= 512) return false;
  if (!std::isalnum(static_cast<unsigned char>(data[0]))) return false;
  for (char ch : data)
    if (ch < 0x20 || ch > 0x7e) return false;
  return true;
}

}  // namespace

std::optional<FileType> DetectTextFileType(std::string_view data) {
  // Text that begins with punctuation may be one of the formats the database
  // knows by their first characters (<svg, {"json", {\rtf, %!PS, -----BEGIN,
  // #EXTM3U, !<arch>): left to DetectFileType.
  if (!data.empty()) {
    auto c = static_cast<unsigned char>(data[0]);
    if (c < 0x80 && !std::isalnum(c)) return std::nullopt;
  }
  if (PlainAsciiLine(data)) return FileType{"text/plain", "txt", true};
  return TheSniffer().Text(data);
}

FileType DetectReaderFileType(myioutil::Reader& r) {
  std::string all;
  char buf[64 * 1024];
  while (size_t n = r.Read(buf, sizeof buf)) all.append(buf, n);
  return DetectFileType(all);
}

}  // namespace tolvan::fileutil
