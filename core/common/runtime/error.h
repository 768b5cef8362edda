// The project's error type. Failures travel as exceptions carrying a lower-case
// message; callers add context by wrapping ("open pool: " + cause), and the
// wrapped cause stays reachable, so a caller tests for an identity
// (FindError<TimeoutError>) instead of comparing texts.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tolvan {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// "context: cause", with the cause kept for FindError.
class WrappedError : public Error {
 public:
  WrappedError(const std::string& context, std::exception_ptr cause);
  struct WholeText {};
  // An error whose whole text is given (the cause's text is part of it, or
  // not), with the cause kept.
  WrappedError(WholeText, const std::string& text, std::exception_ptr cause)
      : Error(text), cause_(std::move(cause)) {}
  const std::exception_ptr& Cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Wraps the cause under a context prefix: Wrap("open pool", e) -> "open pool: <e>".
// The cause is kept when it is the exception being handled (the usual
// catch (const std::exception& e) { throw Wrap("...", e); }) or itself a
// wrapping; a cause that is neither keeps only its text.
WrappedError Wrap(const std::string& context, const std::exception& cause);
// Wraps the exception being handled.
WrappedError WrapCurrent(const std::string& context);
// An error of its own text that wraps cause: an identity stays findable
// under a text that names it differently ("shell approval rejected by user:
// too risky" wrapping the rejection, a framework prefix around a tool's error).
WrappedError WrapText(const std::string& text, std::exception_ptr cause);
template <typename E>
WrappedError WrapText(const std::string& text, const E& cause) {
  return WrapText(text, std::make_exception_ptr(cause));
}

// The first error of type E in e and its wrapped causes, or null.
template <typename E>
const E* FindError(const std::exception& e) {
  if (auto* hit = dynamic_cast<const E*>(&e)) return hit;
  if (auto* w = dynamic_cast<const WrappedError*>(&e)) {
    if (!w->Cause()) return nullptr;
    try {
      std::rethrow_exception(w->Cause());
    } catch (const std::exception& inner) {
      // The stored exception object lives as long as the exception_ptr in w.
      return FindError<E>(inner);
    } catch (...) {
      return nullptr;  // a cause outside std::exception holds no identity of ours
    }
  }
  return nullptr;
}

// True when the stored exception or one of its causes is an E.
template <typename E>
bool IsError(const std::exception_ptr& p) {
  if (!p) return false;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return FindError<E>(e) != nullptr;
  } catch (...) {
    return false;  // see FindError
  }
}

// The errno text in lower case ("no such file or directory"), the form every
// error of ours uses; the one place that reads the C library's text.
std::string ErrnoText(int err);
// A failed system call on a path: "op path: <errno text>" ("open /x: no
// such file or directory"), with the parts kept for callers that test them.
class ErrnoError : public Error {
 public:
  ErrnoError(const std::string& op, const std::string& path, int err);
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};
// The text of a getaddrinfo result code.
std::string AddrInfoText(int rc);

// The message of the exception currently being handled, for catch (...) blocks.
std::string CurrentExceptionMessage();
// The message of a stored exception; "" for none.
std::string ExceptionMessage(std::exception_ptr e);

}  // namespace tolvan
