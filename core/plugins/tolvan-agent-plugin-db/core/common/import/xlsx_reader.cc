#include "core/plugins/tolvan-agent-plugin-db/core/common/import/xlsx_reader.h"

#include <expat.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"

namespace tolvan::imports::xlsx {

namespace {

constexpr int64_t kMaxPartBytes = int64_t(1) << 30;
constexpr int64_t kMaxRatio = 200;
// Small parts may pack better than that without harm.
constexpr int64_t kRatioFloor = int64_t(1) << 20;
constexpr size_t kChunk = 64 * 1024;

// The element's name without its namespace prefix.
std::string_view Local(const XML_Char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The value of the attribute of that local name; nullptr when absent.
const XML_Char* Attr(const XML_Char** atts, std::string_view local, bool prefixed = false) {
  for (int i = 0; atts[i]; i += 2) {
    std::string_view n(atts[i]);
    bool hasPrefix = n.find(':') != std::string_view::npos;
    if (Local(atts[i]) == local && hasPrefix == prefixed) return atts[i + 1];
  }
  return nullptr;
}

// One zip part read through an XML stream parser, chunk by chunk.
class XmlPart {
 public:
  using Start = std::function<void(std::string_view name, const XML_Char** atts)>;
  using End = std::function<void(std::string_view name)>;
  using Text = std::function<void(std::string_view text)>;

  XmlPart(zip_t* zip, const std::string& name, Start start, End end, Text text)
      : name_(name), start_(std::move(start)), end_(std::move(end)), text_(std::move(text)) {
    zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
    if (index < 0) throw Error("missing part " + name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, zip_uint64_t(index), 0, &st) != 0) throw Error(zip_strerror(zip));
    size_ = int64_t(st.size);
    packed_ = int64_t(st.comp_size);
    if (size_ > kMaxPartBytes) throw Error(fmt::format("part {} unpacks to {} bytes, over 1 GiB", name, size_));
    if (size_ > kRatioFloor && size_ > kMaxRatio * std::max<int64_t>(packed_, 1))
      throw Error(fmt::format("part {} unpacks to more than {} times its packed size", name, kMaxRatio));
    file_ = zip_fopen_index(zip, zip_uint64_t(index), 0);
    if (!file_) throw Error(zip_strerror(zip));
    parser_ = XML_ParserCreate(nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(
        parser_,
        [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<XmlPart*>(u)->start_(Local(n), a); },
        [](void* u, const XML_Char* n) { static_cast<XmlPart*>(u)->end_(Local(n)); });
    XML_SetCharacterDataHandler(parser_, [](void* u, const XML_Char* s, int len) {
      auto* self = static_cast<XmlPart*>(u);
      if (self->text_) self->text_(std::string_view(s, size_t(len)));
    });
    // No document type: its entities are the classic way to blow a parser up.
    XML_SetStartDoctypeDeclHandler(parser_, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      auto* self = static_cast<XmlPart*>(u);
      self->refused_ = "part " + self->name_ + " declares a DTD";
      XML_StopParser(self->parser_, XML_FALSE);
    });
  }
  ~XmlPart() {
    if (parser_) XML_ParserFree(parser_);
    if (file_) zip_fclose(file_);
  }
  XmlPart(const XmlPart&) = delete;
  XmlPart& operator=(const XmlPart&) = delete;

  // What reads the part's bytes before the parser does: it hands the
  // parser (through Parse) every byte it does not take care of itself.
  using Filter = std::function<void(const char* data, size_t n, bool last)>;
  void SetFilter(Filter f) { filter_ = std::move(f); }

  // Parses one more chunk; false once the part has ended.
  bool Feed() {
    if (done_) return false;
    zip_int64_t n = zip_fread(file_, buf_, sizeof buf_);
    if (n < 0) throw Error(fmt::format("part {}: {}", name_, zip_file_strerror(file_)));
    read_ += n;
    const bool last = n == 0;
    if (filter_) {
      filter_(buf_, size_t(n), last);
    } else {
      Parse(buf_, size_t(n), last);
    }
    if (last) done_ = true;
    return !done_;
  }
  // Hands bytes of the part, in their order, to the XML parser.
  void Parse(const char* data, size_t n, bool last) {
    if (XML_Parse(parser_, data, int(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!refused_.empty()) throw Error(refused_);
      throw Error(fmt::format("part {}: {} at line {}", name_, XML_ErrorString(XML_GetErrorCode(parser_)),
                              XML_GetCurrentLineNumber(parser_)));
    }
  }
  void All() {
    while (Feed()) {
    }
  }
  int64_t Packed() const { return packed_; }
  int64_t Unpacked() const { return size_; }
  // Packed bytes consumed, in proportion to the unpacked bytes read.
  int64_t PackedRead() const { return size_ > 0 ? int64_t(double(read_) / double(size_) * double(packed_)) : 0; }

 private:
  std::string name_;
  Start start_;
  End end_;
  Text text_;
  zip_file_t* file_ = nullptr;
  XML_Parser parser_ = nullptr;
  int64_t size_ = 0, packed_ = 0, read_ = 0;
  bool done_ = false;
  std::string refused_;
  Filter filter_;
  char buf_[kChunk];
};

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

// The column (from 0) of a cell reference such as "AB12"; -1 when none.
int RefColumn(const char* ref) {
  int col = 0;
  int i = 0;
  for (; ref[i] >= 'A' && ref[i] <= 'Z'; i++) col = col * 26 + (ref[i] - 'A' + 1);
  if (i == 0 || col > 16384) return -1;
  return col - 1;
}

// Opens the zip at path; throws libzip's reason.
zip_t* OpenZip(const std::string& path) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw Error(why);
  }
  return zip;
}

// The shared strings, read by a thread of their own while the sheets are
// read, so that the first rows go to the server without waiting for the
// whole table: a cell waits only for the strings up to its own. The thread
// reads its own handle of the zip (one handle is not to be read by two
// threads). The table is one text and the end of each string in it; a part
// unpacks to at most 1 GiB and holds more markup than text, so 32-bit ends
// suffice.
class SharedStrings {
 public:
  ~SharedStrings() { Stop(); }

