#include "core/common/util/filebrowser/cmd_file_client.h"

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/common/util/filebrowser/shellquote.h"

namespace tolvan::filebrowser {

namespace {

using namespace std::chrono_literals;

// How long an upload's Close waits for its command after the last byte.
constexpr auto kUploadEndWait = 120s;
// ls in a form whose columns do not move with the host's settings: English
// month names, the default time column, names as their bytes.
std::string PlainLs(const std::string& args) {
  return "(unset TIME_STYLE QUOTING_STYLE; LC_ALL=C ls " + args + ")";
}
// How far a stream is searched for the marker before it is taken as absent.
constexpr size_t kMarkerSearchMax = 1 << 20;
// The part of a stream command's standard error kept for its failure.
constexpr size_t kErrorTextMax = 4096;

std::string WithoutTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Command output trimmed of blanks and line ends (names keep every other byte).
std::string Trim(std::string_view s) { return std::string(strutil::TrimBlanks(s)); }

// The first bytes a command writes, kept for its error text.
class HeadBuffer : public myioutil::Writer {
 public:
  void Write(const void* p, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t room = kErrorTextMax - std::min(kErrorTextMax, text_.size());
    text_.append(static_cast<const char*>(p), std::min(room, n));
  }
  using Writer::Write;
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return Trim(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The failure of a stream command: what it said on standard error, else the
// runner's own text.
std::exception_ptr StreamFailure(const std::exception_ptr& err, HeadBuffer& stderrHead) {
  if (!err) return nullptr;
  std::string said = stderrHead.Text();
  if (said.empty()) return err;
  return std::make_exception_ptr(Error(said));
}

// The end of one upload command, awaited by Close.
struct UploadEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr err;
  std::function<void()> stop;  // ends the command (its session or request)

  void Finish(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  std::exception_ptr Wait() {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, kUploadEndWait, [&] { return done; })) {
      auto end = stop;
      lock.unlock();
      if (end) end();
      return std::make_exception_ptr(Error("upload command did not end within 120 s"));
    }
    return err;
  }
};

std::string TouchTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M.%S", &tm);
  return buf;
}

class CmdFile : public File {
 public:
  // The file keeps its own copy of the client (the runner and the
  // charset): it may outlive the client it was opened from.
  CmdFile(const CmdFileClient& client, std::string path, int flag)
      : client_(client), path_(std::move(path)), flag_(flag) {}
  ~CmdFile() override {
    for (auto& close : closes_) close();
    if (downloadCloser_) downloadCloser_();
    // Commands whose end nobody waits for are ended.
    for (auto& end : uploads_)
      if (end->stop) end->stop();
  }

  size_t Read(void* p, size_t n) override {
    if (!reader_) startDownload();
    return reader_->Read(p, n);
  }

  void Write(const void* p, size_t n) override {
    if (!writer_) startUpload((flag_ & kOpenAppend) != 0);
    writer_->Write(p, n);
  }
  using File::Write;

  int64_t Seek(int64_t offset, int whence) override {
    if (whence == 1) throw Error("SeekCurrent not supported in stream mode");
    if (whence == 2) throw Error("SeekEnd not supported in stream mode");
    if (whence != 0) throw Error("invalid whence");
    if (offset < 0) throw Error("negative position");
    readSeek_ = offset;
    // A write-only file resumes by appending to what the host holds.
    if (flag_ & kOpenWriteOnly) startUpload(true);
    return offset;
  }

  FileInfo Stat() override { return client_.Stat(path_); }

  // Ends the uploads' input and waits for their commands: a cat that failed
  // on the host (no permission, a full disk) fails the Close. An unfinished
  // download's command is ended.
  void Close() override {
    auto closes = std::move(closes_);
    closes_.clear();
    for (auto& close : closes) close();
    if (downloadCloser_) std::exchange(downloadCloser_, nullptr)();
    auto ends = std::move(uploads_);
    uploads_.clear();
    std::exception_ptr first;
    for (auto& end : ends)
      if (auto err = end->Wait(); err && !first) first = err;
    if (first) std::rethrow_exception(first);
  }

