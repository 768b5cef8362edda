/*
 * Runs the export jobs of a database tab's channels, from the request packet to the channel's
 * close. A handler goes through Prepare, which decodes the request, takes the pool's handle and
 * lets the factory build the providers; an empty result means the channel is already closed with
 * the reason. doExport then stores a pipe under a key, sends the page a download URL made from
 * that key, and runs the engine, which writes into the pipe. Progress and errors pass from
 * JobReport through HeldReports to the channel, so held reports must be released before the
 * channel closes.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "core/common/http/http.h"
#include "core/common/runtime/log.h"
#include "core/common/util/myioutil/block_buffer.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"

using namespace std::chrono_literals;

namespace tolvan::handfunc {

namespace {

constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// The pipe's first room: most scripts' first writes fit without a copy.
constexpr size_t kPipeRoom = 0x4FFF;

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) { CloseJobChannel(ch, code, reason); }

void ReadExportReq(const jsonrecord::LenientObject& o, ExportReq& r) {
  o.Read("db", r.DbName);
  o.Read("schema", r.Schema);
  // Kept as JSON text because its meaning depends on the type, which doExport settles later. For
  // the one-sheet flag a JSON true dumps as true and matches there, while the string "true" dumps
  // with its quotes and does not.
  if (const auto* v = o.Find("property")) r.Property = v->dump();
  o.Read("type", r.Type);
  o.Read("continueOnError", r.ContinueOnError);
}

// The page starts its download on "exportInfo" and hears of the job no
// sooner than a moment later. The job itself starts at once (its bytes wait
// in the pipe for the download); what it reports within that moment is held
// and sent, in order, when the moment is over.
class HeldReports {
 public:
  using Clock = std::chrono::steady_clock;
  HeldReports(rpc::ChannelPtr ch, const Context& ctx, Clock::time_point until)
      : ch_(std::move(ch)), ctx_(ctx), until_(until) {}

  // Holds a report during the moment, else sends it on the caller's thread. The lock is kept
  // across the wait and the sends, so reports from several threads cannot overtake one another.
  void Send(std::string_view method, const std::string& text) {
    std::unique_lock l(mu_);
    // With 256 held, the 257th report inside the moment fails the size test and goes on to the
    // wait below, which slows the job instead of growing the queue.
    if (!released_ && Clock::now() < until_ && held_.size() < kMaxHeld) {
      held_.emplace_back(std::string(method), text);
      return;
    }
    // Too many to hold: the job waits out the moment (less when it is
    // canceled), as it did before it started.
    if (!released_) WaitOut();
    FlushLocked();
    SendOnChannel(ch_, method, text);
  }

  // Waits out what is left of the moment (less when the job is canceled),
  // then sends what was held.
  void Release() {
    WaitOut();
    std::lock_guard l(mu_);
    FlushLocked();
  }

 private:
  static constexpr size_t kMaxHeld = 256;
  void WaitOut() const {
    auto left = until_ - Clock::now();
    // The cast cuts off the part below a millisecond, so 1 ms is added to avoid waking before
    // until_: 150.7 ms left becomes 150, then 151.
    if (left > Clock::duration::zero()) ctx_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
  }
  void FlushLocked() {
    // Set for good, so that after a wait cut short by a cancel no report is held again, even with
    // until_ still ahead.
    released_ = true;
    for (const auto& [m, t] : held_) SendOnChannel(ch_, m, t);
    held_.clear();
  }

  rpc::ChannelPtr ch_;
  const Context& ctx_;
  const Clock::time_point until_;
  std::mutex mu_;
  bool released_ = false;
  std::deque<std::pair<std::string, std::string>> held_;
};

// The database a request reads: db, else schema.
const std::string& DbOf(const ExportReq& r) { return r.DbName.empty() ? r.Schema : r.DbName; }

}  // namespace

ExportSqlReq DecodeExportSqlReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ExportSqlReq");
  ExportSqlReq r;
  ReadExportReq(o, r);
  o.Read("sql", r.Sql);
  return r;
}

ExportTableReq DecodeExportTableReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ExportTableReq");
  ExportTableReq r;
  ReadExportReq(o, r);
  o.Read("Wheres", r.Wheres);
  if (const auto* v = o.Find("Selects"); v && !v->is_null()) {
    if (!v->is_array()) jsonrecord::ThrowUnmarshal(*v, "ExportTableReq.Selects", "[][]string");
    for (const auto& inner : *v) {
      // A null entry still adds an empty list, which keeps the later choices in line with their
      // tables: [["id"], null, ["name"]] gives three entries, the second empty.
      std::vector<std::string> names;
      if (!inner.is_null()) jsonrecord::LenientObject::ReadValue(inner, "ExportTableReq.Selects", names);
      r.Selects.push_back(std::move(names));
    }
  }
  o.Read("tables", r.Tables);
  return r;
}

ExportSchemaReq DecodeExportSchemaReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "ExportSchemaReq");
  ExportSchemaReq r;
  o.Read("db", r.DbName);
  o.Read("schemas", r.Schemas);
  if (const auto* v = o.Find("property")) r.Property = v->dump();
  o.Read("continueOnError", r.ContinueOnError);
  return r;
}

std::optional<ExportFileKind> ExportFileKindOf(int type) {
  switch (static_cast<exports::Type>(type)) {
    // The script's stored type is never read: downloads go out as octets.
    case exports::Type::Sql: return ExportFileKind{".sql", "  "};
    case exports::Type::Xlsx: return ExportFileKind{".xlsx", kXlsxType};
    case exports::Type::Json: return ExportFileKind{".json", "application/json"};
    case exports::Type::Txt: return ExportFileKind{".txt", "text/plain"};
    case exports::Type::DataDict: return ExportFileKind{".xlsx", kXlsxType};
    case exports::Type::Template: return ExportFileKind{".xlsx", kXlsxType};
  }
  return std::nullopt;
}

void doExport(const std::string& baseName, const Context& ctx, int type, const std::optional<std::string>& property,
              const FileProviderPtr& fileProvider, bool continueOnError, const rpc::ConnPtr& conn,
              const rpc::ChannelPtr& ch, const Providers& providers) {
  std::shared_ptr<http::Request> httpReq;
  if (auto v = conn->Session().Load(std::string(kHttpReqKey))) httpReq = std::any_cast<std::shared_ptr<http::Request>>(*v);
  auto kind = ExportFileKindOf(type);
  if (!kind) return CloseChannel(ch, 1, "invalid request");
  exports::Property engineProperty;
  if (type == int(exports::Type::Sql)) {
    try {
      // A script needs its property, so a missing one is reported like empty JSON; the throw goes
      // to the catch below, which closes the channel with that text.
      if (!property) throw Error("unexpected end of JSON input");
      auto p = exports::DecodeExportSqlProperty(*property);
      p.Provider = fileProvider;
      engineProperty = std::move(p);
    } catch (const std::exception& e) {
      return CloseChannel(ch, 1, e.what());
    }
  } else if (type == int(exports::Type::DataDict)) {
    // A missing property counts as false. The other types leave engineProperty at its default.
    engineProperty = property && *property == "true";
  }
  if (!httpReq) return CloseChannel(ch, 1, "session has no http request");

  std::string room;
  room.reserve(kPipeRoom);
  auto pipe = myioutil::NewBlockReadWriterBuf(std::move(room));
  // The length is given as 0, since the engine has not written anything yet. A base name of orders
  // and the Xlsx type make the file name orders.xlsx.
  globaldata::BlobData blob{baseName + kind->extension, 0, kind->contentType, pipe};
  // Stored before the URL is sent, as the page may ask for the download the instant it has the
  // URL.
  std::string key = globaldata::Store(blob, ctx);
  std::string token = util::AesEncryptString(key, plugin::AesKey());
  std::string url = plugin::FormatPluginUrl(*httpReq, "blob-download?token=" + strutil::QueryEscape(token));
  try {
    if (!ch->IsClosed()) ch->Send(packet::CreatePacket("exportInfo", 0, url));
  } catch (const std::exception& e) {
    log::Info("export: exportInfo not sent: {}", e.what());
  }
  HeldReports held(ch, ctx, HeldReports::Clock::now() + 200ms);
  JobReport report([&held](std::string_view m, const std::string& text) { held.Send(m, text); }, "exportProcess");
  {
    // A job whose channel ends stops writing, and a download under way ends
    // with it; a job that finished keeps its file for the download.
    CancelScope stop(ctx, [pipe] {
      // Both ends get the same exception, so the engine's writes and a download's reads end with
      // the cancel as their cause. The callback owns a share of the pipe, which keeps it alive for
      // this.
      auto canceled = std::make_exception_ptr(exports::CanceledExport());
      pipe->CloseWithError(canceled);
      pipe->CloseReader(canceled);
    });
    // Runs on this thread until the engine is done. The callbacks use report, and through it held,
    // by reference on this stack frame, so the engine must not call them after Export returns.
    exports::Export(
        static_cast<exports::Type>(type), engineProperty, ctx, pipe, continueOnError,
        [&report](int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current) {
          report.Progress(length, index, name, total, current);
        },
        providers, [&report](const std::exception& e) { report.Error(e); });
  }
  // A job done in 20 ms still has its reports held for about 180 ms more; closing the channel
  // without this call would lose them. Afterwards Final goes straight through.
  held.Release();
  report.Final();
  CloseChannel(ch, report.Failed() ? 1 : 0, "");
}

namespace {

// The pool's handle of the database, or the channel closed with why.
Handle HandleOf(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const std::string& db) {
  try {
    return GetPool(conn)->Get(db);
  } catch (const std::exception& e) {
    CloseChannel(ch, 1, e.what());
    return nullptr;
  }
}

// Decode, handle, factory; each failure closes (1, its text).
template <class Req, class Decode, class Factory, class DbName>
std::optional<std::pair<Req, Providers>> Prepare(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                                 const packet::Packet& request, Decode decode, const Factory& factory,
                                                 DbName dbName) {
  Req req;
  try {
    req = decode(request);
  } catch (const std::exception& e) {
    CloseChannel(ch, 1, e.what());
    return std::nullopt;
  }
  // A null handle means HandleOf has closed the channel, so it must not be closed again here.
  auto db = HandleOf(conn, ch, dbName(req));
  if (!db) return std::nullopt;
  try {
    Providers providers = factory(ch->GetContext(), db, req);
    return std::make_pair(std::move(req), std::move(providers));
  } catch (const std::exception& e) {
    CloseChannel(ch, 1, e.what());
    return std::nullopt;
  }
}

}  // namespace

void ChannelExportSqlHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                            const FileProviderPtr& fileProvider, const ExportSqlFactory& factory) {
  auto job = Prepare<ExportSqlReq>(conn, ch, request, DecodeExportSqlReq, factory,
                                   [](const ExportSqlReq& r) { return DbOf(r); });
  if (!job) return;
  auto& [req, providers] = *job;
  doExport(req.Schema, ch->GetContext(), req.Type, req.Property, fileProvider, req.ContinueOnError, conn, ch,
           providers);
}

void ChannelExportSchemaHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                               const FileProviderPtr& fileProvider, const ExportSchemaFactory& factory) {
  auto job = Prepare<ExportSchemaReq>(conn, ch, request, DecodeExportSchemaReq, factory,
                                      [](const ExportSchemaReq& r) { return r.DbName; });
  if (!job) return;
  auto& [req, providers] = *job;
  std::string base;
  // Joins the names with a bar: a and b give a|b, and so the file a|b.sql.
  for (const auto& s : req.Schemas) base += (base.empty() ? "" : "|") + s;
  // A schema export is always a script.
  doExport(base, ch->GetContext(), int(exports::Type::Sql), req.Property, fileProvider, req.ContinueOnError, conn,
           ch, providers);
}

void ChannelExportTableHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                              const FileProviderPtr& fileProvider, const ExportTableFactory& factory) {
  auto job = Prepare<ExportTableReq>(conn, ch, request, DecodeExportTableReq, factory,
                                     [](const ExportTableReq& r) { return DbOf(r); });
  if (!job) return;
  auto& [req, providers] = *job;
  // One table gives the file its own name, otherwise the schema does: orders alone gives
  // orders.xlsx, orders and items of shop give shop.xlsx.
  std::string base = req.Tables.size() == 1 ? req.Tables[0] : req.Schema;
  doExport(base, ch->GetContext(), req.Type, req.Property, fileProvider, req.ContinueOnError, conn, ch, providers);
}

}  // namespace tolvan::handfunc
