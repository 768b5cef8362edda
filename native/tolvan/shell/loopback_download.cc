/*
 * Fetches a download from the backend over a plain HTTP/1 socket and writes its body to a file
 * descriptor. Open sends the request and reads until the head is complete, keeping body bytes that
 * came along with it; CopyTo, which needs a successful Open, writes those first and then the rest
 * from the socket. The body ends by chunk framing, by its declared length or when the peer closes,
 * in that order of preference. The descriptor is shared with Abort, which may come from another
 * thread, so a mutex guards it.
 */
#include "native/tolvan/shell/loopback_download.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <vector>

#include "native/tolvan/shell/desktop.h"

namespace tolvan::shell {

namespace {

// The most that one receive in CopyTo takes, 1 MiB; cancellation is looked at between such pieces.
constexpr size_t kPiece = 1 << 20;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value's parameters after its first ';', split outside quoted strings;
// quoted values unquoted, names as they stand.
std::vector<std::pair<std::string, std::string>> Parameters(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    // Whichever of '=' and ';' comes first decides: a ';' means a parameter without a value, which
    // is skipped, and neither ends the loop.
    size_t start = i + 1, eq = v.find_first_of("=;", start);
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name(Trim(v.substr(start, eq - start)));
    size_t p = eq + 1;
    while (p < v.size() && (v[p] == ' ' || v[p] == '\t')) p++;
    std::string value;
    if (p < v.size() && v[p] == '"') {
      for (p++; p < v.size() && v[p] != '"'; p++) {
        // A backslash makes the next character literal, so "a\"b;c" in quotes yields a"b;c.
        if (v[p] == '\\' && p + 1 < v.size()) p++;
        value += v[p];
      }
      // p stands on the closing quote here, so a ';' inside the quotes is not taken for a
      // separator.
      i = v.find(';', p);
    } else {
      i = v.find(';', p);
      value = std::string(Trim(v.substr(p, i == std::string_view::npos ? std::string_view::npos : i - p)));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// A write may accept fewer bytes than asked, so the rest is offered again. A result of zero counts
// as failure, or the loop could spin.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

bool IsBackendDownloadRoute(const std::string& url) {
  if (!IsAppOrigin(url)) return false;
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string_view path = u->encoded_path();
  // The path is compared exactly and still encoded, without its query: a trailing slash or an
  // escaped letter does not match.
  return path == "/database/blob-download" || path == "/remote-control/ssh/scp";
}

// The first "filename" parameter wins, in upper or lower case. "filename*" is a different name and
// is passed over.
std::string DispositionFileName(const std::string& value) {
  for (const auto& [name, v] : Parameters(value)) {
    if (EqualFold(name, "filename")) return v;
  }
  return "";
}

bool DownloadHead::IsAttachment() const {
  std::string_view v = Trim(disposition);
  // Only the part before the first ';' counts, so "Attachment; filename=x" is an attachment;
  // without a ';' the whole value is compared.
  return EqualFold(Trim(v.substr(0, v.find(';'))), "attachment");
}

// Takes the head without the empty line that ends it, and changes out only on success.
bool ParseDownloadHead(const std::string& block, DownloadHead& out) {
  size_t eol = block.find("\r\n");
  std::string_view line = std::string_view(block).substr(0, eol);
  if (!line.starts_with("HTTP/1.")) return false;
  size_t sp = line.find(' ');
  // Room for three digits is enough, as the reason phrase may be absent: "HTTP/1.1 200" has 12
  // characters, sp is 8, and 8 + 4 just fits.
  if (sp == std::string_view::npos || sp + 4 > line.size()) return false;
  DownloadHead h;
  for (size_t i = sp + 1; i < sp + 4; i++) {
    if (line[i] < '0' || line[i] > '9') return false;
    h.status = h.status * 10 + (line[i] - '0');
  }
  // at is the line end before the next field. The last field has none behind it, so the search
  // gives npos and the loop stops after that field.
  for (size_t at = eol; at != std::string::npos && at + 2 < block.size();) {
    size_t start = at + 2;
    at = block.find("\r\n", start);
    std::string_view field = std::string_view(block).substr(start, at == std::string::npos ? std::string::npos : at - start);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(field.substr(0, colon)), value = Trim(field.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below cannot
      // overflow.
      if (value.empty() || value.size() > 18) return false;
      int64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
      }
      h.contentLength = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Just the last coding frames the body: "gzip, chunked" is chunked, "chunked, gzip" is not.
      h.chunked = EqualFold(Trim(value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1)),
                            "chunked");
    } else if (EqualFold(name, "Content-Disposition")) {
      h.disposition = std::string(value);
    }
  }
  if (h.chunked) h.contentLength = -1;  // the framing decides where the body ends
  out = std::move(h);
  return true;
}

// The state lives in the object, so input may be cut at any byte, even inside a size or a line
// end. Fed "4\r\nabcd\r\n0\r\n\r\n", it passes on "abcd" and ends in Done. False means broken
// framing, and later calls with data then fail too; true does not yet mean the end.
bool ChunkDecoder::Feed(const char* p, size_t n, const std::function<void(const char*, size_t)>& out) {
  for (size_t i = 0; i < n;) {
    char c = p[i];
    switch (state_) {
      case State::Size: {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (!inExtension_ && digit >= 0) {
          // With one of the top four bits set, another hex digit would overflow 64 bits. Sixteen
          // times 'f' is accepted, a seventeenth is not.
          if (left_ >> 60) {
            state_ = State::Broken;
            return false;
          }
          left_ = left_ * 16 + uint64_t(digit);
          sawDigit_ = true;
        } else if (c == '\r') {
          state_ = State::SizeLineEnd;
        } else if (c == ';' || inExtension_ || ((c == ' ' || c == '\t') && sawDigit_)) {
          // Once in an extension, digits no longer count towards the size: "1a;x=5" stays 26.
          inExtension_ = true;
        } else {
          state_ = State::Broken;
          return false;
        }
        i++;
        break;
      }
      case State::SizeLineEnd:
        // An empty size line gets as far as this state and is refused here for want of a digit.
        if (c != '\n' || !sawDigit_) {
          state_ = State::Broken;
          return false;
        }
        i++;
        sawDigit_ = inExtension_ = false;
        if (left_ == 0) {
          state_ = State::Trailer;
          trailerLine_ = 0;
        } else {
          state_ = State::Data;
        }
        break;
      case State::Data: {
        // A piece may end inside a chunk or hold several, so the smaller of the two remainders is
        // taken. left_ is zero when the chunk ends, ready for the next size.
        size_t take = size_t(std::min<uint64_t>(left_, n - i));
        out(p + i, take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
      case State::DataLf:
        if (c != (state_ == State::DataCr ? '\r' : '\n')) {
          state_ = State::Broken;
          return false;
        }
        state_ = state_ == State::DataCr ? State::DataLf : State::Size;
        i++;
        break;
      case State::Trailer:
        // Trailer fields are skipped; an empty line ends the body.
        if (c == '\n') {
          if (trailerLine_ == 0) state_ = State::Done;
          trailerLine_ = 0;
        } else if (c != '\r') {
          // Carriage returns are not counted, so a line of just "\r\n" has length zero.
          trailerLine_++;
        }
        i++;
        break;
      case State::Done:
        return true;  // what follows the body is not ours
      case State::Broken:
        return false;
    }
  }
  return state_ != State::Broken;
}

LoopbackDownload::~LoopbackDownload() { Close(); }

// Resetting the descriptor makes a second call harmless and keeps Abort from shutting down a
// number the system has since given to something else.
void LoopbackDownload::Close() {
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LoopbackDownload::Open(const std::string& url, const HeaderList& headers) {
  std::string host, port, hostHeader, target;
  if (!ParseHttpUrl(url, host, port, hostHeader, target)) return false;
  std::string req = BuildHttpRequest("GET", target, hostHeader, headers, "");
  return TryEachAddress(host, port, 1000, [&](int connected) {
    // The connection outlives this exchange, which closes its own
    // descriptor; from here on Abort can end it.
    int fd = ::fcntl(connected, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    {
      std::lock_guard<std::mutex> lock(fdMutex_);
      // An Abort while the address was resolved or connected found no
      // descriptor to end; the head would be waited for without a time-out.
      if (aborted_) {
        ::close(fd);
        return false;
      }
      fd_ = fd;
    }
    auto fail = [&] {
      Close();
      return false;
    };
    for (size_t off = 0; off < req.size();) {
      // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
      // that could end the process.
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      off += size_t(n);
    }
    // The route may take its time before it answers (an export starting, an
    // SCP session opening), and its body may pause as long: no time-outs.
    SetSocketTimeouts(fd, 0);
    std::string got;
    char buf[4096];
    size_t end;
    // The whole text is searched after each receive because the empty line may be split between
    // two of them.
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      if (got.size() > (64u << 10)) return fail();
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail();
      got.append(buf, size_t(n));
    }
    if (!ParseDownloadHead(got.substr(0, end), head_)) return fail();
    // These bytes already belong to the body, and the socket will not deliver them again.
    early_ = got.substr(end + 4);
    return true;
  });
}

// Shutting down wakes a receive blocked in another thread, while the descriptor stays reserved
// until Close. The flag is not cleared afterwards, so a later Open fails as well.
void LoopbackDownload::Abort() {
  std::lock_guard<std::mutex> lock(fdMutex_);
  aborted_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

DownloadEnd LoopbackDownload::CopyTo(int fd, const std::atomic<bool>& cancel,
                                     const std::function<void(int64_t)>& progress) {
  const int64_t length = head_.contentLength;
  ChunkDecoder chunks;
  bool fileOk = true;
  auto write = [&](const char* p, size_t n) {
    // Bytes past the declared length are dropped: with length 10 and 8 received, a piece of 5
    // writes 2. A negative length sets no limit.
    if (length >= 0) n = size_t(std::min<int64_t>(int64_t(n), length - received_));
    // One Feed can call this several times; after a failed write the remaining calls do nothing,
    // and the caller reports the file error.
    if (n == 0 || !fileOk) return;
    fileOk = WriteAll(fd, p, n);
    if (fileOk) received_ += int64_t(n);
  };
  // Whether the body is whole after a piece.
  auto whole = [&] { return head_.chunked ? chunks.done() : length >= 0 && received_ >= length; };
  auto take = [&](const char* p, size_t n) {
    if (head_.chunked) return chunks.Feed(p, n, write);
    write(p, n);
    return true;
  };
  if (!early_.empty()) {
    if (!take(early_.data(), early_.size())) return DownloadEnd::NetworkFailed;
    early_.clear();
    if (!fileOk) return DownloadEnd::FileFailed;
    progress(received_);
  }
  std::vector<char> buf(kPiece);
  int sock;
  {
    // Only the number is read under the lock. Holding it during the receive would block Abort,
    // which is meant to end that receive.
    std::lock_guard<std::mutex> lock(fdMutex_);
    sock = fd_;
  }
  while (!whole()) {
    if (cancel) return DownloadEnd::Canceled;
    ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Abort's shutdown can look like a normal close. If cancel was set before it, this second test
    // keeps a body of unknown length from being reported as complete.
    if (cancel) return DownloadEnd::Canceled;
    if (n < 0) return DownloadEnd::NetworkFailed;
    if (n == 0) {
      // A body with neither a length nor chunks ends where the peer closes.
      return !head_.chunked && length < 0 ? DownloadEnd::Complete : DownloadEnd::NetworkFailed;
    }
    if (!take(buf.data(), size_t(n))) return DownloadEnd::NetworkFailed;
    if (!fileOk) return DownloadEnd::FileFailed;
    progress(received_);
  }
  return DownloadEnd::Complete;
}

}  // namespace tolvan::shell