 private:
  void startDownload() {
    if (readSeek_ > 0) throw Error("unsupported operation");
    auto pipe = byteutil::NewBlockReadWriterBuf("", -1);
    auto stderrHead = std::make_shared<HeadBuffer>();
    std::string cmd = std::string("printf '%s\\n' '") + kOutputMarker + "'; cat -- " + client_.escapePath(path_);
    downloadCloser_ = client_.Executor().RunStream(cmd, nullptr, pipe, stderrHead,
                                                    [pipe, stderrHead](std::exception_ptr err) {
                                                      if (auto failure = StreamFailure(err, *stderrHead))
                                                        pipe->CloseWithError(failure);
                                                      else
                                                        pipe->Close();
                                                    });
    auto stop = downloadCloser_;
    // Closing the file ends the command and lets a blocked copy go.
    downloadCloser_ = [stop, pipe] {
      pipe->CloseReader();
      stop();
    };
    reader_ = std::make_shared<markerSkipReader>(pipe, std::string(kOutputMarker) + "\n");
  }

  void startUpload(bool append) {
    auto pipe = byteutil::NewBlockReadWriterBuf("", -1);
    auto stderrHead = std::make_shared<HeadBuffer>();
    auto end = std::make_shared<UploadEnd>();
    std::string cmd = std::string(append ? "cat >> " : "cat > ") + client_.escapePath(path_);
    auto closer = client_.Executor().RunStream(cmd, pipe, nullptr, stderrHead,
                                                [pipe, stderrHead, end](std::exception_ptr err) {
                                                  auto failure = StreamFailure(err, *stderrHead);
                                                  // A write after the command died fails at once.
                                                  pipe->CloseReader(failure);
                                                  end->Finish(failure);
                                                });
    end->stop = closer;  // the command ends when its input does; this is for a command that does not
    writer_ = pipe;
    uploads_.push_back(end);
    closes_.push_back([pipe] { pipe->Close(); });
  }

  CmdFileClient client_;
  std::string path_;
  int flag_;
  std::shared_ptr<myioutil::Reader> reader_;
  std::shared_ptr<byteutil::BlockBuffer> writer_;
  int64_t readSeek_ = 0;
  std::vector<std::function<void()>> closes_;
  std::function<void()> downloadCloser_;
  std::vector<std::shared_ptr<UploadEnd>> uploads_;
};

// Positions of the blank-separated fields of a line.
struct Field {
  size_t begin, end;
};
std::vector<Field> Fields(const std::string& line, size_t maxFields) {
  std::vector<Field> out;
  size_t i = 0;
  while (i < line.size() && out.size() < maxFields) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    out.push_back({b, i});
  }
  return out;
}

int64_t ParseInt(const std::string& s, int64_t fallback) {
  if (s.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return fallback;
  return v;
}

}  // namespace

CmdFileClient::CmdFileClient(std::shared_ptr<CommandExecutor> executor, std::string charset)
    : executor(std::move(executor)), charset(charset.empty() ? "UTF-8" : std::move(charset)) {
  utf8 = this->charset == "UTF-8" || this->charset == "utf-8" || this->charset == "utf8" || this->charset == "UTF8";
  // A charset the converter does not know fails here, not at the first name.
  if (!utf8) charsetutil::ExactConverter(this->charset, "UTF-8");
}

