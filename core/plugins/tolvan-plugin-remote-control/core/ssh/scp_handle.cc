// The terminal's browser transfers: "scpUpload" and "scpDownload" prepare a
// URL with an opaque token (the connection's own registry key and the path),
// and "/ssh/scp" moves the bytes over the terminal's SSH client with SCP.
#include <nlohmann/json.hpp>

#include "core/common/http/multipart.h"
#include "core/common/runtime/log.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/copy.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/terminal.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/scp/scp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

using json = nlohmann::json;
using common::shellQuoteIn;

struct scpUploadReq {
  std::string GlobalDataId;
  std::string Path;
  int64_t Size = 0;
};

struct scpDownloadReq {
  std::string GlobalDataId;
  std::string Path;
};

// An uploaded file must not turn executable.
constexpr const char* kUploadMode = "0644";

// A download whose host sends nothing for this long ends (short).
constexpr Duration kScpDownloadIdle = std::chrono::seconds(30);

// The exit status of the upload test for a target that is a folder.
constexpr int kTargetIsFolder = 9;

nlohmann::ordered_json Null() { return nullptr; }

using rpc::ReplyError;

// The client and charset of the connection, and a fresh session on it.
std::unique_ptr<sshclient::Session> CommandSession(const rpc::ConnPtr& conn, std::string& charset) {
  auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient).value_or(nullptr);
  if (!client) throw Error("ssh connection closed");
  charset = common::SessionGet<std::string>(conn, common::kCharset).value_or("UTF-8");
  return client->NewSession(conn->Ctx());
}

std::string ReadableFileTest(const std::string& path, const std::string& charset) {
  std::string p = shellQuoteIn(path, charset);
  return "test -f " + p + " && test -r " + p;
}

// The same test for an upload's target, which exits kTargetIsFolder first
// when the target is a folder (scp would put the file inside it).
std::string UploadTargetTest(const std::string& path, const std::string& charset) {
  return "test -d " + shellQuoteIn(path, charset) + " && exit " + std::to_string(kTargetIsFolder) + "; " +
         ReadableFileTest(path, charset);
}

std::string PluginUrl(const rpc::ConnPtr& conn, const std::string& token) {
  auto req = common::GetHttpReq(conn);
  if (!req) throw Error("no http request of the connection");
  http::Request copy = *req;
  return plugin::FormatPluginUrl(copy, "ssh/scp?token=" + strutil::QueryEscape(token));
}

// The session for the file test, or false once the failure was answered.
bool OpenTestSession(const rpc::ConnPtr& conn, const packet::Packet& req, std::string& charset,
                     std::unique_ptr<sshclient::Session>& s) {
  try {
    s = CommandSession(conn, charset);
    return true;
  } catch (const std::exception& e) {
    ReplyError(conn, req, e.what());
    return false;
  }
}

// Seals the token into its URL and answers with it. The token names this
// connection whatever the page sent.
void AnswerWithUrl(const rpc::ConnPtr& conn, const packet::Packet& req, const json& token,
                   const std::function<void(const std::string& uri)>& answer) {
  try {
    answer(PluginUrl(conn, util::AesEncryptJson(token, plugin::AesKey())));
  } catch (const rpc::ConnClosedError&) {
    // The page went away: no one to answer.
  } catch (const std::exception& e) {
    ReplyError(conn, req, e.what());
  }
}

std::string OwnKey(const rpc::ConnPtr& conn) {
  return common::SessionGet<std::string>(conn, common::kGlobalDataId).value_or("");
}

// The remote's message and the path go into a page of the backend's own
// origin: as text, never as markup.
void HtmlError(http::ResponseWriter& w, const std::string& text) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  w.Write("<h1>" + strutil::HtmlEscape(text) + "</h1>");
}

// The session's SSH client and charset, by the token's registry key.
bool FindSession(const std::string& globalDataId, ClientPtr& client, std::string& charset) {
  auto conn = common::LookupSession(globalDataId);
  if (!conn) return false;
  client = common::SessionGet<ClientPtr>(conn, common::kSshClient).value_or(nullptr);
  charset = common::SessionGet<std::string>(conn, common::kCharset).value_or("UTF-8");
  return client != nullptr;
}

// The parent folder of a path: before the last "/" or "\", "." with none,
// the separator itself when it is the first character.
std::string ParentDir(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return ".";
  if (at == 0) return path.substr(0, 1);
  return path.substr(0, at);
}

