/*
 * Lets tests see a workbook through programs independent of the code that wrote it. Both entry
 * points take the same path: make a temporary directory, run an external reader that writes its
 * result to a file there, then load that file whole and return it as text. The reader's console
 * output is kept apart in a log, so it can't mix with the result. Nothing is parsed or checked
 * here beyond the reader's own success.
 */
#include "core/common/testpeer/workbook.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

namespace {

// Takes the workbook as argv[1] and the output file as argv[2]. Dates and times become ISO strings
// because json can't encode them; formulas stay as their text, since data_only isn't set. A colour
// that isn't a plain RGB string, such as a theme colour, comes out as null, as does any fill that
// isn't solid.
const char* kDump = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = []
def rgb(color):
    v = getattr(color, "rgb", None) if color is not None else None
    return v if isinstance(v, str) else None
def look(c):
    return {"fill": rgb(c.fill.fgColor) if c.fill.fill_type == "solid" else None,
            "font": rgb(c.font.color),
            "border": [c.border.left.style, rgb(c.border.left.color)],
            "h": c.alignment.horizontal, "v": c.alignment.vertical, "locked": c.protection.locked,
            "fmt": c.number_format}
for ws in wb.worksheets:
    s = {"name": ws.title, "freeze": ws.freeze_panes, "rows": [], "types": [],
         "merged": sorted(str(r) for r in ws.merged_cells.ranges), "rules": [], "comments": {},
         "heights": {str(k): v.height for k, v in ws.row_dimensions.items() if v.height is not None},
         "colfmt": {k: v.number_format for k, v in ws.column_dimensions.items()},
         "widths": {k: v.width for k, v in ws.column_dimensions.items()}}
    for row in ws.iter_rows():
        s["rows"].append([c.value if not hasattr(c.value, "isoformat") else c.value.isoformat() for c in row])
        s["types"].append([c.data_type for c in row])
        for c in row:
            if c.comment:
                s["comments"][c.coordinate] = {"text": c.comment.text, "author": c.comment.author}
    for dv in ws.data_validations.dataValidation:
        s["rules"].append({"range": str(dv.sqref), "type": dv.type, "op": dv.operator, "f1": dv.formula1,
                           "blank": dv.allow_blank, "error": dv.showErrorMessage})
    if ws.max_row >= 1 and ws.max_column >= 1:
        s["a1"] = look(ws.cell(1, 1))
    if ws.max_row >= 2:
        s["a2"] = look(ws.cell(2, 1))
    out.append(s)
json.dump(out, open(sys.argv[2], "w"))
)PY";

// A file that can't be opened gives an empty string, just like an empty one; no error is raised.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a reader; its output goes to a log that a failure carries.
void RunReader(const std::vector<std::string>& argv, const std::string& log) {
  ProcessOptions o;
  o.logFile = log;
  try {
    Run(argv, o);
  } catch (const std::exception& e) {
    // The log is read here, while the caller's directory is still in scope. The exception's
    // original type is lost.
    throw std::runtime_error(std::string(e.what()) + Tail(log));
  }
}

}  // namespace

std::string ReadWorkbook(const std::string& path) {
  TempDir dir("workbook");
  const std::string script = dir.Write("dump.py", kDump);
  RunReader({"/usr/bin/python3", script, path, dir.path() + "/dump.json"}, dir.path() + "/log");
  return Slurp(dir.path() + "/dump.json");
}

std::string SheetCsv(const std::string& path, int sheet) {
  TempDir dir("workbook");
  const std::string csv = dir.path() + "/sheet.csv";
  // For sheet 2 this runs "xlsx2csv -s 2 <path> <dir>/sheet.csv". FindProgram is evaluated before
  // RunReader is entered, so an exception from it carries no log text.
  RunReader({FindProgram({"xlsx2csv"}), "-s", std::to_string(sheet), path, csv}, dir.path() + "/log");
  return Slurp(csv);
}

}  // namespace tolvan::testpeer
