// The path operations of Client.
#include <fcntl.h>

#include "core/common/util/charsetutil/charsetutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/file.h"

namespace tolvan::remotecontrol::sftp {

namespace {

// The id of a reply of the expected type; throws unexpectedIDErr.
void checkID(uint32_t want, std::string_view& data) {
  // Reading the id moves the caller's view past it, so the next unmarshal call starts at the
  // reply's body.
  uint32_t got = unmarshalUint32Safe(data);
  if (got != want) throw unexpectedIDErr(want, got);
}

// A STATUS reply where a result was expected: its error, or for success
// the missing result named as the packet that should have come.
[[noreturn]] void throwStatus(uint32_t id, const std::string& data, uint8_t expected) {
  // The data is passed with its id still in front, so checkID must not have run on it before.
  if (auto err = normaliseError(unmarshalStatus(id, data))) std::rethrow_exception(err);
  throw unexpectedPacketErr(expected, sshFxpStatus);
}

// A path error: "op path: cause".
class PathError : public Error {
 public:
  PathError(const std::string& op, const std::string& path, const std::string& err) : Error(op + " " + path + ": " + err) {}
};

}  // namespace

// An empty charset means that names travel unchanged. Paths pass through here on the way out and
// listed names through fromServer on the way back, so callers deal in UTF-8 only.
std::string Client::toServer(const std::string& p) const {
  return charset.empty() ? p : charsetutil::ConvertCharset(p, "UTF-8", charset);
}

std::string Client::fromServer(const std::string& name) const {
  return charset.empty() ? name : charsetutil::ConvertCharset(name, charset, "UTF-8");
}

// For requests whose only answer is a STATUS. The packet's ID must be set before the call, because
// the reply is matched against p.id().
void Client::statusRequest(const idmarshaler& p) {
  auto [typ, data] = sendPacket(nullptr, p);
  if (typ != sshFxpStatus) throw unimplementedPacketErr(typ);
  if (auto err = normaliseError(unmarshalStatus(p.id(), data))) std::rethrow_exception(err);
}

// Any type other than sshFxpStat is sent as LSTAT. The result is named after the path as the
// caller wrote it, since an ATTRS reply holds no name: "/a/b/" gives "b".
fileInfo Client::stat(uint8_t type, const std::string& p) {
  uint32_t id = nextID();
  std::pair<uint8_t, std::string> reply;
  if (type == sshFxpStat) {
    sshFxpStatPacket req;
    req.ID = id;
    req.Path = toServer(p);
    reply = sendPacket(nullptr, req);
  } else {
    sshFxpLstatPacket req;
    req.ID = id;
    req.Path = toServer(p);
    reply = sendPacket(nullptr, req);
  }
  auto& [typ, data] = reply;
  if (typ == sshFxpStatus) throwStatus(id, data, sshFxpAttrs);
  if (typ != sshFxpAttrs) throw unimplementedPacketErr(typ);
  std::string_view b = data;
  checkID(id, b);
  return fileInfo(pathBase(p), unmarshalAttrs(b));
}

fileInfo Client::Stat(const std::string& p) { return stat(sshFxpStat, p); }
fileInfo Client::Lstat(const std::string& p) { return stat(sshFxpLstat, p); }

// Serves both OPEN and OPENDIR. The handle is the server's own byte string, so it gets no charset
// conversion and must go back exactly as it came. The caller has to close it.
std::string Client::openHandle(const idmarshaler& req) {
  auto [typ, data] = sendPacket(nullptr, req);
  if (typ == sshFxpStatus) throwStatus(req.id(), data, sshFxpHandle);
  if (typ != sshFxpHandle) throw unimplementedPacketErr(typ);
  std::string_view b = data;
  checkID(req.id(), b);
  return unmarshalStringSafe(b);
}

namespace {

// RawMode, User and Group from a long name: the 1st, 3rd and 4th of the
// pieces between single blanks, when there are more than six.
void fromLongName(const std::string& longname, FileStat& fs) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs one step past the end so that the last piece is taken too. Runs of blanks add no
  // empty pieces: "-rw-r--r--  1 root wheel 12 Jan 3 10:00 a" gives nine, with User "root" and
  // Group "wheel". With six or fewer the fields stay as they were.
  for (size_t i = 0; i <= longname.size(); i++) {
    if (i == longname.size() || longname[i] == ' ') {
      if (i > start) parts.push_back(longname.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 6) {
    fs.RawMode = parts[0];
    fs.User = parts[2];
    fs.Group = parts[3];
  }
}

}  // namespace

// Sends READDIR for one handle until a STATUS ends the listing. With errOut, an error in the loop
// is stored there and the entries kept so far are returned; without it the error is thrown and
// they are lost. A failed OPENDIR throws in both cases. On success errOut is not written, so the
// caller should set it to null first.
std::vector<fileInfo> Client::ReadDir(const std::string& p, std::exception_ptr* errOut,
                                      std::vector<std::string>* refused) {
  sshFxpOpendirPacket open;
  open.ID = nextID();
  open.Path = toServer(p);
  std::string handle = openHandle(open);

  std::vector<fileInfo> entries;
  std::exception_ptr err;
  size_t received = 0, bytes = 0;
  try {
    for (;;) {
      sshFxpReaddirPacket req;
      req.ID = nextID();
      req.Handle = handle;
      auto [typ, data] = sendPacket(nullptr, req);
      if (typ == sshFxpStatus) {
        auto st = normaliseError(unmarshalStatus(req.ID, data));
        // A STATUS without an error ends the listing just as EOF does. Other server errors are
        // thrown with the entries left in place, so a caller with errOut still gets the part that
        // was read; a wrong id clears them, because the reply stream can't be relied on.
        if (st && !IsError<EofError>(st)) {
          try {
            std::rethrow_exception(st);
          } catch (const unexpectedIDErr&) {
            entries.clear();
            throw;
          }
        }
        break;
      }
      if (typ != sshFxpName) {
        entries.clear();
        throw unimplementedPacketErr(typ);
      }
      std::string_view b = data;
      uint32_t got = unmarshalUint32Safe(b);
      if (got != req.ID) {
        entries.clear();
        throw unexpectedIDErr(req.ID, got);
      }
      // A server that never says the end would fill memory.
      bytes += data.size();
      // Counts whole replies, long names and attributes included, and is checked before the reply
      // is parsed.
      if (bytes > kMaxDirBytes) {
        entries.clear();
        throw Error("sftp: listing of " + p + " is larger than " + std::to_string(kMaxDirBytes >> 20) + " MiB");
      }
      // The count is the server's word, so nothing is reserved for it; the entry limit below
      // bounds the loop.
      uint32_t count = unmarshalUint32Safe(b);
      for (uint32_t i = 0; i < count; i++) {
        // Counts names that are skipped further down as well, across all replies, so a flood of
        // refused names also reaches the limit.
        if (++received > kMaxDirEntries) {
          entries.clear();
          throw Error("sftp: listing of " + p + " has more than " + std::to_string(kMaxDirEntries) + " entries");
        }
        // Name, long name and attributes lie back to back, so all three must be read even for an
        // entry that is then skipped. Converting first means the check below sees the name in the
        // form callers will use.
        std::string name = fromServer(unmarshalStringSafe(b));
        std::string longname = unmarshalStringSafe(b);
        FileStat fs = unmarshalAttrs(b);
        fromLongName(longname, fs);
        // Only a child's own name: anything else would lead out of the folder
        // (a NUL ends the name where a path is handed to the system: "..\0x").
        bool child = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos;
        if (!child) {
          // Every server lists "." and ".."; anything else is a name that
          // does not belong in a listing, which the caller may report.
          if (refused && name != "." && name != "..") refused->push_back(std::move(name));
          continue;
        }
        entries.emplace_back(std::move(name), std::move(fs));
      }
    }
  } catch (...) {
    // Held back rather than thrown on, so that the handle is closed first.
    err = std::current_exception();
  }
  try {
    close(handle);
  } catch (const std::exception&) {
    // The listing is what matters; the server drops the handle with the session.
  }
  if (err) {
    if (!errOut) std::rethrow_exception(err);
    *errOut = err;
  }
  return entries;
}

// The attrs bytes must hold just the fields that flags announce, in protocol order; nothing here
// checks that they agree.
void Client::setstat(const std::string& p, uint32_t flags, const std::string& attrs) {
  sshFxpSetstatPacket req;
  req.ID = nextID();
  req.Flags = flags;
  req.Path = toServer(p);
  req.Attrs = attrs;
  statusRequest(req);
}

void Client::Chtimes(const std::string& p, std::chrono::system_clock::time_point atime,
                     std::chrono::system_clock::time_point mtime) {
  // The protocol field is 32 bits of whole seconds, so fractions are cut: 10.9 s is sent as 10.
  auto secs = [](std::chrono::system_clock::time_point t) {
    return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  std::string attrs;
  // One flag covers both times, so changing one of them means sending the other too.
  marshal(attrs, AttrTimes{secs(atime), secs(mtime)});
  setstat(p, sshFileXferAttrACmodTime, attrs);
}

void Client::Chmod(const std::string& p, FileMode mode) {
  std::string attrs;
  marshal(attrs, toChmodPerm(mode));
  setstat(p, sshFileXferAttrPermissions, attrs);
}

namespace {

uint32_t toPflags(int f) {
  // These are the protocol's own bit values, not the platform's O_ ones. O_RDWR | O_CREAT |
  // O_TRUNC becomes 1 | 2 | 8 | 16 = 27.
  constexpr uint32_t read = 1, write = 2, append = 4, creat = 8, trunc = 16, excl = 32;
  uint32_t out;
  if (f & O_RDWR) {
    out = read | write;
  } else if (f & O_WRONLY) {
    out = write;
  } else {
    // O_RDONLY is usually zero and can't be tested for, so reading is what remains when neither
    // write flag is set.
    out = read;
  }
  if (f & O_APPEND) out |= append;
  if (f & O_CREAT) out |= creat;
  if (f & O_TRUNC) out |= trunc;
  if (f & O_EXCL) out |= excl;
  return out;
}

}  // namespace

std::unique_ptr<File> Client::OpenFile(const std::string& p, int flags) {
  sshFxpOpenPacket req;
  req.ID = nextID();
  req.Path = toServer(p);
  req.Pflags = toPflags(flags);
  // The File keeps a plain pointer to this client, which must outlive it. If the open fails,
  // openHandle throws and no File comes into being.
  return std::unique_ptr<File>(new File(this, p, openHandle(req)));
}

std::unique_ptr<File> Client::Create(const std::string& p) { return OpenFile(p, O_RDWR | O_CREAT | O_TRUNC); }
std::unique_ptr<File> Client::Open(const std::string& p) { return OpenFile(p, O_RDONLY); }

void Client::Remove(const std::string& p) {
  sshFxpRemovePacket req;
  req.ID = nextID();
  req.Filename = toServer(p);
  try {
    statusRequest(req);
  } catch (const StatusError& e) {
    // The path is tried as a file first, and these codes or a refused permission lead to a second
    // try as a folder. Other status errors pass through. If RMDIR fails as well, the caller sees
    // its error, not the first one.
    if (e.Code != sshFxFailure && e.Code != 24) throw;
    RemoveDirectory(p);
  } catch (const PermissionError&) {
    RemoveDirectory(p);
  }
}

void Client::RemoveDirectory(const std::string& p) {
  sshFxpRmdirPacket req;
  req.ID = nextID();
  req.Path = toServer(p);
  statusRequest(req);
}

void Client::Rename(const std::string& oldname, const std::string& newname) {
  sshFxpRenamePacket req;
  req.ID = nextID();
  req.Oldpath = toServer(oldname);
  req.Newpath = toServer(newname);
  statusRequest(req);
}

std::string Client::RealPath(const std::string& p) {
  sshFxpRealpathPacket req;
  req.ID = nextID();
  req.Path = toServer(p);
  auto [typ, data] = sendPacket(nullptr, req);
  if (typ == sshFxpStatus) throwStatus(req.ID, data, sshFxpName);
  if (typ != sshFxpName) throw unimplementedPacketErr(typ);
  std::string_view b = data;
  checkID(req.ID, b);
  uint32_t count = unmarshalUint32Safe(b);
  // REALPATH is answered with the same packet type as a listing, but must carry exactly one name.
  // Its long name and attributes are left unread.
  if (count != 1) throw Error("sftp: unexpected count: want 1, got " + std::to_string(count));
  return fromServer(unmarshalStringSafe(b));
}

void Client::Mkdir(const std::string& p) {
  sshFxpMkdirPacket req;
  req.ID = nextID();
  req.Path = toServer(p);
  statusRequest(req);
}

// Works from the deepest path upwards by recursion. For "/a/b/c" with only "/a" there, the call
// for "/a/b" finds "/a" and makes "/a/b", then this one makes "/a/b/c".
void Client::MkdirAll(const std::string& p) {
  std::exception_ptr statErr;
  try {
    fileInfo fi = Stat(p);
    if (fi.IsDir()) return;
    throw PathError("mkdir", p, "not a directory");
  } catch (const PathError&) {
    // Without this clause the catch-all below would swallow the "not a directory" error and go on
    // to MKDIR.
    throw;
  } catch (...) {
    // Any other Stat failure counts as "not there yet"; the MKDIR below settles it.
    statErr = std::current_exception();
  }
  std::string path = p;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  // Trailing slashes are gone by now, so the parent of "/a/b/" is "/a". The recursion stops at a
  // path directly under "/" or at a relative one without a slash.
  if (slash != std::string::npos && slash > 0) MkdirAll(path.substr(0, slash));
  try {
    Mkdir(p);
  } catch (...) {
    std::exception_ptr mkdirErr = std::current_exception();
    try {
      if (Lstat(p).IsDir()) return;  // made by someone else meanwhile
    } catch (const std::exception&) {
      // Not there after all: the MKDIR error stands.
    }
    std::rethrow_exception(mkdirErr);
  }
}

void Client::close(const std::string& handle) {
  sshFxpClosePacket req;
  req.ID = nextID();
  req.Handle = handle;
  statusRequest(req);
}

FileStat Client::fstat(const std::string& handle) {
  sshFxpFstatPacket req;
  req.ID = nextID();
  req.Handle = handle;
  auto [typ, data] = sendPacket(nullptr, req);
  if (typ == sshFxpStatus) throwStatus(req.ID, data, sshFxpAttrs);
  if (typ != sshFxpAttrs) throw unimplementedPacketErr(typ);
  std::string_view b = data;
  checkID(req.ID, b);
  // Returns bare attributes, not a fileInfo, as there is only a handle here and no path to take a
  // name from.
  return unmarshalAttrs(b);
}

}  // namespace tolvan::remotecontrol::sftp
