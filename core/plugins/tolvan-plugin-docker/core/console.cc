#include "core/plugins/tolvan-plugin-docker/core/console.h"

#include <nlohmann/json.hpp>

#include <any>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/common/http/multipart.h"
#include "core/common/http/url.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"
#include "core/plugins/tolvan-plugin-docker/core/exec_end.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"
#include "core/plugins/tolvan-plugin-docker/core/tasks.h"

namespace tolvan::docker {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

// Over "nc -U" the end of the program never reaches us: output quiet this
// long makes the console ask the engine whether the exec is over.
constexpr auto kQuietInspect = std::chrono::seconds(1);

// From the last byte of an upload taken to the engine's word that the file
// went out: the last chunk and the end of file still cross the exec stream.
constexpr auto kSentWait = std::chrono::seconds(60);
constexpr size_t kCopyBlock = 64 * 1024;
// How long an offered download waits for the page to fetch it.
constexpr auto kFetchWait = std::chrono::seconds(60);

// The program's terminal input. Keystrokes and the engine's frames come from
// two tasks; each write goes out whole.
class ExecInput : public myioutil::Writer {
 public:
  explicit ExecInput(net::ConnPtr c) : c_(std::move(c)) {}
  void Write(const void* p, size_t n) override {
    std::lock_guard l(mu_);
    c_->Write(p, n);
  }
  using myioutil::Writer::Write;

