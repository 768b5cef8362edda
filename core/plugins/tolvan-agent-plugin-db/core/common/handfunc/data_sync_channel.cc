/*
 * Runs one table sync job over a channel, from the decoded request to the close. The handler opens
 * the job over both tabs, then hands the sync a progress callback, which passes through a
 * rate-limiting report, and an error callback, which writes straight to the channel. When the sync
 * returns an apply step, the handler waits for one answer on the same channel and passes the
 * chosen tables to that step. The report, the context and the finished flag live in the handler's
 * frame, and the callbacks refer to them until the job ends.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/two_tab_job.h"

namespace tolvan::handfunc {

namespace {

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DataSyncReq DecodeDataSyncReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "DataSyncReq");
  DataSyncReq r;
  o.Read("token", r.Token);
  o.Read("db", r.Db);
  o.Read("schema", r.Schema);
  // Without "property" the options keep the defaults of DataSyncProperty.
  if (const auto* v = o.Find("property")) {
    jsonrecord::LenientObject prop(*v, "DataSyncProperty");
    prop.Read("continueOnError", r.Property.ContinueOnError);
    prop.Read("stream", r.Property.Stream);
    prop.Read("allTable", r.Property.AllTable);
    prop.Read("tables", r.Property.Tables);
  }
  return r;
}

datasync::DataSyncExecReq DecodeDataSyncExecReq(std::string_view json) {
  jsonrecord::OJson j;
  try {
    j = jsonrecord::OJson::parse(json);
  } catch (const jsonrecord::OJson::exception& e) {
    // Turns the parser's error into the DecodeError that ParsePayload also throws, so callers see
    // one type for bad JSON.
    throw jsonrecord::DecodeError(e.what());
  }
  jsonrecord::LenientObject o(j, "DataSyncExecReq");
  datasync::DataSyncExecReq r;
  // An absent or null "tables" leaves the list empty; any other value that is not a list throws.
  ReadObjects(o, "tables", "DataSyncTableOptions", [&r](const jsonrecord::LenientObject& t) {
    datasync::DataSyncTableOptions opt;
    t.Read("table", opt.Table);
    t.Read("execInsert", opt.ExecInsert);
    t.Read("execUpdate", opt.ExecUpdate);
    t.Read("execDelete", opt.ExecDelete);
    r.Tables.push_back(std::move(opt));
  });
  return r;
}

std::string DataSyncErrorJson(const DataSyncError& e) {
  nlohmann::ordered_json j;
  j["table"] = e.Table;
  j["error"] = e.Error;
  // The replace handler matters because a driver's error text may not be valid UTF-8: the default
  // handler would throw here and the failure would never reach the page.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DataSyncReport::DataSyncReport(Sender send, Clock now) : send_(std::move(send)), now_(std::move(now)) {}

// Sends happen under the lock, which keeps records in order; the sender must therefore not call
// back into the report. Records held back survive only as last_.
void DataSyncReport::Progress(const datasync::DataSyncProgress& p) {
  std::lock_guard l(mu_);
  const int64_t now = now_();
  // With table a at 1000 ms (sent) and 1300 (held), then table b at 1400, a's 1300 record goes out
  // first, then b's. A b record at 1900 is held, as 500 is not above the limit.
  if (now - lastSentMs_ > kDataSyncProgressMs || p.Table != last_.Table) {
    // The previous table's final figures go out before the next table's.
    if (!last_.Table.empty() && last_.Table != p.Table) send_(last_);
    send_(p);
    lastSentMs_ = now;
  }
  last_ = p;
}

void DataSyncReport::Final() {
  std::lock_guard l(mu_);
  send_(last_);
}

datasync::DataSyncProgress DataSyncReport::Last() const {
  std::lock_guard l(mu_);
  return last_;
}

void ChannelDataSyncHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                           const DataSyncTargetFactory& targetFactory, const DataSyncSourceFactory& sourceFactory) {
  auto job = OpenTwoTabJob<DataSyncSourceInfo>(conn, ch, request, DecodeDataSyncReq, targetFactory, sourceFactory, true);
  if (!job) return;
  auto& [req, db, info, target, source] = *job;
  DataSyncReport report([ch](const datasync::DataSyncProgress& p) {
    SendOnChannel(ch, "dataSyncProcess", datasync::DataSyncProgressJson(p));
  }, UnixMillis);
  auto progress = [&report](const datasync::DataSyncProgress& p) { report.Progress(p); };
  auto errFn = [ch](const std::string& table, const std::exception& e) {
    SendOnChannel(ch, "error", DataSyncErrorJson({table, e.what()}));
  };
  auto [ctx, cancel] = WithCancel(ch->GetContext());
  std::atomic<bool> finished{false};
  // A source tab that closes ends the job: its handle is going away.
  CancelScope sourceGone(info.SourceCtx, [&, cancel = cancel] {
    if (finished.load()) return;
    // The empty table name marks a failure of the whole job, not of one table.
    errFn("", Error("source connection closed"));
    cancel();
  });
  datasync::ApplyStep apply = datasync::DataSync(ctx, req.Property, progress, source, target, errFn);
  report.Final();
  // An empty step means there is no choice to wait for, so the job ends here.
  if (!apply) {
    finished.store(true);
    return CloseJobChannel(ch, 0, "");
  }
  SendOnChannel(ch, "dataSyncWaitExec", datasync::DataSyncProgressJson(report.Last()));
  datasync::DataSyncExecReq choice;
  try {
    auto answer = ch->Read();
    choice = DecodeDataSyncExecReq(answer.SubPacket().Bytes());
  } catch (const std::exception& e) {
    // No choice (the page closed the channel, or sent no valid one): nothing is applied.
    log::Info("data sync: no choice: {}", e.what());
    finished.store(true);
    return CloseJobChannel(ch, 0, "");
  }
  apply(choice.Tables);
  finished.store(true);
  report.Final();
  CloseJobChannel(ch, 0, "");
}

}  // namespace tolvan::handfunc
