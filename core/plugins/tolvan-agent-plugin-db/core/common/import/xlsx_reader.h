// A streaming XLSX reader: no sheet is ever held whole. The upload is
// spooled to a private temporary file (0600 in a 0700 folder, removed when
// the workbook goes), opened as a zip; the workbook's sheet list, the shared
// strings (one compact table), the date formats of the styles, and then each
// sheet row by row through an XML stream parser. Hostile files fail with a
// clear error: not a zip, a missing part, a DTD, a part over 1 GiB unpacked or
// 200 times its packed size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/util/myioutil/io.h"

namespace tolvan::imports::xlsx {

class SheetRows {
 public:
  virtual ~SheetRows() = default;
  // The next row; false at the end. Throws on a damaged part.
  virtual bool Next() = 0;
  // The current row's cell texts up to its last cell, each in the column of
  // its reference (gaps empty): strings, numbers as written, booleans 1 and
  // 0, formulas' cached values, dates and times as "YYYY-MM-DD",
  // "HH:MM:SS" or "YYYY-MM-DD HH:MM:SS".
  virtual const std::vector<std::string>& Cells() const = 0;
  // The current row's cells, moved out (Cells is empty after).
  virtual std::vector<std::string> TakeCells() = 0;
  // Packed bytes of the sheet consumed so far (an estimate).
  virtual int64_t PackedRead() const = 0;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  // Copies the stream into a private file and reads the workbook's parts.
  // Throws the reason (without the "file format error:" prefix).
  static std::unique_ptr<Workbook> Open(myioutil::Reader& in);
  virtual const std::vector<std::string>& SheetNames() const = 0;
  // The rows of the named sheet; throws when there is none.
  virtual std::unique_ptr<SheetRows> Rows(const std::string& sheet) = 0;
  // Packed bytes of the parts read at opening (sheet list, strings, styles).
  virtual int64_t PackedOpened() const = 0;
};

// The text of a spreadsheet date serial: the date, the time, or both.
enum class DateKind { None, Date, Time, DateTime };
std::string SerialText(double serial, DateKind kind, bool date1904);
// The kind of a number format's code ("yyyy-mm-dd", "h:mm", "0.00" ...).
DateKind FormatKind(int numFmtId, const std::string& code);

}  // namespace tolvan::imports::xlsx
