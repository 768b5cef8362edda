// The JSON and tab-separated text writers.
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/writer_loop.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/jsonutil/jsonutil.h"

namespace tolvan::exports {

namespace {

using F = mapper::FieldFormatType;

// Tab, CR, LF and backslash escaped, so that a row stays one line with one
// field per column.
void AppendField(std::string& line, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\t': line += "\\t"; break;
      case '\r': line += "\\r"; break;
      case '\n': line += "\\n"; break;
      case '\\': line += "\\\\"; break;
      default: line.push_back(c);
    }
  }
}

// The row function's failures: a row of an object that could not be
// written ends the reading (reported already by the file).
void WriteRow(FileOut& file, const std::string& line) {
  if (!file.Write(line)) throw StopReading();
}

// The reading's result for the object loop.
ObjectResult Result(const FileOut& file, bool failed) {
  if (file.Failed()) return ObjectResult::Stop;
  return failed ? ObjectResult::Failed : ObjectResult::Done;
}

}  // namespace

void ExportJson(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
                const std::vector<ExportProviderPtr>& providers, bool continueOnError, const ProgressFunc& progress,
                const ErrorFunc& errFn) {
  FileOut file(out, errFn);
  // One object is a bare array; several are an object keyed by their names.
  const bool keyed = providers.size() != 1;
  bool anyObject = false;
  if (keyed) file.Write("{\r\n");
  ForEachObject(ctx, providers, continueOnError, progress, errFn, [&](ExportProvider& p, const RowProgressFunc& rows) {
    // The separator goes before the next key, so an object left out never
    // leaves a dangling ",".
    std::string head = keyed ? (anyObject ? ",\r\n" : "") + jsonutil::EscapeStrParam(p.GetName()) + ":" : "";
    anyObject = true;
    if (!file.Write(head + "[\r\n")) return ObjectResult::Stop;
    std::vector<std::string> keys;
    std::vector<F> formats;
    for (const auto& c : p.GetCols()) {
      keys.push_back(jsonutil::EscapeStrParam(c));
      formats.push_back(static_cast<F>(p.GetFormatType(c)));
    }
    const DBType db = p.GetDBType();
    std::string line;
    bool first = true, failed = false;
    p.ForEachData(
        ctx, continueOnError,
        [&](int64_t, const std::vector<std::any>&, const CellTexts& texts) {
          // The first row written opens the list, whatever its index: a
          // row skipped before it must not leave a leading ",".
          line = first ? "\t{" : "\t,{";
          for (size_t j = 0; j < keys.size(); j++) {
            if (j) line += ",";
            line += keys[j];
            line += ":";
            line += jsonutil::EscapeJsonValue(j < texts.size() ? texts[j] : Cell(), formats[j], db);
          }
          line += first ? "}" : "}\r\n";
          WriteRow(file, line);
          first = false;
        },
        rows,
        [&](const std::exception& e) {
          failed = true;
          errFn(e);
        });
    // The list is closed also after a failed reading: the file stays valid
    // JSON with the rows read so far.
    if (!file.Write("]")) return ObjectResult::Stop;
    return Result(file, failed);
  });
  if (keyed) file.Write("\r\n}");
  file.Flush();
  CloseOutput(out);
}

void ExportTxt(const Context& ctx, const std::shared_ptr<myioutil::WriteCloser>& out,
               const std::vector<ExportProviderPtr>& providers, bool continueOnError, const ProgressFunc& progress,
               const ErrorFunc& errFn) {
  FileOut file(out, errFn);
  const bool named = providers.size() > 1;
  ForEachObject(ctx, providers, continueOnError, progress, errFn, [&](ExportProvider& p, const RowProgressFunc& rows) {
    if (named && !file.Write("-----------\r\n" + p.GetName() + "\r\n-----------\r\n")) return ObjectResult::Stop;
    std::string line;
    bool failed = false;
    p.ForEachData(
        ctx, continueOnError,
        [&](int64_t, const std::vector<std::any>&, const CellTexts& texts) {
          line.clear();
          for (size_t j = 0; j < texts.size(); j++) {
            if (j) line.push_back('\t');
            if (texts[j]) AppendField(line, *texts[j]);
          }
          line += "\r\n";
          WriteRow(file, line);
        },
        rows,
        [&](const std::exception& e) {
          failed = true;
          errFn(e);
        });
    return Result(file, failed);
  });
  file.Flush();
  CloseOutput(out);
}

}  // namespace tolvan::exports
