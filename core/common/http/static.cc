/*
 * Holds files in memory and answers HTTP requests for their bytes. A FileTree maps slash-separated
 * names to data with a content-derived tag, and keeps a set of directory names worked out from
 * those names. Trees come from an embedded table, a string map or a subdirectory of another tree.
 * ServeContent takes no tree: the caller passes it a name, data and etag, and it settles
 * preconditions first, then content type, then ranges, and writes the status and body last.
 */
#include "core/common/http/static.h"
#include "core/common/util/strutil/hex.h"

#include <random>
#include <vector>

namespace tolvan::http {
namespace {

// Xors each byte into a 64-bit hash and multiplies, then appends the length in hex. The double
// quotes are part of the returned tag, so it can be compared with header values as it stands.
std::string MakeEtag(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The longest result is 16 + 1 + 16 hex characters and dash, two quotes and the terminator: 36
  // bytes.
  char buf[40];
  snprintf(buf, sizeof(buf), "\"%016llx-%zx\"", static_cast<unsigned long long>(h), data.size());
  return buf;
}

// For "a/b/c.txt" this adds "", "a" and "a/b". The empty string is the root, and repeats are
// harmless in a set.
void AddParents(std::set<std::string, std::less<>>& dirs, std::string_view name) {
  dirs.insert("");
  for (size_t i = name.find('/'); i != std::string_view::npos; i = name.find('/', i + 1))
    dirs.insert(std::string(name.substr(0, i)));
}

struct Range {
  int64_t start, length;
};

// Parses a Range header against a size. Nullopt: not satisfiable; empty: ignore.
std::optional<std::vector<Range>> ParseRange(std::string_view s, int64_t size) {
  // A missing prefix or malformed range also gives nullopt, not just an unsatisfiable one, so
  // ServeContent answers 416 to both.
  std::vector<Range> out;
  const std::string_view prefix = "bytes=";
  if (s.substr(0, prefix.size()) != prefix) return std::nullopt;
  s.remove_prefix(prefix.size());
  bool any = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!ra.empty() && (ra.front() == ' ' || ra.front() == '\t')) ra.remove_prefix(1);
    while (!ra.empty() && (ra.back() == ' ' || ra.back() == '\t')) ra.remove_suffix(1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = ra.substr(0, dash), b = ra.substr(dash + 1);
    auto num = [](std::string_view t, int64_t& v) {
      // Eighteen digits stay below 10^18, so the multiplication in the loop cannot overflow
      // int64_t.
      if (t.empty() || t.size() > 18) return false;
      v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    Range r{};
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return std::nullopt;
      if (n == 0) continue;  // a zero-length suffix selects nothing
      // With size 1000, "-200" gives {800, 200}, while "-5000" is cut to the whole file, {0,
      // 1000}.
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      int64_t st;
      if (!num(a, st)) return std::nullopt;
      if (st >= size) {
        any = true;  // out of range; it still counts as asked for
        continue;
      }
      // The end is inclusive and defaults to the last byte. With size 1000, "500-" gives {500,
      // 500} and "0-99" gives {0, 100}.
      int64_t en = size - 1;
      if (!b.empty()) {
        if (!num(b, en) || en < st) return std::nullopt;
        if (en >= size) en = size - 1;
      }
      r = {st, en - st + 1};
    }
    out.push_back(r);
  }
  // Out-of-range entries are dropped if another one is usable. Only "-0" entries leave the result
  // empty with any false, which means the header is ignored.
  if (out.empty() && any) return std::nullopt;
  return out;
}

// With weak set, a "W/" prefix is dropped from both sides; otherwise the text must be identical. A
// "*" matches whatever the etag is.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  auto strip = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') return true;
    size_t end = list.find(',');
    std::string_view tag = list.substr(0, end);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    if (weak ? strip(tag) == strip(etag) : tag == etag) return true;
    // The rest starts at the comma, which the skipping loop at the top consumes.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end);
  }
  return false;
}

}  // namespace

std::shared_ptr<FileTree> FileTree::FromEmbedded(const EmbeddedFile* files, size_t count) {
  auto t = std::make_shared<FileTree>();
  for (size_t i = 0; i < count; i++) {
    std::string_view data(reinterpret_cast<const char*>(files[i].data), files[i].size);
    t->files_.emplace(files[i].path, File{data, MakeEtag(data)});
    AddParents(t->dirs_, files[i].path);
  }
  return t;
}

std::shared_ptr<FileTree> FileTree::FromMap(std::map<std::string, std::string> files) {
  auto t = std::make_shared<FileTree>();
  // The map is moved to its final shared place before entries are built from its strings, and
  // owner_ keeps it alive. Sub passes the same owner on.
  auto owned = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  t->owner_ = owned;
  for (auto& [name, data] : *owned) {
    t->files_.emplace(name, File{data, MakeEtag(data)});
    AddParents(t->dirs_, name);
  }
  // AddParents adds the root only when there is a file, so an empty map needs it added here.
  if (owned->empty()) t->dirs_.insert("");
  return t;
}

