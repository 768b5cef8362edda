// What the workbook, JSON and text writers share: the object loop (the
// context tested before each object, Init, the object's progress, Close
// after it) and a file output that reports its first failure once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/script_out.h"

namespace tolvan::exports {

enum class ObjectResult {
  Done,    // written
  Failed,  // reported; the loop ends unless continueOnError
  Stop,    // reported; the loop ends whatever continueOnError says
};

// Writes one object; rows passes the provider's row progress on as the
// object's. A failure it throws is reported and counts as Failed.
using ObjectFunc = std::function<ObjectResult(ExportProvider& p, const RowProgressFunc& rows)>;

// True when every object was tried: false when the loop ended early (the
// context ended, or a failure ended it). Every provider is closed when it
// returns.
bool ForEachObject(const Context& ctx, const std::vector<ExportProviderPtr>& providers, bool continueOnError,
                   const ProgressFunc& progress, const ErrorFunc& errFn, const ObjectFunc& fn);

// The buffered file of a text writer. Its first failure is reported once;
// after it every write does nothing and says so, since nothing more can reach
// the file.
class FileOut {
 public:
  FileOut(const std::shared_ptr<myioutil::WriteCloser>& out, const ErrorFunc& errFn) : w_(out), errFn_(errFn) {}
  // False once the file has failed.
  bool Write(std::string_view text);
  // Passes the buffered bytes on (false when that fails).
  bool Flush();
  bool Failed() const { return failed_; }

 private:
  ScriptOut w_;
  const ErrorFunc& errFn_;
  bool failed_ = false;
};

// Close of a provider; a failure is logged (the object is written).
void CloseProvider(ExportProvider& p);

}  // namespace tolvan::exports
