// The two-tab jobs (table paste, data sync, structure sync) pair a source
// tab with a target tab. The source registers itself with "copyTable",
// "dataSyncSource" or "structSyncSource": the record of what another session
// needs to read through the source connection goes into the hand-over map,
// and its key is the answer, a token the page hands to the target tab. The
// record lives until the source session ends; it keeps the source's handle
// and pool alive while a target job uses them.
#pragma once

#include <memory>
#include <string>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"

namespace tolvan::sqlx {
class DB;
}
namespace tolvan::pool {
class DBPool;
}

namespace tolvan::handfunc {

// The request of all three registrations: "db" picks the handle when given,
// else "schema" does.
struct CopyTableReq {
  std::string Db;
  std::string Schema;
};
using DataSyncSourceReq = CopyTableReq;
using StructSyncSourceReq = CopyTableReq;

// What "copyTable" stores.
struct CopyTableInfo {
  common::ConnConf Config;               // the source session's record
  std::string DbName;                    // the request's "db"
  std::string Schema;                    // the request's "schema"
  std::shared_ptr<sqlx::DB> Db;          // the source pool's handle of db, else of schema
  std::shared_ptr<pool::DBPool> DbPool;  // the source session's pool
  common::Version SourceVersion;
  common::DBType SourceDialect = common::DBType::MySQL;
  // Ends when the source session ends: a job reading the source stops then.
  Context SourceCtx;
};

// What "dataSyncSource" and "structSyncSource" store. Session is the source
// session's whole map (it keeps the source connection's state alive; pool,
// config and the dialect's caches are read from it). DbName stays empty.
struct SyncSourceInfo {
  std::shared_ptr<rpc::SessionMap> Session;
  std::string DbName;
  std::string Schema;
  std::shared_ptr<sqlx::DB> Db;
  common::Version SourceVersion;
  common::DBType SourceDialect = common::DBType::MySQL;
  Context SourceCtx;
};
// Distinct types, so that a token of one kind never serves another.
struct DataSyncSourceInfo : SyncSourceInfo {};
struct StructSyncSourceInfo : SyncSourceInfo {};

// "copyTable", "dataSyncSource", "structSyncSource": asynchronous request
// methods; each answers the token (36 characters), or "error" with the
// decoder's or the pool's text.
void CopyTableHandle(const rpc::ConnPtr& conn, const packet::Packet& request);
void DataSyncSourceHandle(const rpc::ConnPtr& conn, const packet::Packet& request);
void StructSyncSourceHandle(const rpc::ConnPtr& conn, const packet::Packet& request);
// Registers the three on a session (every dialect's on-connect callback).
void RegisterSourceHandles(const rpc::ConnPtr& conn);

// The text a target channel closes with when a token names no record of
// its kind (missing, of another kind, or of a closed source tab).
inline constexpr const char* kInvalidDataSource = "invalid data source";

}  // namespace tolvan::handfunc
