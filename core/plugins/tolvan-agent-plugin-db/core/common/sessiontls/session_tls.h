// A database session's TLS settings from its record: the certificates
// checked before any connection, then written as files of the session's own
// (0600 in a 0700 folder of common::SessionTlsFolder, the one folder scheme
// every dialect's sessions share) for the drivers to read, removed when the
// session ends.
#pragma once

#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"

namespace tolvan::sessiontls {

struct Files {
  common::SSLMode mode = common::SSLMode::Encrypt;
  std::string caFile;              // mode 0: empty; else the record's CA or common::kSystemRoots
  std::string certFile, keyFile;   // both or neither
};

// Checks and writes the record's files. Throws "decode CA cert error: %v",
// "failed to append CA cert", "decode client cert error: %v", "decode client
// key error: %v", "load client cert/key error: %v" or "register TLS config
// error: %v" (writing failed); on a failure nothing is left behind. The
// folder goes when session ends.
Files Write(const Context& session, const common::ConnConf& conf);

}  // namespace tolvan::sessiontls
