// Compose projects of a Docker tab: the compose file read and written, and
// compose commands run where the engine lives. A tab over an SSH terminal
// runs them on that host through the remote-control plugin's "/ssh-exec";
// any other tab on this machine, with its own files and compose program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::docker {

struct ComposeConfigReadReq {
  std::string Path;
};
struct ComposeConfigWriteReq {
  std::string Path, Data;
};
struct ComposeConfigActionReq {
  std::string Path, Action;
};

// The remote commands, paths quoted; sudo: the engine is reached with sudo
// (protocol 2), so the command runs under "sudo -S" too.
std::string ComposeReadCommand(const std::string& path);
std::string ComposeWriteCommand(const std::string& path, bool sudo);
// Throws "illegal" for an action other than up, down, restart and pull.
std::string ComposeActionCommand(const std::string& dir, const std::string& action, bool sudo);
// The local program and its arguments: docker-compose when it is on PATH,
// else "docker compose"; "up" gets "-d".
std::vector<std::string> LocalComposeArgv(const std::string& action);

void composeConfigReadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void composeConfigWriteHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void composeActionHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

}  // namespace tolvan::docker
