// The terminal side of "/ssh": the shell's output writers and its session log.
// Internal to the package; the tests use it directly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/myioutil/io.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::remotecontrol::ssh {

// The session log of one shell: opened at the shell's set-up, started (its
// first line written) once, closed once. Text is written, with terminal escape
// sequences removed, only after the start; a sequence cut at the end of a
// chunk is kept for the next one. Write errors are ignored.
class ShellLog {
 public:
  // The file of path with today's date, created 0600 (new folders 0700) and
  // appended to. Throws the error.
  explicit ShellLog(const std::string& path);
  ~ShellLog();
  ShellLog(const ShellLog&) = delete;
  ShellLog& operator=(const ShellLog&) = delete;

  // Writes "<time> Connection successful"; the first call's error is every
  // call's result.
  void Start();
  bool Started() const { return started_; }
  void Write(std::string_view text);
  void Close();
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> started_{false};
  bool startRan_ = false;
  std::exception_ptr startErr_;
  std::string carry_;  // an unfinished escape sequence
};

// Sends terminal output to the page: the host's bytes become UTF-8 through
// one decoder for the whole shell, so a character split between chunks
// arrives whole. A text listener (the session log) sees the converted text.
class sshShellWriter : public myioutil::WriteCloser {
 public:
  sshShellWriter(std::string charset, Context ctx, std::weak_ptr<rpc::Conn> conn);
  // Converts and pushes "shell"; a send error is logged and thrown.
  void Write(const void* p, size_t n) override;
  using Writer::Write;
  // Text that is UTF-8 already (the backend's own lines).
  void WriteText(std::string_view text);
  // Pushes what the decoder still holds.
  void Close() override;
  void SetTextListener(std::function<void(std::string_view)> f) { listener_ = std::move(f); }

 private:
  void Send(const std::string& text);
  std::string charset_;
  Context ctx_;
  std::weak_ptr<rpc::Conn> rpcConn_;
  std::mutex mu_;  // stdout and stderr write from tasks of their own
  charsetutil::StreamDecoder decoder_;
  std::function<void(std::string_view)> listener_;
};

// The enhanced terminal's writer: the first output pushes "initialized"
// right before it.
class ShellHook : public myioutil::WriteCloser {
 public:
  ShellHook(std::string charset, std::weak_ptr<rpc::Conn> conn, std::shared_ptr<sshShellWriter> shellEcho);
  void Write(const void* p, size_t n) override;
  using Writer::Write;
  void WriteText(std::string_view text);
  void Close() override { shellEcho_->Close(); }
  // Sees every output chunk's text before the page does (the session log).
  void SetEchoListenCallback(std::function<void(std::string_view)> f) { shellEcho_->SetTextListener(std::move(f)); }
  bool Hooked() const { return hooked_; }

 private:
  void First();
  std::string charset_;
  std::weak_ptr<rpc::Conn> rpcConn_;
  std::shared_ptr<sshShellWriter> shellEcho_;
  std::atomic<bool> hooked_{false};
  std::atomic<bool> first_{true};
};

}  // namespace tolvan::remotecontrol::ssh
