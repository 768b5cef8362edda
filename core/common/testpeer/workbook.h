// Workbooks as other programs read them, for tests of the files the backend
// writes: openpyxl (Debian's python3-openpyxl, run by Debian's own python3)
// and xlsx2csv.
#pragma once

#include <string>

namespace tolvan::testpeer {

// What openpyxl reads of the workbook at path, as JSON text: a list of
// sheets, each {name, freeze, rows (cell values), types (openpyxl's data
// types), merged (ranges), rules (validations: range, type, op, f1, blank,
// error), comments (by cell: text, author), heights (by row), colfmt and
// widths (by column letters), a1 and a2 (the look of A1 and A2: fill, font,
// border, h, v, locked, fmt)}. Throws with the reader's output when it fails.
std::string ReadWorkbook(const std::string& path);

// Sheet n (from 1) of the workbook as CSV, converted by xlsx2csv. Throws
// when the conversion fails.
std::string SheetCsv(const std::string& path, int sheet);

}  // namespace tolvan::testpeer
