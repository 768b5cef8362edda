// The backend's own known-hosts file and the host-key check that asks the user.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/digest.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/common/util/util.h"

namespace tolvan::sshutil {

namespace {

// Reads and writes of the file never overlap.
std::mutex lock;

constexpr const char* kLineEnd = "\r\n";

std::vector<std::string> Pieces(const std::string& content) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = content.find(kLineEnd, start);
    if (end == std::string::npos) {
      out.push_back(content.substr(start));
      return out;
    }
    out.push_back(content.substr(start, end - start));
    start = end + 2;
  }
}

// The file's content; nullopt when it cannot be read (it may not exist yet).
std::optional<std::string> ReadLocked(const std::string& path) {
  try {
    return localfs::ReadFile(path);
  } catch (const ErrnoError& e) {
    if (e.Errno() != ENOENT) log::Warn("known hosts: {}", e.what());
    return std::nullopt;
  }
}

// A line's fields: addresses (comma-separated), algorithm, base64 key.
struct Entry {
  std::vector<std::string> addresses;
  std::string type, key;
};

std::optional<Entry> ParseLine(const std::string& line) {
  size_t a = line.find(' ');
  if (a == std::string::npos) return std::nullopt;
  size_t b = line.find(' ', a + 1);
  if (b == std::string::npos) return std::nullopt;
  size_t c = line.find(' ', b + 1);
  Entry e;
  std::string addrs = line.substr(0, a);
  for (size_t s = 0;;) {
    size_t comma = addrs.find(',', s);
    e.addresses.push_back(addrs.substr(s, comma == std::string::npos ? std::string::npos : comma - s));
    if (comma == std::string::npos) break;
    s = comma + 1;
  }
  e.type = line.substr(a + 1, b - a - 1);
  e.key = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  return e;
}

// Whether a line speaks of one of the host's names.
bool Names(const Entry& e, const std::string& hostname, const std::string& remote) {
  std::string byName = NormalizeAddress(hostname);
  std::string byAddr = remote.empty() ? "" : NormalizeAddress(remote);
  for (auto& a : e.addresses) {
    if (a == byName || (!byAddr.empty() && a == byAddr)) return true;
  }
  return false;
}

// Known: a line of the host name holds this key, or, while no line of the
// host name records another key of this algorithm, a line of the remote
// address does. An address is shared (a proxy, a balancer, a host that moved),
// so it never vouches for a name whose own line says otherwise.
bool KnownLocked(const std::string& path, const std::string& hostname, const std::string& remote,
                 const SshPublicKey& key) {
  auto content = ReadLocked(path);
  if (!content) return false;
  const std::string ours = util::Base64StdEncode(key.blob);
  bool byName = false, otherByName = false, byAddr = false;
  for (auto& piece : Pieces(*content)) {
    auto e = ParseLine(piece);
    if (!e || e->type != key.type) continue;
    if (Names(*e, hostname, "")) {
      (e->key == ours ? byName : otherByName) = true;
    } else if (!remote.empty() && e->key == ours && Names(*e, remote, "")) {
      byAddr = true;
    }
  }
  return byName || (byAddr && !otherByName);
}

}  // namespace

std::string NormalizeAddress(const std::string& address) {
  std::string host = address, port = "22";
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos) {
      std::string rest = address.substr(close + 1);
      if (rest.empty() || (rest[0] == ':' && rest.size() > 1)) {
        host = address.substr(1, close - 1);
        if (!rest.empty()) port = rest.substr(1);
      }
    }
  } else {
    size_t colon = address.find(':');
    if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
      host = address.substr(0, colon);
      if (colon + 1 < address.size()) port = address.substr(colon + 1);
    }
  }
  return port == "22" ? host : "[" + host + "]:" + port;
}

std::string KnownHostsLine(const std::string& address, const SshPublicKey& key) {
  return NormalizeAddress(address) + " " + key.type + " " + util::Base64StdEncode(key.blob);
}

bool CheckUserKnownHosts(const std::string& address, const SshPublicKey& key) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  auto content = ReadLocked(std::string(home) + "/.ssh/known_hosts");
  if (!content) return false;
  const std::string name = NormalizeAddress(address), ours = util::Base64StdEncode(key.blob);
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    std::string line = content->substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;  // markers (CAs, revocations) are not trust here
    auto e = ParseLine(line);
    if (!e || e->type != key.type || e->key != ours) continue;
    for (const auto& a : e->addresses) {
      if (a == name) return true;
      // "|1|salt|hash": HMAC-SHA1 of the name under the salt.
      if (a.rfind("|1|", 0) == 0) {
        auto bar = a.find('|', 3);
        if (bar == std::string::npos) continue;
        try {
          std::string salt = util::Base64StdDecode(a.substr(3, bar - 3));
          if (util::Base64StdEncode(util::HmacSha1(salt, name)) == a.substr(bar + 1)) return true;
        } catch (const std::exception&) {
          // A malformed hashed name matches nothing.
        }
      }
    }
  }
  return false;
}