  // Opens the part and reads its first chunk here, so that a refused part
  // (missing, too large, a DTD) still refuses the workbook at once; the rest
  // is read in the background.
  void Start(const std::string& file, const std::string& part) {
    zip_ = OpenZip(file);
    try {
      part_ = std::make_unique<XmlPart>(
          zip_, part, [this](std::string_view n, const XML_Char** a) { StartElement(n, a); },
          [this](std::string_view n) { EndElement(n); },
          [this](std::string_view t) {
            if (inT_) current_.append(t);
          });
      unpacked_ = part_->Unpacked();
      if (!part_->Feed()) return Finish({});
    } catch (...) {
      part_.reset();
      zip_discard(zip_);
      zip_ = nullptr;
      throw;
    }
    thread_ = std::thread([this] { Run(); });
  }
  // Ends the reading (at its next chunk) and waits for it.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    part_.reset();
    if (zip_) zip_discard(zip_);
    zip_ = nullptr;
  }

  // String i; waits until it is read. Throws when there is none, or when
  // the part failed before it.
  std::string At(size_t i) {
    if (done_.load(std::memory_order_acquire)) return Get(i);
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return i < ends_.size() || finished_; });
    return Get(i);
  }

 private:
  // Once done_ is set the table no longer changes.
  std::string Get(size_t i) const {
    if (i >= ends_.size()) {
      if (!failure_.empty()) throw Error(failure_);
      throw Error(fmt::format("shared string {} does not exist", i));
    }
    uint32_t begin = i ? ends_[i - 1] : 0;
    return text_.substr(begin, ends_[i] - begin);
  }

  void StartElement(std::string_view n, const XML_Char** a) {
    if (n == "sst") {
      // The table is reserved whole at once: grown by doubling, its copies
      // would briefly hold it twice. The text is never much longer than the
      // part (pages of the room it does not fill are never touched); a
      // string takes at least "<si/>", which bounds a count that lies.
      std::lock_guard l(mu_);
      text_.reserve(size_t(unpacked_));
      if (const char* count = Attr(a, "uniqueCount"))
        ends_.reserve(size_t(std::clamp<int64_t>(std::atoll(count), 0, unpacked_ / 5)));
    }
    if (n == "si") inSi_ = true;
    if (n == "rPh") inPh_ = true;
    if (n == "t" && inSi_ && !inPh_) inT_ = true;
  }
  void EndElement(std::string_view n) {
    if (n == "t") inT_ = false;
    if (n == "rPh") inPh_ = false;
    if (n != "si") return;
    inSi_ = false;
    staged_.append(current_);
    stagedEnds_.push_back(uint32_t(staged_.size()));
    current_.clear();
    // Published in runs: each publication takes the lock the cells wait on.
    if (stagedEnds_.size() >= 256) Publish();
  }
  void Publish() {
    if (stagedEnds_.empty()) return;
    std::lock_guard l(mu_);
    const uint32_t base = uint32_t(text_.size());
    text_.append(staged_);
    for (uint32_t e : stagedEnds_) ends_.push_back(base + e);
    staged_.clear();
    stagedEnds_.clear();
    cv_.notify_all();
  }
  void Finish(std::string failure) {
    Publish();
    std::lock_guard l(mu_);
    failure_ = std::move(failure);
    finished_ = true;
    done_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  void Run() {
    std::string failure;
    try {
      while (!stop_ && part_->Feed()) {
      }
      if (stop_) failure = "the workbook was closed";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    Finish(std::move(failure));
  }

  zip_t* zip_ = nullptr;
  std::unique_ptr<XmlPart> part_;
  int64_t unpacked_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
  // The reading thread's own.
  bool inSi_ = false, inT_ = false, inPh_ = false;
  std::string current_, staged_;
  std::vector<uint32_t> stagedEnds_;
  // Under mu_ until done_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<uint32_t> ends_;
  bool finished_ = false;
  std::string failure_;
};

class Rows : public SheetRows {
 public:
  Rows(zip_t* zip, const std::string& part, SharedStrings& shared, const std::vector<DateKind>& styles,
       bool date1904)
      : shared_(shared), styles_(styles), date1904_(date1904) {
    part_ = std::make_unique<XmlPart>(
        zip, part, [this](std::string_view n, const XML_Char** a) { Start(n, a); },
        [this](std::string_view n) { End(n); }, [this](std::string_view t) { Text(t); });
    part_->SetFilter([this](const char* data, size_t n, bool last) { Filter(data, n, last); });
  }
  bool Next() override {
    while (ready_.empty() && part_->Feed()) {
    }
    if (ready_.empty()) return false;
    cells_ = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }
  const std::vector<std::string>& Cells() const override { return cells_; }
  std::vector<std::string> TakeCells() override { return std::move(cells_); }
  int64_t PackedRead() const override { return part_->PackedRead(); }

 private:
  void Start(std::string_view n, const XML_Char** a) {
    if (n == "row") {
      inRow_ = true;
      row_.clear();
      next_ = 0;
    } else if (n == "c" && inRow_) {
      inCell_ = true;
      // One pass over the attributes: this runs for every cell.
      const char *r = nullptr, *t = nullptr, *s = nullptr;
      for (int i = 0; a[i]; i += 2) {
        const char* name = a[i];
        if (!name[0] || name[1]) continue;
        if (name[0] == 'r') r = a[i + 1];
        if (name[0] == 't') t = a[i + 1];
        if (name[0] == 's') s = a[i + 1];
      }
      int col = r ? RefColumn(r) : -1;
      col_ = col >= 0 ? col : next_;
      type_ = TypeOf(t);
      style_ = s ? std::atoi(s) : 0;
      value_.clear();
      inline_.clear();
    } else if (inCell_ && n == "v") {
      inValue_ = true;
    } else if (inCell_ && n == "rPh") {
      inPhonetic_ = true;
    } else if (inCell_ && n == "t" && !inPhonetic_) {
      inInline_ = true;
    }
  }
  void End(std::string_view n) {
    if (n == "v") {
      inValue_ = false;
    } else if (n == "t") {
      inInline_ = false;
    } else if (n == "rPh") {
      inPhonetic_ = false;
    } else if (n == "c" && inCell_) {
      inCell_ = false;
      if (size_t(col_) >= row_.size()) row_.resize(size_t(col_) + 1);
      row_[size_t(col_)] = CellText();
      next_ = col_ + 1;
    } else if (n == "row" && inRow_) {
      inRow_ = false;
      ready_.push_back(std::move(row_));
      row_ = {};
    }
  }
  void Text(std::string_view t) {
    if (inValue_) value_.append(t);
    if (inInline_) inline_.append(t);
  }
  enum class Type { Number, Shared, Inline, Bool, Other };
  static Type TypeOf(const char* t) { return t ? TypeOf(std::string_view(t)) : Type::Number; }
  static Type TypeOf(std::string_view v) {
    if (v == "n") return Type::Number;
    if (v == "s") return Type::Shared;
    if (v == "inlineStr") return Type::Inline;
    if (v == "b") return Type::Bool;
    return Type::Other;
  }
  std::string CellText() {
    if (type_ == Type::Shared) {
      char* end = nullptr;
      unsigned long i = std::strtoul(value_.c_str(), &end, 10);
      if (value_.empty() || *end) throw Error("invalid shared string index " + value_);
      return shared_.At(i);
    }
    if (type_ == Type::Inline) return inline_;
    if (type_ == Type::Bool) return value_ == "1" || value_ == "true" ? "1" : "0";
    if (type_ == Type::Number && !value_.empty() && style_ >= 0 && size_t(style_) < styles_.size() &&
        styles_[size_t(style_)] != DateKind::None) {
      char* end = nullptr;
      double serial = std::strtod(value_.c_str(), &end);
      if (!*end) return SerialText(serial, styles_[size_t(style_)], date1904_);
    }
    // Numbers as written, strings of formulas, errors.
    return value_;
  }

  // The plain rows of a sheet, the vast majority of every workbook, are
  // read here straight from the bytes; the XML parser reads everything else
  // (the part around the rows, and any row holding a form not read here),
  // in order, so that it still checks the document and keeps its place and
  // its line count. A row is read here only when it is well-formed as it
  // stands and its reading gives exactly what the parser's would; anything
  // else is handed over unread.
  enum class Mode { Prefix, Rows, Parser };
  enum class Scan { Done, NeedMore, Unplain };
  // A row held back for its end is at most this long; a longer one goes
  // to the parser, with the rest of the part.
  static constexpr size_t kMaxHeldRow = size_t(1) << 20;

  void Filter(const char* data, size_t n, bool last) {
    if (mode_ == Mode::Parser && held_.empty()) return Give(data, n, last);
    held_.append(data, n);
    size_t at = 0;
    if (mode_ == Mode::Prefix) at = ScanPrefix(last);
    if (mode_ == Mode::Rows) at = ScanRows(at, last);
    if (mode_ == Mode::Parser || last) {
      Give(held_.data() + at, held_.size() - at, last);
      held_.clear();
      return;
    }
    held_.erase(0, at);
  }
  // To the parser, after the whitespace and line ends of the rows read here.
  void Give(const char* data, size_t n, bool last) {
    if (!between_.empty()) {
      part_->Parse(between_.data(), between_.size(), false);
      between_.clear();
    }
    part_->Parse(data, n, last);
  }

  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool NameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }
  static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // Up to the rows: to the parser. Returns how much of held_ it took; sets
  // the mode to Rows after the sheetData tag, or to Parser when the part is
  // not one whose rows can be read here.
  size_t ScanPrefix(bool last) {
    std::string_view buf(held_);
    if (!declChecked_) {
      size_t start = buf.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
      if (buf.size() < start + 2 && !last) return 0;
      if (buf.substr(start, 2) == "<?") {
        size_t end = buf.find("?>", start);
        if (end == std::string_view::npos) {
          if (last || buf.size() > 4096) mode_ = Mode::Parser;
          return 0;
        }
        // Only UTF-8: the bytes are read as such.
        std::string_view decl = buf.substr(start, end - start);
        size_t enc = decl.find("encoding");
        if (enc != std::string_view::npos) {
          size_t q = decl.find_first_of("\"'", enc);
          std::string name;
          if (q != std::string_view::npos)
            for (size_t i = q + 1; i < decl.size() && decl[i] != decl[q]; i++)
              name.push_back(char(std::tolower(static_cast<unsigned char>(decl[i]))));
          if (name != "utf-8") {
            mode_ = Mode::Parser;
            return 0;
          }
        }
        declEnd_ = end + 2;
      }
      declChecked_ = true;
    }
    // Comments, sections and instructions could hold what looks like the
    // rows' start: such a part is the parser's alone.
    auto unplain = [&](std::string_view part) {
      for (size_t i = part.find('<'); i != std::string_view::npos; i = part.find('<', i + 1))
        if (i + 1 < part.size() && (part[i + 1] == '!' || (part[i + 1] == '?' && prefixGiven_ + i >= declEnd_)))
          return true;
      return false;
    };
    constexpr std::string_view kOpen = "<sheetData";
    size_t p = buf.find(kOpen);
    size_t close = p == std::string_view::npos ? p : buf.find('>', p);
    if (close == std::string_view::npos) {
      // Held back: what may be the start of the tag.
      size_t give = p != std::string_view::npos ? p : buf.size() - std::min(buf.size(), kOpen.size());
      if (last || unplain(buf) || buf.size() - give > kMaxHeldRow) {
        mode_ = Mode::Parser;
        return 0;
      }
      Give(buf.data(), give, false);
      prefixGiven_ += give;
      return give;
    }
    std::string_view tag = buf.substr(p, close + 1 - p);
    const char after = tag[kOpen.size()];
    if (unplain(buf.substr(0, p)) || !(after == '>' || Space(after)) || tag.find_first_of("\"'") != tag.npos ||
        tag[tag.size() - 2] == '/') {
      mode_ = Mode::Parser;
      return 0;
    }
    Give(buf.data(), close + 1, false);
    mode_ = Mode::Rows;
    return close + 1;
  }

  // The rows from held_[at]; returns how far they were taken (read here or
  // given to the parser). Sets the mode to Parser at the end of the rows or
  // at anything but a row.
  size_t ScanRows(size_t at, bool last) {
    std::string_view buf(held_);
    for (;;) {
      size_t ws = at;
      while (ws < buf.size() && Space(buf[ws])) ws++;
      if (ws > at) {
        between_.append(buf.data() + at, ws - at);
        at = ws;
        if (between_.size() > kChunk) Give(nullptr, 0, false);
      }
      std::string_view rest = buf.substr(at);
      if (rest.size() < 5) {
        if (!last && (rest.empty() || std::string_view("</sheetData").starts_with(rest) ||
                      std::string_view("<row ").starts_with(rest)))
          return at;
        mode_ = Mode::Parser;
        return at;
      }
      if (!(rest.starts_with("<row") && (rest[4] == '>' || rest[4] == '/' || Space(rest[4])))) {
        mode_ = Mode::Parser;
        return at;
      }
      size_t len = 0;
      Scan r = ScanRow(rest, len);
      if (r == Scan::Done) {
        at += len;
        continue;
      }
      if (r == Scan::NeedMore) {
        if (last || rest.size() > kMaxHeldRow) mode_ = Mode::Parser;
        return at;
      }
      // A row of other forms: the parser reads it, and then the next ones
      // are read here again, unless the row leaves the parser elsewhere
      // than after its end.
      size_t end = rest.find("</row>");
      if (end == std::string_view::npos) {
        if (last || rest.size() > kMaxHeldRow) mode_ = Mode::Parser;
        return at;
      }
      std::string_view row = rest.substr(0, end + 6);
      if (row.find("<!") != row.npos || row.find("<?") != row.npos) {
        mode_ = Mode::Parser;
        return at;
      }
      Give(row.data(), row.size(), false);
      at += row.size();
      if (inRow_) {
        mode_ = Mode::Parser;
        return at;
      }
    }
  }

  // Attributes up to the tag's end, from t[i]; calls seen(name, value) for
  // each. Unplain for anything the parser would read otherwise or refuse
  // (entities, whitespace in a value, a name twice).
  template <typename F>
  Scan Attributes(std::string_view t, size_t& i, bool& empty, F&& seen) {
    std::string_view names[8];
    size_t count = 0;
    for (;;) {
      bool spaced = false;
      while (i < t.size() && Space(t[i])) {
        if (t[i] != ' ') return Scan::Unplain;
        spaced = true;
        i++;
      }
      if (i >= t.size()) return Scan::NeedMore;
      if (t[i] == '>') {
        i++;
        empty = false;
        return Scan::Done;
      }
      if (t[i] == '/') {
        if (i + 1 >= t.size()) return Scan::NeedMore;
        if (t[i + 1] != '>') return Scan::Unplain;
        i += 2;
        empty = true;
        return Scan::Done;
      }
      if (!spaced || !NameStart(t[i])) return Scan::Unplain;
      size_t from = i;
      while (i < t.size() && NameChar(t[i])) i++;
      if (i >= t.size()) return Scan::NeedMore;
      std::string_view name = t.substr(from, i - from);
      if (t[i] != '=' || count == std::size(names)) return Scan::Unplain;
      for (size_t k = 0; k < count; k++)
        if (names[k] == name) return Scan::Unplain;
      names[count++] = name;
      i++;
      if (i >= t.size()) return Scan::NeedMore;
      const char q = t[i];
      if (q != '"' && q != '\'') return Scan::Unplain;
      size_t end = ++i;
      while (end < t.size() && t[end] != q) {
        const char c = t[end];
        if (c == '<' || c == '&' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
          return Scan::Unplain;
        end++;
      }
      if (end >= t.size()) return Scan::NeedMore;
      seen(name, t.substr(i, end - i));
      i = end + 1;
    }
  }

  // Element text from t[i] up to the next '<', appended to out with the
  // predefined entities read; counts its line ends into lines.
  Scan ElementText(std::string_view t, size_t& i, std::string& out, size_t& lines) {
    size_t from = i;
    for (;;) {
      if (i >= t.size()) return Scan::NeedMore;
      const char c = t[i];
      const auto u = static_cast<unsigned char>(c);
      if (c == '<') break;
      if (c == '&') {
        out.append(t.substr(from, i - from));
        size_t semi = t.find(';', i);
        if (semi == std::string_view::npos) return t.size() - i > 8 ? Scan::Unplain : Scan::NeedMore;
        std::string_view e = t.substr(i + 1, semi - i - 1);
        if (e == "amp") out.push_back('&');
        else if (e == "lt") out.push_back('<');
        else if (e == "gt") out.push_back('>');
        else if (e == "quot") out.push_back('"');
        else if (e == "apos") out.push_back('\'');
        else return Scan::Unplain;
        i = semi + 1;
        from = i;
        continue;
      }
      if (c == '\n') {
        lines++;
      } else if (u < 0x20 ? c != '\t' : u >= 0x80) {
        return Scan::Unplain;
      } else if (c == '>' && i >= 2 && t[i - 1] == ']' && t[i - 2] == ']') {
        return Scan::Unplain;
      }
      i++;
    }
    out.append(t.substr(from, i - from));
    return Scan::Done;
  }

  // The tag lit at t[i], passed.
  static Scan Literal(std::string_view t, size_t& i, std::string_view lit) {
    if (t.size() - i < lit.size()) return lit.starts_with(t.substr(i)) ? Scan::NeedMore : Scan::Unplain;
    if (t.substr(i, lit.size()) != lit) return Scan::Unplain;
    i += lit.size();
    return Scan::Done;
  }

  // Whitespace between tags inside a row, from t[i].
  Scan Blank(std::string_view t, size_t& i, size_t& lines) {
    while (i < t.size() && Space(t[i])) {
      if (t[i] == '\r') return Scan::Unplain;
      if (t[i] == '\n') lines++;
      i++;
    }
    return i < t.size() ? Scan::Done : Scan::NeedMore;
  }

  // One row of the plain forms at the start of t: cells of numbers, shared
  // strings, booleans and inline strings, each with at most its r, t and s
  // attributes and one value. Done: the row is ready and len its bytes.
  Scan ScanRow(std::string_view t, size_t& len) {
#define TOLVAN_SCAN(expr)              \
  do {                                 \
    Scan s_ = (expr);                  \
    if (s_ != Scan::Done) return s_;   \
  } while (0)
    size_t i = 4, lines = 0;
    bool empty = false;
    TOLVAN_SCAN(Attributes(t, i, empty, [](std::string_view, std::string_view) {}));
    row_.clear();
    next_ = 0;
    while (!empty) {
      TOLVAN_SCAN(Blank(t, i, lines));
      std::string_view rest = t.substr(i);
      if (rest.size() < 6) return Scan::NeedMore;
      if (rest.starts_with("</row>")) {
        i += 6;
        break;
      }
      if (!(rest.starts_with("<c") && (rest[2] == '>' || rest[2] == '/' || rest[2] == ' '))) return Scan::Unplain;
      i += 2;
      std::string_view r, ty, st;
      bool hasR = false, hasT = false, hasS = false, cellEmpty = false;
      TOLVAN_SCAN(Attributes(t, i, cellEmpty, [&](std::string_view name, std::string_view value) {
        if (name == "r") r = value, hasR = true;
        if (name == "t") ty = value, hasT = true;
        if (name == "s") st = value, hasS = true;
      }));
      value_.clear();
      inline_.clear();
      bool hasValue = false, hasInline = false;
      while (!cellEmpty) {
        TOLVAN_SCAN(Blank(t, i, lines));
        rest = t.substr(i);
        if (rest.size() < 4) return Scan::NeedMore;
        if (rest.starts_with("</c>")) {
          i += 4;
          break;
        }
        if (rest.starts_with("<v>")) {
          if (hasValue) return Scan::Unplain;
          hasValue = true;
          i += 3;
          TOLVAN_SCAN(ElementText(t, i, value_, lines));
          TOLVAN_SCAN(Literal(t, i, "</v>"));
          continue;
        }
        if (rest.starts_with("<is>")) {
          if (hasInline) return Scan::Unplain;
          hasInline = true;
          i += 4;
          TOLVAN_SCAN(Blank(t, i, lines));
          if (t.size() - i < 3) return Scan::NeedMore;
          if (t.substr(i, 2) != "<t" || !(t[i + 2] == '>' || t[i + 2] == ' ')) return Scan::Unplain;
          i += 2;
          bool tEmpty = false;
          TOLVAN_SCAN(Attributes(t, i, tEmpty, [](std::string_view, std::string_view) {}));
          if (tEmpty) return Scan::Unplain;
          TOLVAN_SCAN(ElementText(t, i, inline_, lines));
          TOLVAN_SCAN(Literal(t, i, "</t>"));
          TOLVAN_SCAN(Blank(t, i, lines));
          TOLVAN_SCAN(Literal(t, i, "</is>"));
          continue;
        }
        return Scan::Unplain;
      }
      // As the parser's handlers would have it. The reference and the
      // style are read where they stand: both readings stop at the quote.
      int col = hasR ? RefColumn(r.data()) : -1;
      col_ = col >= 0 ? col : next_;
      type_ = hasT ? TypeOf(ty) : Type::Number;
      style_ = hasS ? std::atoi(st.data()) : 0;
      if (size_t(col_) >= row_.size()) row_.resize(size_t(col_) + 1);
      row_[size_t(col_)] = CellText();
      next_ = col_ + 1;
    }
#undef TOLVAN_SCAN
    between_.append(lines, '\n');
    ready_.push_back(std::move(row_));
    row_ = {};
    len = i;
    return Scan::Done;
  }

  Mode mode_ = Mode::Prefix;
  bool declChecked_ = false;
  size_t declEnd_ = 0, prefixGiven_ = 0;
  // Bytes not yet taken: a row or tag that goes on in the next chunk.
  std::string held_;
  // Whitespace and line ends of the rows read here, for the parser.
  std::string between_;

  SharedStrings& shared_;
  const std::vector<DateKind>& styles_;
  const bool date1904_;
  std::unique_ptr<XmlPart> part_;
  std::deque<std::vector<std::string>> ready_;
  std::vector<std::string> row_, cells_;
  bool inRow_ = false, inCell_ = false, inValue_ = false, inInline_ = false, inPhonetic_ = false;
  int col_ = 0, next_ = 0, style_ = 0;
  Type type_ = Type::Number;
  std::string value_, inline_;
};

class Book : public Workbook {
 public:
  explicit Book(myioutil::Reader& in) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvan-import-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw Error("make a folder for the upload: " + ErrnoText(errno));
    dir_ = pattern;
    // A refused file takes its copy with it: no destructor runs for a
    // workbook that never opened.
    try {
      Spool(in);
      zip_ = OpenZip(file_);
      ReadParts();
    } catch (...) {
      Discard();
      throw;
    }
  }
  ~Book() override { Discard(); }
  const std::vector<std::string>& SheetNames() const override { return names_; }
  std::unique_ptr<SheetRows> Rows(const std::string& sheet) override {
    auto it = parts_.find(sheet);
    if (it == parts_.end()) throw Error("the workbook has no sheet " + sheet);
    return std::make_unique<xlsx::Rows>(zip_, it->second, shared_, styles_, date1904_);
  }
  int64_t PackedOpened() const override { return opened_; }

 private:
  void Discard() {
    // The strings' reading uses the file.
    shared_.Stop();
    if (zip_) zip_discard(zip_);
    zip_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) log::Warn("import: remove the upload's folder: {}", ec.message());
  }

  void Spool(myioutil::Reader& in) {
    file_ = dir_ + "/upload.xlsx";
    int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("make the upload's file: " + ErrnoText(errno));
    std::string buf(kChunk * 4, '\0');
    try {
      for (;;) {
        size_t n = in.Read(buf.data(), buf.size());
        if (n == 0) break;
        for (size_t off = 0; off < n;) {
          ssize_t w = ::write(fd, buf.data() + off, n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) throw Error("write the upload's file: " + ErrnoText(errno));
          off += size_t(w);
        }
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }

  void ReadParts() {
    // The workbook's relations: sheet, shared strings and styles parts.
    std::map<std::string, std::string> targets;
    std::string sharedPart, stylesPart;
    {
      XmlPart rels(
          zip_, "xl/_rels/workbook.xml.rels",
          [&](std::string_view n, const XML_Char** a) {
            if (n != "Relationship") return;
            const char* id = Attr(a, "Id");
            const char* target = Attr(a, "Target");
            const char* type = Attr(a, "Type");
            if (!id || !target) return;
            std::string t = target;
            t = t.rfind('/', 0) == 0 ? t.substr(1) : "xl/" + t;
            targets[id] = t;
            std::string_view ty = type ? type : "";
            if (ty.size() >= 14 && ty.substr(ty.size() - 14) == "/sharedStrings") sharedPart = t;
            if (ty.size() >= 7 && ty.substr(ty.size() - 7) == "/styles") stylesPart = t;
          },
          [](std::string_view) {}, nullptr);
      rels.All();
      opened_ += rels.Packed();
    }
    {
      XmlPart book(
          zip_, "xl/workbook.xml",
          [&](std::string_view n, const XML_Char** a) {
            if (n == "workbookPr") {
              const char* v = Attr(a, "date1904");
              date1904_ = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
            } else if (n == "sheet") {
              const char* name = Attr(a, "name");
              const char* rid = Attr(a, "id", true);
              if (!name || !rid) return;
              auto it = targets.find(rid);
              if (it == targets.end()) return;
              names_.push_back(name);
              parts_[name] = it->second;
            }
          },
          [](std::string_view) {}, nullptr);
      book.All();
      opened_ += book.Packed();
    }
    if (!sharedPart.empty()) ReadShared(sharedPart);
    if (!stylesPart.empty()) ReadStyles(stylesPart);
  }

  void ReadShared(const std::string& part) {
    shared_.Start(file_, part);
    // Counted whole at opening, as the other parts read then.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip_, part.c_str(), 0, &st) == 0) opened_ += int64_t(st.comp_size);
  }

  void ReadStyles(const std::string& part) {
    std::map<int, std::string> codes;
    bool inXfs = false;
    std::vector<int> xfs;
    XmlPart p(
        zip_, part,
        [&](std::string_view n, const XML_Char** a) {
          if (n == "numFmt") {
            const char* id = Attr(a, "numFmtId");
            const char* code = Attr(a, "formatCode");
            if (id && code) codes[std::atoi(id)] = code;
          } else if (n == "cellXfs") {
            inXfs = true;
          } else if (n == "xf" && inXfs) {
            const char* id = Attr(a, "numFmtId");
            xfs.push_back(id ? std::atoi(id) : 0);
          }
        },
        [&](std::string_view n) {
          if (n == "cellXfs") inXfs = false;
        },
        nullptr);
    p.All();
    opened_ += p.Packed();
    for (int id : xfs) {
      auto it = codes.find(id);
      styles_.push_back(FormatKind(id, it == codes.end() ? "" : it->second));
    }
  }

  std::string dir_, file_;
  zip_t* zip_ = nullptr;
  std::vector<std::string> names_;
  std::map<std::string, std::string> parts_;
  SharedStrings shared_;
  std::vector<DateKind> styles_;
  bool date1904_ = false;
  int64_t opened_ = 0;
};

}  // namespace

