#include "core/common/runtime/error.h"

#include <netdb.h>

#include <cstring>

namespace tolvan {

WrappedError::WrappedError(const std::string& context, std::exception_ptr cause)
    : Error(context + ": " + ExceptionMessage(cause)), cause_(std::move(cause)) {}

namespace {

// The exception being handled when it is the object cause refers to, else null.
std::exception_ptr CurrentIfSame(const std::exception& cause) {
  std::exception_ptr cur = std::current_exception();
  if (!cur) return nullptr;
  try {
    std::rethrow_exception(cur);
  } catch (const std::exception& e) {
    if (&e == &cause) return cur;
  } catch (...) {
    return nullptr;  // the handled exception is no std::exception, so not cause
  }
  return nullptr;
}

}  // namespace

WrappedError Wrap(const std::string& context, const std::exception& cause) {
  std::exception_ptr kept = CurrentIfSame(cause);
  if (!kept) {
    // A wrapping passed by value (Wrap("a", Wrap("b", e))) keeps its chain in a copy.
    if (auto* w = dynamic_cast<const WrappedError*>(&cause)) kept = std::make_exception_ptr(*w);
  }
  if (!kept) return WrappedError(context, std::make_exception_ptr(Error(cause.what())));
  return WrappedError(context, std::move(kept));
}

WrappedError WrapCurrent(const std::string& context) { return WrappedError(context, std::current_exception()); }

WrappedError WrapText(const std::string& text, std::exception_ptr cause) {
  return WrappedError(WrappedError::WholeText{}, text, std::move(cause));
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

ErrnoError::ErrnoError(const std::string& op, const std::string& path, int err)
    : Error(op + " " + path + ": " + ErrnoText(err)), op_(op), path_(path), errno_(err) {}

std::string AddrInfoText(int rc) { return ::gai_strerror(rc); }

}  // namespace tolvan