std::shared_ptr<FileTree> FileTree::Sub(std::string_view dir) const {
  std::string d(dir);
  while (!d.empty() && d.back() == '/') d.pop_back();
  if (!IsDir(d)) throw Error("open " + d + ": file does not exist");
  auto t = std::make_shared<FileTree>();
  t->owner_ = owner_;
  // The trailing slash keeps "ab/x" out of Sub("a"). An empty prefix matches every file.
  std::string prefix = d.empty() ? "" : d + "/";
  t->dirs_.insert("");
  for (auto& [name, f] : files_) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // Sub("a") turns "a/b/c.txt" into "b/c.txt"; the entry keeps its etag, so nothing is hashed
    // again.
    std::string rest = name.substr(prefix.size());
    t->files_.emplace(rest, f);
    AddParents(t->dirs_, rest);
  }
  return t;
}

// The name must match exactly. The pointer leads into files_, so it must not outlive the tree.
const FileTree::File* FileTree::Open(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

bool FileTree::IsDir(std::string_view name) const { return dirs_.find(name) != dirs_.end(); }

std::string TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory, as in "v1.2/readme".
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".proto", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},  {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},   {".wasm", "application/wasm"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".mp3", "audio/mpeg"},
      {".pdf", "application/pdf"},            {".zip", "application/zip"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data, std::string_view etag) {
  auto& h = w.Header();
  if (!etag.empty()) h.Set("Etag", etag);
  // Preconditions, in the order HTTP gives them.
  std::string ifMatch = r.header.Get("If-Match");
  // Without an etag, only "*" can pass this test.
  if (!ifMatch.empty() && !EtagListMatches(ifMatch, etag, false)) {
    w.WriteHeader(412);
    return;
  }
  std::string ifNone = r.header.Get("If-None-Match");
  if (!ifNone.empty() && EtagListMatches(ifNone, etag, true)) {
    if (r.method == "GET" || r.method == "HEAD") {
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  std::string ctype = TypeByExtension(name);
  if (ctype.empty()) ctype = DetectContentType(data);
  if (!h.Has("Content-Type")) h.Set("Content-Type", ctype);
  h.Set("Accept-Ranges", "bytes");

  int64_t size = int64_t(data.size());
  std::string rangeHdr = r.header.Get("Range");
  std::string ifRange = r.header.Get("If-Range");
  // The comparison is on exact text, so a date in If-Range also drops the range.
  if (!rangeHdr.empty() && !ifRange.empty() && ifRange != etag) rangeHdr.clear();  // stale copy: send it whole
  if (!rangeHdr.empty() && (r.method == "GET" || r.method == "HEAD")) {
    auto ranges = ParseRange(rangeHdr, size);
    if (!ranges) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    }
    // For size 1000, "0-599,400-999" adds up to 1200, so the whole file goes out with 200.
    int64_t total = 0;
    for (auto& rg : *ranges) total += rg.length;
    // Ranges that add up to more than the file are served as the whole file.
    if (!ranges->empty() && total <= size) {
      if (ranges->size() == 1) {
        auto& rg = ranges->front();
        // Content-Range wants an inclusive end: {500, 500} of 1000 becomes "bytes 500-999/1000".
        h.Set("Content-Range", "bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) +
                                   "/" + std::to_string(size));
        h.Set("Content-Length", std::to_string(rg.length));
        w.WriteHeader(206);
        if (r.method != "HEAD") w.Write(data.substr(size_t(rg.start), size_t(rg.length)));
        return;
      }
      // A random boundary is very unlikely to occur inside the file data, where it would split a
      // part.
      std::random_device rd;
      std::string boundary;
      for (int i = 0; i < 30; i++) boundary += strutil::HexDigit(rd() % 16);
      std::string body;
      for (auto& rg : *ranges) {
        body += "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(rg.start) + "-" +
                std::to_string(rg.start + rg.length - 1) + "/" + std::to_string(size) + "\r\nContent-Type: " + ctype +
                "\r\n\r\n";
        body += data.substr(size_t(rg.start), size_t(rg.length));
      }
      body += "\r\n--" + boundary + "--\r\n";
      h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      // The body is assembled before the headers are finished because its length includes the part
      // headers, and HEAD must report that length too.
      h.Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(206);
      if (r.method != "HEAD") w.Write(body);
      return;
    }
  }
  // Reached with no range, an ignored or oversized one, or a method other than GET and HEAD.
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(data);
}

}  // namespace tolvan::http