 private:
  std::mutex mu_;
  net::ConnPtr c_;
};

// The page's answer to a pending upload, handed from the input task to the
// engine's task that waits for it. One answer per wait; answers that come
// while none waits, or a second one, are dropped.
class UploadAnswer {
 public:
  struct Answer {
    std::string method, payload;
  };
  // A fresh wait, opened before the page is asked.
  void Open() {
    std::lock_guard l(mu_);
    waiting_ = true;
    got_.reset();
  }
  void Offer(std::string method, std::string payload) {
    std::lock_guard l(mu_);
    if (!waiting_ || got_) return;
    got_ = Answer{std::move(method), std::move(payload)};
    cv_.notify_all();
  }
  // The answer, or none once ctx ended first.
  std::optional<Answer> Wait(const Context& ctx) {
    CancelScope wake(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return got_.has_value() || ctx.Done(); });
    waiting_ = false;
    auto a = std::move(got_);
    got_.reset();
    return a;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::optional<Answer> got_;
};

// What an upload token names in the registry: the file the engine reads
// and the writer the route fills.
struct ConsoleUpload {
  zmodem::ZModemFilePtr File;
  std::shared_ptr<myioutil::WriteCloser> Writer;
  // The first post feeds the file; a second would interleave with it.
  std::shared_ptr<std::atomic<bool>> Taken = std::make_shared<std::atomic<bool>>(false);
};

// Asks the page for a file for `rz`; null when it declines, goes away or
// names a file that cannot be.
zmodem::ZModemFilePtr AskUpload(const std::weak_ptr<rpc::Conn>& weak, const rpc::ChannelPtr& ch,
                                const std::shared_ptr<UploadAnswer>& answer) {
  answer->Open();
  if (!SendText(ch, "containerConsoleZmodemSend", "")) return nullptr;
  auto a = answer->Wait(ch->GetContext());
  if (!a || a->method != "containerConsoleZmodemUploadFile") return nullptr;
  auto conn = weak.lock();
  if (!conn) return nullptr;
  ContainerZmodemUploadFileResponse r;
  try {
    r = DecodeZmodemUploadFileResponse(a->payload);
    if (r.FileSize < 0) throw Error("negative file size " + std::to_string(r.FileSize));
  } catch (const std::exception& e) {
    log::Info("docker: console upload answer refused: {}", e.what());
    return nullptr;
  }
  auto [file, writer] = zmodem::NewZModemFile(r.Filename, r.FileSize);
  // The upload goes with the console: once it is closed nothing reads the file.
  std::string key = globaldata::Store(ConsoleUpload{file, writer}, ch->GetContext());
  try {
    json token = {{"reqId", key}, {"filename", r.Filename}, {"fileSize", r.FileSize}};
    std::string url = PluginUrl(
        conn, "zmodem-file-upload?token=" + strutil::QueryEscape(util::AesEncryptJson(token, plugin::AesKey())));
    if (!SendText(ch, "containerConsoleZmodemUploadFile", url)) return nullptr;
  } catch (const std::exception& e) {
    log::Warn("docker: console upload of {} not offered: {}", r.Filename, e.what());
    return nullptr;
  }
  return file;
}

std::shared_ptr<zmodem::ZModem> NewConsoleZModem(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                                 const std::shared_ptr<myioutil::Writer>& input,
                                                 const std::shared_ptr<UploadAnswer>& answer) {
  std::weak_ptr<rpc::Conn> weak = conn;
  zmodem::ZModemConsumer c;
  c.Writer = input;
  c.EchoWriter = myioutil::WriteFunc([ch](const void* p, size_t n) {
    ch->Send(packet::CreatePacket("containerConsoleShell", 0, std::string(static_cast<const char*>(p), n)));
  });
  c.OnUpload = [weak, ch, answer] { return AskUpload(weak, ch, answer); };
  c.OnUploadSkip = [weak](const zmodem::ZModemFilePtr& f) {
    auto conn = weak.lock();
    if (!conn) return;
    try {
      conn->Send("containerConsoleZmodemSkip", zmodem::ToJson(*f));
    } catch (const std::exception& e) {
      log::Debug("docker: containerConsoleZmodemSkip not sent: {}", e.what());
    }
  };
  // The page names the file as the container's sz sent it: a plain name.
  c.OnCheckDownload = zmodem::KeepPlainName;
  c.OnDownload = [weak, ch](const zmodem::ZModemFilePtr& f, const std::shared_ptr<byteutil::BlockBuffer>& r) {
    auto conn = weak.lock();
    if (!conn) throw Error("the session is closed");
    if (f->Size < 0) throw Error("negative file size");
    std::string key = globaldata::Store(ContainerConsoleDownloadInfo{f, r}, ch->GetContext());
    ContainerConsoleDownloadReq d{f->Filename, f->Size, PluginUrl(conn, "zmodem-file-download?token=" + key)};
    json j = {{"filename", d.Filename}, {"fileSize", d.FileSize}, {"url", d.Url}};
    ch->Send(packet::CreatePacket("containerConsoleZmodemReceive", 0, j.dump()));
    // A page that never fetches the file would hold the transfer, and the
    // console's output behind it, for good.
    Go("docker-zmodem-fetch-wait", [r, ctx = ch->GetContext()] {
      if (ctx.WaitFor(kFetchWait)) return;
      if (r->ReadedSize() == 0) r->CloseReader(std::make_exception_ptr(Error("the page did not fetch the file")));
    });
  };
  return zmodem::ZModem::New(std::move(c));
}

// Keystrokes and sizes until the channel ends.
void ReadInput(const rpc::ChannelPtr& ch, const std::shared_ptr<myioutil::Writer>& exec,
               const engine::ClientPtr& client, const std::string& execId,
               const std::shared_ptr<UploadAnswer>& answer) {
  for (;;) {
    packet::Packet p, sub;
    try {
      p = ch->Read();
      sub = p.SubPacket();
    } catch (const std::exception& e) {
      log::Debug("docker: console input ends: {}", e.what());
      return;
    }
    if (sub.Method() == "containerConsoleShell") {
      std::string bytes(sub.Bytes());
      try {
        exec->Write(bytes.data(), bytes.size());
      } catch (const std::exception& e) {
        log::Debug("docker: console keystrokes dropped: {}", e.what());
      }
    } else if (sub.Method() == "containerConsoleResize") {
      auto [width, height] = DecodeConsoleSize(sub.Bytes());
      try {
        client->ExecResize(ch->GetContext(), execId, height, width);
      } catch (const std::exception& e) {
        log::Debug("docker: console resize {}x{}: {}", width, height, e.what());
      }
    } else if (answer && (sub.Method() == "containerConsoleZmodemUploadFile" ||
                          sub.Method() == "containerConsoleZmodemSkip")) {
      answer->Offer(std::string(sub.Method()), std::string(sub.Bytes()));
    }
    // Anything else (the transfer answers of a console without ZMODEM
    // included) is not for this console.
  }
}

// Over only with an exit code: an exec whose start has not registered yet
// is not running either.
bool ExecRunning(const engine::ClientPtr& client, const Context& ctx, const std::string& id) {
  json j = json::parse(client->ExecInspect(ctx, id), nullptr, false);
  const json* r = jsonrecord::FindKey(j, "Running");
  const json* code = jsonrecord::FindKey(j, "ExitCode");
  return !r || !r->is_boolean() || r->get<bool>() || !code || !code->is_number_integer();
}

bool TabOverNc(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(kConfigKey);
  if (!v) return false;
  return docker::OverNc(std::any_cast<const DockerConnConfig&>(*v));
}

}  // namespace

