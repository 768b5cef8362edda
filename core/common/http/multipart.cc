/*
 * Splits a multipart body into parts while it streams in, without having to hold a whole part.
 * buf_ has the bytes read ahead and pos_ marks the first one not yet consumed; Fill appends,
 * ReadPart hands out bytes up to the next delimiter, and NextPart finishes the current part, steps
 * over the delimiter and parses the next head. The parts share this one buffer, so they are read
 * in order, and a part is gone once NextPart has moved on.
 */
#include "core/common/http/multipart.h"

#include <cstring>

namespace tolvan::http {
namespace {

// One fill is one receive of a body with a Content-Length: 256 KiB fills take
// a quarter of the system calls of 64 KiB ones for a large upload.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
  return std::string(s.substr(a, b - a));
}

// The value of a parameter of a header value such as
// form-data; name="file"; filename="a.txt".
std::string Param(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    i++;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return "";
    std::string k = Trim(value.substr(i, eq - i));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      j++;
      // A semicolon inside quotes does not end the value, and a backslash takes the next character
      // as it is: "a\"b;c" gives a"b;c.
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) j++;
        v += value[j++];
      }
      j++;
    } else {
      size_t end = value.find(';', j);
      v = Trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      j = end == std::string_view::npos ? value.size() : end;
    }
    if (EqualFold(k, key)) return v;
    i = value.find(';', j);
  }
  return "";
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  std::string m = Trim(media);
  if (m.size() < 10 || !EqualFold(std::string_view(m).substr(0, 10), "multipart/")) return "";
  std::string b = Param(contentType, "boundary");
  // 70 is the longest boundary the MIME standard allows. The empty result stands for a wrong media
  // type as well as for an unusable boundary.
  if (b.empty() || b.size() > 70) return "";
  return b;
}

size_t MultipartPart::Read(void* p, size_t n) { return r_->ReadPart(p, n); }

MultipartReader::MultipartReader(std::shared_ptr<BodyReader> body, std::string boundary)
    : body_(std::move(body)), boundary_(std::move(boundary)), delim_("\r\n--" + boundary_) {}

MultipartReader::~MultipartReader() = default;

bool MultipartReader::Fill() {
  if (eof_) return false;
  // Compacts once about half is consumed, so the bytes moved stay in proportion to those used up.
  // This resets pos_, so offsets and views taken before a Fill may be stale after it.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  size_t n = body_ ? body_->Read(buf_.data() + old, kChunk) : 0;
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  return n > 0;
}

size_t MultipartReader::Find(std::string_view what, size_t from) const {
  auto i = std::string_view(buf_).find(what, from);
  return i;
}

size_t MultipartReader::ReadPart(void* p, size_t n) {
  if (partOver_ || n == 0) return 0;
  for (;;) {
    size_t d = Find(delim_, pos_);
    if (d != std::string::npos) {
      size_t avail = d - pos_;
      if (avail == 0) {
        partOver_ = true;
        return 0;
      }
      size_t k = std::min(n, avail);
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Bytes that cannot be the start of a delimiter are safe to hand out.
    size_t keep = delim_.size() - 1;
    // With boundary XY the delimiter has 6 bytes, so of 100 held bytes 95 can go out and the last
    // 5 wait for the next Fill.
    size_t held = buf_.size() - pos_;
    if (held > keep) {
      size_t k = std::min(n, held - keep);
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // A body that ends before a delimiter was cut off, so this throws; a return of 0 would pass
    // for a complete part.
    if (!Fill()) throw Error("multipart: NextPart: unexpected EOF");
  }
}

MultipartPart* MultipartReader::NextPart() {
  if (finished_) return nullptr;
  if (!started_) {
    // The first boundary has no line break before it; anything ahead of it is a preamble.
    std::string first = "--" + boundary_;
    for (;;) {
      size_t i = Find(first, pos_);
      if (i != std::string::npos && (i == 0 || (i >= 2 && buf_.compare(i - 2, 2, "\r\n") == 0))) {
        pos_ = i + first.size();
        break;
      }
      if (i != std::string::npos) {
        pos_ = i + 1;
        continue;
      }
      if (buf_.size() - pos_ > first.size()) pos_ = buf_.size() - first.size();
      if (!Fill()) throw Error("multipart: NextPart: EOF");
    }
    started_ = true;
  } else {
    // Skips what the caller left unread, so that pos_ stands at the delimiter, as the step over it
    // below assumes.
    if (!partOver_) {
      char sink[16384];
      while (ReadPart(sink, sizeof(sink)) > 0) {
      }
    }
    pos_ += delim_.size();
  }
  // Two bytes are needed to tell the closing "--" from the rest of a boundary line.
  while (buf_.size() - pos_ < 2)
    if (!Fill()) throw Error("multipart: NextPart: unexpected EOF");
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    part_.reset();
    return nullptr;
  }
  // Transport padding, then the line break that ends the boundary line.
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) pos_++;
    if (buf_.size() - pos_ >= 2) break;
    if (!Fill()) throw Error("multipart: NextPart: unexpected EOF");
  }
  if (buf_.compare(pos_, 2, "\r\n") != 0) throw Error("multipart: NextPart: boundary line without line break");
  pos_ += 2;
  size_t end;
  for (;;) {
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    end = Find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      // Keeps the last field's line break in the head, so that end is at the empty line in both
      // branches: for "A: b" and two line breaks at pos_ 0 the match is at 4, end becomes 6 and
      // the body starts at 8.
      end += 2;
      break;
    }
    if (buf_.size() - pos_ > kMaxPartHeader) throw Error("multipart: message too large");
    if (!Fill()) throw Error("multipart: NextPart: unexpected EOF");
  }
  part_.reset(new MultipartPart(this));
  // This is a view into buf_, so no Fill may run until the loop is done.
  std::string_view head(buf_.data() + pos_, end - pos_);
  while (!head.empty()) {
    size_t le = head.find("\r\n");
    std::string_view line = head.substr(0, le);
    head = le == std::string_view::npos ? std::string_view() : head.substr(le + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    part_->header.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  pos_ = end + 2;
  std::string cd = part_->header.Get("Content-Disposition");
  part_->name_ = Param(cd, "name");
  std::string fn = Param(cd, "filename");
  // Keeps the last path element: dir/a.txt becomes a.txt.
  size_t slash = fn.find_last_of("/\\");
  part_->filename_ = slash == std::string::npos ? fn : fn.substr(slash + 1);
  partOver_ = false;
  return part_.get();
}

}  // namespace tolvan::http
