// The assistant's runtime inside a container of a Docker tab: shell commands
// run as execs of the tab's engine, in the foreground within a time-out or in
// the background (new output, wait, kill). A command learns its process id
// from a marker line its shell prints on standard error, a kill signals that
// process with a kill command run in the container, and an exit code comes
// from the engine's inspection of the exec. The manager lives in the tab's
// session map and kills what still runs when the tab closes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/util/filebrowser/cmd_file_client.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/runtimecore/runtimecore.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"

namespace tolvan::docker {

using runtimecore::runtimeCommandResult;
using runtimecore::safeLimitBuffer;

// Begins the line on standard error that carries a command's process id.
inline constexpr std::string_view kRuntimePidMarker = "__TOLVAN_RUNTIME_PID__=";
// How long a kill waits for a running command's process id, and how often
// it looks.
inline constexpr auto kRuntimePidWait = std::chrono::seconds(2);
inline constexpr auto kRuntimePidPoll = std::chrono::milliseconds(50);
// The only shell that runs commands.
inline constexpr const char* kRuntimeShell = "sh";
// A foreground command's capture per stream; the reply shows far less, the
// rest is drained.
inline constexpr size_t kRuntimeForegroundCapture = 32u << 20;
// The session key of the tab's command manager.
inline constexpr const char* kRuntimeCommandManagerKey = "runtimeCommandManager";

// An exec's stream: the engine's multiplexed output to read, the command's
// input to write.
class runtimeDockerAttach {
 public:
  virtual ~runtimeDockerAttach() = default;
  virtual void Close() = 0;
  // Half-closes the writing side where the connection has one.
  virtual void CloseWrite() = 0;
  virtual size_t Read(void* p, size_t n) = 0;
  virtual void Write(const void* p, size_t n) = 0;
  // A Read still waiting at t fails with net::TimeoutError.
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
};

// Over the engine connection an attached start took over.
class runtimeDockerAttachAdapter : public runtimeDockerAttach {
 public:
  explicit runtimeDockerAttachAdapter(net::ConnPtr c) : conn_(std::move(c)) {}
  void Close() override;
  void CloseWrite() override;
  size_t Read(void* p, size_t n) override { return conn_->Read(p, n); }
  void Write(const void* p, size_t n) override { conn_->Write(p, n); }
  void SetReadDeadline(std::optional<TimePoint> t) override { conn_->SetReadDeadline(t); }

 private:
  net::ConnPtr conn_;
};

struct runtimeExecInspect {
  std::string ID;
  std::string ContainerID;
  bool Running = false;
  int ExitCode = 0;
  // The engine gave an exit code: a started exec that has not registered
  // yet is not running either, and only this tells the two apart.
  bool HasExitCode = false;
  int Pid = 0;
};

// The same for every exec of the runtime: both outputs attached, input only
// when the caller has one, no terminal, the container's user, environment
// and working directory.
struct runtimeExecOptions {
  bool AttachStdin = false;
  std::vector<std::string> Cmd;
};
runtimeExecOptions runtimeExecOptionsFor(const std::string& commandText, bool withInput);

// The three engine operations the runtime uses.
class runtimeDockerClient {
 public:
  virtual ~runtimeDockerClient() = default;
  // Starts the exec; its stream.
  virtual std::shared_ptr<runtimeDockerAttach> AttachExec(const Context& ctx, const std::string& execId, bool tty,
                                                          unsigned height, unsigned width) = 0;
  virtual std::string ExecCreate(const Context& ctx, const std::string& container, const runtimeExecOptions& o) = 0;
  virtual runtimeExecInspect ExecInspect(const Context& ctx, const std::string& execId) = 0;
};

// ncRelay: the engine is reached through nc on an SSH host, which passes
// the engine's end of a stream on only once our side has ended its writing:
// an exec without input has its writing side shut as soon as it starts.
class runtimeDockerClientAdapter : public runtimeDockerClient {
 public:
  explicit runtimeDockerClientAdapter(engine::ClientPtr api, bool ncRelay = false)
      : api_(std::move(api)), ncRelay_(ncRelay) {}
  std::shared_ptr<runtimeDockerAttach> AttachExec(const Context& ctx, const std::string& execId, bool tty,
                                                  unsigned height, unsigned width) override;
  std::string ExecCreate(const Context& ctx, const std::string& container, const runtimeExecOptions& o) override;
  runtimeExecInspect ExecInspect(const Context& ctx, const std::string& execId) override;

