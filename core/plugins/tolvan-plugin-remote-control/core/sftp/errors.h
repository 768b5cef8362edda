// The errors of the SFTP client: a server's STATUS as an error, the
// identities callers test for (end of file, not exist, permission, lost
// connection), and protocol faults; wrapping that keeps a cause reachable
// (WrappedError, FindError) is the runtime's.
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

class BadPatternError : public Error {
 public:
  BadPatternError() : Error("syntax error in pattern") {}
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

// A STATUS error as the operation reports it: success for code 0, the
// end-of-file, not-exist and permission identities for 1, 2 and 3, the
// StatusError itself otherwise. Other errors pass unchanged. Null: success.
std::exception_ptr normaliseError(std::exception_ptr err);

}  // namespace tolvan::remotecontrol::sftp
