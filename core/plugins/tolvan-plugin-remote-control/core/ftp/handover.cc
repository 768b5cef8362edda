// The hand-over routes: file contents between the browser and a session's
// file clients over plain HTTP. "/ftp/file" (one file: GET, POST with
// resume, HEAD), "/ftp/multi-file-download" (a zip built while it is sent)
// and "/ftp/direct-download-file" (a download that is a task of the page's
// queue).
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/common/http/multipart.h"
#include "core/common/http/url.h"
#include "core/common/runtime/log.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/copy.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/local_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/util/recursion.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ftp {

namespace tq = transferqueue;
using common_file_browser::File;
using common_file_browser::kOpenRead;
using common_file_browser::kOpenWriteNew;
using common_file_browser::kOpenWriteOnly;

namespace {

constexpr size_t kBlock = 1048575;  // remote data moves in blocks of 0xfffff bytes
constexpr size_t kZipBuffer = 4096;
constexpr const char* kClosed = "ftp connection closed";

nlohmann::ordered_json Null() { return nullptr; }

// An error page: the text (a remote name, a server's message) is never markup.
void ErrorPage(http::ResponseWriter& w, int status, const std::string& text) {
  if (!w.HeaderWritten()) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
  }
  try {
    w.Write("<h1>" + strutil::HtmlEscape(text) + "</h1>");
  } catch (const std::exception& e) {
    log::Debug("ftp: error page not sent: {}", e.what());
  }
}

void DownloadHeaders(http::ResponseWriter& w, const std::string& filename) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition", "attachment;filename=" + http::PathSegmentEscape(filename));
}

// Copies exactly the size announced in the head, in blocks large enough for
// the file client to keep several reads in flight; throws when the file ends
// sooner, so the answer ends short and the browser fails it.
void SendAnnounced(myioutil::Writer& out, myioutil::Reader& in, int64_t size) {
  struct Limited : myioutil::Reader {
    myioutil::Reader& r;
    int64_t left;
    Limited(myioutil::Reader& from, int64_t n) : r(from), left(n) {}
    size_t Read(void* p, size_t n) override {
      if (left <= 0) return 0;
      size_t k = r.Read(p, std::min<size_t>(n, static_cast<size_t>(left)));
      left -= static_cast<int64_t>(k);
      return k;
    }
  } limited(in, size);
  int64_t sent = CopyBlocksAhead(out, limited, kBlock);
  if (sent < size) throw Error("the file ended after " + std::to_string(sent) + " bytes");
}

struct ResponseSink : myioutil::Writer {
  http::ResponseWriter& w;
  explicit ResponseSink(http::ResponseWriter& rw) : w(rw) {}
  void Write(const void* p, size_t n) override { w.Write(p, n); }
  using myioutil::Writer::Write;
};

struct PartReader : myioutil::Reader {
  http::MultipartPart* p;
  explicit PartReader(http::MultipartPart* part) : p(part) {}
  size_t Read(void* buf, size_t n) override { return p->Read(buf, n); }
};

// The file client of a token's side: the session's for a remote record,
// this disk's otherwise. False once the failure was answered.
bool TokenClient(http::ResponseWriter& w, const fileTokenInfo& t, FileClientPtr& client) {
  if (!t.IsRemote) {
    client = std::make_shared<common_file_browser::LocalFileClient>();
    return true;
  }
  auto conn = LookupFtpSession(t.GlobalDataId);
  if (!conn) {
    httputil::OutResult(w, 2, kClosed, Null());
    return false;
  }
  try {
    client = ChosenClient(conn, true);
  } catch (const std::exception& e) {
    httputil::OutResult(w, 3, e.what(), Null());
    return false;
  }
  return true;
}

// Closes a file whose failure no longer changes the answer.
void CloseQuietly(File& f) {
  try {
    f.Close();
  } catch (const std::exception& e) {
    log::Debug("ftp: close: {}", e.what());
  }
}

bool LocalRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void FileGet(http::ResponseWriter& w, const fileTokenInfo& t) {
  FileClientPtr client;
  if (!TokenClient(w, t, client)) return;
  std::unique_ptr<File> f;
  ftputil::FileInfo st;
  try {
    // A local fifo or device would hold the request open for ever.
    if (!t.IsRemote && !LocalRegularFile(t.Path) && std::filesystem::exists(t.Path))
      throw Error("open " + t.Path + ": not a regular file");
    f = client->OpenFile(t.Path, kOpenRead);
    st = f->Stat();
  } catch (const std::exception& e) {
    if (f) CloseQuietly(*f);
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }
  DownloadHeaders(w, t.Filename.empty() ? st.Name : t.Filename);
  w.Header().Set("Content-Length", std::to_string(st.Size));
  w.WriteHeader(200);
  try {
    ResponseSink sink(w);
    SendAnnounced(sink, *f, st.Size);
  } catch (const std::exception& e) {
    // The head is out: the answer ends short and the browser fails it.
    log::Info("ftp/file: download of {} ended early: {}", t.Path, e.what());
  }
  CloseQuietly(*f);
}

