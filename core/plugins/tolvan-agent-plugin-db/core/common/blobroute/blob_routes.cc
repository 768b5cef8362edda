#include "core/plugins/tolvan-agent-plugin-db/core/common/blobroute/blob_routes.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/common/http/multipart.h"
#include "core/common/http/url.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/block_buffer.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datautil/blob_info.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::common {
namespace {

using myioutil::BlockBuffer;
using namespace std::chrono_literals;

constexpr const char* kInvalidRequest = "invalid request";
constexpr const char* kNotTaken = "upload not taken";
constexpr size_t kCopyBlock = 256 * 1024;

std::atomic<int64_t> uploadWaitLimitNs{std::chrono::nanoseconds(300s).count()};

// A whole decimal integer, as the query and the field names carry them.
std::optional<int64_t> ParseDecimal(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void AnswerError(http::ResponseWriter& w, const std::string& message) {
  try {
    httputil::OutError(w, message);
  } catch (...) {
    // The client is gone; nobody is left to tell.
  }
}

// Opens the "token" query value into the hand-over key; a token that does not
// open is answered with the opening error.
bool OpenToken(http::ResponseWriter& w, http::Request& r, std::string* key) {
  try {
    *key = util::AesDecryptString(r.Query().Get("token"), plugin::AesKey());
    return true;
  } catch (const std::exception& e) {
    AnswerError(w, e.what());
    return false;
  }
}

// Watches a pipe that an upload feeds: once bytes were offered that the reader
// leaves untaken for the wait limit, the pipe's reader side is closed with
// "upload not taken", which fails the write that waits for room. A reader that
// has taken everything offered is never at fault, however long the uploader
// takes to send more.
class TakeWatch {
 public:
  explicit TakeWatch(std::shared_ptr<BlockBuffer> pipe) : st_(std::make_shared<State>()) {
    st_->pipe = std::move(pipe);
    st_->limit = UploadWaitLimit();
    st_->lastChange = Clock::now();
    std::lock_guard l(st_->mu);
    Arm(st_);
  }
  ~TakeWatch() {
    std::lock_guard l(st_->mu);
    st_->stopped = true;
    timer::Stop(st_->timerId);
  }
  TakeWatch(const TakeWatch&) = delete;
  TakeWatch& operator=(const TakeWatch&) = delete;

  void Offer(size_t n) { st_->offered += int64_t(n); }

 private:
  struct State {
    std::mutex mu;  // guards everything but offered
    std::shared_ptr<BlockBuffer> pipe;
    Duration limit{};
    std::atomic<int64_t> offered{0};
    int64_t lastRead = 0;
    TimePoint lastChange;
    uint64_t timerId = 0;
    bool stopped = false;
  };

  // Called with st->mu held.
  static void Arm(const std::shared_ptr<State>& st) {
    Duration step = std::clamp<Duration>(st->limit / 10, 5ms, 1s);
    st->timerId = timer::AfterFunc(step, [st] {
      std::lock_guard l(st->mu);
      if (st->stopped) return;
      int64_t read = st->pipe->ReadedSize();
      TimePoint now = Clock::now();
      if (read != st->lastRead || st->offered <= read) {
        st->lastRead = read;
        st->lastChange = now;
      } else if (now - st->lastChange >= st->limit) {
        st->stopped = true;
        st->pipe->CloseReader(std::make_exception_ptr(Error(kNotTaken)));
        return;
      }
      Arm(st);
    });
  }

  std::shared_ptr<State> st_;
};

// Copies an uploaded part into its pipe; the failure, if any, is returned.
std::exception_ptr FeedPipe(http::BodyReader& src, const std::shared_ptr<BlockBuffer>& pipe,
                            int64_t* copied = nullptr) {
  TakeWatch watch(pipe);
  std::string buf(kCopyBlock, '\0');
  try {
    for (;;) {
      size_t n = src.Read(buf.data(), buf.size());
      if (n == 0) return nullptr;
      watch.Offer(n);
      pipe->Write(buf.data(), n);
      if (copied) *copied += int64_t(n);
    }
  } catch (...) {
    return std::current_exception();
  }
}

std::string Message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// The shared state of a multiple upload: the request's task waits on it for
// Done, the consumer's task calls the supplier, a copy task per file feeds
// the file's pipe.
struct MultiUpload {
  std::mutex fnMu;  // one supplier call at a time; guards reader's use
  http::MultipartReader* reader = nullptr;

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  bool done = false;
  bool over = false;     // the request is answering; the reader is gone
  bool copying = false;  // a copy task feeds `current`
  bool abandoning = false;
  int64_t calls = 0;
  std::shared_ptr<BlockBuffer> current;
  std::exception_ptr failure;

  // Stops feeding the current file and waits for its copy task. With mu held.
  void StopCopy(std::unique_lock<std::mutex>& l) {
    if (copying && current) {
      abandoning = true;
      current->CloseReader();
    }
    cv.wait(l, [this] { return !copying; });
    abandoning = false;
  }

  std::optional<globaldata::BlobFile> Next(const std::shared_ptr<MultiUpload>& self) {
    std::lock_guard fl(fnMu);
    {
      std::unique_lock l(mu);
      if (over) throw Error("upload ended");
      calls++;
      cv.notify_all();
      // The parts can only be read in order: what is left of the previous
      // file goes before the next part is opened.
      StopCopy(l);
      if (failure) std::rethrow_exception(failure);
    }
    http::MultipartPart* part = reader->NextPart();
    if (!part) return std::nullopt;
    std::string field = part->FormName();
    auto size = ParseDecimal(field);
    if (!size || *size < 0) throw Error("invalid file size \"" + field + "\"");
    auto pipe = myioutil::NewBlockReadWriter();
    // A file cut short, or longer than announced, fails at its end for the
    // consumer instead of passing for a whole one.
    pipe->SetExpectSize(*size);
    {
      std::lock_guard l(mu);
      current = pipe;
      copying = true;
    }
    Go("blob-upload-part", [self, part, pipe] {
      auto err = FeedPipe(*part, pipe);
      std::lock_guard l(self->mu);
      if (err) {
        pipe->CloseWithError(err);
        if (!self->abandoning && !self->failure) self->failure = err;
      } else {
        try {
          pipe->Close();
        } catch (...) {
          // "close timeout": the pipe is closed all the same.
        }
      }
      self->copying = false;
      self->cv.notify_all();
    });
    return globaldata::BlobFile{pipe, *size, part->FileName()};
  }
};

void UploadMultiple(http::ResponseWriter& w, http::Request& r, const std::string& key,
                    http::MultipartReader& reader) {
  std::string countText = r.Query().Get("count");
  auto count = ParseDecimal(countText);
  if (!count) {
    AnswerError(w, "invalid count \"" + countText + "\"");
    return;
  }
  auto up = std::make_shared<MultiUpload>();
  up->reader = &reader;
  globaldata::MultiBlobData data;
  data.Files = *count;
  std::weak_ptr<MultiUpload> weak = up;
  data.Done = [weak] {
    if (auto u = weak.lock()) {
      std::lock_guard l(u->mu);
      u->done = true;
      u->cv.notify_all();
    }
  };
  data.ReaderFn = [weak]() -> std::optional<globaldata::BlobFile> {
    auto u = weak.lock();
    if (!u) throw Error("upload ended");
    return u->Next(u);
  };
  // The wait below ends when the request's context does (the server stops).
  CancelScope wake(r.ctx, [up] {
    std::lock_guard l(up->mu);
    up->cv.notify_all();
  });
  globaldata::StoreByKey(key, std::move(data), r.ctx);
  // A job that has stopped waiting for these files ends the upload at once,
  // also when it did so before the upload came.
  globaldata::GiveUpWatch gone(key, [up](const std::string& why) {
    std::lock_guard l(up->mu);
    if (!up->failure) up->failure = std::make_exception_ptr(Error(why));
    up->cv.notify_all();
  });

  std::string failure;
  {
    TimePoint giveUp = Clock::now() + UploadWaitLimit();
    std::unique_lock l(up->mu);
    for (;;) {
      if (up->done || r.ctx.Done()) break;
      if (up->failure) {
        failure = Message(up->failure);
        break;
      }
      if (up->calls == 0 && Clock::now() >= giveUp) {
        failure = kNotTaken;
        break;
      }
      if (up->calls == 0) {
        up->cv.wait_until(l, giveUp);
      } else {
        up->cv.wait(l);
      }
    }
  }
  {
    // No supplier call may use the reader once this returns.
    std::lock_guard fl(up->fnMu);
    std::unique_lock l(up->mu);
    up->over = true;
    up->StopCopy(l);
  }
  if (!failure.empty()) {
    AnswerError(w, failure);
    return;
  }
  r.ctx.WaitFor(1s);
}

void UploadOne(http::ResponseWriter& w, http::Request& r, const std::string& key, http::MultipartReader& reader) {
  http::MultipartPart* part = nullptr;
  try {
    part = reader.NextPart();
    if (!part) throw Error("multipart: no file in the upload");
  } catch (const std::exception& e) {
    AnswerError(w, e.what());
    return;
  }
  auto pipe = myioutil::NewBlockReadWriter();
  globaldata::BlobData blob;
  blob.Name = part->FileName();
  blob.Size = ParseDecimal(r.header.Get("Content-Length")).value_or(0);
  blob.ContentType = part->header.Get("Content-Type");
  blob.Reader = pipe;
  CancelScope wake(r.ctx, [pipe] { pipe->CloseReader(std::make_exception_ptr(Error("upload ended"))); });
  globaldata::StoreByKey(key, std::move(blob), r.ctx);
  // A job that has stopped waiting for the file fails the copy's next write,
  // also when it did so before the upload came.
  struct GivenUp {
    std::mutex mu;
    std::optional<std::string> why;
  };
  auto givenUp = std::make_shared<GivenUp>();
  globaldata::GiveUpWatch gone(key, [pipe, givenUp](const std::string& why) {
    {
      std::lock_guard l(givenUp->mu);
      givenUp->why = why;
    }
    pipe->CloseReader(std::make_exception_ptr(Error(why)));
  });
  int64_t copied = 0;
  if (auto err = FeedPipe(*part, pipe, &copied)) {
    // The consumer must see a failure, never a clean end: a script cut in the
    // middle of a statement would otherwise run the half that arrived.
    pipe->CloseWithError(err);
    AnswerError(w, Message(err));
    return;
  }
  try {
    pipe->Close();
  } catch (...) {
    // "close timeout": the reader finds the end all the same.
  }
  // The entry stays a moment longer for a consumer that looks it up late.
  r.ctx.WaitFor(1s);
  // A file that fitted the pipe's room whole, given up before it was read,
  // reached nobody.
  std::lock_guard l(givenUp->mu);
  if (givenUp->why && pipe->ReadedSize() < copied) AnswerError(w, *givenUp->why);
}

}  // namespace

void SetUploadWaitLimit(Duration d) {
  uploadWaitLimitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

Duration UploadWaitLimit() {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(uploadWaitLimitNs.load()));
}

std::string SealBlobKey(const std::string& key) { return util::AesEncryptString(key, plugin::AesKey()); }

void BlobInfoHandle(http::ResponseWriter& w, http::Request& r) {
  std::unique_ptr<http::MultipartReader> mr;
  http::BodyReader* src = r.body.get();
  if (r.header.Get("Content-Type").find("multipart/form-data") != std::string::npos) {
    try {
      mr = r.Multipart();
      src = mr->NextPart();
      if (!src) throw Error("multipart: no file in the body");
    } catch (const std::exception& e) {
      AnswerError(w, e.what());
      return;
    }
  }
  datautil::BlobInfo info;
  try {
    auto reader = myioutil::ReadFunc([src](void* p, size_t n) -> size_t { return src ? src->Read(p, n) : 0; });
    info = datautil::GetBlobReaderInfo(*reader);
  } catch (const std::exception& e) {
    AnswerError(w, e.what());
    return;
  }
  httputil::OutOk(w, nlohmann::ordered_json(info));
}

void BlobDownloadHandle(http::ResponseWriter& w, http::Request& r) {
  std::string key;
  if (!OpenToken(w, r, &key)) return;
  auto entry = globaldata::Load(key);
  auto* blob = entry ? std::any_cast<globaldata::BlobData>(&*entry) : nullptr;
  // Another kind of entry (an upload of several files, a job's source) is
  // refused and left where it is.
  if (r.method != "GET" || !blob || !blob->Reader) {
    AnswerError(w, kInvalidRequest);
    return;
  }
  auto pipe = blob->Reader;
  // However the download ends, the producer's further writes fail.
  struct ReaderCloser {
    std::shared_ptr<BlockBuffer> pipe;
    ~ReaderCloser() { pipe->CloseReader(); }
  } closeAtEnd{pipe};
  CancelScope wake(r.ctx, [pipe] { pipe->CloseReader(); });

  auto& h = w.Header();
  h.Set("Content-Type", "application/octet-stream");
  if (blob->Size > 0) h.Set("Content-Length", std::to_string(blob->Size));
  if (!blob->Name.empty()) h.Set("Content-Disposition", "attachment;filename=" + http::PathSegmentEscape(blob->Name));
  h.Set("Content-Transfer-Encoding", "binary");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string buf(kCopyBlock, '\0');
  try {
    // Status and headers go out before the first byte: the browser shows the
    // download while the export is still producing it.
    w.WriteHeader(200);
    w.Flush();
    for (;;) {
      size_t n = pipe->Read(buf.data(), buf.size());
      if (n == 0) break;
      w.Write(buf.data(), n);
    }
  } catch (const std::exception& e) {
    // The status line has gone out: the envelope follows what was sent.
    AnswerError(w, e.what());
  }
}

void BlobUploadHandle(http::ResponseWriter& w, http::Request& r) {
  std::string key;
  if (!OpenToken(w, r, &key)) return;
  bool multiple = r.Query().Has("multiple");
  if (r.method != "POST") {
    AnswerError(w, kInvalidRequest);
    return;
  }
  std::unique_ptr<http::MultipartReader> mr;
  try {
    mr = r.Multipart();
  } catch (const std::exception& e) {
    AnswerError(w, e.what());
    return;
  }
  if (multiple) {
    UploadMultiple(w, r, key, *mr);
  } else {
    UploadOne(w, r, key, *mr);
  }
}

}  // namespace tolvan::common
