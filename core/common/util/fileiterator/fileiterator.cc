#include "core/common/util/fileiterator/fileiterator.h"

#include "core/common/util/myioutil/io.h"

namespace tolvan::fileiterator {

bool IsEndOfInput(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const myioutil::EofError&) {
    return true;
  } catch (...) {
    return false;  // any other error is a real one: the caller reports it
  }
}

std::exception_ptr Capture(const std::function<void()>& fn) {
  try {
    fn();
    return nullptr;
  } catch (...) {
    auto err = std::current_exception();
    return IsEndOfInput(err) ? nullptr : err;
  }
}

}  // namespace tolvan::fileiterator
