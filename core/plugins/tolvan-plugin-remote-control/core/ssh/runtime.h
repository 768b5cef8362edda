// The assistant's runtime on a terminal connection: commands run in new
// sessions of the terminal's SSH connection, in the foreground within a
// time-out or in the background (new output, wait, kill), and file requests
// through the terminal's shared file client. Everything it keeps lives in the
// connection's session map and ends with the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/common/runtime/context.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/transferqueue/transferqueue.h"
#include "core/common/util/runtimecore/runtimecore.h"

namespace tolvan::remotecontrol::sftp {
class Client;
}

namespace tolvan::remotecontrol::ssh {

using runtimecore::runtimeCommandResult;
using runtimecore::safeLimitBuffer;

// One command on the host. SetIO before Start; Wait returns for status 0
// and throws sshclient::ExitError, ExitMissingError or another failure.
class runtimeSSHSession {
 public:
  virtual ~runtimeSSHSession() = default;
  virtual void Close() = 0;
  virtual std::string CombinedOutput(const std::string& command) = 0;
  virtual void SetIO(std::shared_ptr<myioutil::Writer> out, std::shared_ptr<myioutil::Writer> err) = 0;
  virtual void Signal(const std::string& name) = 0;
  virtual void Start(const std::string& command) = 0;
  virtual void Wait() = 0;
};

class runtimeSSHClient {
 public:
  virtual ~runtimeSSHClient() = default;
  virtual std::shared_ptr<runtimeSSHSession> NewSession() = 0;
};

class runtimeSSHSessionAdapter : public runtimeSSHSession {
 public:
  explicit runtimeSSHSessionAdapter(std::unique_ptr<sshclient::Session> s) : session_(std::move(s)) {}
  ~runtimeSSHSessionAdapter() override;
  void Close() override;
  std::string CombinedOutput(const std::string& command) override;
  void SetIO(std::shared_ptr<myioutil::Writer> out, std::shared_ptr<myioutil::Writer> err) override;
  void Signal(const std::string& name) override;
  void Start(const std::string& command) override;
  // The session's end, then the end of both streams' copies.
  void Wait() override;

 private:
  void joinPumps();
  std::unique_ptr<sshclient::Session> session_;
  std::shared_ptr<myioutil::Writer> out_, err_;
  std::shared_ptr<myioutil::Reader> outPipe_, errPipe_;
  struct Pumps;
  std::shared_ptr<Pumps> pumps_;
};

class runtimeSSHClientAdapter : public runtimeSSHClient {
 public:
  explicit runtimeSSHClientAdapter(std::shared_ptr<sshclient::Client> c) : client_(std::move(c)) {}
  std::shared_ptr<runtimeSSHSession> NewSession() override;

 private:
  std::shared_ptr<sshclient::Client> client_;
};

struct runtimeCommandExecRequest {
  std::string Command;
  std::string Shell;
  int64_t Timeout = 0;
  std::string Description;
  bool RunInBackground = false;
};

// The command line for the shell ("" for the account's login shell, bash,
// cmd, powershell) and the shell used; throws for a blank command or an
// unknown shell (*shellUsed then holds the shell lower-cased).
std::string buildRuntimeRemoteCommand(const std::string& command, const std::string& shell, std::string* shellUsed);

struct runtimeCommandSession {
  std::string id;
  std::string shellUsed;
  std::shared_ptr<runtimeSSHSession> remote;
  CancelFunc cancel;
  std::mutex mu;
  bool running = true;
  std::optional<int> exitCode;
  std::string waitError;  // why the end has no exit code
  std::shared_ptr<safeLimitBuffer> stdout_, stderr_;
  size_t stdoutReadPos = 0, stderrReadPos = 0;
  // Set once, when the waiter has finished; Wait requests block on cv.
  bool ended = false;
  std::condition_variable cv;
};

// The background commands of one connection. Failures are thrown with the
// result filled so far in *res.
class runtimeCommandManager {
 public:
  runtimeCommandManager(Context root, std::shared_ptr<runtimeSSHClient> client)
      : rootCtx_(std::move(root)), client_(std::move(client)) {}
  // req null: "command request is required".
  runtimeCommandResult Execute(const Context& ctx, const runtimeCommandExecRequest* req);
  runtimeCommandResult Output(const std::string& shellId, const std::string& filter);
  runtimeCommandResult Wait(const Context& ctx, const std::string& shellId);
  runtimeCommandResult Kill(const std::string& shellId);
  void Close();

