/*
 * Builds the exceptions of the SFTP client and their texts from packet types, status codes and
 * ids. The name lookups feed the constructors, which format the whole message once and pass it to
 * Error. A server's status first becomes a StatusError with its full code, and normaliseError
 * later maps the common codes to types that callers can catch. Nothing here keeps changing state,
 * so calls need no order.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/errors.h"

#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/packet.h"

namespace tolvan::remotecontrol::sftp {

// The two tables are indexed by offset from 1 and from 101, so the order of their entries is the
// numbering: 3 gives low[2], SSH_FXP_OPEN, and 104 gives replies[3], SSH_FXP_NAME. The range
// checks must match the table sizes, 20 and 5.
std::string fxpName(uint8_t type) {
  static const char* low[] = {"SSH_FXP_INIT",     "SSH_FXP_VERSION",  "SSH_FXP_OPEN",     "SSH_FXP_CLOSE",
                              "SSH_FXP_READ",     "SSH_FXP_WRITE",    "SSH_FXP_LSTAT",    "SSH_FXP_FSTAT",
                              "SSH_FXP_SETSTAT",  "SSH_FXP_FSETSTAT", "SSH_FXP_OPENDIR",  "SSH_FXP_READDIR",
                              "SSH_FXP_REMOVE",   "SSH_FXP_MKDIR",    "SSH_FXP_RMDIR",    "SSH_FXP_REALPATH",
                              "SSH_FXP_STAT",     "SSH_FXP_RENAME",   "SSH_FXP_READLINK", "SSH_FXP_SYMLINK"};
  static const char* replies[] = {"SSH_FXP_STATUS", "SSH_FXP_HANDLE", "SSH_FXP_DATA", "SSH_FXP_NAME",
                                  "SSH_FXP_ATTRS"};
  if (type >= 1 && type <= 20) return low[type - 1];
  if (type >= 101 && type <= 105) return replies[type - 101];
  if (type == 200) return "SSH_FXP_EXTENDED";
  if (type == 201) return "SSH_FXP_EXTENDED_REPLY";
  return "unknown";
}

std::string fxName(uint8_t code) {
  static const char* names[] = {"SSH_FX_OK",
                                "SSH_FX_EOF",
                                "SSH_FX_NO_SUCH_FILE",
                                "SSH_FX_PERMISSION_DENIED",
                                "SSH_FX_FAILURE",
                                "SSH_FX_BAD_MESSAGE",
                                "SSH_FX_NO_CONNECTION",
                                "SSH_FX_CONNECTION_LOST",
                                "SSH_FX_OP_UNSUPPORTED"};
  return code <= 8 ? names[code] : "unknown";
}

// The base is initialised first, so m is quoted before it is moved into msg. Only the name uses
// the low byte: code 258 prints as SSH_FX_NO_SUCH_FILE, yet Code stays 258 and normaliseError does
// not take it for 2.
StatusError::StatusError(uint32_t code, std::string m, std::string l)
    : Error("sftp: " + strutil::QuoteLiteral(m) + " (" + fxName(uint8_t(code & 0xff)) + ")"),
      Code(code),
      msg(std::move(m)),
      lang(std::move(l)) {}

namespace {

// Code 4 has no case of its own and shares the default with unknown codes. Case 7 supplies the
// text of ConnectionLostError.
std::string FxText(uint32_t code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "EOF";
    case 2: return "no such file";
    case 3: return "permission denied";
    case 5: return "bad message";
    case 6: return "no connection";
    case 7: return "connection lost";
    case 8: return "operation unsupported";
    default: return "failure";
  }
}

}  // namespace

fxerr::fxerr(uint32_t code) : Error(FxText(code)), code_(code) {}

unexpectedPacketErr::unexpectedPacketErr(uint8_t want, uint8_t got)
    : Error("sftp: unexpected packet: want " + fxpName(want) + ", got " + fxpName(got)) {}

unexpectedIDErr::unexpectedIDErr(uint32_t want, uint32_t got)
    : Error("sftp: unexpected id: want " + std::to_string(want) + ", got " + std::to_string(got)) {}

unexpectedVersionErr::unexpectedVersionErr(uint32_t want, uint32_t got)
    : Error("sftp: unexpected server version: want " + std::to_string(want) + ", got " + std::to_string(got)) {}

// Returns a plain Error by value for the caller to throw or wrap, so it can be told from other
// errors only by its text.
Error unimplementedPacketErr(uint8_t type) { return Error("sftp: unimplemented packet type: got " + fxpName(type)); }

std::exception_ptr normaliseError(std::exception_ptr err) {
  // rethrow_exception requires a non-null pointer, so success has to leave before the try.
  if (!err) return nullptr;
  try {
    // Rethrowing is how the type behind the pointer is found. Where no mapping applies, the
    // original pointer is returned and the caller keeps the message and code.
    std::rethrow_exception(err);
  } catch (const StatusError& e) {
    switch (e.Code) {
      case 0: return nullptr;
      case 1: return std::make_exception_ptr(EofError());
      case 2: return std::make_exception_ptr(NotExistError());
      case 3: return std::make_exception_ptr(PermissionError());
      default: return err;
    }
  } catch (...) {
    return err;
  }
}

}  // namespace tolvan::remotecontrol::sftp