ContainerConsoleReq DecodeContainerConsoleReq(std::string_view text) {
  ContainerConsoleReq r;
  json j = json::parse(text);
  Object o(j, "ContainerConsoleReq");
  o.Read("id", r.Id);
  o.Read("cmd", r.Cmd);
  o.Read("user", r.User);
  o.Read("width", r.Width);
  o.Read("height", r.Height);
  o.Read("privileged", r.Privileged);
  o.Read("zmodem", r.Zmodem);
  return r;
}

ContainerZmodemUploadFileResponse DecodeZmodemUploadFileResponse(std::string_view text) {
  ContainerZmodemUploadFileResponse r;
  json j = json::parse(text);
  Object o(j, "ContainerZmodemUploadFileResponse");
  o.Read("filename", r.Filename);
  o.Read("fileSize", r.FileSize);
  return r;
}

std::pair<uint32_t, uint32_t> DecodeConsoleSize(std::string_view p) {
  auto at = [&](size_t off) -> uint32_t {
    if (p.size() < off + 4) return 0;
    return uint32_t(uint8_t(p[off])) << 24 | uint32_t(uint8_t(p[off + 1])) << 16 | uint32_t(uint8_t(p[off + 2])) << 8 |
           uint32_t(uint8_t(p[off + 3]));
  };
  return {at(0), at(4)};
}

void containerConsoleHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& req) {
  const Context ctx = ch->GetContext();
  ContainerConsoleReq r;
  engine::ClientPtr client;
  std::string execId;
  net::ConnPtr exec;
  try {
    r = DecodeContainerConsoleReq(req.Bytes());
    client = getApiClient(conn);
    engine::Client::ExecConfig c;
    c.cmd = {r.Cmd};
    c.user = r.User;
    c.privileged = r.Privileged;
    c.attachStdin = true;
    c.tty = true;
    c.height = r.Height;
    c.width = r.Width;
    execId = client->ExecCreate(ctx, r.Id, c);
    exec = client->ExecAttachTty(ctx, execId, r.Height, r.Width);
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  bool overNc = TabOverNc(conn);
  auto input = std::make_shared<ExecInput>(exec);
  std::shared_ptr<UploadAnswer> answer;
  std::shared_ptr<zmodem::ZModem> zm;
  if (r.Zmodem) {
    answer = std::make_shared<UploadAnswer>();
    zm = NewConsoleZModem(conn, ch, input, answer);
  }
  // The page closing the channel ends the program's stream at once, and a
  // transfer under way with it (one waiting for a download nobody fetches
  // included).
  CancelScope watcher(ctx, [exec, zm] {
    exec->Close();
    if (zm) zm->Close();
  });
  std::string failure;
  {
    TaskGroup tasks;
    tasks.Start("docker-console-input",
                [ch, input, client, execId, answer] { ReadInput(ch, input, client, execId, answer); });
    std::vector<char> buf(32 * 1024);
    // Nothing is awaited once the engine says the program is over: what it
    // wrote came before the quiet.
    ExecEndReader<net::Conn> quiet(*exec, kQuietInspect, Clock::duration::zero(), [&] {
      if (ctx.Done()) throw net::TimeoutError();
      return !ExecRunning(client, ctx, execId);
    });
    try {
      for (;;) {
        size_t n = overNc ? quiet.Read(buf.data(), buf.size()) : exec->Read(buf.data(), buf.size());
        if (n == 0) break;
        if (zm)
          zm->Write(buf.data(), n);
        else
          ch->Send(packet::CreatePacket("containerConsoleShell", 0, std::string(buf.data(), n)));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    exec->Close();
    // A transfer still under way ends with the console.
    if (zm && zm->GetStatus() != zmodem::StatusIdle) zm->Close();
    CloseChannel(ch, failure.empty() ? 0 : 1, failure);
  }
}

void ZModemUploadHandle(http::ResponseWriter& w, http::Request& r) {
  std::unique_ptr<http::MultipartReader> form;
  http::MultipartPart* part = nullptr;
  ContainerZmodemUploadFileInfo info;
  try {
    form = r.Multipart();
    part = form->NextPart();
    if (!part) throw Error("http: no multipart part");
    json j;
    util::AesDecryptJson(r.Query().Get("token"), j, plugin::AesKey());
    Object o(j, "ContainerZmodemUploadFileInfo");
    o.Read("reqId", info.DataId);
    o.Read("filename", info.Filename);
    o.Read("fileSize", info.FileSize);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  auto up = globaldata::LoadAs<ConsoleUpload>(info.DataId);
  if (!up) return httputil::OutResult(w, 2, "zmodem closed", nlohmann::ordered_json(nullptr));
  if (up->Taken->exchange(true)) return httputil::OutError(w, "the upload is already under way");
  // The engine's read of the file ends however the upload ends.
  struct Closer {
    std::shared_ptr<myioutil::WriteCloser> w;
    ~Closer() { w->Close(); }
  } closer{up->Writer};
  std::vector<char> buf(kCopyBlock);
  try {
    // The file is as long as the page said: more is not taken, less ends
    // the transfer short.
    int64_t done = 0;
    while (done < info.FileSize) {
      size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), info.FileSize - done));
      size_t n = part->Read(buf.data(), want);
      if (n == 0)
        throw Error("upload body ended after " + std::to_string(done) + " of " + std::to_string(info.FileSize) +
                    " bytes");
      done += int64_t(n);
      up->Writer->Write(buf.data(), n);
    }
    up->Writer->Close();
    // The engine has taken the bytes; whether they reached `rz` is its word.
    if (up->File->sent) up->File->sent->Wait(kSentWait);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  httputil::OutResult(w, 0, "", nlohmann::ordered_json(""));
}

void ZModemDownloadHandle(http::ResponseWriter& w, http::Request& r) {
  auto info = globaldata::LoadAs<ContainerConsoleDownloadInfo>(r.Query().Get("token"));
  if (!info || info->Taken->exchange(true)) return httputil::OutError(w, "no data");
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment;filename=" + http::PathSegmentEscape(info->File->Filename));
  w.Header().Set("Content-Length", std::to_string(info->File->Size));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "no-store");
  std::string failure;
  std::vector<char> buf(kCopyBlock);
  int64_t sent = 0;
  try {
    for (size_t n; (n = info->Reader->Read(buf.data(), buf.size())) > 0;) {
      if (sent + int64_t(n) > info->File->Size) throw Error("the file is longer than announced");
      w.Write(buf.data(), n);
      sent += int64_t(n);
    }
    if (sent != info->File->Size) throw Error("the file ended short");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  info->Reader->CloseReader();
  if (failure.empty()) return;
  // Once the file's head went out the answer ends short, which the browser
  // counts as a failed download; an error text there would become the file.
  if (w.HeaderWritten()) {
    log::Info("docker: zmodem download of {} failed: {}", info->File->Filename, failure);
    return;
  }
  w.Header().Del("Content-Disposition");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Type");
  try {
    httputil::OutError(w, failure);
  } catch (const std::exception& e) {
    log::Info("docker: zmodem download: {}", e.what());
  }
}

}  // namespace tolvan::docker