namespace {

// Converts a path element by element; an element that cannot be converted
// keeps its bytes when keepBad (names that came from the host undecoded),
// else fails. Converters come from glibc's iconv under the charset's name.
std::string ConvertPath(const std::string& path, const std::string& from, const std::string& to, bool toHost) {
  charsetutil::ExactConverter conv(from, to);
  std::string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string element = path.substr(i, j - i);
    try {
      out += conv.Convert(element);
    } catch (const std::exception&) {
      // Toward the host only bytes that are no UTF-8 text pass as they are
      // (a name the host gave undecoded); a character the charset lacks
      // must fail rather than become another name.
      if (toHost && strutil::IsValidUtf8(element)) throw;
      out += element;
    }
    if (j < path.size()) out += '/';
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CmdFileClient::toHost(const std::string& path) const {
  return utf8 ? path : ConvertPath(path, "UTF-8", charset, true);
}

std::string CmdFileClient::escapePath(const std::string& path) const { return shellQuote(toHost(path)); }

std::string CmdFileClient::operand(const std::string& path) const {
  return escapePath(!path.empty() && path[0] == '-' ? "./" + path : path);
}

std::string CmdFileClient::fromHost(const std::string& text) const {
  // Bytes that do not decode stay as they are, so the name still reaches the same file.
  return utf8 ? text : ConvertPath(text, charset, "UTF-8", false);
}

std::string CmdFileClient::safeOutput(const std::string& command) {
  std::string out = executor->CombinedOutput(std::string("printf '%s\\n' '") + kOutputMarker + "'; " + command);
  auto at = out.find(kOutputMarker);
  if (at == std::string::npos) return out;
  at += std::strlen(kOutputMarker);
  if (at < out.size() && out[at] == '\n') at++;
  return out.substr(at);
}

bool CmdFileClient::PathExists(const std::string& path) {
  try {
    return Trim(safeOutput("test -e " + operand(path) + " && printf 'exists'")) == "exists";
  } catch (const std::exception&) {
    return false;  // a host that cannot answer has no such path for the caller
  }
}

FileInfo CmdFileClient::Stat(const std::string& path) {
  std::string out;
  std::string q = escapePath(path);
  try {
    out = safeOutput(PlainLs("-ld -- " + q) + " || " + PlainLs("-ld -- " + q));
  } catch (const std::exception& e) {
    throw Wrap("failed to stat " + path, e);
  }
  auto info = parseLsLine(WithoutTrailingNewlines(out));
  info.Name = fromHost(info.Name);
  info.Target = fromHost(info.Target);
  return info;
}

std::vector<FileInfo> CmdFileClient::ReadDir(const std::string& path) {
  std::string out;
  try {
    out = safeOutput(PlainLs("-la -- " + escapePath(path)));
  } catch (const std::exception& e) {
    throw Wrap("failed to read dir " + path, e);
  }
  std::vector<FileInfo> files;
  size_t i = 0;
  bool first = true;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(i, nl - i);
    i = nl + 1;
    if (Trim(line).empty()) continue;
    bool wasFirst = std::exchange(first, false);
    if (wasFirst && line.rfind("total", 0) == 0) continue;
    try {
      auto f = parseLsLine(line);
      if (f.Name == "." || f.Name == "..") continue;
      f.Name = fromHost(f.Name);
      f.Target = fromHost(f.Target);
      files.push_back(std::move(f));
    } catch (const std::exception&) {
      continue;  // a line that is no entry (an ls notice) is not listed
    }
  }
  return files;
}

std::string CmdFileClient::Getwd() {
  try {
    return fromHost(Trim(safeOutput("pwd")));
  } catch (const std::exception& e) {
    throw Wrap("failed to get current directory", e);
  }
}

std::string CmdFileClient::RealPath(const std::string& path) {
  try {
    return fromHost(WithoutTrailingNewlines(safeOutput("cd -P -- " + escapePath(path) + " && pwd -P")));
  } catch (const std::exception& e) {
    throw Wrap("failed to resolve " + path, e);
  }
}

std::unique_ptr<File> CmdFileClient::Create(const std::string& path) {
  executor->Run("set -o noclobber\n: > " + escapePath(path));
  return std::make_unique<CmdFile>(*this, path, kOpenWriteNew);
}

std::unique_ptr<File> CmdFileClient::OpenFile(const std::string& path, int flags) {
  return std::make_unique<CmdFile>(*this, path, flags);
}

void CmdFileClient::Remove(const std::string& path) { executor->Run("rm -f -- " + escapePath(path)); }

void CmdFileClient::RemoveDir(const std::string& path) { executor->Run("rmdir -- " + escapePath(path)); }

void CmdFileClient::Rename(const std::string& oldPath, const std::string& newPath) {
  executor->Run("mv -- " + escapePath(oldPath) + " " + escapePath(newPath));
}

void CmdFileClient::Mkdir(const std::string& path) { executor->Run("mkdir -- " + escapePath(path)); }

void CmdFileClient::MkdirAll(const std::string& path) { executor->Run("mkdir -p -- " + escapePath(path)); }

void CmdFileClient::Chmod(const std::string& path, uint32_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", mode);
  executor->Run(std::string("chmod -- ") + octal + " " + escapePath(path));
}

void CmdFileClient::Chtimes(const std::string& path, std::chrono::system_clock::time_point atime,
                            std::chrono::system_clock::time_point mtime) {
  std::string q = escapePath(path);
  executor->Run("touch -a -t " + TouchTime(atime) + " -- " + q + " && touch -m -t " + TouchTime(mtime) + " -- " + q);
}

uint32_t parsePerm(const std::string& mode) {
  if (mode.size() < 10) return 0;
  static const char kLetters[] = "rwxrwxrwx";
  uint32_t perm = 0;
  for (int i = 0; i < 9; i++)
    if (mode[size_t(i) + 1] == kLetters[i]) perm |= 0400u >> i;
  return perm;
}

int parseMonth(const std::string& name) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; i++)
    if (name == kMonths[i]) return i + 1;
  return 1;
}

