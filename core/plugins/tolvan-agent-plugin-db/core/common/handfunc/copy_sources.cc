/*
 * Turns a request from a source tab into a token under which another session can load what it
 * needs to read through this connection. Register holds the steps the handlers share and the one
 * try block, so a failure in any of them becomes a Fail answer; the handlers differ in the record
 * they build. The record is stored under the connection's context, which ends its stay in the map.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/globaldata/globaldata.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"

namespace tolvan::handfunc {

namespace {

// The record name goes only to the decoder; the fields read are the same for all three kinds.
CopyTableReq DecodeSourceReq(const packet::Packet& p, std::string_view record) {
  auto j = ParsePayload(p);
  jsonrecord::LenientObject o(j, record);
  CopyTableReq r;
  o.Read("db", r.Db);
  o.Read("schema", r.Schema);
  return r;
}

// No stored version, or a value of another type under the key, gives a default Version: the
// pointer form of any_cast returns null on a mismatch, where the reference form would throw.
common::Version VersionOf(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(std::string(kVersionKey));
  if (!v) return {};
  if (const auto* version = std::any_cast<common::Version>(&*v)) return *version;
  return {};
}

// Decode, handle, record, token: the steps the three share.
template <class Build>
void Register(const rpc::ConnPtr& conn, const packet::Packet& request, std::string_view record, Build build) {
  try {
    CopyTableReq req = DecodeSourceReq(request, record);
    // db wins over schema: with db "shop" and schema "public" the handle is that of "shop", and
    // with db empty that of "public".
    auto db = GetPool(conn)->Get(req.Db.empty() ? req.Schema : req.Db);
    // build runs before Store, so a record that cannot be built leaves nothing in the map.
    std::string token = globaldata::Store(build(req, db), conn->Ctx());
    Success(conn, request, token);
  } catch (const std::exception& e) {
    Fail(conn, request, e);
  }
}

// Info is the exact type that goes into the std::any, which is what keeps the two sync tokens
// apart although their fields are the same.
template <class Info>
std::any SyncInfo(const rpc::ConnPtr& conn, const CopyTableReq& req, std::shared_ptr<sqlx::DB> db) {
  Info info;
  // Shares the connection's ownership: the map lives while the record does.
  info.Session = std::shared_ptr<rpc::SessionMap>(conn, &conn->Session());
  info.Schema = req.Schema;
  info.Db = std::move(db);
  info.SourceVersion = VersionOf(conn);
  info.SourceDialect = GetDialect(conn);
  info.SourceCtx = conn->Ctx();
  return info;
}

}  // namespace

void CopyTableHandle(const rpc::ConnPtr& conn, const packet::Packet& request) {
  Register(conn, request, "CopyTableReq", [&](const CopyTableReq& req, std::shared_ptr<sqlx::DB> db) {
    CopyTableInfo info;
    // A copy of the configuration, unlike the handle and the pool below, which stay shared with
    // the source session.
    info.Config = *GetConfig(conn);
    info.DbName = req.Db;
    info.Schema = req.Schema;
    info.Db = std::move(db);
    info.DbPool = GetPool(conn);
    info.SourceVersion = VersionOf(conn);
    info.SourceDialect = GetDialect(conn);
    info.SourceCtx = conn->Ctx();
    return std::any(std::move(info));
  });
}

void DataSyncSourceHandle(const rpc::ConnPtr& conn, const packet::Packet& request) {
  Register(conn, request, "DataSyncSourceReq", [&](const CopyTableReq& req, std::shared_ptr<sqlx::DB> db) {
    return SyncInfo<DataSyncSourceInfo>(conn, req, std::move(db));
  });
}

void StructSyncSourceHandle(const rpc::ConnPtr& conn, const packet::Packet& request) {
  Register(conn, request, "StructSyncSourceReq", [&](const CopyTableReq& req, std::shared_ptr<sqlx::DB> db) {
    return SyncInfo<StructSyncSourceInfo>(conn, req, std::move(db));
  });
}

void RegisterSourceHandles(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("copyTable", CopyTableHandle);
  conn->HandleFuncAsync("structSyncSource", StructSyncSourceHandle);
  conn->HandleFuncAsync("dataSyncSource", DataSyncSourceHandle);
}

}  // namespace tolvan::handfunc