 private:
  engine::ClientPtr api_;
  bool ncRelay_;
  std::mutex mu_;
  std::set<std::string> withoutInput_;  // over nc: created, not yet attached
};
// Whether the tab's engine is reached through nc on an SSH host
// (protocols 2 and 3 with a terminal's token).
bool runtimeUsesNcRelay(const rpc::ConnPtr& conn);
// The same, where the host's nc cannot pass the end of an input on (no -N).
bool runtimeLosesInputEnd(const rpc::ConnPtr& conn);

// A writer in front of a standard-error sink that takes the marker lines
// out: a line that begins with the marker is never passed on, and the first
// whose rest is a number above 0 gives the process id. Every other line reaches
// the sink with a line feed. A line is held only while it may still become
// a marker line, so no line of the command's is kept whole in memory.
class pidMarkerFilterWriter : public myioutil::Writer {
 public:
  explicit pidMarkerFilterWriter(myioutil::Writer* target, std::function<void(int)> onPID = {})
      : target_(target), onPID_(std::move(onPID)) {}
  using myioutil::Writer::Write;
  // Takes every byte; the sink's failures are ignored.
  void Write(const void* p, size_t n) override;
  // Ends a last line that has no line feed.
  void Flush();
  int PID() const { return pid_.load(); }

 private:
  enum class State { Undecided, Passing, Marker };
  void handleLine(std::string_view line);
  void pass(std::string_view s);
  myioutil::Writer* target_;
  std::function<void(int)> onPID_;
  std::string buf_;
  State state_ = State::Undecided;
  std::atomic<int> pid_{0};
};

// The command line a container's "sh -c" runs, and the shell used. With the
// process id, the outer shell prints its own pid after the marker and then
// becomes the shell of the command, which so keeps that pid. Throws "command
// is required" or "unsupported shell %q" (*shellUsed then holds the shell
// lower-cased).
std::string buildRuntimeContainerCommand(const std::string& command, const std::string& shell, bool withPID,
                                         std::string* shellUsed);

// The standard error trimmed, or "command exited with code N".
std::string runtimeCommandError(std::string_view stderrText, int exitCode);

// One exec: created and attached on the container, the input (when there is
// one) copied in after the engine has taken the connection over and then
// half-closed, the outputs split into the writers until the stream ends,
// then inspected. Throws the create's or attach's failure; *err gets the
// split's failure, else the inspection's (the inspection then has exit code 0).
runtimeExecInspect runtimeRunExecCommand(const Context& ctx, runtimeDockerClient& client,
                                         const std::string& containerId, const std::string& command,
                                         myioutil::Reader* input, myioutil::Writer* out, myioutil::Writer* err,
                                         std::exception_ptr* failure);

struct runtimeContainerOutput {
  std::string Stdout, Stderr;
  int ExitCode = 0;
};
// The exec with both outputs in memory (each at most kRuntimeForegroundCapture
// bytes, the rest drained). Throws the engine's or the stream's failure.
runtimeContainerOutput runtimeRunContainerCommand(const Context& ctx, runtimeDockerClient& client,
                                                  const std::string& containerId, const std::string& command,
                                                  myioutil::Reader* input);

// TERM, then KILL 0.2 s later, to that one process in the container.
void runtimeKillContainerProcess(const Context& ctx, runtimeDockerClient& client, const std::string& containerId,
                                 int pid);

struct runtimeCommandExecRequest {
  std::string ContainerID;
  std::string Command;
  std::string Shell;
  int64_t Timeout = 0;
  std::string Description;
  bool RunInBackground = false;
};

// A foreground command's outcome.
runtimeCommandResult finalizeRuntimeExecResult(const runtimeCommandExecRequest& req, const std::string& shellUsed,
                                               std::string_view stdoutText, std::string_view stderrText,
                                               int exitCode, std::exception_ptr err, bool cut = false);

struct runtimeCommandSession {
  std::string id;
  std::string containerID;
  std::string execID;
  std::string shellUsed;
  std::string description;
  std::shared_ptr<runtimeDockerAttach> attach;
  CancelFunc cancel;
  std::mutex mu;
  bool running = true;
  std::optional<int> exitCode;
  int pid = 0;
  std::shared_ptr<safeLimitBuffer> stdout_, stderr_;
  size_t stdoutReadPos = 0, stderrReadPos = 0;
  // Set once, when the waiter has finished; Wait requests block on cv.
  bool done = false;
  std::condition_variable cv;

  void setPID(int p);
  int waitForPID(std::chrono::milliseconds limit);
  void markDone();
};

// A failure that carries the result a command request answers with.
class runtimeCommandFailure : public Error {
 public:
  runtimeCommandFailure(const std::string& what, runtimeCommandResult r) : Error(what), result(std::move(r)) {}
  runtimeCommandResult result;
};

// The background commands of one tab. Failures throw runtimeCommandFailure
// with the result filled so far.
class runtimeCommandManager {
 public:
  runtimeCommandManager(Context root, std::shared_ptr<runtimeDockerClient> client)
      : rootCtx_(std::move(root)), client_(std::move(client)) {}
  // req null: "command request is required".
  runtimeCommandResult Execute(const Context& ctx, const runtimeCommandExecRequest* req);
  runtimeCommandResult Output(const std::string& shellId, const std::string& filter);
  runtimeCommandResult Wait(const Context& ctx, const std::string& shellId);
  runtimeCommandResult Kill(const std::string& shellId);
  // Kills every command still running.
  void Close();

