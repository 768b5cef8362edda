// The server figures of the tab's status strip ("realtimeInfo") and the one
// command line the assistant runs through the tab ("toolCommandExec").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// An output writer that keeps at most maxRunes characters (a byte that is no
// character counts as one) and notes that it dropped some; a character cut
// between two writes is held back until its last bytes come.
class limitedRuneBuffer {
 public:
  explicit limitedRuneBuffer(int64_t maxRunes) : maxRunes_(maxRunes) {}
  // Always takes all of the bytes.
  size_t Write(std::string_view p);
  // What was kept (a held-back beginning is not part of it).
  std::string String() const { return buf_; }
  bool truncated() const { return truncated_; }

 private:
  std::string buf_;
  int64_t maxRunes_;
  int64_t runeCount_ = 0;
  bool truncated_ = false;
  std::string tail_;
};

// Normal and error output joined by a line feed, each trimmed; either alone
// when the other is empty.
std::string joinToolCommandOutput(std::string_view out, std::string_view err);

// Whether a line runs for the assistant without the user's approval: a
// command (and subcommand) of the read-only list. The server's own flags are
// asked as well (IsFlaggedWrite).
bool IsReadOnlyLine(const std::vector<std::string>& words);

}  // namespace tolvan::redis::core
