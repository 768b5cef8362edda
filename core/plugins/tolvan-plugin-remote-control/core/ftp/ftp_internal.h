// What the session's parts share inside the package: its session keys, the
// replies every handler uses, and the request and channel tables.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/myioutil/io.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/transferqueue/transferqueue.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/file_api.h"

namespace tolvan::remotecontrol::ftp {

using ftputil::FileClientPtr;
using ftputil::FtpConfig;

// Session keys of a file manager session (besides the common ones and the
// file API's).
inline constexpr const char* kCharsetKey = "charsetKey";  // text: the host's file-name charset
inline constexpr const char* kConfig = "config";          // FtpConfig, Type = the client kind
inline constexpr const char* kIsSshTerm = "isSshTerm";    // bool: the client is a terminal's

// Replies to the request: "error" with the text, or its own method with the
// value. A reply that cannot be sent is logged.
void fail(const rpc::ConnPtr& conn, const packet::Packet& req, std::string_view err);
void success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v);

// Decodes the request's payload and runs the body with it; any failure is
// the error reply.
template <typename F>
void Serve(const rpc::ConnPtr& conn, const packet::Packet& req, F&& body) {
  try {
    body(jsonrecord::DecodeObject(req.Bytes()));
  } catch (const std::exception& e) {
    fail(conn, req, e.what());
  }
}

// The session's "config" (a zero record before the init stored it).
FtpConfig SessionConfig(const rpc::ConnPtr& conn);
// The remote client when remote, else the local one; "file client is unavailable".
FileClientPtr ChosenClient(const rpc::ConnPtr& conn, bool remote);

// Registers the requests and starts the channel dispatcher.
void registerHandle(const rpc::ConnPtr& conn);

void readDirHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void renameHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void mkdirHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void newFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void getFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void openFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req);
void browserDownloadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void browserUploadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void editHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

// The records sealed into the hand-over URLs' tokens.
struct fileTokenInfo {
  std::string Path;
  bool IsRemote = false;
  std::string Filename;  // offered to the browser; may be empty
  std::string GlobalDataId;
};
struct multiFileDownloadTokenInfo {
  std::vector<std::string> Path;
  bool IsRemote = false;
  std::string GlobalDataId;
};
std::string SealToken(const fileTokenInfo& t);
std::string SealToken(const multiFileDownloadTokenInfo& t);
// Opened tokens; throws what fails (an empty text included).
fileTokenInfo OpenFileToken(const std::string& token);
fileTokenInfo FileTokenFromJson(const nlohmann::json& j);
multiFileDownloadTokenInfo OpenMultiFileToken(const std::string& token);
// The absolute URL of a path of this plugin, from the session's "httpReq".
std::string PluginUrl(const rpc::ConnPtr& conn, const std::string& relative);

// The error of a copy whose task was stopped.
inline constexpr const char* taskStopErr = "the task is stop";

// Each write goes on to the destination and counts into the task; once the
// task is stopped the next write fails with taskStopErr.
class ProgressWriter : public myioutil::Writer {
 public:
  ProgressWriter(myioutil::Writer& dst, transferqueue::TransferTask& task) : dst_(dst), task_(task) {}
  void Write(const void* p, size_t n) override;
  using myioutil::Writer::Write;

 private:
  myioutil::Writer& dst_;
  transferqueue::TransferTask& task_;
  int64_t done_ = 0;
};

// Copies r into w in blocks of block bytes (the last one shorter), the next
// two blocks read on a task of its own while w takes the one before, so a
// remote read and a write elsewhere overlap. Returns the bytes written.
int64_t CopyBlocksAhead(myioutil::Writer& w, myioutil::Reader& r, size_t block);

// A queued task whose body someone waits for (a direct download's request,
// an edit's change handler).
struct TaskGate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
  bool abandoned = false;  // the waiter left before the body began: it runs nothing
  std::exception_ptr err;
};
// The body behind the gate: it runs only while someone waits, and its end
// (with its error) is recorded before it returns.
transferqueue::StartFunc GatedBody(std::shared_ptr<TaskGate> gate, transferqueue::StartFunc body);
// Waits until the gated body has run to its end and returns its error (null
// for success). The wait also ends, with an error, when the task is cleared
// before it begins, when the queue is closed, or when gone() turns true: the
// task is then stopped (or cleared while waiting), and a body that already
// began is waited for, since it may write into the waiter's answer.
std::exception_ptr WaitTask(transferqueue::TransferTaskQueue& queue, const transferqueue::TaskPtr& task,
                            const std::shared_ptr<TaskGate>& gate, const std::function<bool()>& gone);

// The conflict question of a channel, with the channel's last answer: an
// answer with allApply stands for every later conflict; otherwise the page
// is asked ("coverConfirm" {path, name}) and its next packet on the channel
// is the answer. A closed channel or an answer that does not decode skips
// the file.
class CoverConfirm {
 public:
  // True: overwrite the existing target.
  bool Cover(const rpc::ChannelPtr& ch, const std::string& path, const std::string& name);

 private:
  struct Answer {
    bool allApply = false;
    bool cover = false;
  };
  std::optional<Answer> last_;
};

// Where a download's entries land on this disk: names are plain elements
// (sanitized), a name handed out once is not handed out again, and the
// contents of a folder follow the local name it got.
struct localDownloadTargetResolver {
  std::string localDir;
  std::function<bool(const std::string&)> pathExists;
  std::set<std::string> reservedPaths;
  std::map<std::string, std::string> resolvedDirs;  // remote folder -> its local folder
  // Throws when the entry's folder was never made.
  std::string Resolve(const std::string& root, const std::string& entryPath, bool isDir);
};

// The transfer channels.
void channelDownloadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelScpDownloadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelUploadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelScpUploadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelCrossServerDownloadHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

// The bulk channels.
void channelChmodHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelDeleteHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelMoveHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);
void channelCopyHandler(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req);

// The file:// address of a local path (made absolute against the working
// folder), each byte outside a path's safe set percent-encoded.
std::string FileUrl(const std::string& path);

}  // namespace tolvan::remotecontrol::ftp
