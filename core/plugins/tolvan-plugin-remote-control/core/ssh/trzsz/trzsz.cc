/*
 * Watches a remote shell's output for a transfer key and, when one appears, runs an upload or
 * download over that same terminal stream. ServerOutput routes a chunk, under the filter's mu_, to
 * the running Transfer's buffer, to the drain that follows a transfer, or to idleOutput, which
 * looks for keys and passes the rest to the page. Transfer::Run works on its own task: it blocks
 * in readLine and readBinary until Feed brings bytes, and answers through toShell_. After it,
 * endDrain drops what the protocol left behind and hands the stream back to idleOutput. The filter
 * must be owned by a shared_ptr, because startTransfer calls shared_from_this to keep it alive for
 * the task.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/trzsz/trzsz.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"

namespace tolvan::remotecontrol::ssh::trzsz {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The literal is split after \x1b because the 7 would otherwise be read as one more hex digit. The
// first three bytes (ESC, 7, BEL) are optional on input, so FindTransferKey searches for the text
// from offset 3 on.
constexpr std::string_view kKeyPrefix = "\x1b" "7\x07::TRZSZ:TRANSFER:";
constexpr std::string_view kOsc52 = "\x1b]52;";
constexpr const char* kVersion = "1.1.8";
// How far back from the end of a chunk idleOutput looks for an unfinished key, and how much
// endDrain keeps when it trims a long drain.
constexpr size_t kMaxKeyLine = 256;
constexpr size_t kMaxChunk = 1u << 20;
// Progress redraws that come sooner than this after the last one are skipped unless forced.
constexpr auto kProgressEvery = 200ms;
// The drain is polled 15 times at this step, so a tool gets about 1.5 seconds to say goodbye.
constexpr auto kDrainStep = 100ms;

// The tool gave up or finished on its side: its text, no answer owed.
class RemoteEnd : public Error {
 public:
  using Error::Error;
};

// MD5 over a file's chunks.
class Md5 {
 public:
  void Update(std::string_view d) { d_.Update(d); }
  std::string Sum() { return d_.Sum(); }

 private:
  util::DigestStream d_{util::DigestStream::Kind::Md5};
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The escape table of binary data: a byte and its two-byte form.
struct Escape {
  uint8_t raw, a, b;
};

// A JSON string of code points below 256 as bytes.
std::string Latin1(const std::string& utf8) {
  // The JSON library hands back UTF-8, where a byte from 0x80 up takes two bytes: C3 AE becomes
  // (0x03 << 6) | 0x2E = 0xEE. Three-byte and longer forms throw.
  std::string out;
  for (size_t i = 0; i < utf8.size(); i++) {
    unsigned char c = utf8[i];
    if (c < 0x80) {
      out.push_back(char(c));
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      out.push_back(char(((c & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F)));
      i++;
    } else {
      throw Error("escape character out of range");
    }
  }
  return out;
}

// An absent or non-array table yields no codes, and then EscapeData and UnescapeData copy their
// input unchanged. A malformed pair throws instead of being skipped, since both ends must use the
// same table or the data would differ.
std::vector<Escape> EscapeCodes(const json& cfg) {
  std::vector<Escape> codes;
  auto it = cfg.find("escape_chars");
  if (it == cfg.end() || !it->is_array()) return codes;
  for (auto& e : *it) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) throw Error("bad escape_chars");
    std::string raw = Latin1(e[0].get<std::string>()), to = Latin1(e[1].get<std::string>());
    if (raw.size() != 1 || to.size() != 2) throw Error("bad escape_chars");
    codes.push_back({uint8_t(raw[0]), uint8_t(to[0]), uint8_t(to[1])});
  }
  return codes;
}

// One pass with a lookup by byte value; map is filled just for the bytes marked in has. If 0x11
// maps to EE 41, the bytes 61 11 go out as 61 EE 41, so the result can be up to twice as long.
std::string EscapeData(std::string_view data, const std::vector<Escape>& codes) {
  if (codes.empty()) return std::string(data);
  uint8_t map[256][2];
  bool has[256] = {};
  for (auto& c : codes) {
    has[c.raw] = true;
    map[c.raw][0] = c.a;
    map[c.raw][1] = c.b;
  }
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (unsigned char c : data) {
    if (has[c]) {
      out.push_back(char(map[c][0]));
      out.push_back(char(map[c][1]));
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// Scans left to right and consumes both bytes of a matched pair, so the second one cannot begin
// another pair. The input must be a whole DATA chunk, because a pair cut at the end would be
// copied as it stands.
std::string UnescapeData(std::string_view data, const std::vector<Escape>& codes) {
  if (codes.empty()) return std::string(data);
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    bool done = false;
    if (i + 1 < data.size()) {
      for (auto& c : codes) {
        if (uint8_t(data[i]) == c.a && uint8_t(data[i + 1]) == c.b) {
          out.push_back(char(c.raw));
          i++;
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(data[i]);
  }
  return out;
}

// A name element from the host: no separator, no control byte, not "", "." or "..".
void CheckElement(const std::string& e) {
  // The elements are joined to the save folder with '/', so a separator or ".." would lead out of
  // it. Bytes from 0x80 up pass, which keeps UTF-8 names usable.
  if (e.empty() || e == "." || e == "..") throw Error("invalid file name: \"" + e + "\"");
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7f || c == '/') throw Error("invalid file name: \"" + e + "\"");
}

// lstat does not follow links, so a symbolic link is not a regular file here and overwrite mode
// does not reuse its name. IsRealDir treats links to folders the same way.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool IsRealDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// True for a dangling link too, so its name counts as taken.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string FreeName(const std::string& dir, const std::string& name) {
  std::string p = fileutil::GenNotExistPath(dir, name);
  return p.substr(p.find_last_of('/') + 1);
}

// write may accept part of the data, so the loop goes on with what is left; a call interrupted by
// a signal is repeated.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw Error("write: " + ErrnoText(errno));
    data.remove_prefix(size_t(k));
  }
}

// Display columns of UTF-8 text, wide scripts counted twice.
size_t Columns(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = c;
    if (len > 1 && i + len <= s.size()) {
      // The mask drops the length bits of the lead byte: for three bytes 0xFF >> 4 = 0x0F, so E4
      // B8 AD decodes to 0x4E2D and counts as two columns. A character cut at the end keeps its
      // lead byte as the value and counts as one.
      cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; k++) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    }
    n += cp >= 0x1100 ? 2 : 1;
    i += len;
  }
  return n;
}

// The text cut (at a character) to at most cols columns.
std::string FitColumns(const std::string& s, size_t cols) {
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    size_t w = Columns(s.substr(i, len));
    // A wide character that would cross the limit is left out whole: two wide characters cut to 3
    // columns give one, 2 columns wide.
    if (n + w > cols) break;
    out.append(s, i, len);
    n += w;
    i += len;
  }
  return out;
}

// Steps of 1024, two decimals from KB up: 1536 gives "1.50KB" and 900 gives "900B". TB is the last
// unit, so larger values just grow in front of it.
std::string Human(double b) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u ? "%.2f%s" : "%.0f%s", b, units[u]);
  return buf;
}

}  // namespace

// The buffer starts at zlib's worst-case size and shrinks to the length compress2 reports. Base64
// on top lets binary or multi-line text travel as the value of one protocol line.
std::string encodeBuffer(std::string_view data) {
  uLongf len = compressBound(uLong(data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                uLong(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw Error("deflate failed");
  out.resize(len);
  return util::Base64StdEncode(out);
}

// Inflates in 64 KiB steps because the unpacked size is not known beforehand. Only a stream that
// reaches its end marker is returned; a truncated one throws.
std::string decodeBuffer(std::string_view text) {
  std::string packed = util::Base64StdDecode(text);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw Error("inflate failed");
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = uInt(packed.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t have = out.size();
    // Checked before each growth, so a small message that unpacks to a huge one stops within one
    // step of the limit.
    if (have >= kMaxBuffered) {
      inflateEnd(&zs);
      throw Error("message too large");
    }
    out.resize(have + 65536);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = 65536;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + (65536 - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error("bad compressed data");
  return out;
}

// Returns false both when there is no key and when the text ends inside one, so the caller must
// keep the tail and try again with more. "::TRZSZ:TRANSFER:S:1.1.8:123:0\r\n" gives mode S,
// version 1.1.8, id 123 and port 0, with end just after the newline. key and end are set only on
// success, while at may change on failure too.
bool FindTransferKey(std::string_view text, TransferKey& key, size_t& at, size_t& end) {
  constexpr std::string_view kKeyText = kKeyPrefix.substr(3);
  for (size_t from = 0, k; (k = text.find(kKeyText, from)) != std::string_view::npos; from = k + 1) {
    // Inside a terminal multiplexer the key arrives as redrawn screen text,
    // without the leading save-cursor and bell.
    at = k >= 3 && text.substr(k - 3, 3) == kKeyPrefix.substr(0, 3) ? k - 3 : k;
    size_t p = k + kKeyText.size();
    if (p + 2 > text.size()) return false;
    char mode = text[p];
    if ((mode != 'R' && mode != 'D' && mode != 'S') || text[p + 1] != ':') continue;
    p += 2;
    size_t v = p;
    while (p < text.size() && (IsDigit(text[p]) || text[p] == '.')) p++;
    if (p >= text.size()) return false;
    std::string version(text.substr(v, p - v));
    // "1.1.8" passes and "1.2.0" does not; a bare "1.1." is too short. A mismatch resumes the
    // search one character further, as a real key may follow.
    if (version.rfind("1.1.", 0) != 0 || version.size() < 5 || text[p] != ':') continue;
    size_t u = ++p;
    while (p < text.size() && IsDigit(text[p])) p++;
    // Digits that run to the end of the text may continue in the next chunk, so the number is not
    // taken yet.
    if (p >= text.size()) return false;
    if (p == u) continue;
    std::string id(text.substr(u, p - u));
    int port = 0;
    if (text[p] == ':') {
      // At most six digits are read, which keeps stoi from overflowing.
      size_t q = ++p;
      while (p < text.size() && IsDigit(text[p]) && p - q < 6) p++;
      if (p >= text.size()) return false;
      if (p == q) continue;
      port = std::stoi(std::string(text.substr(q, p - q)));
    }
    if (text[p] == '\r') {
      // The newline may come with the next chunk; accepting the key now would leave it to be read
      // as the transfer's first, empty line.
      if (p + 1 >= text.size()) return false;
      p++;
    }
    if (text[p] == '\n') p++;
    key = TransferKey{mode, version, id, port};
    end = p;
    return true;
  }
  return false;
}

// One transfer: its own task, fed with the tool's output.
class TrzszFilter::Transfer {
 public:
  Transfer(TrzszFilter* owner, TransferKey key) : owner_(owner), key_(std::move(key)) {}

  // Runs with the filter's mu_ held and then takes this mu_. The transfer's task must therefore
  // not ask for the filter's lock while holding this one. It does not wait for the reader: a chunk
  // beyond the cap is dropped and flagged, and readLine turns the flag into an error.
  void Feed(std::string_view data) {
    std::lock_guard l(mu_);
    if (buf_.size() - off_ + data.size() > kMaxBuffered + kMaxChunk * 2) {
      overflow_ = true;
    } else {
      buf_.append(data);
    }
    cv_.notify_all();
  }
  // The first reason is kept. It surfaces as an exception from the task's next read or
  // checkStopped, which takes Run into its failure path.
  void Stop(const std::string& why) {
    std::lock_guard l(mu_);
    if (stopWhy_.empty()) stopWhy_ = why;
    cv_.notify_all();
  }
  // What came after the transfer's last read: the tool's closing words.
  std::string TakeRest() {
    std::lock_guard l(mu_);
    std::string rest = buf_.substr(off_);
    buf_.clear();
    off_ = 0;
    return rest;
  }

  // The order is fixed: the user's choice, ACT, CFG, the files, then EXIT. Mode S saves to this
  // machine; R and D upload, and D asks the chooser for folders.
  void Run() {
    try {
      std::vector<std::string> upload;
      std::string saveDir;
      bool chosen;
      // The chooser runs before the first read, so the user's thinking time does not count against
      // the timeout. What the tool prints meanwhile waits in buf_. An unset callback counts as a
      // refusal.
      if (key_.mode == 'S') {
        saveDir = owner_->opt_.ChooseSaveFolder ? owner_->opt_.ChooseSaveFolder() : "";
        chosen = !saveDir.empty();
      } else {
        upload = owner_->opt_.ChooseUpload ? owner_->opt_.ChooseUpload(key_.mode == 'D') : std::vector<std::string>{};
        chosen = !upload.empty();
      }
      sendAction(chosen);
      if (!chosen) return;
      recvConfig();
      if (key_.mode == 'S') {
        auto names = recvFiles(saveDir);
        std::string msg = "Saved " + std::to_string(names.size()) + (names.size() == 1 ? " file/directory" : " files/directories") + " to " + saveDir;
        for (auto& n : names) msg += "\r\n- " + n;
        sendString("EXIT", msg);
      } else {
        sendFiles(upload);
        sendString("EXIT", "");
      }
    } catch (const RemoteEnd& e) {
      log::Info("trzsz: the tool ended the transfer: {}", e.what());
      removeCreated();
    } catch (const std::exception& e) {
      log::Info("trzsz: transfer failed: {}", e.what());
      // Cleanup comes before the notice to the tool, so it happens even if that send fails.
      removeCreated();
      try {
        // Sending can fail as well, for instance when the shell is gone. An exception leaving Run
        // would skip the switch to draining in startTransfer, so it is only logged.
        sendString("fail", e.what());
      } catch (const std::exception& e2) {
        log::Debug("trzsz: failure not sent: {}", e2.what());
      }
    }
  }

 private:
  // --- lines ---
  std::string readLine() {
    std::unique_lock l(mu_);
    // One deadline for the whole line: chunks that arrive without a newline do not extend it.
    auto until = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      if (!stopWhy_.empty()) throw Error(stopWhy_);
      if (overflow_) throw Error("message larger than " + std::to_string(kMaxBuffered) + " bytes");
      size_t nl = buf_.find('\n', off_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(off_, nl - off_);
        off_ = nl + 1;
        compact();
        // A Ctrl-C byte inside a line means the transfer was interrupted on the other side.
        if (line.find('\x03') != std::string::npos) throw Error("Interrupted");
        return line;
      }
      if (buf_.size() - off_ > kMaxBuffered) throw Error("message larger than " + std::to_string(kMaxBuffered) + " bytes");
      if (timeout_.count() > 0) {
        // Feed or Stop may have run between the timeout and the lock being taken again, so the
        // state is checked once more before giving up.
        if (cv_.wait_until(l, until) == std::cv_status::timeout && buf_.find('\n', off_) == std::string::npos &&
            stopWhy_.empty())
          throw Error("Receive data timeout");
      } else {
        cv_.wait(l);
      }
    }
  }
  // Takes exactly n bytes whatever they are, newlines included, and must follow directly on the
  // line that announced n. For n = 0 it returns an empty string at once.
  std::string readBinary(size_t n) {
    std::unique_lock l(mu_);
    auto until = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      if (!stopWhy_.empty()) throw Error(stopWhy_);
      if (buf_.size() - off_ >= n) {
        std::string out = buf_.substr(off_, n);
        off_ += n;
        compact();
        return out;
      }
      if (timeout_.count() > 0) {
        if (cv_.wait_until(l, until) == std::cv_status::timeout && buf_.size() - off_ < n && stopWhy_.empty())
          throw Error("Receive data timeout");
      } else {
        cv_.wait(l);
      }
    }
  }
  // The caller holds mu_. Read bytes are erased only when they exceed 1 MiB and half the buffer,
  // so the moving stays cheap: with 2 MiB read, a 3 MiB buffer is compacted and a 5 MiB one is
  // not.
  void compact() {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    } else if (off_ > (1u << 20) && off_ * 2 > buf_.size()) {
      buf_.erase(0, off_);
      off_ = 0;
    }
  }
  void checkStopped() {
    std::lock_guard l(mu_);
    if (!stopWhy_.empty()) throw Error(stopWhy_);
  }

  // Writes to the shell directly, because ClientInput drops its input while a transfer runs.
  void sendRaw(std::string_view bytes) { owner_->toShell_->Write(bytes); }
  void sendLine(const std::string& type, const std::string& value) { sendRaw("#" + type + ":" + value + "\n"); }
  // Text goes compressed and base64-coded, while numbers use sendLine as plain digits, for example
  // "#SIZE:1024". The receiver must decode by type.
  void sendString(const std::string& type, const std::string& s) { sendLine(type, encodeBuffer(s)); }

  // The value of the next line of that type. Junk around a line (a terminal
  // multiplexer's redraws, the echo of our own first line before the tool
  // turned echo off) is cut away; the tool's failure or exit ends the transfer.
  std::string recvCheck(const std::string& type, bool mayHaveJunk = false) {
    for (;;) {
      std::string line = readLine();
      if (mayHaveJunk || junk_) {
        // A trailing '\r' under junk_ marks a line the multiplexer wrapped, so the next line is
        // joined on: "#SUCC:12\r" and "34" become "#SUCC:1234".
        while (!line.empty() && line.back() == '\r') {
          line.pop_back();
          if (junk_) line += readLine();
        }
        // The last occurrence counts, so an earlier redraw or echo on the same line is cut off.
        // Without a match the cut falls on the last '#', which still lets a failure line after
        // junk be recognised.
        size_t at = line.rfind("#" + type + ":");
        if (at != std::string::npos) line = line.substr(at);
        else if (size_t h = line.rfind('#'); h != std::string::npos && h > 0) line = line.substr(h);
      } else if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      size_t colon = line.find(':');
      if (line.empty() || line[0] != '#' || colon == std::string::npos) {
        // While junk is expected, lines that are not protocol lines are skipped, and the next
        // readLine starts a new timeout.
        if (mayHaveJunk) continue;
        throw Error("unexpected line from the tool");
      }
      std::string got = line.substr(1, colon - 1), value = line.substr(colon + 1);
      if (got == type) return value;
      if (got == "ACT" && type == "CFG") continue;  // our own action, echoed
      if (got == "fail" || got == "FAIL" || got == "EXIT") {
        std::string text;
        // Text that does not decode is reported as it came, so the tool's reason is not lost.
        try {
          text = decodeBuffer(value);
        } catch (const std::exception&) {
          text = value;
        }
        throw RemoteEnd(text);
      }
      throw Error("expected " + type + ", got " + got);
    }
  }
  int64_t recvInteger(const std::string& type) {
    std::string v = recvCheck(type);
    try {
      size_t used = 0;
      long long n = std::stoll(v, &used);
      // Trailing characters, as in "12x", are refused. This throw, like stoll's own for overflow
      // or missing digits, lands in the catch below and gives one common message.
      if (used != v.size()) throw Error("");
      return n;
    } catch (const std::exception&) {
      throw Error("not a number: " + v);
    }
  }
  std::string recvString(const std::string& type, bool junk = false) { return decodeBuffer(recvCheck(type, junk)); }
  // The other side confirms an announced count or size by sending it back as SUCC. A different
  // number means the two ends are out of step.
  void checkInteger(int64_t want) {
    int64_t got = recvInteger("SUCC");
    if (got != want) throw Error("Integer check [" + std::to_string(got) + "] <> [" + std::to_string(want) + "]");
  }

  void sendAction(bool confirm) {
    json a = {{"lang", "cpp"}, {"confirm", confirm}, {"version", kVersion}, {"support_dir", true}};
    sendString("ACT", a.dump());
  }
  void recvConfig() {
    // Junk is allowed here because the echo of our ACT line can come first, and junk_ itself is
    // known only once this line has been parsed.
    cfg_ = json::parse(recvString("CFG", true));
    if (!cfg_.is_object()) throw Error("bad configuration");
    binary_ = cfg_.value("binary", false);
    directory_ = cfg_.value("directory", false);
    overwrite_ = cfg_.value("overwrite", false);
    junk_ = cfg_.value("tmux_output_junk", false);
    paneWidth_ = cfg_.value("tmux_pane_width", 0);
    quiet_ = cfg_.value("quiet", false);
    int64_t t = cfg_.value("timeout", int64_t(20));
    // Zero or less turns the timeout off, and the reads then wait without a deadline.
    timeout_ = std::chrono::seconds(t > 0 ? t : 0);
    int64_t b = cfg_.value("bufsize", int64_t(10 << 20));
    // The 10 MiB default is cut to kMaxChunk, and a request for 100 bytes is raised to 1024.
    bufsize_ = size_t(std::clamp<int64_t>(b, 1024, int64_t(kMaxChunk)));
    escapes_ = EscapeCodes(cfg_);
  }

  // --- download ---
  struct Saved {
    std::string localTop;
  };
  // Returns the distinct top-level names as saved, which Run lists in its EXIT message. In
  // directory mode one folder arrives as many entries but is named once.
  std::vector<std::string> recvFiles(const std::string& dir) {
    int64_t num = recvInteger("NUM");
    if (num < 0) throw Error("bad file count");
    sendLine("SUCC", std::to_string(num));
    std::vector<std::string> names;
    for (int64_t i = 0; i < num; i++) {
      std::string name = recvString("NAME");
      std::string path, localTop;
      bool isDir = false;
      if (directory_) {
        json n = json::parse(name);
        std::vector<std::string> parts = n.at("path_name").get<std::vector<std::string>>();
        isDir = n.value("is_dir", false);
        // The id is kept as its JSON text, so a number and a string both work as a map key.
        std::string pathId = n.at("path_id").dump();
        if (parts.empty()) throw Error("empty path");
        for (auto& p : parts) CheckElement(p);
        auto it = tops_.find(pathId);
        // A top-level name is chosen once per id. If the folder had to be renamed, later entries
        // with that id find the same name in tops_ and land in the same folder.
        if (it == tops_.end()) {
          std::string top = parts[0];
          std::string full = dir + "/" + top;
          // Overwrite mode reuses a name only if what is there is of the same kind. More than one
          // part means the top is a folder, even when the entry itself is a file.
          bool reuse = overwrite_ && ((parts.size() > 1 || isDir) ? IsRealDir(full) : IsRegularFile(full));
          if (Exists(full) && !reuse) top = FreeName(dir, top);
          it = tops_.emplace(pathId, top).first;
        }
        localTop = it->second;
        path = dir + "/" + localTop;
        // Parents are made on the way down, and the last part is left for recvFile unless the
        // entry is a folder.
        for (size_t k = 1; k < parts.size(); k++) {
          makeDir(path);
          path += "/" + parts[k];
        }
        if (isDir) makeDir(path);
      } else {
        CheckElement(name);
        localTop = name;
        if (Exists(dir + "/" + name) && !(overwrite_ && IsRegularFile(dir + "/" + name))) localTop = FreeName(dir, name);
        path = dir + "/" + localTop;
      }
      // The tool is told the name in use here, which may differ from the one it sent.
      sendString("SUCC", localTop);
      if (std::find(names.begin(), names.end(), localTop) == names.end()) names.push_back(localTop);
      if (isDir) continue;
      recvFile(path, parts_last(path));
    }
    return names;
  }
  static std::string parts_last(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
  // Only folders made by this call are recorded, so a failed transfer does not try to remove ones
  // that existed. A file or link in the way makes mkdir fail.
  void makeDir(const std::string& path) {
    if (IsRealDir(path)) return;
    if (::mkdir(path.c_str(), 0755) != 0) throw Error("mkdir " + path + ": " + ErrnoText(errno));
    created_.push_back(path);
  }
  void recvFile(const std::string& path, const std::string& name) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // A new file must not exist yet: O_EXCL makes the open fail if something took the name after
    // it was chosen. O_NOFOLLOW above refuses a link in the last part.
    flags |= (overwrite_ && IsRegularFile(path)) ? O_TRUNC : O_EXCL;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) throw Error("open " + path + ": " + ErrnoText(errno));
    created_.push_back(path);
    struct Closer {
      // A reference, so setting fd to -1 after the explicit close stops a second close of the same
      // number.
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    int64_t size = recvInteger("SIZE");
    if (size < 0) throw Error("bad file size");
    sendLine("SUCC", std::to_string(size));
    Md5 md5;
    int64_t step = 0;
    progress(name, 0, size, true);
    // An empty file skips the loop and goes straight to the MD5 exchange.
    while (step < size) {
      std::string data;
      if (binary_) {
        // This count is the escaped length on the wire. The answer below counts unescaped bytes:
        // three bytes that carry two are confirmed as 2.
        int64_t n = recvInteger("DATA");
        if (n < 0 || size_t(n) > kMaxBuffered) throw Error("data chunk too large");
        data = UnescapeData(readBinary(size_t(n)), escapes_);
      } else {
        data = decodeBuffer(recvCheck("DATA"));
      }
      WriteAll(fd, data);
      md5.Update(data);
      step += int64_t(data.size());
      sendLine("SUCC", std::to_string(data.size()));
      progress(name, step, size, false);
    }
    std::string digest = md5.Sum();
    if (decodeBuffer(recvCheck("MD5")) != digest) throw Error("Check MD5 failed");
    sendString("SUCC", digest);
    // close can report a write error that came late, so its result counts as part of the transfer.
    if (::close(fd) != 0) {
      fd = -1;
      throw Error("close " + path + ": " + ErrnoText(errno));
    }
    fd = -1;
    progress(name, size, size, true);
  }
  void removeCreated() {
    // Newest first, so files go before the folders that hold them. unlink fails on a folder and
    // rmdir takes over; a folder that still has other content stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
    }
    created_.clear();
  }

  // --- upload ---
  struct Entry {
    std::string path;
    // The name from the chosen item down: with /tmp/photos chosen, /tmp/photos/a.jpg has the parts
    // photos and a.jpg.
    std::vector<std::string> rel;
    bool isDir = false;
    // The index of the chosen item, shared by everything below it, so the receiver can tell which
    // entries belong together.
    int pathId = 0;
  };
  void walk(const std::string& path, std::vector<std::string> rel, int pathId, std::vector<Entry>& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw Error("stat " + path + ": " + ErrnoText(errno));
    if (S_ISDIR(st.st_mode)) {
      // A folder is listed before its contents, so the receiver can create it first. stat follows
      // links here, and anything that is neither a folder nor a regular file is left out.
      out.push_back({path, rel, true, pathId});
      std::vector<std::string> kids;
      if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") kids.push_back(n);
        }
        ::closedir(d);
      } else {
        throw Error("open " + path + ": " + ErrnoText(errno));
      }
      std::sort(kids.begin(), kids.end());
      for (auto& k : kids) {
        auto r = rel;
        r.push_back(k);
        walk(path + "/" + k, r, pathId, out);
      }
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({path, rel, false, pathId});
    }
  }
  void sendFiles(const std::vector<std::string>& chosen) {
    std::vector<Entry> entries;
    for (size_t i = 0; i < chosen.size(); i++) {
      std::string base = parts_last(chosen[i]);
      if (!directory_) {
        if (!IsRegularFile(chosen[i]) && !fileutil::IsExist(chosen[i])) throw Error(chosen[i] + " does not exist");
        struct stat st;
        if (::stat(chosen[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(chosen[i] + " is not a file");
        entries.push_back({chosen[i], {base}, false, int(i)});
      } else {
        walk(chosen[i], {base}, int(i), entries);
      }
    }
    // The protocol wants the number of entries, folders included, before the first name; that is
    // why the whole tree is walked beforehand.
    sendLine("NUM", std::to_string(entries.size()));
    checkInteger(int64_t(entries.size()));
    for (auto& e : entries) {
      if (directory_) {
        json n = {{"path_id", e.pathId}, {"path_name", e.rel}, {"is_dir", e.isDir}};
        sendString("NAME", n.dump());
      } else {
        sendString("NAME", e.rel.back());
      }
      // The answer carries the name used on the other side; it is awaited to keep step, but not
      // used.
      recvString("SUCC");
      if (e.isDir) continue;
      sendFile(e.path, e.rel.back());
    }
  }
  void sendFile(const std::string& path, const std::string& name) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("open " + path + ": " + ErrnoText(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    ::fstat(fd, &st);
    // The size is fixed here. Bytes appended later are not sent, and a file that shrinks makes
    // read return 0 and the transfer fail.
    int64_t size = st.st_size;
    sendLine("SIZE", std::to_string(size));
    checkInteger(size);
    Md5 md5;
    int64_t step = 0;
    size_t chunk = 1024;
    std::string buf;
    progress(name, 0, size, true);
    while (step < size) {
      checkStopped();
      buf.resize(size_t(std::min<int64_t>(int64_t(chunk), size - step)));
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error("read " + path + ": file changed while sent");
      buf.resize(size_t(n));
      if (binary_) {
        std::string esc = EscapeData(buf, escapes_);
        // The header gives the escaped length, because the receiver reads that many bytes after
        // the newline without looking for a line end.
        sendRaw("#DATA:" + std::to_string(esc.size()) + "\n" + esc);
      } else {
        sendLine("DATA", encodeBuffer(buf));
      }
      // The next chunk waits for this confirmation of the unescaped length, so one chunk at most
      // is under way.
      checkInteger(int64_t(buf.size()));
      md5.Update(buf);
      step += n;
      progress(name, step, size, false);
      // Doubles from 1024 bytes up to bufsize_, so early confirmations come quickly and later
      // chunks cost fewer round trips.
      chunk = std::min(chunk * 2, bufsize_);
    }
    std::string digest = md5.Sum();
    sendString("MD5", digest);
    if (recvString("SUCC") != digest) throw Error("Check MD5 failed");
    progress(name, size, size, true);
  }

  // --- progress line ---
  void progress(const std::string& name, int64_t step, int64_t total, bool force) {
    if (quiet_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < kProgressEvery) return;
    // Step 0 restarts the clock, so the speed is measured per file.
    if (step == 0) started_ = now;
    lastDraw_ = now;
    int cols = owner_->columns_;
    if (paneWidth_ > 0 && paneWidth_ < cols) cols = paneWidth_;
    if (cols <= 1) return;
    double secs = std::chrono::duration<double>(now - started_).count();
    char pct[16];
    // An empty file shows 100% and avoids a division by zero.
    std::snprintf(pct, sizeof pct, "%3d%%", total > 0 ? int(step * 100 / total) : 100);
    std::string tail = std::string(" ") + pct + " | " + Human(double(step)) + " | " +
                       Human(secs > 0 ? double(step) / secs : 0) + "/s";
    // One column stays free, so the line does not reach the terminal's right edge.
    size_t room = size_t(cols - 1);
    std::string line = FitColumns(name + tail, room);
    // The name gives way to the figures: with 39 columns of room and a tail of 25, it gets 14. If
    // the tail alone does not fit, the plain cut above stands.
    if (Columns(tail) < room) line = FitColumns(name, room - Columns(tail)) + tail;
    try {
      // Carriage return and erase-line redraw the progress in place. A failed write is only
      // logged, as the transfer does not depend on the display.
      owner_->toPage_->Write("\r\x1b[K" + line);
    } catch (const std::exception& e) {
      log::Debug("trzsz: progress not shown: {}", e.what());
    }
  }

  // A raw pointer is enough because the task in startTransfer holds a shared_ptr to the filter
  // while Run works.
  TrzszFilter* owner_;
  TransferKey key_;
  // Guards buf_, off_, overflow_ and stopWhy_, which other threads touch. The settings and lists
  // below belong to the transfer's task alone.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  // Bytes of buf_ before this offset have been read already.
  size_t off_ = 0;
  bool overflow_ = false;
  std::string stopWhy_;
  // Applies until recvConfig replaces it with the tool's value.
  std::chrono::seconds timeout_{60};
  json cfg_;
  bool binary_ = false, directory_ = false, overwrite_ = false, junk_ = false, quiet_ = false;
  int paneWidth_ = 0;
  size_t bufsize_ = kMaxChunk;
  std::vector<Escape> escapes_;
  // The local top-level name chosen for a path id.
  std::map<std::string, std::string> tops_;
  // Paths in the order they were opened or made; removeCreated relies on that order.
  std::vector<std::string> created_;
  std::chrono::steady_clock::time_point lastDraw_{}, started_{};
};

TrzszFilter::TrzszFilter(std::shared_ptr<myioutil::Writer> toPage, std::shared_ptr<myioutil::Writer> toShell,
                         TrzszOptions opt)
    : toPage_(std::move(toPage)), toShell_(std::move(toShell)), opt_(std::move(opt)), columns_(opt_.TerminalColumns) {}

TrzszFilter::~TrzszFilter() = default;

// The lock covers the whole call, so chunks keep their order across a change between idle,
// transfer and drain.
void TrzszFilter::ServerOutput(const void* p, size_t n) {
  std::lock_guard l(mu_);
  std::string_view chunk(static_cast<const char*>(p), n);
  if (transferring_ && transfer_) {
    transfer_->Feed(chunk);
    return;
  }
  if (draining_) {
    drain_.append(chunk);
    endDrain(false);
    return;
  }
  idleOutput(chunk);
}

// The caller holds mu_. Text held back last time goes in front, so a key or clipboard sequence
// split between chunks is seen whole.
void TrzszFilter::idleOutput(std::string_view chunk) {
  std::string text = carry_ + std::string(chunk);
  carry_.clear();
  TransferKey key;
  size_t at = 0, end = 0;
  if (FindTransferKey(text, key, at, end) && !seenIds_.count(key.uniqueId)) {
    // A multiplexer may draw the same key again: one transfer per key.
    seenIds_.insert(key.uniqueId);
    passThrough(std::string_view(text).substr(0, end));
    startTransfer(key);
    // Bytes behind the key already belong to the transfer. transfer_ is still set, because the
    // task needs mu_ to clear it and the caller holds that.
    if (end < text.size()) transfer_->Feed(std::string_view(text).substr(end));
    return;
  }
  // A key line or a clipboard sequence that the next chunk may finish.
  size_t hold = text.size();
  size_t from = text.size() > kMaxKeyLine ? text.size() - kMaxKeyLine : 0;
  for (size_t k = text.find_first_of("\x1b:", from); k != std::string::npos; k = text.find_first_of("\x1b:", k + 1)) {
    std::string_view tail = std::string_view(text).substr(k);
    // A newline after this point means the line is complete, so it cannot be a key still waiting
    // for its end.
    if (tail.find('\n') != std::string_view::npos) continue;
    // True if the tail and the prefix agree over the shorter of the two, and over at least that
    // many characters. ESC 7 at the end is held for the first prefix, while a lone ':' falls short
    // of the three the second one asks for.
    auto starts = [&](std::string_view prefix, size_t least) {
      size_t n = std::min(tail.size(), prefix.size());
      return n >= least && prefix.substr(0, n) == tail.substr(0, n);
    };
    if (starts(kKeyPrefix, 1) || starts(kKeyPrefix.substr(3), 3) ||
        (opt_.EnableOSC52 && tail.size() < kOsc52.size() && starts(kOsc52, 1))) {
      hold = k;
      break;
    }
  }
  if (opt_.EnableOSC52) {
    // A clipboard sequence without its terminator is held from its start, which may lie further
    // back than the key scan reaches. Past twice kMaxClipboardText it is let through, so carry_
    // stays bounded.
    size_t osc = text.rfind(kOsc52);
    if (osc != std::string::npos && osc < hold && text.size() - osc < kMaxClipboardText * 2 &&
        text.find('\x07', osc) == std::string::npos && text.find("\x1b\\", osc) == std::string::npos)
      hold = osc;
  }
  carry_ = text.substr(hold);
  passThrough(std::string_view(text).substr(0, hold));
}

// With OSC 52 enabled, complete sequences are cut out of the text and their payload goes to the
// clipboard callback; the page does not see them even when the payload is refused.
void TrzszFilter::passThrough(std::string_view text) {
  std::string out;
  if (opt_.EnableOSC52) {
    size_t from = 0;
    for (size_t at; (at = text.find(kOsc52, from)) != std::string_view::npos;) {
      size_t bel = text.find('\x07', at), st = text.find("\x1b\\", at);
      // The sequence may end in BEL or in ESC backslash, whichever comes first. npos is the
      // largest value, so a missing terminator loses the comparison.
      size_t stop = std::min(bel, st);
      if (stop == std::string_view::npos) break;
      out.append(text.substr(from, at - from));
      std::string_view body = text.substr(at + kOsc52.size(), stop - at - kOsc52.size());
      size_t semi = body.find(';');
      // The payload follows the first ';': "c;aGk=" leaves "aGk=", which decodes to "hi".
      std::string_view data = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
      // A read request would hand the host the desktop's clipboard: never answered.
      if (!data.empty() && data != "?" && data.size() <= kMaxClipboardText * 4 / 3 + 4 && opt_.SetClipboard) {
        try {
          std::string decoded = util::Base64StdDecode(data);
          if (decoded.size() <= kMaxClipboardText) opt_.SetClipboard(decoded);
        } catch (const std::exception& e) {
          log::Debug("trzsz: clipboard text not set: {}", e.what());
        }
      }
      from = stop + (stop == bel ? 1 : 2);
    }
    out.append(text.substr(from));
  } else {
    out = std::string(text);
  }
  if (!out.empty()) toPage_->Write(out);
}

// The caller holds mu_. The flags are set before the task starts, so the very next chunk already
// goes to the transfer.
void TrzszFilter::startTransfer(const TransferKey& key) {
  transfer_ = std::make_shared<Transfer>(this, key);
  transferring_ = true;
  auto self = shared_from_this();
  auto t = transfer_;
  Go("trzsz-transfer", [self, t] {
    // Runs without mu_, since ServerOutput needs that lock to feed it.
    t->Run();
    uint64_t round;
    {
      // The unread bytes move to drain_ in the same locked step that ends the transfer, so no
      // chunk can slip in between and arrive out of order.
      std::lock_guard l(self->mu_);
      self->transferring_ = false;
      self->transfer_ = nullptr;
      self->draining_ = true;
      self->drain_ = t->TakeRest();
      // The goodbye text may start another transfer with a drain of its own. The number lets this
      // task notice that and leave the newer drain alone.
      round = ++self->drainRound_;
      self->endDrain(false);
    }
    // A tool that never says goodbye: its output is the page's again.
    for (int i = 0; i < 15; i++) {
      std::this_thread::sleep_for(kDrainStep);
      std::lock_guard l(self->mu_);
      if (!self->draining_ || self->drainRound_ != round) return;
    }
    std::lock_guard l(self->mu_);
    if (self->draining_ && self->drainRound_ == round) self->endDrain(true);
  });
}

// The caller holds mu_. Unforced, it waits until the goodbye shows up and drops everything before
// it; forced, it gives up waiting and filters the text line by line.
void TrzszFilter::endDrain(bool force) {
  // The tool's goodbye begins by restoring the cursor it saved before its key.
  size_t bye = drain_.find("\x1b" "8");
  if (bye == std::string::npos && !force) {
    // Only the tail is kept while waiting, which is enough to find a goodbye split between chunks.
    if (drain_.size() > kMaxBuffered) drain_.erase(0, drain_.size() - kMaxKeyLine);
    return;
  }
  std::string rest;
  if (bye != std::string::npos) {
    rest = drain_.substr(bye);
  } else {
    // Without it, the protocol's own lines still stay off the screen.
    for (size_t from = 0; from < drain_.size();) {
      size_t nl = drain_.find('\n', from);
      std::string_view line = std::string_view(drain_).substr(from, nl == std::string::npos ? std::string::npos : nl + 1 - from);
      // "#SUCC:5\n" is dropped, while "# comment\n" has no colon and is kept. A last line without
      // its newline is kept too.
      bool protocol = line.size() > 2 && line[0] == '#' && line.find(':') != std::string_view::npos && nl != std::string::npos;
      if (!protocol) rest.append(line);
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  draining_ = false;
  drain_.clear();
  try {
    // The next tool's key may be in it already.
    if (!rest.empty()) idleOutput(rest);
  } catch (const std::exception& e) {
    log::Debug("trzsz: output after the transfer not shown: {}", e.what());
  }
}

void TrzszFilter::ClientInput(const void* p, size_t n) {
  std::string_view keys(static_cast<const char*>(p), n);
  std::shared_ptr<Transfer> t;
  {
    // The transfer is picked up under the lock but used outside it, so a shell write that blocks
    // does not hold up ServerOutput. Once Run has ended, keys reach the shell again, even during
    // the drain.
    std::lock_guard l(mu_);
    if (transferring_) t = transfer_;
  }
  if (t) {
    // Keys would corrupt the transfer; Ctrl-C stops it.
    if (keys.find('\x03') != std::string_view::npos) t->Stop("Stopped");
    return;
  }
  toShell_->Write(keys);
}

// Asks the transfer to stop and returns without waiting; the task keeps the filter alive until it
// has finished.
void TrzszFilter::Close() {
  std::lock_guard l(mu_);
  if (transfer_) transfer_->Stop("Stopped");
}

std::shared_ptr<myioutil::Writer> ServerOutputWriter(const std::shared_ptr<TrzszFilter>& f) {
  // The writer does not keep the filter alive, and output that arrives after it is gone is
  // dropped.
  std::weak_ptr<TrzszFilter> weak = f;
  return myioutil::WriteFunc([weak](const void* p, size_t n) {
    if (auto f = weak.lock()) f->ServerOutput(p, n);
  });
}

}  // namespace tolvan::remotecontrol::ssh::trzsz
