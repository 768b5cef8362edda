#include "core/plugins/tolvan-agent-plugin-db/core/common/export/script_out.h"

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
  buf_.append(sql);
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
    out_->Write(buf_.data(), buf_.size());
    buf_.clear();
  } catch (...) {
    failure_ = std::current_exception();
    buf_.clear();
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
