// The "structSync" channel: the tables of this tab's schema compared with
// those of the source tab that registered with "structSyncSource". One
// "structSyncProcess" per table (its change and DDL), "structSyncError" per
// failure; then each "structSyncExec" from the page runs the pending DDL of
// the tables it does not exclude, one "structSyncExecResult" per table (per
// failed statement), until every pending table has run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/structsync/structsync.h"

namespace tolvan::handfunc {

struct StructSyncReq {
  std::string Token;  // "token": the answer of "structSyncSource"
  std::string Db;     // "db"; empty: Schema picks the handle
  std::string Schema;
  structsync::StructSyncProperty Property;
};
StructSyncReq DecodeStructSyncReq(const packet::Packet& p);

// "structSyncProcess": {"name","length","index","sql","changeType"}.
struct StructSyncStepProcess {
  std::string Name;
  int64_t Length = 0;
  int64_t Index = 0;
  std::string Sql;
  structsync::StructChangeType ChangeType = structsync::StructChangeType::NoChange;
};
// "structSyncError": {"name","error"}.
struct StructSyncStepError {
  std::string Name;
  std::string Error;
};
// The page's "structSyncExec": {"excludedTables"}.
struct StructExecReq {
  std::vector<std::string> ExcludedTables;
};
StructExecReq DecodeStructExecReq(std::string_view json);
// "structSyncExecResult": {"name","err","excluded"}, all three always.
struct StructExecResult {
  std::string Name;
  std::string Err;
  bool Excluded = false;
};
std::string StructSyncStepProcessJson(const StructSyncStepProcess& p);
std::string StructSyncStepErrorJson(const StructSyncStepError& e);
std::string StructExecResultJson(const StructExecResult& r);

// One pending table: its DDL, split once, and which statements have run, so
// that a later confirmation runs only what has not.
struct TableSql {
  std::string table;
  std::string sql;
  bool exec = false;
  std::vector<std::string> statements;
  std::vector<bool> done;
  bool split = false;
};

using StructSyncTargetFactory =
    std::function<structsync::ProviderPtr(const std::shared_ptr<sqlx::DB>& db, const StructSyncReq& req)>;
using StructSyncSourceFactory = std::function<structsync::ProviderPtr(
    const std::shared_ptr<sqlx::DB>& db, const StructSyncSourceInfo& info, const StructSyncReq& req)>;

void ChannelStructSyncHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                             const StructSyncTargetFactory& targetFactory,
                             const StructSyncSourceFactory& sourceFactory, const packet::Packet& request);

}  // namespace tolvan::handfunc