// The offset of a "Range" header as the page sends it ("bytes=<n>-"): the
// leading letters of "bytes=" and trailing hyphens taken off; 0 when absent
// or unreadable.
int64_t RangeOffset(const std::string& h) {
  size_t b = 0, e = h.size();
  while (b < e && std::strchr("bytes=", h[b]) && h[b] != '\0') b++;
  while (e > b && h[e - 1] == '-') e--;
  std::string n = h.substr(b, e - b);
  if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(n);
}

std::string ParentDir(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return ".";
  return path.substr(0, at);
}

void FileUpload(http::ResponseWriter& w, http::Request& r) {
  ssh::UploadStart up;
  fileTokenInfo t;
  if (!ssh::openUpload(w, r, up, [&](const nlohmann::json& j) { t = FileTokenFromJson(j); })) return;
  FileClientPtr client;
  if (!TokenClient(w, t, client)) return;
  int64_t offset = RangeOffset(r.header.Get("Range"));
  std::unique_ptr<File> f;
  try {
    try {
      client->MkdirAll(ParentDir(t.Path));
    } catch (const std::exception& e) {
      log::Debug("ftp/file: parent of {}: {}", t.Path, e.what());  // the open says what is wrong
    }
    if (offset == 0) {
      f = client->OpenFile(t.Path, kOpenWriteNew);
    } else {
      // Resuming writes after what is there, never past it: a hole of
      // zero bytes would pass for data.
      int64_t size = client->Stat(t.Path).Size;
      if (offset > size)
        throw Error("range start " + std::to_string(offset) + " is beyond the file size " + std::to_string(size));
      f = client->OpenFile(t.Path, kOpenWriteOnly);
      f->Seek(offset, 0);
    }
    PartReader part(up.part);
    CopyBlocksAhead(*f, part, kBlock);
    auto done = std::move(f);
    done->Close();
  } catch (const std::exception& e) {
    if (f) CloseQuietly(*f);
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }
  w.WriteHeader(200);
}

void FileHead(http::ResponseWriter& w, const fileTokenInfo& t) {
  FileClientPtr client;
  if (!TokenClient(w, t, client)) return;
  int64_t size = 0;
  try {
    size = client->Stat(t.Path).Size;
  } catch (const std::exception& e) {
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }
  w.Header().Set("Content-Range", std::to_string(size));
  w.WriteHeader(200);
}

// --- zip ---

// The archive over the response: libarchive's zip writer, unblocked, into
// a buffer of 4096 bytes that goes out when full or flushed.
class ZipStream {
 public:
  explicit ZipStream(http::ResponseWriter& w) : w_(w), a_(archive_write_new()) {
    archive_write_set_format_zip(a_);
    archive_write_zip_set_compression_deflate(a_);
    archive_write_set_bytes_per_block(a_, 0);
    if (archive_write_open(a_, this, nullptr, &ZipStream::OnWrite, nullptr) != ARCHIVE_OK) throw Error(Err());
  }
  ~ZipStream() {
    if (a_) archive_write_free(a_);
  }

  void Dir(const std::string& name, time_t mtime) { Header(name + "/", AE_IFDIR | 0755, 0, mtime); }

  void FileEntry(const std::string& name, uint32_t mode, int64_t size, time_t mtime, myioutil::Reader& data,
                 size_t block) {
    Header(name, AE_IFREG | (mode & 07777 ? mode & 07777 : 0644), size, mtime);
    struct Sink : myioutil::Writer {
      ZipStream* z;
      void Write(const void* p, size_t n) override {
        if (archive_write_data(z->a_, p, n) < 0) throw Error(z->Err());
      }
    } sink;
    sink.z = this;
    myioutil::CopyFixedSize(sink, data, block);
  }

  void Flush() {
    if (!buf_.empty()) {
      w_.Write(buf_.data(), buf_.size());
      buf_.clear();
    }
    w_.Flush();
  }

  // Writes the central directory and sends the rest; errors only logged:
  // the answer is out by then.
  void Close() {
    if (!a_) return;
    if (archive_write_close(a_) != ARCHIVE_OK) log::Info("ftp: zip close: {}", Err());
    archive_write_free(a_);
    a_ = nullptr;
    try {
      Flush();
    } catch (const std::exception& e) {
      log::Info("ftp: zip end not sent: {}", e.what());
    }
  }

