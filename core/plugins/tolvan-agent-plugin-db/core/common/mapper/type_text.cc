/*
 * Parses declared type texts, reduces zoned timestamps to their wall clock and renders binary
 * cells for the grid or for copying. HolderBytes unwraps a scanned holder into a view, and
 * BinaryCellText then takes that view and the same holder, choosing between the grid form and
 * Base64. The grid form rests on sniffing at most the first kTextBlobLimit bytes, while the size
 * shown is that of the whole value.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/type_text.h"

#include <charconv>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::mapper {

namespace {

// Text blobs shorter than this show as text; the sniffer reads no more.
constexpr size_t kTextBlobLimit = kBlobHeadBytes;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A decimal integer (an optional sign, then digits); anything else reads as 0.
int64_t Decimal(std::string_view s) {
  int64_t v = 0;
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Covers overflow and trailing characters as well: "max" and "10x" both read as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

TypeText ParseTypeText(const std::string& type) {
  TypeText d;
  d.fullType = type;
  size_t open = type.find('(');
  // Without a parenthesis, open is npos and substr takes the whole text as the base name.
  d.baseName = Lower(std::string_view(type).substr(0, open));
  if (open == std::string::npos) return d;
  // Text after the first closing parenthesis is ignored: "DECIMAL(10,2) UNSIGNED" still gives 10
  // and 2.
  size_t close = type.find(')', open);
  if (close == std::string::npos) return d;
  std::vector<std::string_view> parts;
  std::string_view inner = Trim(std::string_view(type).substr(open + 1, close - open - 1));
  // For "10, 2" the first pass takes "10" and leaves " 2"; the second finds no comma, takes "2"
  // and stops. An empty part is skipped, so "(,5)" ends with the single part 5, which becomes the
  // length.
  while (true) {
    size_t comma = inner.find(',');
    std::string_view part = Trim(inner.substr(0, comma));
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (parts.size() == 1) d.length = Decimal(parts[0]);
  if (parts.size() == 2) {
    d.length = Decimal(parts[0]);
    d.scale = Decimal(parts[1]);
  }
  return d;
}

void BlobDisplayTextInto(std::string_view b, std::string& out) { BlobDisplayTextInto(b, b.size(), out); }

void BlobDisplayTextInto(std::string_view b, uint64_t whole, std::string& out) {
  if (whole == 0) {
    out = "(blob)" + fileutil::FileSizeConvert(0);
    return;
  }
  std::string_view head = b.substr(0, kTextBlobLimit);
  // Most blob cells of a grid are plain text: the full sniff costs
  // milliseconds a cell.
  auto quick = fileutil::DetectTextFileType(head);
  auto type = quick ? *quick : fileutil::DetectFileType(head);
  // The bytes must be the complete value, or a cut head would be shown as if it were the whole
  // text. The limit is exclusive: a text of exactly kTextBlobLimit bytes gets the "(blob" form.
  if (whole < kTextBlobLimit && whole == b.size() && type.mime.rfind("text/", 0) == 0) {
    out.clear();
    strutil::AppendToUtf8(out, b);
    return;
  }
  std::string size = fileutil::FileSizeConvert(static_cast<int64_t>(whole));
  if (type.found && !type.extension.empty()) {
    out = "(blob:" + type.extension + ")" + size;
  } else {
    out = "(blob)" + size;
  }
}

std::string BlobDisplayText(std::string_view b) {
  std::string out;
  BlobDisplayTextInto(b, out);
  return out;
}

namespace {

bool Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> Rfc3339WallClock(std::string_view s) {
  // Twenty characters are the shortest form, 19 for date and time plus a "Z". The length is tested
  // before the separators are indexed, which keeps those reads in bounds.
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' ||
      !Digits(s, 17, 2))
    return std::nullopt;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    // A point needs at least one digit after it, so "08:09:10.Z" is refused.
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  // The zone is everything that remains, so trailing text after a valid offset fails the
  // comparison too.
  std::string_view zone = s.substr(i);
  bool zoneOk = zone == "Z" || zone == "z" ||
                (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2) && zone[3] == ':' &&
                 Digits(zone, 4, 2));
  if (!zoneOk) return std::nullopt;
  // Two digits, checked above.
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  int mon = num(5), day = num(8), h = num(11), m = num(14), sec = num(17);
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // i is the index of the sign within s: with "+02:00" at 19, the hours are read at 20 and the
  // minutes at 23.
  if (zone.size() == 6 && (num(i + 1) > 23 || num(i + 4) > 59)) return std::nullopt;
  // The zone is checked but never applied, so the hour stays as written; cutting at 19 drops both
  // fraction and zone.
  std::string out(s.substr(0, 19));
  out[10] = ' ';
  return out;
}

std::optional<std::string_view> HolderBytes(const std::any& value, std::string& scratch) {
  if (!value.has_value()) return std::nullopt;
  if (auto* v = std::any_cast<sqlx::Value>(&value)) {
    if (v->IsNull()) return std::nullopt;
    if (v->IsText() || v->IsBytes()) return std::string_view(v->Str());
    // Other kinds have no bytes to point at, so their text needs storage. The view returned is
    // overwritten by the next call that uses the same scratch.
    scratch = v->ToString();
    return std::string_view(scratch);
  }
  if (auto* s = std::any_cast<std::string>(&value)) return std::string_view(*s);
  if (auto* o = std::any_cast<std::optional<std::string>>(&value)) {
    if (!*o) return std::nullopt;
    return std::string_view(**o);
  }
  return std::nullopt;
}

void BinaryCellText(const std::any& value, std::string_view b, bool display, std::string& out) {
  const auto* v = std::any_cast<sqlx::Value>(&value);
  // Holders other than sqlx::Value carry no separate size, so the length of b counts as the whole.
  auto whole = v ? v->WholeSize() : std::nullopt;
  if (display) {
    BlobDisplayTextInto(b, whole.value_or(b.size()), out);
    return;
  }
  // Only the grid reads heads; a copy of the value needs all of it.
  if (whole) throw Error("a binary cell read as its head cannot be written whole");
  out = util::Base64StdEncode(b);
}

}  // namespace tolvan::mapper
