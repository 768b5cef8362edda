// The trzsz filter of a terminal: between the page (keys in, output out) and
// the shell (its input and output). Idle, both directions pass through. The
// tools on the host (trz to upload, tsz to download) announce a transfer with
// a key line; the filter then asks the user for files or a folder and speaks
// the tools' line protocol with them while the page's keys are held back
// (Ctrl-C stops the transfer), drawing a progress line at the terminal's
// width. OSC 52 clipboard writes of the host reach the desktop clipboard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::remotecontrol::ssh::trzsz {

// What one message may hold once decoded, and what the filter buffers.
inline constexpr size_t kMaxBuffered = 16u << 20;
inline constexpr size_t kMaxClipboardText = 1u << 20;

// The tools' string form: zlib-deflated, then standard Base64.
std::string encodeBuffer(std::string_view data);
// Throws on bad Base64, bad deflate data or more than kMaxBuffered bytes.
std::string decodeBuffer(std::string_view text);

// The key line of a tool: "\x1b7\x07::TRZSZ:TRANSFER:" mode ":" version ":"
// unique id, and a port when the tool offers a tunnel.
struct TransferKey {
  char mode = 0;  // 'R' upload, 'D' upload of folders, 'S' download
  std::string version;
  std::string uniqueId;
  int port = 0;
};
// Finds a key line of a 1.1.x tool in text; at is where it begins and end
// where its line ends.
bool FindTransferKey(std::string_view text, TransferKey& key, size_t& at, size_t& end);

struct TrzszOptions {
  int TerminalColumns = 80;
  bool EnableOSC52 = true;
  bool DetectDragFile = false;
  bool DetectTraceLog = false;
  bool EnableZmodem = false;
  // The user's choice of files (folders when directories) to upload; empty: cancelled.
  std::function<std::vector<std::string>(bool directories)> ChooseUpload;
  // The folder to save a download into; empty: cancelled.
  std::function<std::string()> ChooseSaveFolder;
  // Puts text on the desktop clipboard (OSC 52).
  std::function<void(const std::string&)> SetClipboard;
  // A TCP connection through the SSH client to 127.0.0.1:port, or null.
  std::function<std::shared_ptr<net::Conn>(int port)> TunnelConnector;
};

class TrzszFilter : public std::enable_shared_from_this<TrzszFilter> {
 public:
  // toPage: the terminal's output; toShell: the shell's input.
  TrzszFilter(std::shared_ptr<myioutil::Writer> toPage, std::shared_ptr<myioutil::Writer> toShell, TrzszOptions opt);
  ~TrzszFilter();

  // The shell's output.
  void ServerOutput(const void* p, size_t n);
  // The page's keys.
  void ClientInput(const void* p, size_t n);
  void SetTerminalColumns(int columns) { columns_ = columns; }
  bool Transferring() const { return transferring_; }
  // Ends a running transfer (the terminal closed).
  void Close();

 private:
  class Transfer;
  void passThrough(std::string_view text);
  // Output while no transfer runs: keys and clipboard sequences looked for. Under mu_.
  void idleOutput(std::string_view chunk);
  void startTransfer(const TransferKey& key);
  // After a transfer, the tool's output is held until its goodbye (or for a
  // while), so data still in flight never reaches the page. Under mu_.
  void endDrain(bool force);

  std::shared_ptr<myioutil::Writer> toPage_, toShell_;
  TrzszOptions opt_;
  std::atomic<int> columns_;
  std::mutex mu_;  // output order and the state below
  std::string carry_;  // a key line or an OSC 52 sequence cut at a chunk's end
  std::atomic<bool> transferring_{false};
  std::shared_ptr<Transfer> transfer_;
  std::unordered_set<std::string> seenIds_;
  bool draining_ = false;
  std::string drain_;
  uint64_t drainRound_ = 0;
};

// A writer into a filter's shell side, for the shell's output pump.
std::shared_ptr<myioutil::Writer> ServerOutputWriter(const std::shared_ptr<TrzszFilter>& f);

}  // namespace tolvan::remotecontrol::ssh::trzsz
