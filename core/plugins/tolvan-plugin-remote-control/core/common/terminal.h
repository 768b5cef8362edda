// The opening that the local shell, serial and telnet sockets share: accept
// the RPC connection, attach the page data, keep the upgrade request, store
// the session in the registry, take one "init" on the reader task, then
// register the session's requests and push "initialized" with its key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::remotecontrol::common {

struct TerminalSetup {
  std::string name;  // for log lines: "shell", "serial", "telnet"
  int64_t readLimit = 52428800;
  // Runs on the reader task for the one "init": decodes the settings and opens
  // the peer. Throws its failure, which closes the connection with its text.
  std::function<void(const rpc::ConnPtr&, const packet::Packet&)> init;
  // After a successful "init": registers the session's requests and close
  // actions; "initialized" follows. Channel openings are refused from the
  // start ("illegal channel").
  std::function<void(const rpc::ConnPtr&)> ready;
};

// Handles a terminal socket request with its setup. Returns at once; the
// session runs in tasks of its own. A second "init" is answered "error"
// "already initialised"; a socket that closes before "init" starts nothing.
void ServeTerminal(http::ResponseWriter& w, http::Request& r, const TerminalSetup& setup);

// The connection whose session map is stored under a registry key, or null.
rpc::ConnPtr LookupSession(const std::string& globalDataId);

}  // namespace tolvan::remotecontrol::common
