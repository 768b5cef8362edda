/*
 * Gathers script text under one mutex and passes it to the stream in order. The public methods
 * take mu_ and rethrow a kept failure; the Locked ones expect mu_ to be held already.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/script_out.h"

#include <algorithm>

#include "core/common/runtime/log.h"

namespace tolvan::exports {

void ScriptOut::Write(const void* p, size_t n) {
  std::lock_guard l(mu_);
  if (failure_) std::rethrow_exception(failure_);
  buf_.append(static_cast<const char*>(p), n);
  if (buf_.size() >= limit_) FlushLocked();
}

void ScriptOut::WriteStatement(std::string_view sql) {
  std::lock_guard l(mu_);
  if (failure_) std::rethrow_exception(failure_);
  if (sql.size() > limit_) {
    // What was buffered earlier goes out first, or the statements would change order.
    FlushLocked();
    PassLocked(sql);
  } else {
    buf_.append(sql);
  }
  buf_.append(";\r\n");
  if (buf_.size() >= limit_) FlushLocked();
}

void ScriptOut::Flush() {
  std::lock_guard l(mu_);
  if (failure_) std::rethrow_exception(failure_);
  FlushLocked();
}

bool ScriptOut::Failed() const {
  std::lock_guard l(mu_);
  return failure_ != nullptr;
}

void ScriptOut::FlushLocked() {
  if (buf_.empty()) return;
  try {
    PassLocked(buf_);
  } catch (...) {
    // Part of the buffer may be out already, so it is dropped and not sent twice.
    buf_.clear();
    throw;
  }
  buf_.clear();
}

void ScriptOut::PassLocked(std::string_view bytes) {
  try {
    // 600 KiB go out as 256, 256 and 88 KiB.
    for (size_t at = 0; at < bytes.size(); at += kPiece)
      out_->Write(bytes.data() + at, std::min(kPiece, bytes.size() - at));
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
}

void CloseOutput(const std::shared_ptr<myioutil::WriteCloser>& out) {
  if (!out) return;
  try {
    out->Close();
  } catch (const std::exception& e) {
    log::Warn("export: close output: {}", e.what());
  }
}

}  // namespace tolvan::exports
