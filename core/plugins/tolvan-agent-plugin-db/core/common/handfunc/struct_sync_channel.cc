/*
 * Runs a schema comparison over one channel in two phases. The handler first streams each
 * comparison step to the page and queues the steps that carry SQL. It then waits for page messages
 * and runs the queued SQL of the tables a message leaves in. The queue lives in the handler for
 * the life of the channel, and its flags let a failed or excluded table be taken up again by a
 * later message. Every return after the job has opened goes through CloseJobChannel, with 0 for
 * finished and 1 for stopped.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/two_tab_job.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::handfunc {

namespace {

// DDL and server messages may hold bytes that are not valid UTF-8. The replace handler substitutes
// them, where the default handler would throw and lose the whole message.
std::string Dump(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

StructSyncReq DecodeStructSyncReq(const packet::Packet& p) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, "StructSyncReq");
  StructSyncReq r;
  o.Read("token", r.Token);
  o.Read("db", r.Db);
  o.Read("schema", r.Schema);
  // Without a "property" object the defaults of the struct stand.
  if (const auto* v = o.Find("property")) {
    jsonrecord::LenientObject prop(*v, "StructSyncProperty");
    prop.Read("continueOnError", r.Property.ContinueOnError);
    prop.Read("allTable", r.Property.AllTable);
    prop.Read("tables", r.Property.Tables);
  }
  return r;
}

StructExecReq DecodeStructExecReq(std::string_view json) {
  jsonrecord::OJson j;
  try {
    j = jsonrecord::OJson::parse(json);
  } catch (const jsonrecord::OJson::exception& e) {
    // A syntax error leaves here as DecodeError, and the exec loop sends its text as the reason
    // when it closes the channel.
    throw jsonrecord::DecodeError(e.what());
  }
  jsonrecord::LenientObject o(j, "StructExecReq");
  StructExecReq r;
  o.Read("excludedTables", r.ExcludedTables);
  return r;
}

std::string StructSyncStepProcessJson(const StructSyncStepProcess& p) {
  nlohmann::ordered_json j;
  j["name"] = p.Name;
  j["length"] = p.Length;
  j["index"] = p.Index;
  j["sql"] = p.Sql;
  // The enum travels as its number, so renumbering its values changes what the page receives.
  j["changeType"] = int(p.ChangeType);
  return Dump(j);
}

std::string StructSyncStepErrorJson(const StructSyncStepError& e) {
  nlohmann::ordered_json j;
  j["name"] = e.Name;
  j["error"] = e.Error;
  return Dump(j);
}

std::string StructExecResultJson(const StructExecResult& r) {
  nlohmann::ordered_json j;
  j["name"] = r.Name;
  j["err"] = r.Err;
  j["excluded"] = r.Excluded;
  return Dump(j);
}

namespace {

// Runs what has not run of one entry on one connection of the handle (a DDL
// text may carry session statements); the connection is closed afterwards,
// never given back with that state. Statements are not cancellable.
// Returns false when a statement failed and the walk must stop.
bool RunEntry(const rpc::ChannelPtr& ch, const std::shared_ptr<sqlx::DB>& db, const sqlutil::Util& util,
              TableSql& entry, bool continueOnError) {
  // done runs parallel to statements by position. Splitting again on a later call would reset it
  // and run finished DDL twice.
  if (!entry.split) {
    entry.statements = util.Split(entry.sql);
    entry.done.assign(entry.statements.size(), false);
    entry.split = true;
  }
  bool failed = false;
  std::optional<sqlx::Conn> c;
  for (size_t k = 0; k < entry.statements.size(); k++) {
    // If the second of three statements failed under continueOnError, done is {true, false, true}
    // and the next call runs only the second.
    if (entry.done[k]) continue;
    try {
      // Opened at the first statement still to run, and inside the try, so that a failed connect
      // is reported like a failed statement. c then stays empty and the next statement tries to
      // connect again.
      if (!c) c.emplace(db->Connection(Context::Background()));
      c->Exec(Context::Background(), entry.statements[k]);
      entry.done[k] = true;
    } catch (const std::exception& e) {
      failed = true;
      SendOnChannel(ch, "structSyncExecResult", StructExecResultJson({entry.table, e.what(), false}));
      if (!continueOnError) break;
    }
  }
  if (c) c->Discard();
  // entry.exec stays false, so the table remains pending. Under continueOnError the walk goes on
  // to the next table.
  if (failed) return continueOnError;
  entry.exec = true;
  SendOnChannel(ch, "structSyncExecResult", StructExecResultJson({entry.table, "", false}));
  return true;
}

}  // namespace

void ChannelStructSyncHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                             const StructSyncTargetFactory& targetFactory,
                             const StructSyncSourceFactory& sourceFactory, const packet::Packet& request) {
  // A token of another kind of entry names no structure source either.
  auto job =
      OpenTwoTabJob<StructSyncSourceInfo>(conn, ch, request, DecodeStructSyncReq, targetFactory, sourceFactory, true);
  if (!job) return;
  auto& [req, db, info, target, source] = *job;
  std::vector<TableSql> pending;
  bool failed = false;
  structsync::StructSync(
      ch->GetContext(), req.Property,
      [&](int64_t length, int64_t index, const std::string& table, structsync::StructChangeType change,
          const std::string& sql) {
        SendOnChannel(ch, "structSyncProcess", StructSyncStepProcessJson({table, length, index, sql, change}));
        // A step without SQL is shown to the page but not queued, otherwise an unchanged table
        // would keep the channel waiting for a confirmation.
        if (sql.empty()) return;
        TableSql entry;
        entry.table = table;
        entry.sql = sql;
        pending.push_back(std::move(entry));
      },
      *source, *target,
      [&](const std::string& table, const std::exception& e) {
        failed = true;
        SendOnChannel(ch, "structSyncError", StructSyncStepErrorJson({table, e.what()}));
      });
  // Under ContinueOnError the tables that did compare still go on to the exec phase.
  if (failed && !req.Property.ContinueOnError) return CloseJobChannel(ch, 1, "");
  if (pending.empty()) return CloseJobChannel(ch, 0, "");

  auto util = GetDBUtil(conn);
  for (;;) {
    StructExecReq exec;
    try {
      auto sub = ch->Read().SubPacket();
      // A failed read, another method or a payload that does not decode ends the channel with 1
      // and drops what is still pending.
      if (sub.Method() != "structSyncExec") return CloseJobChannel(ch, 1, "the packet is illegal");
      exec = DecodeStructExecReq(sub.Bytes());
    } catch (const std::exception& e) {
      return CloseJobChannel(ch, 1, e.what());
    }
    const std::set<std::string> excluded(exec.ExcludedTables.begin(), exec.ExcludedTables.end());
    for (auto& entry : pending) {
      if (entry.exec) continue;
      // RunEntry works on the background context, so a cancellation takes effect here, between two
      // tables, and not inside one.
      if (ch->GetContext().Done()) return CloseJobChannel(ch, 1, "canceled");
      if (excluded.count(entry.table)) {
        SendOnChannel(ch, "structSyncExecResult", StructExecResultJson({entry.table, "", true}));
        // exec stays false, so an excluded table is only put off. With a and b pending, a message
        // excluding b runs a and waits; a later one with an empty list runs b and closes with 0.
        continue;
      }
      if (!RunEntry(ch, db, *util, entry, req.Property.ContinueOnError)) return CloseJobChannel(ch, 1, "");
    }
    bool all = true;
    for (const auto& entry : pending) all = all && entry.exec;
    if (all) return CloseJobChannel(ch, 0, "");
  }
}

}  // namespace tolvan::handfunc
