// The certificate and key files a database session hands its client
// library: a 0700 folder of the session's own below the plugin's data
// folder, files created 0600 and never over an existing one, all removed
// when the session ends. A backend that ended without its clean-up leaves
// folders that the next one removes (RemoveStaleSessionTls).
#pragma once

#include <string>

#include "core/common/runtime/context.h"

namespace tolvan::common {

// The system's roots, used when a record that checks the chain gives no CA.
inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The folder that holds the sessions' folders (below the plugin's data folder).
std::string SessionTlsRoot();
// Removes the session folders a backend that ended without its clean-up
// left behind (those whose process no longer runs).
void RemoveStaleSessionTls();

// One session's folder, made at the first Write. Until Keep hands it to a
// session, the destructor removes it with what it holds, so a start that
// fails half-way leaves nothing.
class SessionTlsFolder {
 public:
  SessionTlsFolder();
  ~SessionTlsFolder();
  SessionTlsFolder(const SessionTlsFolder&) = delete;
  SessionTlsFolder& operator=(const SessionTlsFolder&) = delete;

  // Writes bytes into a new file leaf (0600, O_EXCL) and returns its path.
  std::string Write(const std::string& leaf, const std::string& bytes);
  // The folder, once made; empty before the first Write.
  const std::string& Path() const { return dir_; }
  // The folder stays until the session's context ends, then goes with its
  // files (also when nothing was written).
  void Keep(const Context& session);

 private:
  std::string name_, dir_;
  bool kept_ = false;
};

}  // namespace tolvan::common
