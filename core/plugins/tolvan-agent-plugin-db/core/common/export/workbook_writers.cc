// The workbook writers: the data export (one sheet per object, written in
// constant memory), the data dictionary and the import template.
#include <fmt/format.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/script_out.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/writer_loop.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/xlsx_book.h"

namespace tolvan::exports {

namespace {

constexpr double kHeaderHeight = 25;
constexpr double kRowHeight = 20;
constexpr double kTitleHeight = 30;
// The author of the template's header comments.
constexpr const char* kCommentAuthor = "Tolvan\n";

CellStyle Centered() {
  CellStyle s;
  s.horizontal = s.vertical = "center";
  return s;
}

CellStyle HeaderStyle(const std::string& fill) {
  CellStyle s = Centered();
  s.fill = fill;
  s.fontColor = "ffffff";
  s.left = s.top = s.bottom = s.right = Border{"111111", "thin"};
  s.locked = true;
  return s;
}

// Makes the workbook, runs the objects through body and, when body says the
// workbook is whole, copies it into the stream. A workbook that cannot be
// made is reported; out is closed on every way out.
template <class Body>
void WithBook(bool constantMemory, const std::shared_ptr<myioutil::WriteCloser>& out,
              const std::vector<ExportProviderPtr>& providers, const ErrorFunc& errFn, Body body) {
  try {
    xlsx::Workbook book(constantMemory);
    if (body(book)) book.CopyTo(*out);
  } catch (const std::exception& e) {
    errFn(e);
  }
  for (const auto& p : providers) CloseProvider(*p);
  CloseOutput(out);
}

// A cell text as the sheet takes it; counts the cut ones.
const std::string& SheetText(const std::string& text, std::string& scratch, int64_t& cuts) {
  bool cut = false;
  const std::string& t = xlsx::CellText(text, scratch, cut);
  if (cut) cuts++;
  return t;
}

// One object's sheet: the header in the first row, then the rows. The sheet
// is made once the reading has started (its first progress or row), or
// after a reading that reported nothing: an object whose rows could not be
// read at all gets no sheet, so a workbook of failed objects is one empty
// "Sheet1".
ObjectResult WriteDataSheet(const Context& ctx, bool continueOnError, xlsx::Workbook& book, xlsx::SheetNames& names,
                            const xlsx::Format* header, ExportProvider& p, const RowProgressFunc& rows,
                            const ErrorFunc& errFn) {
  const auto cols = p.GetCols();
  std::vector<const xlsx::Format*> formats;
  xlsx::Sheet* sheet = nullptr;
  auto open = [&] {
    if (sheet) return;
    sheet = &book.AddSheet(names.Next(p.GetName()));
    sheet->FreezeHeader();
    for (size_t i = 0; i < cols.size(); i++) {
      sheet->SetColumn(int(i), p.GetColWidth(cols[i]), nullptr);
      CellStyle s = Centered();
      p.SetStyle(cols[i], s);
      formats.push_back(book.AddFormat(s));
    }
    sheet->SetRowHeight(0, kHeaderHeight);
    for (size_t i = 0; i < cols.size(); i++) sheet->WriteString(0, int(i), cols[i], header);
  };
  std::vector<int64_t> cuts(cols.size(), 0);
  std::string scratch;
  const std::string empty;
  bool failed = false;
  // A failure to make the sheet ends the object; the reading stops with it.
  std::exception_ptr openFailure;
  auto opened = [&] {
    if (sheet) return true;
    if (openFailure) return false;
    try {
      open();
      return true;
    } catch (...) {
      openFailure = std::current_exception();
      return false;
    }
  };
  p.ForEachData(
      ctx, continueOnError,
      [&](int64_t i, const std::vector<std::any>&, const CellTexts& texts) {
        if (!opened()) throw StopReading();
        const int64_t row = i + 1;
        if (row >= xlsx::kMaxRows) {
          // Never a silent cut: the object ends here with an error.
          errFn(Error(fmt::format("sheet {} is full: row {} of {} and the rows after it do not fit in {} rows",
                                  sheet->Name(), i + 1, p.GetName(), xlsx::kMaxRows)));
          failed = true;
          throw StopReading();
        }
        try {
          sheet->SetRowHeight(row, kRowHeight);
          for (size_t j = 0; j < cols.size(); j++) {
            const Cell* c = j < texts.size() ? &texts[j] : nullptr;
            sheet->WriteString(row, int(j), c && *c ? SheetText(**c, scratch, cuts[j]) : empty, formats[j]);
          }
        } catch (const std::exception& e) {
          // The sheet itself refused: every later row would be refused alike.
          errFn(Error(fmt::format("sheet {}: {}", sheet->Name(), e.what())));
          failed = true;
          throw StopReading();
        }
      },
      [&](int64_t total, int64_t current) {
        opened();
        rows(total, current);
      },
      [&](const std::exception& e) {
        failed = true;
        errFn(e);
      });
  if (openFailure) std::rethrow_exception(openFailure);
  if (!failed) open();
  for (size_t j = 0; j < cols.size(); j++)
    if (cuts[j])
      errFn(Error(fmt::format("{}: {} cells of column {} were cut to {} characters", p.GetName(), cuts[j], cols[j],
                              xlsx::kMaxCellUnits)));
  return failed ? ObjectResult::Failed : ObjectResult::Done;
}

}  // namespace

void ExportXlsx(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                const std::vector<ExportProviderPtr>& providers, bool continueOnError, const ProgressFunc& progress,
                const ErrorFunc& errFn) {
  WithBook(true, out, providers, errFn, [&](xlsx::Workbook& book) {
    xlsx::SheetNames names;
    const xlsx::Format* header = book.AddFormat(HeaderStyle("666666"));
    return ForEachObject(ctx, providers, continueOnError, progress, errFn,
                         [&](ExportProvider& p, const RowProgressFunc& rows) {
                           return WriteDataSheet(ctx, continueOnError, book, names, header, p, rows, errFn);
                         });
  });
}

void ExportDataDict(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                    const std::vector<ExportProviderPtr>& providers, bool continueOnError, bool oneSheet,
                    const ProgressFunc& progress, const ErrorFunc& errFn) {
  WithBook(false, out, providers, errFn, [&](xlsx::Workbook& book) {
    xlsx::SheetNames names;
    const xlsx::Format* title = book.AddFormat(HeaderStyle("666666"));
    const xlsx::Format* header = book.AddFormat(HeaderStyle("999999"));
    xlsx::Sheet* shared = nullptr;
    int64_t row = 0;
    return ForEachObject(ctx, providers, continueOnError, progress, errFn, [&](ExportProvider& p,
                                                                              const RowProgressFunc& rows) {
      xlsx::Sheet* sheet;
      if (oneSheet) {
        // Every object on the workbook's first sheet, one after another.
        if (!shared) shared = &book.AddSheet(names.Next("Sheet1"));
        sheet = shared;
      } else {
        sheet = &book.AddSheet(names.Next(p.GetName()));
        row = 0;
      }
      const auto cols = p.GetDictCols();
      if (oneSheet && !cols.empty()) {
        if (cols.size() == 1) {
          sheet->WriteString(row, 0, p.GetName(), title);
        } else {
          sheet->Merge(row, 0, int(cols.size()) - 1, p.GetName(), title);
        }
        sheet->SetRowHeight(row, kTitleHeight);
        row++;
      }
      for (size_t i = 0; i < cols.size(); i++) {
        if (ctx.Done()) {
          errFn(CanceledExport());
          return ObjectResult::Stop;
        }
        sheet->WriteString(row, int(i), cols[i].Name, header);
        sheet->SetColumn(int(i), cols[i].Width, nullptr);
      }
      sheet->SetRowHeight(row, kHeaderHeight);
      row++;
      std::string scratch;
      int64_t cuts = 0;
      bool failed = false;
      p.ForEachDictData(
          ctx, continueOnError,
          [&](int64_t, const std::vector<std::string>& values) {
            // Whatever happens to its cells, the next row starts below.
            const int64_t at = row++;
            for (size_t j = 0; j < values.size(); j++)
              sheet->WriteString(at, int(j), SheetText(values[j], scratch, cuts), nullptr);
            sheet->SetRowHeight(at, kRowHeight);
          },
          rows,
          [&](const std::exception& e) {
            failed = true;
            errFn(e);
          });
      if (cuts)
        errFn(Error(fmt::format("{}: {} dictionary cells were cut to {} characters", p.GetName(), cuts,
                                xlsx::kMaxCellUnits)));
      return failed ? ObjectResult::Failed : ObjectResult::Done;
    });
  });
}

void ExportTemplate(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                    const std::vector<ExportProviderPtr>& providers, bool continueOnError,
                    const ProgressFunc& progress, const ErrorFunc& errFn) {
  WithBook(false, out, providers, errFn, [&](xlsx::Workbook& book) {
    xlsx::SheetNames names;
    const xlsx::Format* header = book.AddFormat(HeaderStyle("666666"));
    return ForEachObject(ctx, providers, continueOnError, progress, errFn, [&](ExportProvider& p,
                                                                              const RowProgressFunc& rows) {
      auto& sheet = book.AddSheet(names.Next(p.GetName()));
      sheet.SetRowHeight(0, kHeaderHeight);
      sheet.FreezeHeader();
      const auto cols = p.GetCols();
      for (size_t i = 0; i < cols.size(); i++) {
        if (ctx.Done()) {
          errFn(CanceledExport());
          return ObjectResult::Stop;
        }
        const std::string letters = xlsx::ColumnLetters(int(i));
        CellStyle s = Centered();
        p.SetStyle(cols[i], s);
        // The whole column takes the style, so that what the user types
        // there keeps the column's format.
        sheet.SetColumn(int(i), p.GetColWidth(cols[i]), book.AddFormat(s));
        sheet.WriteString(0, int(i), cols[i], header);
        DataValidation rule;
        rule.range = fmt::format("{}2:{}{}", letters, letters, xlsx::kMaxRows);
        rule.showErrorMessage = true;
        bool ruled = true;
        try {
          p.SetDataValidation(cols[i], rule);
        } catch (const std::exception&) {
          // The provider's way of saying the column takes no rule.
          ruled = false;
        }
        if (ruled) sheet.AddValidation(rule);
        std::string comment;
        for (const auto& run : p.GetCommentFunc(cols[i])) comment += run.text;
        if (!comment.empty()) sheet.AddComment(0, int(i), comment, kCommentAuthor);
      }
      rows(1, 1);
      return ObjectResult::Done;
    });
  });
}

}  // namespace tolvan::exports
