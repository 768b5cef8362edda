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

// Lines kept in one block of bytes with their ends: a log of short lines
// costs no allocation per line.
class LogLines {
 public:
  void Push(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  // All of o's lines after these.
  void Append(const LogLines& o);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of all lines.
  size_t bytes() const { return text_.size(); }
  // The memory the lines hold: an empty line still costs its end.
  size_t footprint() const { return text_.size() + ends_.size() * sizeof(size_t); }
  std::string_view operator[](size_t i) const {
    size_t b = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(b, ends_[i] - b);
  }
  // Empty, keeping the room for the next lines.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void swap(LogLines& o) noexcept {
    text_.swap(o.text_);
    ends_.swap(o.ends_);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// Cuts bytes into lines at line feeds (a carriage return before the line
// feed dropped); a line reaching kMaxLogLine is cut there.
class LineSplitter {
 public:
  // Appends the lines that end within the bytes to out.
  void Add(const char* p, size_t n, LogLines& out);
  // The unfinished last line, if any, to out.
  void Finish(LogLines& out);

 private:
  std::string partial_;
};

// Appends the JSON string of a line to out, as nlohmann's dump writes it
// without ensure_ascii (bytes that are no UTF-8 replaced).
void AppendJsonString(std::string& out, std::string_view s);

// Lines [from, to) as a JSON array of texts, appended to out.
void AppendLogBatch(std::string& out, const LogLines& lines, size_t from, size_t to);

// The batches of a list of lines, each at most kLogBatch lines, as JSON
// arrays of texts (bytes that are no UTF-8 replaced).
std::vector<std::string> LogBatches(const LogLines& lines);

void containerLogHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

}  // namespace tolvan::docker
