// A MySQL-family session's TLS settings: the record's certificates checked
// before any connection, written as files of the session's own and
// registered with the driver under a name no other session shares, so that
// one tab's choices never change another's, and both go when the session
// ends.
#pragma once

#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"

namespace tolvan::mysql {

// Checks and registers the record's TLS settings; returns the name for the
// connection string's "tls". Registration and files are removed when
// session ends; on a failure nothing is left behind. Throws "decode CA cert
// error: %v", "failed to append CA cert", "decode client cert error: %v",
// "decode client key error: %v", "load client cert/key error: %v" or
// "register TLS config error: %v".
std::string RegisterSessionTls(const Context& session, const common::ConnConf& conf);

using common::kSystemRoots;
using common::SessionTlsRoot;

}  // namespace tolvan::mysql