namespace {

std::mutex folderLock;

std::function<std::string()>& Folder() {
  static auto* folder = new std::function<std::string()>();
  return *folder;
}

}  // namespace

void SetKnownHostsFolder(std::function<std::string()> folder) {
  std::lock_guard l(folderLock);
  Folder() = std::move(folder);
}

std::string KnownHostsPath() {
  std::function<std::string()> folder;
  {
    std::lock_guard l(folderLock);
    folder = Folder();
  }
  std::string dir = folder ? folder() : "";
  if (dir.empty()) throw Error("ssh: known hosts folder not set");
  // A relative folder would follow the working directory, wherever that is.
  if (dir[0] != '/') throw Error("ssh: known hosts folder not set (not an absolute path: " + dir + ")");
  return dir + "/known_hosts_v2";
}

bool CheckKnownHosts(const std::string& hostname, const std::string& remote, const SshPublicKey& key) {
  std::string path = KnownHostsPath();
  std::lock_guard l(lock);
  return KnownLocked(path, hostname, remote, key);
}

void AppendKnownHosts(const std::string& hostname, const std::string& remote, const SshPublicKey& key) {
  std::string path = KnownHostsPath();
  std::lock_guard l(lock);
  if (KnownLocked(path, hostname, remote, key)) return;
  // Read strictly: the file is written whole below, so a file that exists
  // but cannot be read must not be replaced by the new lines alone.
  auto content = localfs::ReadFileIfExists(path);
  std::vector<std::string> pieces;
  if (content) pieces = Pieces(*content);
  // The address may hold this key already (another host behind it).
  std::string text = KnownHostsLine(hostname, key) + kLineEnd;
  if (std::string byAddr = KnownHostsLine(remote, key);
      !remote.empty() && remote != hostname && std::find(pieces.begin(), pieces.end(), byAddr) == pieces.end())
    text += byAddr + kLineEnd;

  // Lines of these names for another key of this algorithm are stale now.
  std::string ours = util::Base64StdEncode(key.blob);
  std::string kept;
  if (content) {
    for (size_t i = 0; i < pieces.size(); i++) {
      auto e = ParseLine(pieces[i]);
      if (e && e->type == key.type && e->key != ours && Names(*e, hostname, remote)) continue;
      if (i + 1 < pieces.size() || !pieces[i].empty()) kept += pieces[i] + kLineEnd;
    }
  }
  // The file is replaced whole, so a write cut short (a full disk, a killed
  // process) leaves the old file as it was.
  localfs::WriteFileAtomic(path, kept + text, 0600);
}

void KnownHostConfirm::NotifyHandle() {
  if (!handleFunc) throw Error("ssh: non-certificate host key");
  handleFunc();
}

namespace {

// The key the file remembers for the host, when it is not the one presented:
// one of the same algorithm when there is one, else the first.
std::optional<Entry> RememberedKey(const std::string& hostname, const std::string& remote,
                                   const SshPublicKey& key) {
  std::string path = KnownHostsPath();
  std::lock_guard l(lock);
  auto content = ReadLocked(path);
  if (!content) return std::nullopt;
  std::string ours = util::Base64StdEncode(key.blob);
  std::optional<Entry> found;
  for (auto& piece : Pieces(*content)) {
    auto e = ParseLine(piece);
    if (!e || e->key == ours || !Names(*e, hostname, remote)) continue;
    if (e->type == key.type) return e;
    if (!found) found = e;
  }
  return found;
}

}  // namespace

HostKeyCallback WaitConfirmHostKeyCallback(std::optional<KnownHostAlias> alias,
                                           std::shared_ptr<KnownHostConfirm> confirm) {
  return [alias = std::move(alias), confirm](const std::string& hostname, const std::string& remote,
                                             const SshPublicKey& key) {
    std::string h = alias ? alias->Hostname : hostname;
    std::string r = alias ? alias->Remote : remote;
    bool known = CheckKnownHosts(h, r, key);
    confirm->PublicKey = key;
    confirm->Hostname = h;
    confirm->Remote = r;
    confirm->WantConfirm = !known;
    confirm->KeyChanged = false;
    confirm->KnownKeyType.clear();
    confirm->KnownFingerprint.clear();
    if (!known) {
      if (auto old = RememberedKey(h, r, key)) {
        confirm->KeyChanged = true;
        confirm->KnownKeyType = old->type;
        try {
          confirm->KnownFingerprint = FingerprintSHA256(PublicKeyFromBlob(util::Base64StdDecode(old->key)));
        } catch (const std::exception&) {
          confirm->KnownFingerprint = "";  // a damaged line: the change is still reported
        }
        log::Warn("host key changed, host={} remote={} known={} {} presented={} {}", h, r, old->type,
                  confirm->KnownFingerprint, key.type, FingerprintSHA256(key));
      }
    }
    confirm->NotifyHandle();
    if (!confirm->WantConfirm) return;
    if (!confirm->Allow) throw Error("ssh: non-certificate host key");
    if (confirm->Persist) AppendKnownHosts(h, r, key);
  };
}

}  // namespace tolvan::sshutil