 private:
  runtimeCommandResult runForeground(const Context& ctx, const runtimeCommandExecRequest& req);
  runtimeCommandResult runBackground(const runtimeCommandExecRequest& req);
  std::shared_ptr<runtimeCommandSession> lookup(const std::string& shellId);

  Context rootCtx_;
  std::shared_ptr<runtimeDockerClient> client_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<runtimeCommandSession>> sessions_;
};

// --- files ---

// Commands of the shell-command file client, each one exec in the container.
// Over the nc transports (protocols 2 and 3 through an SSH terminal) whose
// nc has no -N (inputEndLost) the end of a command's input cannot reach the
// engine: once the input has ended and the output has rested, the engine is
// asked whether the command is over.
class runtimeContainerCommandExecutor : public filebrowser::CommandExecutor {
 public:
  // Each command is bounded by ctx (the tab's) and by a limit of its own.
  runtimeContainerCommandExecutor(std::shared_ptr<runtimeDockerClient> client, std::string containerID,
                                  bool inputEndLost = false, Context ctx = Context::Background())
      : client_(std::move(client)),
        containerID_(std::move(containerID)),
        inputEndLost_(inputEndLost),
        ctx_(std::move(ctx)) {}
  // Standard output, then standard error; a failure throws
  // filebrowser::CommandError with that output.
  std::string CombinedOutput(const std::string& command) override;
  void Run(const std::string& command) override;
  std::function<void()> RunStream(const std::string& command, std::shared_ptr<myioutil::Reader> input,
                                  std::shared_ptr<myioutil::Writer> output,
                                  std::shared_ptr<myioutil::Writer> errOutput, ExitCallback onExit) override;
  runtimeDockerClient& Client() { return *client_; }
  bool InputEndLost() const { return inputEndLost_; }
  const std::string& ContainerID() const { return containerID_; }

 private:
  std::shared_ptr<runtimeDockerClient> client_;
  std::string containerID_;
  bool inputEndLost_;
  Context ctx_;
};

// One file request's client: built for it, dropped after it.
struct runtimeContainerFileHelper {
  std::shared_ptr<filebrowser::CmdFileClient> client;
  std::shared_ptr<runtimeContainerCommandExecutor> executor;

  std::string WorkingDir();
  // Sorted matches; relative patterns below base (blank: the working folder).
  std::vector<std::string> Glob(const std::string& base, const std::string& pattern);
  // The grep's output; "" when nothing matched.
  std::string Grep(const Context& ctx, const runtimecore::runtimeGrepQuery* q);
};
// "runtime containerId (container name) is required" for a blank id.
runtimeContainerFileHelper newRuntimeContainerFileHelper(const rpc::ConnPtr& conn, const std::string& containerId);

// Trimmed; absolute paths cleaned, relative ones below Getwd's answer.
// Throws "path is required".
std::string resolveRuntimeContainerPath(filebrowser::FileClient& c, const std::string& path);
// The "info" record: exists false for a missing path; the mode is the
// permission bits alone.
nlohmann::ordered_json runtimeStat(filebrowser::FileClient& c, const std::string& path);
// The whole file; over kRuntimeReadLimit bytes it is refused.
std::string runtimeReadFile(filebrowser::FileClient& c, const std::string& path);
// Written, its command's status and its size checked, then chmod to mode
// when mode is not 0.
void runtimeWriteFile(filebrowser::FileClient& c, const std::string& path, const std::string& data, uint32_t mode);
// The same where the end of a command's input cannot reach the engine (nc
// without -N): a command that reads exactly the content's length.
void runtimeWriteFileCounted(runtimeContainerFileHelper& h, const std::string& path, const std::string& data,
                             uint32_t mode);
void runtimeRemoveFile(filebrowser::FileClient& c, const std::string& path);
void runtimeMkdirAll(filebrowser::FileClient& c, const std::string& path, uint32_t perm);
// {name, path, isDir} per listed item, in the listing's order.
nlohmann::ordered_json runtimeReadDir(filebrowser::FileClient& c, const std::string& path);

// A read larger than this is refused: the reply goes to the page in one
// message, and base64 adds a third.
inline constexpr int64_t kRuntimeReadLimit = 32 << 20;

// Registers the fourteen runtime requests on a tab's connection.
void registerRuntimeHandle(const rpc::ConnPtr& conn);
// From the tab's close callback: kills what still runs.
void releaseRuntimeResources(rpc::SessionMap& session);
// "runtime assetId is required", "runtime containerId (container name) is
// required", "unsupported runtime target type: %s"; empty when valid.
std::string validateRuntimeRequest(const std::string& assetId, const std::string& targetType,
                                   const std::string& containerId, const std::string& requestId);
// The tab's manager, made on first use (one per tab, also for concurrent
// first requests).
std::shared_ptr<runtimeCommandManager> getRuntimeCommandManager(const rpc::ConnPtr& conn);

}  // namespace tolvan::docker
