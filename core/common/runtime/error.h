// The project's error type. Failures travel as exceptions carrying a lower-case
// message; callers add context by wrapping ("open pool: " + cause).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tolvan {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Wraps the cause under a context prefix: Wrap("open pool", e) -> "open pool: <e>".
inline Error Wrap(const std::string& context, const std::exception& cause) {
  return Error(context + ": " + cause.what());
}

// The message of the exception currently being handled, for catch (...) blocks.
std::string CurrentExceptionMessage();
// The message of a stored exception; "" for none.
std::string ExceptionMessage(std::exception_ptr e);

}  // namespace tolvan
