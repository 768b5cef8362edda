/*
 * Runs the two import jobs, SQL scripts and workbooks, in which the page uploads and the engine
 * reads. Both handlers take a database handle, build an upload URL around a fresh key, and call
 * AwaitUpload, which returns what was published under that key or closes the channel itself. The
 * engine then reads from that entry while JobReport carries progress and errors to the channel,
 * and the handler closes it with 0 or 1. Guards on the stack let go of the upload, and in the SQL
 * job of the connection, when the handler returns.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"

#include "core/common/http/http.h"
#include "core/common/runtime/timeout.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

using namespace std::chrono_literals;

namespace tolvan::handfunc {

namespace {

// How long the page has, from "importInfo", to say so and upload.
constexpr Duration kUploadWait = 300s;

// The path already ends in token=, so the encrypted key is simply appended, escaped for use in a
// query. Throws without a stored request; both handlers turn that into a close.
std::string UploadUrl(const rpc::ConnPtr& conn, const std::string& path, const std::string& key) {
  std::shared_ptr<http::Request> httpReq;
  if (auto v = conn->Session().Load(std::string(kHttpReqKey))) httpReq = std::any_cast<std::shared_ptr<http::Request>>(*v);
  if (!httpReq) throw Error("session has no http request");
  std::string token = util::AesEncryptString(key, plugin::AesKey());
  return plugin::FormatPluginUrl(*httpReq, path + strutil::QueryEscape(token));
}

// However the job ends, an upload under its key, now or later, is let go
// with an error instead of waiting for a reader that will never come.
struct GiveUpAtEnd {
  std::string key;
  ~GiveUpAtEnd() { globaldata::GiveUp(key, "the import did not take the upload", kUploadWait); }
};

// Sends "importInfo", waits for the page's "importInfo" and then for the
// upload to be published, all within 300 s. nullopt: the channel was closed
// with why.
std::optional<std::any> AwaitUpload(const rpc::ChannelPtr& ch, const std::string& url, const std::string& key) {
  try {
    ch->Send(packet::CreatePacket("importInfo", 0, url));
  } catch (const std::exception& e) {
    CloseJobChannel(ch, 1, e.what());
    return std::nullopt;
  }
  // One deadline covers both waits: when the page answers after 100 s, the upload has 200 s left
  // to be published.
  const TimePoint until = Clock::now() + kUploadWait;
  packet::Packet p;
  try {
    p = ch->ReadTimeout(kUploadWait);
  } catch (const std::exception& e) {
    CloseJobChannel(ch, 1, e.what());
    return std::nullopt;
  }
  packet::Packet m;
  try {
    // The message read is an envelope; the method to check is that of the packet inside it.
    m = p.SubPacket();
  } catch (const std::exception& e) {
    CloseJobChannel(ch, 1, e.what());
    return std::nullopt;
  }
  if (m.Method() != "importInfo") {
    CloseJobChannel(ch, 1, "invalid request");
    return std::nullopt;
  }
  // The page says so as it starts the upload, which may reach the backend
  // a little later.
  if (auto entry = globaldata::LoadWait(key, ch->GetContext(), until)) return entry;
  CloseJobChannel(ch, 1, "file not uploaded");
  return std::nullopt;
}

}  // namespace

ImportSqlReq DecodeImportSqlReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ImportSqlReq");
  ImportSqlReq r;
  o.Read("db", r.DbName);
  o.Read("schema", r.Schema);
  o.Read("mergeExec", r.MergeExec);
  o.Read("continueOnError", r.ContinueOnError);
  o.Read("asyncInsert", r.AsyncInsert);
  return r;
}

ImportXlsxReq DecodeImportXlsxReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ImportXlsxReq");
  ImportXlsxReq r;
  o.Read("db", r.DbName);
  o.Read("schema", r.Schema);
  o.Read("continueOnError", r.ContinueOnError);
  o.Read("batch", r.Batch);
  o.Read("insertOrUpdate", r.InsertOrUpdate);
  o.Read("asyncInsert", r.AsyncInsert);
  return r;
}

void ChannelImportSqlHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                            const ImportSqlFactory& factory) {
  ImportSqlReq req;
  try {
    req = DecodeImportSqlReq(request);
  } catch (const std::exception& e) {
    return CloseJobChannel(ch, 1, e.what());
  }
  ImportHandle db;
  try {
    // A connection of this job's own, closed by closeDb below, unlike the workbook import, which
    // borrows the pool's handle. An empty DbName falls back to Schema.
    db = GetPool(conn)->TempConn(req.DbName.empty() ? req.Schema : req.DbName);
  } catch (const std::exception& e) {
    return CloseJobChannel(ch, 1, e.what());
  }
  // Declared before provider and giveUp, so it is destroyed after them: the upload is let go and
  // the provider released before the connection closes.
  struct CloseAtEnd {
    ImportHandle db;
    ~CloseAtEnd() { db->Close(); }
  } closeDb{db};
  imports::ImportProviderPtr provider;
  std::string url;
  const std::string key = util::NewUUID();
  // In place before the URL can reach the page, so no later return leaves an upload waiting.
  GiveUpAtEnd giveUp{key};
  try {
    // The factory runs before the page hears anything, so its failure closes the channel with no
    // upload begun.
    provider = factory(db, req);
    url = UploadUrl(conn, "blob-upload?multiple&token=", key);
  } catch (const std::exception& e) {
    return CloseJobChannel(ch, 1, e.what());
  }
  auto entry = AwaitUpload(ch, url, key);
  if (!entry) return;
  // The pointer form of any_cast gives null for another type instead of throwing. files points
  // into entry, which must stay alive until the end.
  auto* files = std::any_cast<globaldata::MultiBlobData>(&*entry);
  if (!files) return CloseJobChannel(ch, 1, "invalid request");
  JobReport report(ch, "importProcess", true);
  imports::NextFileFunc next = [files]() -> std::optional<imports::ImportFile> {
    auto f = files->ReaderFn();
    if (!f) return std::nullopt;
    return imports::ImportFile{f->Reader, f->Size, f->Name};
  };
  imports::ImportSql(
      ch->GetContext(), files->Files, next, *provider, req.MergeExec, req.ContinueOnError, req.AsyncInsert,
      [&report](int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current) {
        report.Progress(length, index, name, total, current);
      },
      [&report](const std::exception& e) { report.Error(e); });
  report.Final();
  CloseJobChannel(ch, report.Failed() ? 1 : 0, "");
  // Done may be unset, hence the test; it is called once the result has gone out.
  if (files->Done) files->Done();
}

void ChannelImportXlsxHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const ImportXlsxFactory& factory) {
  ImportXlsxReq req;
  try {
    req = DecodeImportXlsxReq(request);
  } catch (const std::exception& e) {
    return CloseJobChannel(ch, 1, e.what());
  }
  ImportHandle db;
  std::shared_ptr<pool::DBPool> pool;
  std::string url;
  const std::string key = util::NewUUID();
  GiveUpAtEnd giveUp{key};
  try {
    pool = GetPool(conn);
    db = pool->Get(req.DbName.empty() ? req.Schema : req.DbName);
    // Without multiple in the path, a single BlobData is expected back, where the SQL import
    // expects a MultiBlobData.
    url = UploadUrl(conn, "blob-upload?token=", key);
  } catch (const std::exception& e) {
    return CloseJobChannel(ch, 1, e.what());
  }
  auto entry = AwaitUpload(ch, url, key);
  if (!entry) return;
  auto* blob = std::any_cast<globaldata::BlobData>(&*entry);
  if (!blob || !blob->Reader) return CloseJobChannel(ch, 1, "invalid request");
  JobReport report(ch, "importProcess", true);
  // The factory is passed as a callback because it needs the sheet names, which are known once the
  // engine has opened the workbook; pool and db are captured by reference and outlive the call.
  imports::ImportXlsx(
      ch->GetContext(), req.InsertOrUpdate, req.Batch, req.AsyncInsert, blob->Size, blob->Reader,
      [&](const std::vector<std::string>& sheets) { return factory(pool, db, sheets, req); }, req.ContinueOnError,
      [&report](int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current) {
        report.Progress(length, index, name, total, current);
      },
      [&report](const std::exception& e) { report.Error(e); });
  report.Final();
  CloseJobChannel(ch, report.Failed() ? 1 : 0, "");
  // What the workbook left unread must not hold the upload.
  blob->Reader->CloseReader();
}

void ChannelImportSqlOnPool(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                            common::DBType dialect) {
  // The provider works on the session's pool, so the handle passed to the factory is ignored;
  // ChannelImportSqlHandle still opens and closes it.
  ChannelImportSqlHandle(conn, ch, request, [conn, dialect](const ImportHandle&, const ImportSqlReq& r) {
    return imports::NewBaseImportSqlProvider(dialect, r.DbName, r.Schema, GetPool(conn));
  });
}

}  // namespace tolvan::handfunc
