// The server figures of the tab's status strip ("realtimeInfo") and the one
// command line the assistant runs through the tab ("toolCommandExec").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/util/strutil/limited_rune_buffer.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::redis::core {

struct RealtimeInfo {
  int64_t keys = 0;
  double cpu = 0;
  int64_t mem = 0;
  int64_t ops = 0;
  int64_t connections = 0;
  int64_t netRx = 0;
  int64_t netTx = 0;
  std::string version;
  int64_t uptime = 0;
};
// The figures of an INFO text for database db; what is missing stays 0.
RealtimeInfo ParseRealtimeInfo(const std::string& info, int db);

void getRealtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void toolCommandExecHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

// An output writer that keeps at most a number of characters and notes
// that it dropped some.
using limitedRuneBuffer = strutil::LimitedRuneBuffer;

// Normal and error output joined by a line feed, each trimmed; either alone
// when the other is empty.
std::string joinToolCommandOutput(std::string_view out, std::string_view err);

// Whether a line runs for the assistant without the user's approval: a
// command (and subcommand) of the read-only list. The server's own flags are
// asked as well (IsFlaggedWrite).
bool IsReadOnlyLine(const std::vector<std::string>& words);

}  // namespace tolvan::redis::core
