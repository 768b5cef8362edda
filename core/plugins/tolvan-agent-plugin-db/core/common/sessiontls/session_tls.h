// A database session's TLS settings from its record: the certificates
// checked before any connection, then written as files of the session's own
// (0600 in a 0700 folder below SessionTlsRoot()) for the drivers to read,
// removed when the session ends.
#pragma once

#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"

namespace tolvan::sessiontls {

// The system's roots, used when a record that checks the chain gives no CA.
inline constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

struct Files {
  common::SSLMode mode = common::SSLMode::Encrypt;
  std::string caFile;              // mode 0: empty; else the record's CA or kSystemRoots
  std::string certFile, keyFile;   // both or neither
  std::string suffix;              // the session's own name (pid and a serial)
};

// Checks and writes the record's files. Throws "decode CA cert error: %v",
// "failed to append CA cert", "decode client cert error: %v", "decode client
// key error: %v", "load client cert/key error: %v" or "register TLS config
// error: %v" (writing failed); on a failure nothing is left behind. The
// folder goes when session ends, or with Discard.
Files Write(const Context& session, const common::ConnConf& conf);

// The folder that holds the sessions' files (below the plugin's data folder).
std::string SessionTlsRoot();
// Removes the session folders a backend that ended without its clean-up
// left behind (those whose process no longer runs).
void RemoveStaleSessionTls();

}  // namespace tolvan::sessiontls