class PartReader : public myioutil::Reader {
 public:
  explicit PartReader(http::MultipartPart* p) : p_(p) {}
  size_t Read(void* buf, size_t n) override { return p_->Read(buf, n); }

 private:
  http::MultipartPart* p_;
};

void ScpDownload(http::ResponseWriter& w, http::Request& r) {
  scpDownloadReq token;
  try {
    json j;
    util::AesDecryptJson(r.Query().Get("token"), j, plugin::AesKey());
    token.GlobalDataId = jsonrecord::Field<std::string>(j, "globalDataId");
    token.Path = jsonrecord::Field<std::string>(j, "path");
  } catch (const std::exception& e) {
    HtmlError(w, e.what());
    return;
  }
  ClientPtr conn;
  std::string charset;
  if (!FindSession(token.GlobalDataId, conn, charset)) {
    HtmlError(w, "ssh connection closed");
    return;
  }
  std::shared_ptr<scp::Client> client;
  try {
    client = scp::NewClientBySSH(conn, charset);
  } catch (const std::exception& e) {
    HtmlError(w, e.what());
    return;
  }
  std::shared_ptr<scp::ScpReadCloser> stream;
  scp::FileInfos info;
  try {
    stream = client->DownloadReader(token.Path, &info);
  } catch (const std::exception& e) {
    client->Close();
    HtmlError(w, e.what());
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition", "attachment;filename=" + http::PathSegmentEscape(info.Filename));
  w.Header().Set("Content-Length", std::to_string(info.Size));
  w.WriteHeader(200);
  try {
    // The browser shows the download at once, and has every byte as soon as
    // it is copied, whatever the host does after.
    w.Flush();
    struct ResponseSink : myioutil::Writer {
      http::ResponseWriter& w;
      explicit ResponseSink(http::ResponseWriter& rw) : w(rw) {}
      void Write(const void* p, size_t n) override { w.Write(p, n); }
    } sink(w);
    scp::CopyDownload(sink, *stream, info.Size, kScpDownloadIdle, [&w] { return w.ClientGone(); });
    w.Flush();
  } catch (const std::exception& e) {
    // The status is out: the answer ends short and the browser fails it.
    log::Warn("ssh/scp: download of {} stopped: {}", token.Path, e.what());
    stream->Error(std::current_exception());
    client->Close();
    return;
  }
  try {
    stream->Close();
  } catch (const std::exception& e) {
    log::Debug("ssh/scp: download end: {}", e.what());
  }
  client->Close();
}

void ScpUpload(http::ResponseWriter& w, http::Request& r) {
  UploadStart up;
  scpUploadReq token;
  if (!openUpload(w, r, up, [&token](const json& j) {
        token.GlobalDataId = jsonrecord::Field<std::string>(j, "globalDataId");
        token.Path = jsonrecord::Field<std::string>(j, "path");
        token.Size = jsonrecord::Field<int64_t>(j, "size");
      }))
    return;
  http::MultipartPart* part = up.part;
  ClientPtr conn;
  std::string charset;
  if (!FindSession(token.GlobalDataId, conn, charset)) {
    httputil::OutResult(w, 2, "ssh connection closed", Null());
    return;
  }
  if (std::string why = scp::UploadNameError(token.Path); !why.empty()) {
    httputil::OutResult(w, 3, why, Null());
    return;
  }
  std::shared_ptr<scp::Client> client;
  std::unique_ptr<sshclient::Session> cmd;
  try {
    client = scp::NewClientBySSH(conn, charset);
    cmd = conn->NewSession(r.ctx);
  } catch (const std::exception& e) {
    if (client) client->Close();
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }
  struct Closer {
    std::shared_ptr<scp::Client>& c;
    ~Closer() { c->Close(); }
  } closer{client};

  std::exception_ptr err;
  std::string out = cmd->Output("mkdir -p " + shellQuoteIn(ParentDir(token.Path), charset), &err);
  cmd->Close();
  if (err) {
    httputil::OutResult(w, 3,
                        "failed to create parent directory: " + ExceptionMessage(err) +
                            ", output: " + charsetutil::ConvertCharset(out, charset, "UTF-8"),
                        Null());
    return;
  }
  try {
    client->Upload(r.ctx, std::make_shared<PartReader>(part), token.Path, kUploadMode, token.Size);
  } catch (const myioutil::EofError&) {
    // The end of the stream counts as a finished copy.
  } catch (const std::exception& e) {
    httputil::OutResult(w, 3, e.what(), Null());
    return;
  }

  std::unique_ptr<sshclient::Session> check;
  try {
    check = conn->NewSession(r.ctx);
  } catch (const std::exception& e) {
    httputil::OutResult(w, 3, std::string("upload completed but verification failed: ") + e.what(), Null());
    return;
  }
  std::string p = shellQuoteIn(token.Path, charset);
  out = check->Output("test -f " + p + " && stat -c %s " + p + " 2>/dev/null || stat -f %z " + p + " 2>/dev/null",
                  &err);
  check->Close();
  if (err) {
    httputil::OutResult(w, 3, "upload completed but file not found on server: " + ExceptionMessage(err), Null());
    return;
  }
  int64_t got = 0;
  bool ok = true;
  try {
    got = strutil::ParseInt64("strconv.ParseInt", strutil::TrimSpace(out));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || got != token.Size) {
    httputil::OutResult(w, 3,
                        "upload completed but file size mismatch: expected " + std::to_string(token.Size) + ", got " +
                            std::to_string(ok ? got : 0),
                        Null());
    return;
  }
  httputil::OutResult(w, 0, "", nlohmann::ordered_json(""));
}

}  // namespace

