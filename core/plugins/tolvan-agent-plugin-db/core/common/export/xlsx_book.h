// A workbook being written: the export writers' face of the XLSX library,
// which only xlsx_book.cc includes. The library writes only files, so a
// workbook lives in a private temporary folder (0700, its files 0600, the
// library's own temporary files there too) until CopyTo hands the finished
// file to the stream; the folder goes on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/util/myioutil/io.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::exports::xlsx {

// The rows of a sheet, and the most a cell holds (UTF-16 code units, as
// spreadsheet programs count them).
inline constexpr int64_t kMaxRows = 1048576;
inline constexpr size_t kMaxCellUnits = 32767;

struct Format;  // a cell format registered in its workbook

class Sheet {
 public:
  // Rows and columns count from 0. Every call throws the library's error.
  void WriteString(int64_t row, int col, const std::string& text, const Format* format);
  void SetRowHeight(int64_t row, double height);
  void SetColumn(int col, double width, const Format* format);
  // The header row frozen: the lower pane starts at A2.
  void FreezeHeader();
  // One row's cells firstCol..lastCol merged, holding the text.
  void Merge(int64_t row, int firstCol, int lastCol, const std::string& text, const Format* format);
  // The rule over its range (rule.range, such as "A2:A1048576").
  void AddValidation(const DataValidation& rule);
  void AddComment(int64_t row, int col, const std::string& text, const std::string& author);
  const std::string& Name() const { return name_; }

 private:
  friend class Workbook;
  void* ws_ = nullptr;
  std::string name_;
};

class Workbook {
 public:
  // constantMemory: each sheet's rows are written in order and leave memory
  // as the next row starts (the data export).
  explicit Workbook(bool constantMemory);
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // A new sheet under the name as given (SheetNames makes names unique).
  // Throws the library's error text (a refused character, a repeated name).
  Sheet& AddSheet(const std::string& name);
  size_t SheetCount() const { return sheets_.size(); }
  // A format made from the style, kept by the workbook.
  const Format* AddFormat(const CellStyle& style);
  // Writes the workbook (one empty "Sheet1" when it has no sheet) and
  // copies it into out. Throws the library's or the stream's error.
  void CopyTo(myioutil::Writer& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<Sheet>> sheets_;
};

// Sheet names of the objects in the workbook's rules: RegenSheetName's cut,
// and a name equal to an earlier one (letter case ignored, as workbooks
// compare them) gets " (2)", " (3)" ... within 31 characters.
class SheetNames {
 public:
  std::string Next(const std::string& objectName);

 private:
  std::vector<std::string> taken_;  // case-folded
};

// The text as a cell holds it: bytes that are not UTF-8 become U+FFFD, and
// a text over kMaxCellUnits is cut on a character boundary (cut tells).
// Returns text itself when it needs neither, else scratch.
const std::string& CellText(const std::string& text, std::string& scratch, bool& cut);

// Column letters of a column from 0: A ... Z, AA ... XFD.
std::string ColumnLetters(int col);

}  // namespace tolvan::exports::xlsx
