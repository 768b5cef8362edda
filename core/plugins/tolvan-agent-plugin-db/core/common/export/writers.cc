// The workbook, JSON and text writers are not built yet: a job of those
// types reports so and ends its (empty) file.
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/script_out.h"

namespace tolvan::exports {

namespace {

// Shared body of the exporters below. No provider is initialised or read: each is closed, one
// error is reported, and the output is ended last, so the receiver learns the reason before the
// stream finishes. what opens the message, so "xlsx" gives "xlsx export is not available yet".
void NotAvailable(const std::shared_ptr<myioutil::WriteCloser>& out, const std::vector<ExportProviderPtr>& providers,
                  const ErrorFunc& errFn, const char* what) {
  for (const auto& p : providers) p->Close();
  // An empty errFn is allowed; calling an empty std::function would throw and leave the output
  // open.
  if (errFn) errFn(Error(std::string(what) + " export is not available yet"));
  CloseOutput(out);
}

}  // namespace

// The context, the flag and the progress callback are unnamed because nothing here uses them: a
// canceled job gets the same error, and no progress is sent.
void ExportXlsx(const Context&, const std::shared_ptr<myioutil::WriteCloser>& out,
                const std::vector<ExportProviderPtr>& providers, bool, const ProgressFunc&, const ErrorFunc& errFn) {
  NotAvailable(out, providers, errFn, "xlsx");
}
void ExportJson(const Context&, const std::shared_ptr<myioutil::WriteCloser>& out,
                const std::vector<ExportProviderPtr>& providers, bool, const ProgressFunc&, const ErrorFunc& errFn) {
  NotAvailable(out, providers, errFn, "json");
}
void ExportTxt(const Context&, const std::shared_ptr<myioutil::WriteCloser>& out,
               const std::vector<ExportProviderPtr>& providers, bool, const ProgressFunc&, const ErrorFunc& errFn) {
  NotAvailable(out, providers, errFn, "text");
}
// Takes one flag more than its neighbours; both are ignored.
void ExportDataDict(const Context&, const std::shared_ptr<myioutil::WriteCloser>& out,
                    const std::vector<ExportProviderPtr>& providers, bool, bool, const ProgressFunc&,
                    const ErrorFunc& errFn) {
  NotAvailable(out, providers, errFn, "data dictionary");
}
void ExportTemplate(const Context&, const std::shared_ptr<myioutil::WriteCloser>& out,
                    const std::vector<ExportProviderPtr>& providers, bool, const ProgressFunc&,
                    const ErrorFunc& errFn) {
  NotAvailable(out, providers, errFn, "import template");
}

}  // namespace tolvan::exports
