// ZMODEM in the terminal: the engine's consumer for an SSH shell. A file the
// host sends is written into a folder the page names, as a download task of
// the page's transfer queue; a file the page posts to
// "/ssh/zmodem-file-upload" streams into the engine as an upload task. Both
// draw a progress bar into the terminal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "core/common/http/multipart.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/termutil/termutil.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/common/util/handover/handover.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

using json = nlohmann::json;
using zmodem::ZModemFilePtr;
using transferqueue::TransferTask;

constexpr auto kBarRedraw = std::chrono::milliseconds(1000);
constexpr size_t kCopyBlock = 65536;
// From the last byte taken to the engine's word that the file went out:
// the last chunk and the end of file still go through the SSH window.
constexpr auto kSentWait = std::chrono::seconds(60);
// A downloaded file never becomes set-id, sticky, or writable by others.
constexpr mode_t kDownloadModeMask = 0755;

// A pending upload, in the registry while it waits for the page's post.
struct ZModemUploadSession {
  std::shared_ptr<byteutil::BlockBuffer> shellWriteBuffer;
  PageText shellEchoWriter;
  ZModemFilePtr zmodemFile;
  std::shared_ptr<myioutil::WriteCloser> zmodemWriter;
};
using UploadSessionPtr = std::shared_ptr<ZModemUploadSession>;

struct zmodemUploadFileInfo {
  std::string DataId;
  std::string ConfId;
  std::string Filename;
  int64_t FileSize = 0;
};

struct zmodemUploadFileResponse {
  std::string Filename;
  int64_t FileSize = 0;
};

nlohmann::ordered_json Null() { return nullptr; }

// A progress bar that also says how a failed transfer ended.
class TransferBar {
 public:
  TransferBar(int64_t total, const std::string& name, const PageText& page)
      : page_(page),
        bar_(termutil::NewEnhancedProgressBarWithWriter(
            total, name, myioutil::WriteFunc([page](const void* p, size_t n) {
              page(std::string_view(static_cast<const char*>(p), n));
            }))) {
    bar_->Start();
    last_ = std::chrono::steady_clock::now();
  }
  // The progress step of one chunk: a task stopped in the queue ends the copy.
  void Step(TransferTask& task, int64_t done) {
    if (task.Status() == transferqueue::StatusStopped) throw myioutil::ClosedPipeError();
    task.UpdateCurrent(done);
    auto now = std::chrono::steady_clock::now();
    if (now - last_ > kBarRedraw) {
      last_ = now;
      bar_->Update(done);
    }
  }
  void Finish() { bar_->Finish(); }
  void Fail(const std::string& text) {
    try {
      page_("\n✗ Transfer failed: " + text + "\n");
    } catch (const std::exception& e) {
      log::Debug("zmodem: failure line not shown: {}", e.what());
    }
  }

 private:
  PageText page_;
  std::unique_ptr<termutil::EnhancedProgressBar> bar_;
  std::chrono::steady_clock::time_point last_;
};

// What follows the last "/" or "\"; the whole name without one.
std::string LastElement(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}


// Creates the target without following a link and without touching what
// exists: a name taken meanwhile moves on to the next free one.
int CreateTarget(const std::string& dir, const std::string& name, mode_t mode, std::string& path) {
  for (int i = 0; i < 8; i++) {
    if (i > 0) path = fileutil::GenNotExistPath(dir, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw Error("open " + path + ": " + ErrnoText(errno));
  }
  throw Error("open " + path + ": " + ErrnoText(EEXIST));
}

void WriteAllFd(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw Error("write " + path + ": " + ErrnoText(errno));
    p += k;
    n -= size_t(k);
  }
}

// The download task's transfer: the engine's pipe into a new file.
void DownloadInto(TransferTask& task, const ZModemFilePtr& file, const std::shared_ptr<byteutil::BlockBuffer>& reader,
                  const std::string& dir, const std::string& target, const PageText& page) {
  std::string path = target;
  int fd = -1;
  try {
    fd = CreateTarget(dir, file->Filename, mode_t(file->FileMode) & kDownloadModeMask, path);
  } catch (...) {
    reader->CloseReader(std::current_exception());
    throw;
  }
  TransferBar bar(file->Size, file->Filename, page);
  std::string buf(kCopyBlock, '\0');
  int64_t done = 0;
  try {
    for (;;) {
      size_t n = reader->Read(buf.data(), buf.size());
      if (n == 0) break;
      done += int64_t(n);
      bar.Step(task, done);
      WriteAllFd(fd, buf.data(), n, path);
    }
    if (::close(fd) != 0) {
      fd = -1;
      throw Error("close " + path + ": " + ErrnoText(errno));
    }
    fd = -1;
  } catch (const std::exception& e) {
    reader->CloseReader(std::current_exception());
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    bar.Fail(e.what());
    throw;
  }
  bar.Finish();
}