  // Bytes of an error text after what was sent (the archive goes on after it).
  void WriteRaw(const std::string& s) {
    Flush();
    w_.Write(s);
  }

 private:
  std::string Err() const {
    const char* e = a_ ? archive_error_string(a_) : nullptr;
    return e ? e : "zip writer failed";
  }

  void Header(const std::string& name, unsigned mode, int64_t size, time_t mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_mode(e, mode);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, mtime, 0);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN) throw Error(Err());
  }

  static la_ssize_t OnWrite(archive*, void* self, const void* p, size_t n) {
    auto* z = static_cast<ZipStream*>(self);
    try {
      const char* c = static_cast<const char*>(p);
      for (size_t left = n; left > 0;) {
        size_t take = std::min(left, kZipBuffer - z->buf_.size());
        z->buf_.append(c, take);
        c += take;
        left -= take;
        if (z->buf_.size() == kZipBuffer) {
          z->w_.Write(z->buf_.data(), z->buf_.size());
          z->buf_.clear();
        }
      }
      return static_cast<la_ssize_t>(n);
    } catch (const std::exception& e) {
      archive_set_error(z->a_, EPIPE, "%s", e.what());
      return -1;
    }
  }

  http::ResponseWriter& w_;
  archive* a_;
  std::string buf_;
};

// An entry name under the archive's top: never absolute, no "." or ".."
// element, and an element that holds a separator of some system (a hostile
// listing) reduced to a plain name.
std::string EntryName(const std::string& rel) {
  std::string out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string el = rel.substr(i, j - i);
    i = j + 1;
    if (el.empty()) continue;
    if (el == "." || el == ".." || el.find('\\') != std::string::npos) el = fileutil::SanitizeFileName(el);
    if (!out.empty()) out += "/";
    out += el;
  }
  return out;
}

std::string RelativeName(const std::string& path, const std::string& root, size_t roots) {
  std::string rel = path;
  if (auto at = rel.find(root); at != std::string::npos) rel.erase(at, root.size());
  if (roots >= 2) rel = fileutil::GetPathName(root) + "/" + rel;
  return EntryName(rel);
}

std::string ArchiveName(const std::vector<std::string>& paths) {
  std::string name = paths.size() == 1 ? fileutil::GetPathName(paths[0]) : fileutil::GetPathName(ParentDir(paths[0]));
  return name.empty() ? "file" : name;
}

// One file's entry, its data read through the client.
void ZipFile(ZipStream& zip, ftputil::FileClient& client, const std::string& path, const std::string& name,
             uint32_t mode, int64_t size, time_t mtime, size_t block) {
  auto f = client.OpenFile(path, kOpenRead);
  try {
    zip.FileEntry(name, mode, size, mtime, *f, block);
  } catch (...) {
    CloseQuietly(*f);
    throw;
  }
  f->Close();
}

// The walk's error after what was sent; the archive is closed after it.
void WalkStopped(http::ResponseWriter& w, ZipStream& zip, int status, const std::string& text) {
  log::Info("ftp: zip walk stopped: {}", text);
  if (!w.HeaderWritten()) w.WriteHeader(status);
  zip.WriteRaw("<h1>" + strutil::HtmlEscape(text) + "</h1>");
}

void ZipRemote(http::ResponseWriter& w, http::Request& r, ftputil::FileClient& client, const std::vector<std::string>& roots,
               ZipStream& zip) {
  try {
    ftputil::RecursionCommon(
        r.ctx, client, roots, false, false,
        [&](ftputil::CommonIterator& it, const std::string& path, const ftputil::FileInfo& info) {
          std::string name = RelativeName(path, it.CurrentRoot, roots.size());
          if (name.empty()) return;
          time_t mtime = static_cast<time_t>(info.UpdatedTime / 1000);
          if (info.IsDir) {
            zip.Dir(name, mtime);
            zip.Flush();
            return;
          }
          ZipFile(zip, client, path, name, info.Perm, info.Size, mtime, kBlock);
        },
        nullptr);
  } catch (const std::exception& e) {
    WalkStopped(w, zip, 500, e.what());
  }
}

