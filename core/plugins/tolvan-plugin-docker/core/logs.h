// The "containerLog" channel: a container's log to the page in batches of
// lines, once or following it as it grows.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::docker {

struct ContainerLogReq {
  std::string Id;
  bool ShowStdout = false, ShowStderr = false, AutoRefresh = false;
  int64_t Limit = 0;
  bool ShowTime = false;
};
// Keys in any case; throws the decoder's error.
ContainerLogReq DecodeContainerLogReq(std::string_view text);

// The longest line sent as one; a longer one goes in pieces of this size,
// each a line of its batch.
inline constexpr size_t kMaxLogLine = 64 * 1024;
// The most lines of one packet.
inline constexpr size_t kLogBatch = 500;

// Cuts bytes into lines at line feeds (a carriage return before the line
// feed dropped); a line reaching kMaxLogLine is cut there.
class LineSplitter {
 public:
  // Appends the lines that end within the bytes to out.
  void Add(const char* p, size_t n, std::vector<std::string>& out);
  // The unfinished last line, if any, to out.
  void Finish(std::vector<std::string>& out);

 private:
  std::string partial_;
};

// The batches of a list of lines, each at most kLogBatch lines, as JSON
// arrays of texts (bytes that are no UTF-8 replaced).
std::vector<std::string> LogBatches(const std::vector<std::string>& lines);

void containerLogHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

}  // namespace tolvan::docker