// The page's answer to "zmodemReceive": a folder, or "error".
void OnReceiveAnswer(const std::weak_ptr<rpc::Conn>& weak, const ZModemFilePtr& file,
                     const std::shared_ptr<byteutil::BlockBuffer>& reader, const std::string& confId,
                     const PageText& page, bool timedOut, const packet::Packet& reply) {
  auto conn = weak.lock();
  if (!conn || timedOut || reply.Method() == "error") {
    reader->CloseReader();
    return;
  }
  auto pageData = common::GetPageData(conn);
  if (!pageData || !pageData->FileQueue) {
    log::Warn("zmodem: no transfer queue for the download of {}", file->Filename);
    reader->CloseReader();
    return;
  }
  std::string dir(reply.Bytes());
  std::string target = fileutil::GenNotExistPath(dir, file->Filename);
  try {
    pageData->FileQueue->AddTask(transferqueue::TypeDownload, file->Size, file->Filename, LastElement(target),
                                 target, false, confId, [file, reader, dir, target, page](TransferTask& task) {
                                   DownloadInto(task, file, reader, dir, target, page);
                                 });
  } catch (const std::exception& e) {
    log::Warn("zmodem: download task of {} refused: {}", file->Filename, e.what());
    reader->CloseReader();
  }
}

// Asks the page for a file to upload; null when it declines or goes away.
ZModemFilePtr AskUpload(const std::weak_ptr<rpc::Conn>& weak, const std::shared_ptr<byteutil::BlockBuffer>& input,
                        const PageText& page, const std::string& confId) {
  auto conn = weak.lock();
  if (!conn) return nullptr;
  auto answer = std::make_shared<std::promise<std::pair<bool, packet::Packet>>>();
  auto got = answer->get_future();
  conn->SendWaitReply("zmodemSend", std::string(), 0, [answer](bool timedOut, const packet::Packet& reply) {
    answer->set_value({timedOut, reply});
  });
  conn.reset();  // the wait must not keep a closed tab alive
  auto [timedOut, reply] = got.get();
  conn = weak.lock();
  if (timedOut || !conn || reply.Method() == "zmodemSkip") return nullptr;
  zmodemUploadFileResponse r;
  try {
    auto j = jsonrecord::DecodeObject(reply.Bytes());
    r.Filename = jsonrecord::Field<std::string>(j, "filename");
    r.FileSize = jsonrecord::Field<int64_t>(j, "fileSize");
  } catch (const std::exception& e) {
    log::Debug("zmodem: upload answer not read: {}", e.what());
  }
  if (r.FileSize < 0) {
    log::Warn("zmodem: upload of {} refused: size {}", r.Filename, r.FileSize);
    return nullptr;
  }
  auto [file, writer] = zmodem::NewZModemFile(r.Filename, r.FileSize);
  try {
    auto session = std::make_shared<ZModemUploadSession>(ZModemUploadSession{input, page, file, writer});
    std::string key = handover::Store(session, conn->Ctx());
    json token = {{"reqId", key}, {"confId", confId}, {"filename", r.Filename}, {"fileSize", r.FileSize}};
    auto req = common::GetHttpReq(conn);
    if (!req) throw Error("no http request of the connection");
    http::Request copy = *req;
    std::string url = plugin::FormatPluginUrl(
        copy, "ssh/zmodem-file-upload?token=" + strutil::QueryEscape(util::AesEncryptJson(token, plugin::AesKey())));
    conn->Reply("zmodemUploadFile", url, reply);
  } catch (const std::exception& e) {
    log::Warn("zmodem: upload of {} not offered: {}", r.Filename, e.what());
    return nullptr;
  }
  return file;
}

}  // namespace

