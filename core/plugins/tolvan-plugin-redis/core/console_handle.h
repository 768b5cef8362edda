// The channel side of a Redis tab's terminal ("console"): the channel's own
// client and database, the lines it runs one after another, the one
// subscription whose messages stream beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::redis::core {

// Largest "response" of one "consoleOut".
inline constexpr size_t kConsoleOutMax = 64 * 1024;

// Carries a console's output to the page as "consoleOut" messages: the
// pieces written between two Flush calls are joined into messages of at most
// kConsoleOutMax bytes of one kind (normal or error), cut only between
// characters; bytes that are not UTF-8 are written as \u00XX. A character
// split between writes stays whole. Throws the channel's send error.
class ConsoleOutput {
 public:
  ConsoleOutput(rpc::ChannelPtr ch, const std::atomic<int>& db) : ch_(std::move(ch)), db_(db) {}
  void Write(bool isErr, std::string_view bytes);
  void Flush();

 private:
  void Append(std::string_view text);
  void SendText();

  rpc::ChannelPtr ch_;
  const std::atomic<int>& db_;
  bool isErr_ = false;
  std::string text_;  // valid UTF-8, below kConsoleOutMax
  std::string tail_;  // the beginning of a character the next write may finish
};

// Runs the console on the channel until it ends (the page's close, the
// tab's end, a broken message); args is the opening's {"db"}.
void channelConsoleHandle(const std::string& name, uint32_t id, std::string_view args, const rpc::ChannelPtr& ch,
                          const rpc::ConnPtr& conn);

}  // namespace tolvan::redis::core
