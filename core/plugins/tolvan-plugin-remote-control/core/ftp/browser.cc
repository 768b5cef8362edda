// The requests that hand the page a URL instead of data ("browserDownload",
// "browserUpload", "edit" in the page's editor), and editing in a desktop
// editor: a remote file is copied into a private folder through the page's
// queue, watched, and every save goes back as an upload task.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/common/http/url.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/myioutil/copy.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"

namespace tolvan::remotecontrol::ftp {

using jsonrecord::Field;
namespace tq = transferqueue;
using common_file_browser::File;

namespace {

// A session without this value gives an empty string, so building a token does not fail on it.
std::string GlobalDataId(const rpc::ConnPtr& conn) {
  return common::SessionGet<std::string>(conn, common::kGlobalDataId).value_or("");
}

// The sealed token travels as a query value, so it is escaped; a raw "+" or "&" in it would be
// read as something else on the other end.
std::string FileUrlOf(const rpc::ConnPtr& conn, const fileTokenInfo& t) {
  return PluginUrl(conn, "ftp/file?token=" + http::QueryEscape(SealToken(t)));
}

// Throws instead of returning null, so callers use the result unchecked. editHandle asks for it
// before making the edit folder, so a missing queue leaves nothing on disk.
tq::QueuePtr QueueOf(const rpc::ConnPtr& conn) {
  auto pd = common::GetPageData(conn);
  if (!pd || !pd->FileQueue) throw Error("no page data");
  return pd->FileQueue;
}

// The folder of one remote edit: made anew, readable by this user alone.
std::string MakeEditDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdir fails when the name already exists, so a folder made by
  // someone else is not taken over.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvan-" + util::NewUUID();
  if (::mkdir(dir.c_str(), 0700) != 0) throw ErrnoError("mkdir", dir, errno);
  return dir;
}

// A name from the host as one plain element of the edit folder.
std::string LocalCopyName(const std::string& statName) {
  // The result is appended to the edit folder's path, so it must not lead out of it: ".." or a
  // name that still holds a slash becomes "_". The full name from the host is tried when
  // GetPathName gives nothing.
  std::string name = fileutil::GetPathName(statName);
  if (name.empty()) name = statName;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "_";
  return name;
}

// Failures are logged and not thrown, because this runs from callbacks and inside editHandle's
// catch, where a second exception would replace the one being passed on.
void RemoveDir(const std::string& dir) {
  try {
    localfs::RemoveAll(dir);
  } catch (const std::exception& e) {
    log::Warn("ftp: edit folder not removed: {}", e.what());
  }
}

// Copies from into to through the task's progress writer.
void CopyForTask(File& from, File& to, tq::TransferTask& task) {
  ProgressWriter pw(to, task);
  myioutil::CopyFixedSize(pw, from, 1048575);
}

// Null entries are skipped, which covers a second open that failed and a handle that was moved
// out. Close failures end in the log, so a close whose failure must count has to be done before
// this call.
void CloseBoth(std::unique_ptr<File>& a, std::unique_ptr<File>& b) {
  for (auto* f : {&a, &b}) {
    if (!*f) continue;
    try {
      (*f)->Close();
    } catch (const std::exception& e) {
      log::Debug("ftp: edit copy close: {}", e.what());
    }
  }
}

// Shared by the download task, the editor's change callback and the upload tasks; it lives as long
// as one of them holds it. The client, queue and configuration id are fixed when the edit starts.
struct RemoteEdit {
  std::string dir, localCopy, remotePath, editorCmd, confId;
  int editorType = 0;
  FileClientPtr remote;
  tq::QueuePtr queue;
  Context ctx;
};

// Runs on the editor's change callback and blocks until the upload has ended or the session is
// cancelled. The size is taken now, while the content is read later, when the queue runs the task.
void uploadChange(const std::shared_ptr<RemoteEdit>& e) {
  struct stat st;
  if (::stat(e->localCopy.c_str(), &st) != 0) return;  // gone for now: this change is dropped
  auto gate = std::make_shared<TaskGate>();
  tq::TaskPtr task;
  try {
    task = e->queue->AddTask(
        tq::TypeUpload, st.st_size, e->localCopy, e->localCopy, e->remotePath, false, e->confId,
        GatedBody(gate, [e](tq::TransferTask& t) {
          common_file_browser::LocalFileClient local;
          std::unique_ptr<File> to, from;
          try {
            to = e->remote->OpenFile(e->remotePath, common_file_browser::kOpenWriteNew);
            from = local.OpenFile(e->localCopy, common_file_browser::kOpenRead);
            CopyForTask(*from, *to, t);
            // The target is closed here and not by CloseBoth, so a failure that shows up only on
            // closing fails the task. Moving it out leaves "to" null, and CloseBoth then closes
            // just the source.
            auto done = std::move(to);
            done->Close();
          } catch (...) {
            CloseBoth(from, to);
            throw;
          }
          CloseBoth(from, to);
        }));
  } catch (const std::exception& ex) {
    // A change that cannot be queued is logged and dropped; the edit goes on, and the next save
    // makes a new attempt.
    log::Warn("ftp: edit upload not queued: {}", ex.what());
    return;
  }
  // One upload at a time per file: the next change is looked at after it.
  Context ctx = e->ctx;
  if (auto err = WaitTask(*e->queue, task, gate, [ctx] { return ctx.Done(); }))
    log::Info("ftp: edit upload of {}: {}", e->remotePath, ExceptionMessage(err));
}

// Body of the download task. The editor opens only after the whole copy succeeded; when a step
// throws, the folder stays until the session's cancel callback removes it.
void editDownload(const std::shared_ptr<RemoteEdit>& e, tq::TransferTask& t) {
  std::unique_ptr<File> from, to;
  try {
    // Opened before the local file is created, so a refused remote file leaves no empty copy
    // behind.
    from = e->remote->OpenFile(e->remotePath, common_file_browser::kOpenRead);
    // O_EXCL insists on a new file and 0600 keeps it private. The descriptor is closed at once,
    // since the copy needs a File; the local client then reopens the name that now exists.
    int fd = ::open(e->localCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw ErrnoError("open", e->localCopy, errno);
    ::close(fd);
    common_file_browser::LocalFileClient local;
    to = local.OpenFile(e->localCopy, common_file_browser::kOpenWriteOnly);
    CopyForTask(*from, *to, t);
  } catch (...) {
    CloseBoth(from, to);
    throw;
  }
  // Closed before the editor starts, so that it does not open a file this task still holds for
  // writing.
  CloseBoth(from, to);
  auto dir = e->dir;
  fileutil::OpenEditor(
      e->ctx, e->localCopy, e->editorType, e->editorCmd, [e] { uploadChange(e); }, [dir] { RemoveDir(dir); });
}

}  // namespace

// Replies with a URL and sends no file data. One plain file gives "ftp/file"; one folder, or two
// and more paths, gives "ftp/multi-file-download". A failing Stat ends the request, while a
// missing client does not.
void browserDownloadHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    auto paths = Field<std::vector<std::string>>(j, "paths");
    if (paths.empty()) throw Error("Download file is empty");
    bool several = paths.size() > 1;
    if (!several) {
      FileClientPtr client;
      try {
        client = ChosenClient(conn, true);
      } catch (const std::exception&) {
        client = nullptr;  // taken as one file; the route tells what is wrong
      }
      if (client && client->Stat(paths[0]).IsDir) several = true;
    }
    if (several) {
      multiFileDownloadTokenInfo t{paths, true, GlobalDataId(conn)};
      success(conn, req, PluginUrl(conn, "ftp/multi-file-download?token=" + http::QueryEscape(SealToken(t))));
      return;
    }
    success(conn, req, FileUrlOf(conn, {paths[0], true, fileutil::GetPathName(paths[0]), GlobalDataId(conn)}));
  });
}

void browserUploadHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    std::string path = Field<std::string>(j, "path");
    auto client = ChosenClient(conn, true);
    // Looked up before the URL is handed out, so the page learns the state before its upload.
    bool existed = client->PathExists(path);
    nlohmann::ordered_json out;
    out["url"] = FileUrlOf(conn, {path, true, fileutil::GetPathName(path), GlobalDataId(conn)});
    out["existed"] = existed;
    success(conn, req, out);
  });
}

// Type 0 answers with a URL for the page's editor; a local file opens in place; a remote one is
// queued for download. In that last case success means the copy was queued, not that an editor is
// open.
void editHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    std::string path = Field<std::string>(j, "path");
    bool isRemote = Field<bool>(j, "isRemote");
    int editorType = Field<int>(j, "editorType");
    std::string editorCmd = Field<std::string>(j, "editorCmd");
    fileTokenInfo token{path, isRemote, "", isRemote ? GlobalDataId(conn) : ""};
    if (Field<bool>(j, "autoCreate")) {
      FileClientPtr client;
      try {
        client = ChosenClient(conn, isRemote);
      } catch (const std::exception&) {
        client = nullptr;  // nothing to create through
      }
      // Creating and closing at once leaves an empty file. Errors from either call fail the
      // request; just the lack of a client is passed over.
      if (client && !client->PathExists(path)) client->Create(path)->Close();
    }
    if (editorType == 0) {
      success(conn, req, FileUrlOf(conn, token));
      return;
    }
    if (!isRemote) {
      // Both callbacks are empty: the file is edited where it lies, so there is nothing to upload
      // and no folder to remove.
      fileutil::OpenEditor(conn->Ctx(), path, editorType, editorCmd, [] {}, [] {});
      success(conn, req, "");
      return;
    }
    auto e = std::make_shared<RemoteEdit>();
    e->remote = ChosenClient(conn, true);
    // Done before the folder is made, so an unreadable path leaves nothing to clean up.
    auto st = e->remote->Stat(path);
    e->queue = QueueOf(conn);
    e->dir = MakeEditDir();
    e->localCopy = e->dir + "/" + LocalCopyName(st.Name);
    e->remotePath = path;
    e->editorType = editorType;
    e->editorCmd = editorCmd;
    e->confId = SessionConfig(conn).Id;
    e->ctx = conn->Ctx();
    // The folder leaves with the session also when the copy fails and no
    // editor takes it over.
    std::string dir = e->dir;
    // Captures the folder's name and not the edit itself: the edit holds this context, and a
    // callback holding the edit would tie the two together until the cancel.
    e->ctx.OnCancel([dir] { RemoveDir(dir); });
    try {
      e->queue->AddTask(tq::TypeDownload, st.Size, fileutil::GetPathName(e->localCopy), path, e->localCopy, false,
                        e->confId, [e](tq::TransferTask& t) { editDownload(e, t); });
    } catch (...) {
      // No task will run for this folder, so it goes now instead of waiting for the session to
      // end.
      RemoveDir(e->dir);
      throw;
    }
    success(conn, req, "");
  });
}

}  // namespace tolvan::remotecontrol::ftp
