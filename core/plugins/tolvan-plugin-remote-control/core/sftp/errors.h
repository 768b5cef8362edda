// The errors of the SFTP client: a server's STATUS as an error, the
// identities callers test for (end of file, not exist, permission, lost
// connection), protocol faults, and wrapping that keeps a cause reachable.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/common/runtime/error.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::remotecontrol::sftp {

// Names of packet types (SSH_FXP_...) and status codes (SSH_FX_...); "unknown" otherwise.
std::string fxpName(uint8_t type);
std::string fxName(uint8_t code);

// A STATUS reply as an error: "sftp: %q (%v)" with the message and the
// name of the code's low byte.
class StatusError : public Error {
 public:
  StatusError(uint32_t code, std::string msg, std::string lang);
  uint32_t FxCode() const { return Code; }
  const std::string& Msg() const { return msg; }

  uint32_t Code;

 private:
  std::string msg;
  std::string lang;
};

// A status code as an error of its own ("failure" for 4 and every unknown code).
class fxerr : public Error {
 public:
  explicit fxerr(uint32_t code);
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
};

// What every waiting request gets when the connection ends.
class ConnectionLostError : public fxerr {
 public:
  ConnectionLostError() : fxerr(7) {}
};

// End of file ("EOF"): the same identity as the end of a stream.
using EofError = myioutil::EofError;

class NotExistError : public Error {
 public:
  NotExistError() : Error("file does not exist") {}
};

class PermissionError : public Error {
 public:
  PermissionError() : Error("permission denied") {}
};

class ShortPacketError : public Error {
 public:
  ShortPacketError() : Error("packet too short") {}
};

class LongPacketError : public Error {
 public:
  LongPacketError() : Error("packet too long") {}
};

class unexpectedPacketErr : public Error {
 public:
  unexpectedPacketErr(uint8_t want, uint8_t got);
};

class unexpectedIDErr : public Error {
 public:
  unexpectedIDErr(uint32_t want, uint32_t got);
};

class unexpectedVersionErr : public Error {
 public:
  unexpectedVersionErr(uint32_t want, uint32_t got);
};

// "sftp: unimplemented packet type: got %v"
Error unimplementedPacketErr(uint8_t type);

// "context: cause", with the cause kept for FindError.
class WrappedError : public Error {
 public:
  WrappedError(const std::string& context, std::exception_ptr cause);
  const std::exception_ptr& Cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Wraps the exception being handled.
WrappedError WrapCurrent(const std::string& context);

// The first error of type E in e and its wrapped causes, or null.
template <typename E>
const E* FindError(const std::exception& e) {
  if (auto* hit = dynamic_cast<const E*>(&e)) return hit;
  if (auto* w = dynamic_cast<const WrappedError*>(&e)) {
    try {
      if (w->Cause()) std::rethrow_exception(w->Cause());
    } catch (const std::exception& inner) {
      return FindError<E>(inner);
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

template <typename E>
bool IsError(const std::exception_ptr& p) {
  if (!p) return false;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return FindError<E>(e) != nullptr;
  } catch (...) {
    return false;
  }
}

// A STATUS error as the operation reports it: success for code 0, the
// end-of-file, not-exist and permission identities for 1, 2 and 3, the
// StatusError itself otherwise. Other errors pass unchanged. Null: success.
std::exception_ptr normaliseError(std::exception_ptr err);

}  // namespace tolvan::remotecontrol::sftp