 private:
  runtimeCommandResult runForeground(const Context& ctx, const runtimeCommandExecRequest& req);
  runtimeCommandResult runBackground(const runtimeCommandExecRequest& req);
  std::shared_ptr<runtimeCommandSession> lookup(const std::string& shellId);
  static runtimeCommandResult kill(runtimeCommandSession& s);

  Context rootCtx_;
  std::shared_ptr<runtimeSSHClient> client_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<runtimeCommandSession>> sessions_;
  // Foreground commands still running: Close kills them too, while the
  // client can still carry the signal.
  std::mutex fgMu_;
  std::map<runtimeSSHSession*, std::shared_ptr<runtimeSSHSession>> foreground_;
  bool closed_ = false;
};

// A failure that carries the result a command request answers with.
class runtimeCommandError : public Error {
 public:
  runtimeCommandError(const std::string& what, runtimeCommandResult r) : Error(what), result(std::move(r)) {}
  runtimeCommandResult result;
};

// The file client with the SFTP client behind it, when there is one (glob).
class runtimeRemoteFileClientAdapter {
 public:
  runtimeRemoteFileClientAdapter(std::shared_ptr<common_file_browser::FileClient> c,
                                 std::shared_ptr<sftp::Client> s)
      : client(std::move(c)), sftp(std::move(s)) {}
  // The SFTP client's glob; else find on the host (where "*" crosses "/");
  // else "glob is unavailable".
  std::vector<std::string> Glob(const std::string& pattern) const;
  common_file_browser::FileClient& operator*() const { return *client; }
  common_file_browser::FileClient* operator->() const { return client.get(); }
  std::shared_ptr<common_file_browser::FileClient> client;
  std::shared_ptr<sftp::Client> sftp;
};

void registerRuntimeHandle(const rpc::ConnPtr& conn);
// Before the terminal's SSH client closes: file clients, then commands,
// then directory transfers.
void releaseRuntimeResources(rpc::SessionMap& session);
runtimeRemoteFileClientAdapter getRuntimeRemoteFileClient(const rpc::ConnPtr& conn);
std::shared_ptr<runtimeCommandManager> getRuntimeCommandManager(const rpc::ConnPtr& conn);
// The sorted matches of the pattern, relative ones below base (blank: the
// working directory).
std::vector<std::string> runtimeGlob(const runtimeRemoteFileClientAdapter& c, const std::string& base,
                                     const std::string& pattern);
// Runs the line in a new session, both streams into one text (bounded: past
// kRuntimeReadLimit bytes it fails), and returns the output; *err gets the
// session's failure.
std::string runtimeCombinedOutput(const rpc::ConnPtr& conn, const std::string& line, std::exception_ptr* err);
std::string runtimeGrep(const rpc::ConnPtr& conn, common_file_browser::FileClient& c,
                        const runtimecore::runtimeGrepQuery* q);
std::string resolveRuntimeRemotePath(common_file_browser::FileClient& client, const std::string& path);
using runtimecore::cleanRuntimePath;

// --- directory transfers ("scpTransfer", "scpTransferProgress", "scpTransferStop") ---

// The failure of a copy whose queue task was marked stopped.
inline constexpr const char* errScpTransferStopped = "scp transfer stopped";

// One transfer: its roots in transfer direction, its counters, and the queue
// task that carries its status, bytes and speed.
struct runtimeScpTransferTask {
  mutable std::shared_mutex mu;
  std::string ID;
  std::string Direction;  // "upload" or "download"
  std::string SourceRoot, TargetRoot;
  int64_t TotalFileCount = 0, TransferredFileCount = 0, ErrorFileCount = 0;
  int64_t TotalBytes = 0;
  transferqueue::TaskPtr QueueTask;
};

// The transfers started on one terminal connection.
struct runtimeScpTransferManager {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<runtimeScpTransferTask>> tasks;
  transferqueue::QueuePtr queue;  // set at each start
};

// The reply of the three requests; empty fields are left out, "ok" never.
struct scpTransferResponse {
  bool ok = false;
  std::string error;
  bool needsConfirmation = false;
  int64_t conflictCount = 0;
  std::vector<std::string> conflicts;
  std::string taskId, direction, status;
  int64_t totalFileCount = 0, transferredFileCount = 0, errorFileCount = 0, totalBytes = 0, transferredBytes = 0;
  uint32_t speedBytesPerSec = 0;
};

// Called by registerRuntimeHandle.
void registerRuntimeTransferHandle(const rpc::ConnPtr& conn);
// Stops the connection's transfers: waiting ones leave the queue, running
// ones are stopped. The last step of releaseRuntimeResources.
void releaseRuntimeTransferResources(rpc::SessionMap& session);
// Created and stored when absent, one per connection.
std::shared_ptr<runtimeScpTransferManager> getRuntimeScpTransferManager(rpc::SessionMap& session);
// Queues the transfer (waiting) and registers it under the queue task's id.
std::shared_ptr<runtimeScpTransferTask> startRuntimeScpTransferTask(
    const std::shared_ptr<runtimeScpTransferManager>& manager, const transferqueue::QueuePtr& queue,
    const Context& ctx, const std::string& connId, const std::string& direction, bool overwrite,
    const std::string& localPath, const std::string& remotePath,
    std::shared_ptr<common_file_browser::FileClient> client, bool skipConflicts);
std::shared_ptr<runtimeScpTransferTask> getRuntimeScpTransferTask(runtimeScpTransferManager& m, const std::string& id);
scpTransferResponse buildScpTransferTaskResponse(const runtimeScpTransferTask& t);
// The transfer functions the queue runs; each run starts the counters anew.
void runScpUploadTask(const Context& ctx, const std::shared_ptr<runtimeScpTransferTask>& t,
                      transferqueue::TransferTask& task, std::shared_ptr<common_file_browser::FileClient> remote,
                      bool overwrite, bool skipConflicts);
void runScpDownloadTask(const Context& ctx, const std::shared_ptr<runtimeScpTransferTask>& t,
                        transferqueue::TransferTask& task, std::shared_ptr<common_file_browser::FileClient> remote,
                        bool overwrite, bool skipConflicts);
// Copies r into w, adding to the task's current; before every 32,768 bytes
// it ends with the context's error once that has ended, and with
// errScpTransferStopped once the task is stopped.
void copyTransferData(const Context& ctx, myioutil::Writer& w, myioutil::Reader& r, transferqueue::TransferTask& task);
void increaseScpTransferSuccess(runtimeScpTransferTask& t);
void increaseScpTransferError(runtimeScpTransferTask& t);
// Trimmed and lower-cased: "upload" or "download", else an error.
std::string normalizeScpTransferDirection(const std::string& direction);
// Trimmed, absolute, cleaned; else "localPath is required" or "localPath
// must be an absolute path".
std::string normalizeScpTransferLocalPath(const std::string& path);

// Above this a read is refused: the reply goes on to the assistant's socket
// in one message, and base64 adds a third.
inline constexpr int64_t kRuntimeReadLimit = 32 << 20;

}  // namespace tolvan::remotecontrol::ssh