void ZipLocal(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& roots, ZipStream& zip) {
  common_file_browser::LocalFileClient local;
  try {
    ftputil::RecursionLocal(
        r.ctx, roots, false, false,
        [&](ftputil::LocalIterator& it, const std::string& path, const ftputil::LocalStat& st) {
          std::string name = RelativeName(path, it.CurrentRoot, roots.size());
          if (name.empty()) return;
          time_t mtime = std::chrono::system_clock::to_time_t(st.modTime);
          if (st.isDir) {
            zip.Dir(name, mtime);
            return;
          }
          if (!S_ISREG(st.mode)) return;  // links, fifos and devices carry no file data
          ZipFile(zip, local, path, name, st.mode & 07777, st.size, mtime, 65535);
        },
        nullptr);
  } catch (const std::exception& e) {
    WalkStopped(w, zip, 400, e.what());
  }
}

}  // namespace

void FileMixHandle(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST" && r.method != "HEAD") {
    w.WriteHeader(200);
    return;
  }
  if (r.method == "POST") {
    FileUpload(w, r);
    return;
  }
  fileTokenInfo t;
  try {
    t = OpenFileToken(r.Query().Get("token"));
  } catch (const std::exception& e) {
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }
  if (r.method == "GET") FileGet(w, t);
  else FileHead(w, t);
}

void MultiFileDownloadHandle(http::ResponseWriter& w, http::Request& r) {
  multiFileDownloadTokenInfo t;
  try {
    t = OpenMultiFileToken(r.Query().Get("token"));
  } catch (const std::exception& e) {
    ErrorPage(w, 400, e.what());
    return;
  }
  if (t.Path.empty()) {
    ErrorPage(w, 400, "Download path is empty!");
    return;
  }
  auto conn = LookupFtpSession(t.GlobalDataId);
  if (!conn) {
    ErrorPage(w, 400, kClosed);
    return;
  }
  FileClientPtr client;
  if (t.IsRemote) {
    try {
      client = ChosenClient(conn, true);
    } catch (const std::exception& e) {
      ErrorPage(w, 500, e.what());
      return;
    }
  }
  DownloadHeaders(w, ArchiveName(t.Path) + ".zip");
  try {
    ZipStream zip(w);
    if (t.IsRemote) ZipRemote(w, r, *client, t.Path, zip);
    else ZipLocal(w, r, t.Path, zip);
    zip.Close();
  } catch (const std::exception& e) {
    log::Info("ftp: zip download: {}", e.what());
  }
}

void DirectDownloadFileHandle(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.Query();
  std::string path = q.Get("path");
  std::string remoteText = q.Get("remote");
  bool remote = remoteText == "true" || remoteText == "1";
  int64_t size = 0;
  if (std::string s = q.Get("size"); !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos)
    size = std::stoll(s);
  auto conn = LookupFtpConn(q.Get("token"));
  if (!conn) {
    httputil::OutResult(w, 2, kClosed, Null());
    return;
  }
  auto pd = common::GetPageData(conn);
  if (!pd || !pd->FileQueue) {
    ErrorPage(w, 400, "no page data");
    return;
  }
  FileClientPtr client;
  try {
    client = remote ? ChosenClient(conn, true) : std::make_shared<common_file_browser::LocalFileClient>();
  } catch (const std::exception& e) {
    ErrorPage(w, 400, e.what());
    return;
  }
  auto gate = std::make_shared<TaskGate>();
  auto body = [&w, client, path, remote](tq::TransferTask& task) {
    // Only a regular file is sent from this disk: no fifo or device.
    if (!remote && !LocalRegularFile(path)) throw Error("open " + path + ": not a regular file");
    auto f = client->OpenFile(path, kOpenRead);
    try {
      int64_t size = f->Stat().Size;
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.Header().Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      ResponseSink sink(w);
      ProgressWriter pw(sink, task);
      SendAnnounced(pw, *f, size);
    } catch (...) {
      CloseQuietly(*f);
      throw;
    }
    f->Close();
  };
  tq::TaskPtr task;
  try {
    task = pd->FileQueue->AddTask(tq::TypeDownload, size, fileutil::GetPathName(path), path, "-", false,
                                  SessionConfig(conn).Id, GatedBody(gate, body));
  } catch (const std::exception& e) {
    ErrorPage(w, 400, e.what());
    return;
  }
  conn.reset();  // the wait must not keep the session
  auto err = WaitTask(*pd->FileQueue, task, gate, [&w] { return w.ClientGone(); });
  if (!err) return;
  // Once the head is out, text after the bytes would land in the saved file:
  // the answer ends short instead, and the browser fails the download.
  if (w.HeaderWritten()) log::Info("ftp: direct download of {} ended early: {}", path, ExceptionMessage(err));
  else ErrorPage(w, 400, ExceptionMessage(err));
}

}  // namespace tolvan::remotecontrol::ftp
