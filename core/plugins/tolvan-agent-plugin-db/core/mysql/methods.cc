// The MySQL tab's request methods, each in the common pattern: decode the
// request, take the handle of its schema from the pool, do the work, answer
// once with Success or Fail.
#include <any>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/columns.h"

namespace tolvan::mysql {

namespace {

using nlohmann::ordered_json;

ChannelSession Versioned(const rpc::ConnPtr& conn) {
  ChannelSession s;
  s.dialect = handfunc::GetDialect(conn);
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  return s;
}

// Runs work(executor of the schema's handle, dialect, version) and answers its value.
template <class Work>
void Answer(const rpc::ConnPtr& conn, const packet::Packet& p, const std::string& schema, Work&& work) {
  try {
    auto handle = handfunc::GetPool(conn)->Get(schema);
    auto ex = sqlx::NewExecutor(handle);
    auto s = Versioned(conn);
    handfunc::Success(conn, p, work(*ex, s));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void getTableFieldsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  handfunc::TableReq req;
  try {
    req = handfunc::DecodeTableReq(p);
  } catch (const std::exception& e) {
    return handfunc::Fail(conn, p, e);
  }
  Answer(conn, p, req.schema, [&](sqlutil::SqlxExecutor& ex, const ChannelSession& s) {
    return ordered_json(schema::GetFieldsByTable(ex, req.schema, req.table, s.dialect, s.version));
  });
}

void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  handfunc::SchemaReq req;
  try {
    req = handfunc::DecodeSchemaReq(p);
  } catch (const std::exception& e) {
    return handfunc::Fail(conn, p, e);
  }
  Answer(conn, p, req.schema, [&](sqlutil::SqlxExecutor& ex, const ChannelSession& s) {
    auto f = schema::GetNormalIdField(ex, req.schema, s.dialect, s.version);
    return f ? ordered_json(*f) : ordered_json(nullptr);
  });
}

}  // namespace

sqlutil::Columns readColumns(const rpc::ConnPtr& conn, sqlutil::SqlxExecutor& db, const handfunc::TableReq& req) {
  auto s = Versioned(conn);
  return schema::GetColumns(db, req.schema, req.table, s.dialect, s.version);
}

void registerHandle(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("getTableFields", getTableFieldsHandle);
  conn->HandleFuncAsync("getNormalIdField", getNormalIdFieldHandle);
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::mysql