FileInfo parseLsLine(const std::string& line) {
  // A device lists "major, minor" where the size stands: one field more.
  auto probe = Fields(line, 5);
  if (probe.size() < 5) throw Error("invalid ls output: " + line);
  auto text = [&](const Field& f) { return line.substr(f.begin, f.end - f.begin); };
  bool device = line[probe[4].end - 1] == ',';
  const size_t timeField = device ? 8 : 7;
  auto fields = Fields(line, timeField + 1);
  if (fields.size() < timeField + 1 || fields[timeField].end >= line.size()) throw Error("invalid ls output: " + line);

  FileInfo info;
  info.Mode = text(fields[0]);
  info.IsDir = !info.Mode.empty() && info.Mode[0] == 'd';
  info.IsLink = !info.Mode.empty() && info.Mode[0] == 'l';
  info.Perm = parsePerm(info.Mode);
  info.User = text(fields[2]);
  info.Group = text(fields[3]);
  info.Size = device ? 0 : ParseInt(text(fields[4]), 0);

  const std::string month = text(fields[timeField - 2]);
  const std::string day = text(fields[timeField - 1]);
  const std::string clock = text(fields[timeField]);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  int year = tm.tm_year + 1900, hour = 0, minute = 0;
  if (auto colon = clock.find(':'); colon != std::string::npos) {
    hour = int(ParseInt(clock.substr(0, colon), 0));
    auto rest = clock.substr(colon + 1);
    minute = int(ParseInt(rest.substr(0, rest.find(':')), 0));
  } else {
    year = int(ParseInt(clock, year));
  }
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = parseMonth(month) - 1;
  when.tm_mday = int(ParseInt(day, 0));
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  info.UpdatedTime = int64_t(std::mktime(&when)) * 1000;

  // The name is the rest of the line after the time and one blank, byte for byte.
  std::string name = line.substr(fields[timeField].end + 1);
  if (info.IsLink) {
    if (auto arrow = name.find(" -> "); arrow != std::string::npos) {
      info.Target = name.substr(arrow + 4);
      name = name.substr(0, arrow);
    }
  }
  std::string base = name;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (auto slash = base.rfind('/'); slash != std::string::npos && base != "/") base = base.substr(slash + 1);
  info.Name = base;
  return info;
}

size_t markerSkipReader::Read(void* p, size_t n) {
  if (!skipped) {
    skipped = true;
    char chunk[4096];
    for (;;) {
      size_t k;
      try {
        k = reader->Read(chunk, sizeof chunk);
      } catch (const std::exception&) {
        break;  // what came before the failure is delivered; the stream repeats its error next
      }
      if (k == 0) break;
      buf.append(chunk, k);
      if (auto at = buf.find(marker); at != std::string::npos) {
        buf.erase(0, at + marker.size());
        break;
      }
      // No marker that early: the stream is taken as it is, unbuffered from here.
      if (buf.size() >= kMarkerSearchMax) break;
    }
  }
  if (bufOff < buf.size()) {
    size_t k = std::min(n, buf.size() - bufOff);
    std::memcpy(p, buf.data() + bufOff, k);
    bufOff += k;
    if (bufOff == buf.size()) {
      buf.clear();
      buf.shrink_to_fit();
      bufOff = 0;
    }
    return k;
  }
  return reader->Read(p, n);
}

}  // namespace tolvan::filebrowser