bool openUpload(http::ResponseWriter& w, http::Request& r, UploadStart& up,
                const std::function<void(const nlohmann::json&)>& decode) {
  try {
    up.reader = r.Multipart();
    up.part = up.reader->NextPart();
    if (!up.part) throw Error("http: no multipart part");
    json j;
    util::AesDecryptJson(r.Query().Get("token"), j, plugin::AesKey());
    decode(j);
  } catch (const std::exception& e) {
    httputil::OutResult(w, 3, e.what(), Null());
    return false;
  }
  return true;
}

void scpUploadHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  std::string charset;
  std::unique_ptr<sshclient::Session> s;
  if (!OpenTestSession(conn, req, charset, s)) return;
  scpUploadReq in;
  try {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    in.Path = jsonrecord::Field<std::string>(j, "path");
    in.Size = jsonrecord::Field<int64_t>(j, "size");
  } catch (const std::exception& e) {
    s->Close();
    ReplyError(conn, req, e.what());
    return;
  }
  if (std::string why = scp::UploadNameError(in.Path); !why.empty()) {
    s->Close();
    ReplyError(conn, req, why);
    return;
  }
  bool existed = true;
  try {
    s->Run(UploadTargetTest(in.Path, charset), conn->Ctx());
  } catch (const sshclient::ExitError& e) {
    if (e.ExitStatus() == kTargetIsFolder) {
      s->Close();
      ReplyError(conn, req, "upload target is a folder: " + in.Path);
      return;
    }
    existed = false;
  } catch (const std::exception&) {
    existed = false;
  }
  s->Close();
  json token = {{"globalDataId", OwnKey(conn)}, {"path", in.Path}, {"size", in.Size}};
  AnswerWithUrl(conn, req, token, [&](const std::string& uri) {
    conn->Reply("scpUpload", nlohmann::ordered_json{{"uri", uri}, {"existed", existed}}, req);
  });
}

void scpDownloadHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  std::string charset;
  std::unique_ptr<sshclient::Session> s;
  if (!OpenTestSession(conn, req, charset, s)) return;
  std::string path(req.Bytes());
  try {
    s->Run(ReadableFileTest(path, charset), conn->Ctx());
  } catch (const sshclient::ExitError&) {
    s->Close();
    ReplyError(conn, req, "path: " + path + " file does not exist or operation not permitted");
    return;
  } catch (const std::exception& e) {
    // The transfer itself will tell what is wrong.
    log::Debug("ssh: scpDownload test of {}: {}", path, e.what());
  }
  s->Close();
  json token = {{"globalDataId", OwnKey(conn)}, {"path", path}};
  AnswerWithUrl(conn, req, token, [&](const std::string& uri) { conn->Reply("scpDownload", uri, req); });
}

void ScpMix(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") ScpDownload(w, r);
  else if (r.method == "POST") ScpUpload(w, r);
}

}  // namespace tolvan::remotecontrol::ssh
