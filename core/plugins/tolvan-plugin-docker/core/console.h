// The "containerConsole" channel: a program in a running container on a
// terminal, its keystrokes and window sizes from the page, its output back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::docker {

struct ContainerConsoleReq {
  std::string Id, Cmd, User;
  uint32_t Width = 0, Height = 0;
  bool Privileged = false, Zmodem = false;
};
// Keys in any case; throws the decoder's error.
ContainerConsoleReq DecodeContainerConsoleReq(std::string_view text);

// A resize payload: width then height, 32-bit big-endian each; a value the
// payload is too short for is 0.
std::pair<uint32_t, uint32_t> DecodeConsoleSize(std::string_view payload);

void containerConsoleHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

}  // namespace tolvan::docker