std::unique_ptr<Workbook> Workbook::Open(myioutil::Reader& in) { return std::make_unique<Book>(in); }

DateKind FormatKind(int id, const std::string& code) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return DateKind::Date;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return DateKind::Time;
  if (id == 22) return DateKind::DateTime;
  if (id < 164) return DateKind::None;
  bool date = false, time = false;
  for (size_t i = 0; i < code.size(); i++) {
    char c = char(std::tolower(static_cast<unsigned char>(code[i])));
    // Quoted text, escaped characters and [colours]/[conditions] are no part
    // of the date; "[h]" is elapsed time.
    if (c == '"') {
      i = code.find('"', i + 1);
      if (i == std::string::npos) break;
    } else if (c == '\\' || c == '_' || c == '*') {
      i++;
    } else if (c == '[') {
      size_t close = code.find(']', i);
      std::string inside = code.substr(i + 1, close == std::string::npos ? 0 : close - i - 1);
      if (!inside.empty() && (std::tolower(inside[0]) == 'h' || std::tolower(inside[0]) == 's')) time = true;
      if (close == std::string::npos) break;
      i = close;
    } else if (c == 'y' || c == 'd') {
      date = true;
    } else if (c == 'h' || c == 's') {
      time = true;
    }
  }
  if (date && time) return DateKind::DateTime;
  if (date) return DateKind::Date;
  if (time) return DateKind::Time;
  return DateKind::None;
}

std::string SerialText(double serial, DateKind kind, bool date1904) {
  int64_t seconds = std::llround(serial * 86400.0);
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  // Days from 1970-01-01 of day 0: 1904-01-01, or 1899-12-30 (the 1900
  // system counts a 29 February 1900 that never was, so from day 60 on its
  // day 0 is the 30th and its day 60 reads as the 28th; before it, the 31st).
  int64_t epoch = date1904 ? -24107 : (days < 60 ? -25568 : -25569);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + epoch, y, m, d);
  const std::string date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
  const std::string time = fmt::format("{:02}:{:02}:{:02}", rest / 3600, rest / 60 % 60, rest % 60);
  switch (kind) {
    case DateKind::Date: return date;
    case DateKind::Time: return time;
    case DateKind::DateTime: return date + " " + time;
    case DateKind::None: break;
  }
  return fmt::format("{}", serial);
}

}  // namespace tolvan::imports::xlsx