std::shared_ptr<zmodem::ZModem> createZModem(const rpc::ConnPtr& conn, const std::shared_ptr<byteutil::BlockBuffer>& input,
                                             const std::shared_ptr<myioutil::Writer>& pageWriter, PageText pageText) {
  SshConfig conf = common::SessionGet<SshConfig>(conn, common::kSshConfig).value_or(SshConfig{});
  std::string confId = conf.Id;
  std::weak_ptr<rpc::Conn> weak = conn;
  zmodem::ZModemConsumer c;
  c.OnUpload = [weak, input, pageText, confId] { return AskUpload(weak, input, pageText, confId); };
  c.OnUploadSkip = [weak](const ZModemFilePtr& f) {
    if (auto conn = weak.lock()) {
      try {
        conn->Send("zmodemSkip", zmodem::ToJson(*f));
      } catch (const std::exception& e) {
        log::Debug("zmodem: zmodemSkip not sent: {}", e.what());
      }
    }
  };
  c.OnCheckDownload = zmodem::KeepPlainName;
  c.OnDownload = [weak, pageText, confId](const ZModemFilePtr& f, const std::shared_ptr<byteutil::BlockBuffer>& r) {
    auto conn = weak.lock();
    if (!conn) throw Error("ssh connection closed");
    conn->SendWaitReply("zmodemReceive", zmodem::ToJson(*f), 0,
                        [weak, f, r, confId, pageText](bool timedOut, const packet::Packet& reply) {
                          OnReceiveAnswer(weak, f, r, confId, pageText, timedOut, reply);
                        });
  };
  c.Writer = input;
  c.EchoWriter = pageWriter;
  return zmodem::ZModem::New(std::move(c));
}

void ZModemUploadHandle(http::ResponseWriter& w, http::Request& r) {
  UploadStart up;
  zmodemUploadFileInfo info;
  if (!openUpload(w, r, up, [&info](const json& j) {
        info.DataId = jsonrecord::Field<std::string>(j, "reqId");
        info.ConfId = jsonrecord::Field<std::string>(j, "confId");
        info.Filename = jsonrecord::Field<std::string>(j, "filename");
        info.FileSize = jsonrecord::Field<int64_t>(j, "fileSize");
      }))
    return;
  http::MultipartPart* part = up.part;
  auto session = handover::LoadAs<UploadSessionPtr>(info.DataId);
  if (!session || !*session) {
    httputil::OutResult(w, 2, "zmodem closed", Null());
    return;
  }
  auto s = *session;
  auto pageData = common::GetPageDataByReq(r);
  if (!pageData || !pageData->FileQueue) {
    s->zmodemWriter->Close();
    httputil::OutResult(w, 2, "ssh connection closed", Null());
    return;
  }
  try {
    pageData->FileQueue->SyncStartTask(
        transferqueue::TypeUpload, info.FileSize, info.Filename, "", "", false, info.ConfId,
        [s, part, &info](TransferTask& task) {
          TransferBar bar(info.FileSize, info.Filename, s->shellEchoWriter);
          std::string buf(kCopyBlock, '\0');
          int64_t done = 0;
          try {
            while (done < info.FileSize) {
              size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), info.FileSize - done));
              size_t n = part->Read(buf.data(), want);
              if (n == 0)
                throw Error("upload body ended after " + std::to_string(done) + " of " +
                            std::to_string(info.FileSize) + " bytes");
              done += int64_t(n);
              bar.Step(task, done);
              s->zmodemWriter->Write(buf.data(), n);
            }
            s->zmodemWriter->Close();
            // The engine has taken the bytes; whether they reached the
            // receiver is its word (one gone meanwhile gets none of them).
            if (s->zmodemFile->sent) s->zmodemFile->sent->Wait(kSentWait);
          } catch (const std::exception& e) {
            // The engine sees its data end short and aborts the transfer.
            s->zmodemWriter->Close();
            bar.Fail(e.what());
            throw;
          }
          bar.Finish();
        });
  } catch (const std::exception& e) {
    // A refused task; the transfer's own outcome is the task's, shown by the queue.
    s->zmodemWriter->Close();
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }
  httputil::OutResult(w, 0, "", nlohmann::ordered_json(""));
}

}  // namespace tolvan::remotecontrol::ssh
