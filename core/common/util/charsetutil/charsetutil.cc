#include "core/common/util/charsetutil/charsetutil.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::charsetutil {

namespace {

constexpr const char* kUtf8 = "UTF-8";

// Lower-case letters and digits only: "Shift_JIS" and "shift-jis" meet.
std::string Normalize(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// Normalised name -> glibc iconv name.
const std::unordered_map<std::string, const char*>& Aliases() {
  static const auto* table = new std::unordered_map<std::string, const char*>{
      {"utf8", kUtf8}, {"unicode11utf8", kUtf8},
      {"gbk", "GBK"}, {"cp936", "GBK"}, {"ms936", "GBK"}, {"windows936", "GBK"}, {"xgbk", "GBK"},
      {"gb2312", "GBK"}, {"csgb2312", "GBK"}, {"chinese", "GBK"}, {"isoir58", "GBK"},
      {"gb18030", "GB18030"},
      {"big5", "BIG5"}, {"csbig5", "BIG5"}, {"xxbig5", "BIG5"}, {"cp950", "BIG5"},
      {"big5hkscs", "BIG5-HKSCS"},
      {"shiftjis", "SHIFT_JIS"}, {"sjis", "SHIFT_JIS"}, {"mskanji", "SHIFT_JIS"}, {"csshiftjis", "SHIFT_JIS"},
      {"xsjis", "SHIFT_JIS"}, {"windows31j", "CP932"}, {"cp932", "CP932"},
      {"eucjp", "EUC-JP"}, {"cseucpkdfmtjapanese", "EUC-JP"}, {"xeucjp", "EUC-JP"},
      {"iso2022jp", "ISO-2022-JP"}, {"csiso2022jp", "ISO-2022-JP"},
      {"euckr", "EUC-KR"}, {"cseuckr", "EUC-KR"}, {"cp949", "CP949"}, {"uhc", "CP949"},
      {"iso88591", "ISO-8859-1"}, {"latin1", "ISO-8859-1"}, {"l1", "ISO-8859-1"},
      {"iso885915", "ISO-8859-15"}, {"latin9", "ISO-8859-15"},
      {"windows1252", "CP1252"}, {"cp1252", "CP1252"},
      {"windows1251", "CP1251"}, {"cp1251", "CP1251"}, {"koi8r", "KOI8-R"}, {"koi8u", "KOI8-U"},
      {"usascii", "ASCII"}, {"ascii", "ASCII"},
      {"utf16le", "UTF-16LE"}, {"utf16be", "UTF-16BE"},
  };
  return *table;
}

std::optional<std::string> IconvName(std::string_view name) {
  auto it = Aliases().find(Normalize(name));
  if (it == Aliases().end()) return std::nullopt;
  return std::string(it->second);
}

class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw Error("charset: no converter from " + from + " to " + to);
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  // Converts as much of in as it can into out; returns false at a byte or
  // character it cannot convert (in then points at it).
  bool Run(const char*& in, size_t& inLeft, std::string& out) {
    char buf[4096];
    while (inLeft > 0) {
      char* dst = buf;
      size_t dstLeft = sizeof buf;
      char* src = const_cast<char*>(in);
      size_t r = iconv(cd_, &src, &inLeft, &dst, &dstLeft);
      int err = errno;
      in = src;
      out.append(buf, dst - buf);
      if (r != static_cast<size_t>(-1)) continue;
      if (err == E2BIG) continue;
      lastError_ = err;
      return false;  // EILSEQ or EINVAL: the caller substitutes and skips
    }
    return true;
  }
  // Why the last Run stopped: EINVAL for a character cut off at the end.
  int LastError() const { return lastError_; }
  // Writes any shift sequence that ends the output (stateful charsets).
  void Flush(std::string& out) {
    char buf[64];
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, dst - buf);
  }
  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
  int lastError_ = 0;
};

// The bytes skipped at a bad code unit: skipping one byte of a UTF-16 unit
// would put every later character out of step.
size_t CodeUnit(const std::string& iconvName) { return iconvName.rfind("UTF-16", 0) == 0 ? 2 : 1; }

// Source bytes -> valid UTF-8; undecodable bytes become U+FFFD one by one.
std::string Decode(std::string_view data, const std::string& charset) {
  std::string out;
  out.reserve(data.size() * 3 / 2);
  if (charset == kUtf8) {
    strutil::ForEachRune(data, [&out](char32_t c) { strutil::AppendRune(out, c); });
    return out;
  }
  Iconv cv(kUtf8, charset);
  const size_t unit = CodeUnit(charset);
  const char* in = data.data();
  size_t left = data.size();
  while (!cv.Run(in, left, out)) {
    strutil::AppendRune(out, strutil::kRuneError);
    cv.Reset();
    size_t skip = std::min(unit, left);
    in += skip;
    left -= skip;
  }
  return out;
}

