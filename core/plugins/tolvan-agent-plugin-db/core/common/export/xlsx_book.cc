/*
 * Builds an xlsx workbook with libxlsxwriter in a temporary folder and copies the finished file to
 * a writer. The caller adds sheets and formats to a Workbook, fills the sheets, and ends with
 * CopyTo, which closes the library's workbook; sheets and formats point into it and must not be
 * used after that. Library error codes become Error exceptions through Check. CellText and
 * SheetNames fit texts and names to the limits of the format.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/xlsx_book.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::exports::xlsx {

// Holds a format that the library's workbook owns and frees, so there is nothing to release here.
struct Format {
  lxw_format* f = nullptr;
};

namespace {

void Check(lxw_error err) {
  if (err != LXW_NO_ERROR) throw Error(lxw_strerror(err));
}

lxw_worksheet* W(void* ws) { return static_cast<lxw_worksheet*>(ws); }
// A null Format is passed on as null, which the library takes as its default format.
lxw_format* F(const Format* f) { return f ? f->f : nullptr; }

// Takes exactly six hex digits: "FF9900" gives 0xFF9900, while "12345G" stops at the G and throws.
lxw_color_t Color(const std::string& hex) {
  char* end = nullptr;
  unsigned long v = std::strtoul(hex.c_str(), &end, 16);
  if (hex.size() != 6 || *end != '\0') throw Error("invalid colour " + hex);
  return lxw_color_t(v);
}


// The longest prefix of at most n characters of valid UTF-8 text.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t chars = 0; i < s.size(); i++) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The loop
    // breaks at the first byte of character n + 1, which keeps the last character whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      chars++;
    }
  }
  return s.substr(0, i);
}

}  // namespace

std::string ColumnLetters(int col) {
  std::string s;
  // Base 26 without a zero digit, hence the n - 1. For col 26, n is 27: 26 % 26 gives A and n
  // becomes 1, which gives another A, so the result is "AA".
  for (int n = col + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), char('A' + (n - 1) % 26));
  return s;
}

// Fits a text to kMaxCellUnits UTF-16 units and replaces invalid bytes. The result refers to text
// itself when nothing had to change and to scratch otherwise, so both must outlive its use, and
// the next call with the same scratch overwrites it. cut tells only of shortening, not of replaced
// bytes.
const std::string& CellText(const std::string& text, std::string& scratch, bool& cut) {
  cut = false;
  // Plain ASCII within the limit, the common case, is taken as it is.
  if (text.size() <= kMaxCellUnits &&
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text;
  scratch.clear();
  size_t units = 0;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = strutil::DecodeRune(text, i, cp);
    // No character could be decoded here. One byte is consumed, so the loop always moves on and
    // each bad byte gets its own replacement.
    if (n == 0) {
      cp = strutil::kRuneError;
      n = 1;
      changed = true;
    }
    // Characters beyond the basic plane take two code units.
    const size_t w = cp > 0xFFFF ? 2 : 1;
    if (units + w > kMaxCellUnits) {
      cut = true;
      break;
    }
    units += w;
    if (changed || n == 1) {
      strutil::AppendRune(scratch, cp);
    } else {
      scratch.append(text, i, n);
    }
    i += n;
  }
  if (!changed && !cut) return text;
  return scratch;
}

// Returns a name not handed out before, compared in ASCII lower case. With "orders" and "orders
// (2)" taken, "ORDERS" tries (2), finds it taken and becomes "ORDERS (3)".
std::string SheetNames::Next(const std::string& objectName) {
  const std::string base = strutil::RegenSheetName(objectName);
  std::string name = base;
  for (int k = 2; std::find(taken_.begin(), taken_.end(), strutil::AsciiLower(name)) != taken_.end(); k++) {
    const std::string suffix = " (" + std::to_string(k) + ")";
    // The base is shortened to make room for the suffix within 31 characters: " (2)" takes 4 and
    // leaves 27.
    name = std::string(FirstChars(base, 31 - suffix.size())) + suffix;
  }
  taken_.push_back(strutil::AsciiLower(name));
  return name;
}

// The library refuses a string over the cell limit, so a long text has to go through CellText
// first.
void Sheet::WriteString(int64_t row, int col, const std::string& text, const Format* format) {
  Check(worksheet_write_string(W(ws_), lxw_row_t(row), lxw_col_t(col), text.c_str(), F(format)));
}

void Sheet::SetRowHeight(int64_t row, double height) {
  Check(worksheet_set_row(W(ws_), lxw_row_t(row), height, nullptr));
}

void Sheet::SetColumn(int col, double width, const Format* format) {
  Check(worksheet_set_column(W(ws_), lxw_col_t(col), lxw_col_t(col), width, F(format)));
}

// Splits above row index 1, so the first row stays in view while the rest scrolls.
void Sheet::FreezeHeader() { worksheet_freeze_panes(W(ws_), 1, 0); }

void Sheet::Merge(int64_t row, int firstCol, int lastCol, const std::string& text, const Format* format) {
  Check(worksheet_merge_range(W(ws_), lxw_row_t(row), lxw_col_t(firstCol), lxw_row_t(row), lxw_col_t(lastCol),
                              text.c_str(), F(format)));
}

// Translates the rule into the library's struct and applies it to rule.range. An unknown type, or
// an operator other than lessThanOrEqual on a limit, throws before the sheet is changed.
void Sheet::AddValidation(const DataValidation& rule) {
  lxw_data_validation v;
  std::memset(&v, 0, sizeof v);
  v.ignore_blank = rule.allowBlank ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
  v.show_error = rule.showErrorMessage ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
  // The library wants an array of char pointers ended by null. items owns the characters and list
  // the pointers, so both must live until the call at the end.
  std::vector<std::string> items = rule.list;
  std::vector<char*> list;
  auto number = [](const std::string& s) {
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0') throw Error("invalid validation limit " + s);
    return d;
  };
  if (rule.type == "list") {
    v.validate = LXW_VALIDATION_TYPE_LIST;
    for (auto& i : items) list.push_back(i.data());
    list.push_back(nullptr);
    v.value_list = list.data();
  } else if (rule.type == "textLength" || rule.type == "time") {
    v.validate = rule.type == "time" ? LXW_VALIDATION_TYPE_TIME_NUMBER : LXW_VALIDATION_TYPE_LENGTH;
    if (rule.op != "lessThanOrEqual") throw Error("unsupported validation operator " + rule.op);
    v.criteria = LXW_VALIDATION_CRITERIA_LESS_THAN_OR_EQUAL_TO;
    v.value_number = number(rule.formula1);
  } else if (rule.type.empty()) {
    v.validate = LXW_VALIDATION_TYPE_ANY;
  } else {
    throw Error("unsupported validation type " + rule.type);
  }
  lxw_row_t r1, r2;
  lxw_col_t c1, c2;
  const char* r = rule.range.c_str();
  // Splits the range into indexes from 0: "B2:B1048576" gives row 1, column 1 and row 1048575,
  // column 1.
  r1 = lxw_name_to_row(r);
  c1 = lxw_name_to_col(r);
  r2 = lxw_name_to_row_2(r);
  c2 = lxw_name_to_col_2(r);
  Check(worksheet_data_validation_range(W(ws_), r1, c1, r2, c2, &v));
}

void Sheet::AddComment(int64_t row, int col, const std::string& text, const std::string& author) {
  lxw_comment_options o;
  std::memset(&o, 0, sizeof o);
  std::string a = author;
  o.author = a.data();
  Check(worksheet_write_comment_opt(W(ws_), lxw_row_t(row), lxw_col_t(col), text.c_str(), &o));
}

// wb is null once CopyTo has begun to close it, which tells the destructor not to free it again.
struct Workbook::Impl {
  std::string dir, file;
  lxw_workbook* wb = nullptr;
  std::vector<std::unique_ptr<Format>> formats;
};

Workbook::Workbook(bool constantMemory) : impl_(std::make_unique<Impl>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvan-xlsx-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw Error("make a folder for the workbook: " + ErrnoText(errno));
  impl_->dir = pattern;
  impl_->file = impl_->dir + "/book.xlsx";
  // The library opens the file with the process's umask; made first, the
  // file keeps this mode when the library opens it again.
  int fd = ::open(impl_->file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because removing the folder may change errno. The folder is removed by hand, as
    // the destructor does not run for a constructor that throws.
    const std::string why = ErrnoText(errno);
    std::filesystem::remove_all(impl_->dir);
    throw Error("make the workbook's file: " + why);
  }
  ::close(fd);
  lxw_workbook_options o;
  std::memset(&o, 0, sizeof o);
  o.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
  // The library's own temporary files land in the same folder and are removed with it.
  o.tmpdir = impl_->dir.data();
  o.use_zip64 = LXW_TRUE;
  impl_->wb = workbook_new_opt(impl_->file.c_str(), &o);
  if (!impl_->wb) {
    std::filesystem::remove_all(impl_->dir);
    throw Error("cannot make a workbook");
  }
}

Workbook::~Workbook() {
  if (impl_->wb) lxw_workbook_free(impl_->wb);
  std::error_code ec;
  // The error_code form does not throw on a file system error, which would be fatal in a
  // destructor.
  std::filesystem::remove_all(impl_->dir, ec);
  if (ec) log::Warn("export: remove the workbook's folder: {}", ec.message());
}

Sheet& Workbook::AddSheet(const std::string& name) {
  Check(workbook_validate_sheet_name(impl_->wb, name.c_str()));
  auto* ws = workbook_add_worksheet(impl_->wb, name.c_str());
  if (!ws) throw Error("cannot add the sheet " + name);
  auto s = std::make_unique<Sheet>();
  s->ws_ = ws;
  s->name_ = name;
  sheets_.push_back(std::move(s));
  // The vector holds pointers, so this reference stays valid when more sheets are added.
  return *sheets_.back();
}

// Turns a style into a library format. Empty fields are left at the library's defaults, and a
// border style other than "thin" throws. The returned pointer belongs to the workbook.
const Format* Workbook::AddFormat(const CellStyle& style) {
  auto* f = workbook_add_format(impl_->wb);
  if (!f) throw Error("cannot add a cell format");
  if (style.horizontal == "center") format_set_align(f, LXW_ALIGN_CENTER);
  if (style.vertical == "center") format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  if (!style.fill.empty()) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_fg_color(f, Color(style.fill));
  }
  if (!style.fontColor.empty()) format_set_font_color(f, Color(style.fontColor));
  auto border = [&](const Border& b, void (*set)(lxw_format*, uint8_t), void (*color)(lxw_format*, lxw_color_t)) {
    if (b.style.empty()) return;
    if (b.style != "thin") throw Error("unsupported border style " + b.style);
    set(f, LXW_BORDER_THIN);
    if (!b.color.empty()) color(f, Color(b.color));
  };
  border(style.left, format_set_left, format_set_left_color);
  border(style.top, format_set_top, format_set_top_color);
  border(style.bottom, format_set_bottom, format_set_bottom_color);
  border(style.right, format_set_right, format_set_right_color);
  // Cells are locked unless a format says otherwise, so a locked style needs
  // no call and an unlocked one is the caller's plain default too.
  if (!style.numFmt.empty()) format_set_num_format(f, style.numFmt.c_str());
  impl_->formats.push_back(std::make_unique<Format>(Format{f}));
  return impl_->formats.back().get();
}

// Finishes the workbook and sends its bytes to out. It can run only once, since the library's
// workbook is gone afterwards.
void Workbook::CopyTo(myioutil::Writer& out) {
  // A workbook needs at least one sheet, so an export that added none still gives a file that
  // opens.
  if (sheets_.empty()) AddSheet("Sheet1");
  lxw_workbook* wb = impl_->wb;
  impl_->wb = nullptr;  // closing frees it, whatever it answers
  Check(workbook_close(wb));
  int fd = ::open(impl_->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("read the workbook back: " + ErrnoText(errno));
  std::string buf(256 * 1024, '\0');
  try {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A signal can interrupt the read before any byte arrives; that is no failure, so it is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("read the workbook back: " + ErrnoText(errno));
      if (n == 0) break;
      out.Write(buf.data(), size_t(n));
    }
  } catch (...) {
    ::close(fd);
    // Both a failed read and a writer that throws come through here, so the descriptor is closed
    // before the error goes on.
    throw;
  }
  ::close(fd);
}

}  // namespace tolvan::exports::xlsx
