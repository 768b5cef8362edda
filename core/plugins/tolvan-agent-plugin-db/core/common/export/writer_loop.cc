/*
 * Runs the per-object loop of an export and guards the file output behind it. ForEachObject takes
 * the providers in order through Init, the caller's fn and Close, and turns an exception from Init
 * or fn into an errFn call. FileOut keeps failed_ as a latch: once a write or flush throws, later
 * calls return false without touching the writer or reporting again.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/writer_loop.h"

#include "core/common/runtime/log.h"

namespace tolvan::exports {

void CloseProvider(ExportProvider& p) {
  try {
    // Caught here so that one provider failing to close does not keep the rest from being closed.
    p.Close();
  } catch (const std::exception& e) {
    log::Warn("export: close {}: {}", p.GetName(), e.what());
  }
}

bool ForEachObject(const Context& ctx, const std::vector<ExportProviderPtr>& providers, bool continueOnError,
                   const ProgressFunc& progress, const ErrorFunc& errFn, const ObjectFunc& fn) {
  const int64_t n = int64_t(providers.size());
  bool whole = true;
  for (int64_t i = 0; i < n; i++) {
    auto& p = *providers[i];
    if (ctx.Done()) {
      errFn(CanceledExport());
      whole = false;
      break;
    }
    const std::string name = p.GetName();
    if (progress) progress(n, i, name, 1, 0);
    try {
      p.Init();
    } catch (const std::exception& e) {
      errFn(e);
      // A provider whose Init threw skips the Close below; the loop at the end closes it.
      if (continueOnError) continue;
      whole = false;
      break;
    }
    ObjectResult r;
    try {
      r = fn(p, [&](int64_t total, int64_t current) {
        if (progress) progress(n, i, name, total, current);
      });
    } catch (const std::exception& e) {
      errFn(e);
      r = ObjectResult::Failed;
    }
    CloseProvider(p);
    // With continueOnError set, Failed goes on to the next object and leaves whole true, while
    // Stop breaks out either way.
    if (r == ObjectResult::Stop || (r == ObjectResult::Failed && !continueOnError)) {
      whole = false;
      break;
    }
  }
  // Close may run more than once: the providers that were never reached
  // are released too.
  for (const auto& p : providers) CloseProvider(*p);
  return whole;
}

bool FileOut::Write(std::string_view text) {
  if (failed_) return false;
  try {
    w_.Write(text);
    return true;
  } catch (const std::exception& e) {
    failed_ = true;
    errFn_(e);
    return false;
  }
}

bool FileOut::Flush() {
  if (failed_) return false;
  try {
    w_.Flush();
    return true;
  } catch (const std::exception& e) {
    failed_ = true;
    errFn_(e);
    return false;
  }
}

}  // namespace tolvan::exports