// Valid UTF-8 -> target bytes; characters the target lacks become "?".
std::string Encode(std::string_view utf8, const std::string& charset) {
  if (charset == kUtf8) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  Iconv cv(charset, kUtf8);
  const char* in = utf8.data();
  size_t left = utf8.size();
  while (!cv.Run(in, left, out)) {
    char32_t cp;
    size_t n = strutil::DecodeRune(std::string_view(in, left), 0, cp);
    if (n == 0) n = 1;
    // The substitute goes through the converter too: a stateful charset
    // (ISO-2022-JP) must shift back before a plain "?" can be written.
    const char* q = "?";
    size_t qLeft = 1;
    cv.Run(q, qLeft, out);
    in += n;
    left -= n;
  }
  cv.Flush(out);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Convert(std::string_view data, std::string_view from, std::string_view to) {
  auto src = IconvName(from);
  auto dst = IconvName(to);
  std::string utf8;
  if (src && Upper(from) != kUtf8) {
    utf8 = Decode(data, *src);
  } else if (dst) {
    utf8 = Decode(data, kUtf8);  // the encoder reads valid UTF-8 only
  } else {
    return std::string(data);
  }
  return dst ? Encode(utf8, *dst) : utf8;
}

}  // namespace

bool KnownCharset(std::string_view name) { return IconvName(name).has_value(); }

std::string ConvertCharset(std::string_view text, std::string_view from, std::string_view to) {
  if (from == to) return std::string(text);
  return Convert(text, from, to);
}

std::string ConvertCharsetBytes(std::string_view data, std::string_view from, std::string_view to) {
  return Convert(data, from, to);
}

namespace {

// The length of a cut-off UTF-8 sequence at the end of data (0 when the last
// sequence is whole or not UTF-8 at all).
size_t CutUtf8Tail(std::string_view data) {
  size_t n = data.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

struct ExactConverter::Impl {
  Impl(const std::string& f, const std::string& t) : from(f), to(t), cv(t, f) {}
  std::string from, to;
  Iconv cv;
};

ExactConverter::ExactConverter(const std::string& from, const std::string& to)
    : impl_(std::make_unique<Impl>(from, to)) {}

ExactConverter::~ExactConverter() = default;

void ExactConverter::Append(std::string_view data, std::string& out) {
  const char* in = data.data();
  size_t left = data.size();
  const bool done = impl_->cv.Run(in, left, out);
  if (done) impl_->cv.Flush(out);
  impl_->cv.Reset();
  if (!done) {
    const size_t at = data.size() - left;
    throw Error("cannot convert text from " + impl_->from + " to " + impl_->to + " at byte " + std::to_string(at) +
                (impl_->cv.LastError() == EINVAL ? ": it ends inside a character" : ""));
  }
}

std::string ExactConverter::Convert(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 2);
  Append(data, out);
  return out;
}

struct StreamDecoder::Impl {
  std::unique_ptr<Iconv> cv;  // null: UTF-8
  size_t unit = 1;
  std::string pending;
};

StreamDecoder::StreamDecoder(std::string_view charset) : impl_(std::make_unique<Impl>()) {
  auto name = IconvName(charset);
  if (name && *name != kUtf8) {
    impl_->cv = std::make_unique<Iconv>(kUtf8, *name);
    impl_->unit = CodeUnit(*name);
  }
}

StreamDecoder::~StreamDecoder() = default;

std::string StreamDecoder::Flush() {
  if (impl_->pending.empty()) return "";
  impl_->pending.clear();
  if (impl_->cv) impl_->cv->Reset();
  std::string out;
  strutil::AppendRune(out, strutil::kRuneError);
  return out;
}

std::string StreamDecoder::Decode(std::string_view data) {
  std::string buf = std::move(impl_->pending);
  impl_->pending.clear();
  buf.append(data);
  std::string out;
  if (!impl_->cv) {
    size_t cut = CutUtf8Tail(buf);
    impl_->pending = buf.substr(buf.size() - cut);
    strutil::ForEachRune(std::string_view(buf).substr(0, buf.size() - cut),
                         [&out](char32_t c) { strutil::AppendRune(out, c); });
    return out;
  }
  const char* in = buf.data();
  size_t left = buf.size();
  while (!impl_->cv->Run(in, left, out)) {
    // A character or shift sequence cut off at the end waits for the rest
    // (none of these charsets has one longer than 4 bytes). The converter
    // keeps its state: a shift seen in an earlier piece still holds.
    if (impl_->cv->LastError() == EINVAL && left < 4) {
      impl_->pending.assign(in, left);
      return out;
    }
    // As the whole-text converter does: one substitute, the whole unit skipped.
    strutil::AppendRune(out, strutil::kRuneError);
    impl_->cv->Reset();
    size_t skip = std::min(impl_->unit, left);
    in += skip;
    left -= skip;
  }
  return out;
}

}  // namespace tolvan::charsetutil
