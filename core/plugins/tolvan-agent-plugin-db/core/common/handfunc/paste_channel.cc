/*
 * Decodes a "pasteTable" request and runs the table copy from a source tab into this one. The
 * opened job supplies the target and the source providers, the transfer reports through a
 * JobReport, and the failure flag kept there decides the closing code. Two contexts can stop the
 * copy: the channel's own and that of the source tab.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"

#include <atomic>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/two_tab_job.h"

namespace tolvan::handfunc {

PasteTableReq DecodePasteTableReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "PasteTableReq");
  PasteTableReq r;
  o.Read("token", r.Token);
  o.Read("db", r.Db);
  o.Read("schema", r.Schema);
  o.Read("sourceTables", r.SourceTables);
  // Without a "property" object the transfer options keep the defaults of their struct.
  if (const auto* v = o.Find("property")) {
    jsonrecord::LenientObject prop(*v, "DataTransferProperty");
    prop.Read("batch", r.Property.Batch);
    prop.Read("asyncInsert", r.Property.AsyncInsert);
    prop.Read("continueOnError", r.Property.ContinueOnError);
    prop.Read("ddl", r.Property.DDL);
    prop.Read("dml", r.Property.DML);
  }
  return r;
}

void ChannelPasteTableHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const PasteTargetFactory& targetFactory, const PasteSourceFactory& sourceFactory) {
  auto job = OpenTwoTabJob<CopyTableInfo>(conn, ch, request, DecodePasteTableReq, targetFactory, sourceFactory, false);
  if (!job) return;
  // These names refer to the parts inside job, so the resets further down release the job's own
  // providers.
  auto& [req, db, info, target, sources] = *job;
  JobReport report(ch, "copyTableProcess");
  {
    // A source tab that closes mid-paste ends the job: its handle and pool
    // are closed, and the reading under way stops at once.
    auto [ctx, cancel] = WithCancel(ch->GetContext());
    // Declared before sourceGone, so it outlives the callback that reads it.
    std::atomic<bool> finished{false};
    CancelScope sourceGone(info.SourceCtx, [&report, &finished, cancel = cancel] {
      if (finished.load()) return;
      // Reported before the cancel, so the job is already marked as failed when the transfer
      // stops, and the channel closes with 1.
      report.Error(Error("source connection closed"));
      cancel();
    });
    const auto& p = req.Property;
    datatransfer::Transfer(
        ctx, p.Batch, p.AsyncInsert, p.ContinueOnError, p.DDL, p.DML, *target, sources,
        [&report](int64_t length, int64_t index, const std::string& name, int64_t total, int64_t current) {
          report.Progress(length, index, name, total, current);
        },
        [&report](const std::exception& e) { report.Error(e); });
    // From here on a closing source tab returns early from the callback and cannot turn a finished
    // paste into a failed one.
    finished.store(true);
    cancel();
  }
  // The target's connection goes back (or is closed) before the page hears the end.
  target.reset();
  sources.clear();
  // Must come before the close, since a closed channel drops messages.
  report.Final();
  CloseJobChannel(ch, report.Failed() ? 1 : 0, "");
}

}  // namespace tolvan::handfunc
