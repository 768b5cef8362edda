// The common pattern of the MySQL tab's request handlers: decode the
// request, take the handle of its schema from the pool, do the work, answer
// once with Success or Fail. Included by the handler files only.
#pragma once

#include <any>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/runtime/task.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/answer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

namespace tolvan::mysql {

// The request's JSON payload; a DecodeError when it does not parse.
inline jsonrecord::OJson ParsePayload(const packet::Packet& p) {
  try {
    return jsonrecord::OJson::parse(p.Bytes());
  } catch (const jsonrecord::OJson::exception& e) {
    throw jsonrecord::DecodeError(e.what());
  }
}
// A catalogue record sent as the request (lenient decoding).
template <class R>
R DecodeRecord(const packet::Packet& p) {
  R r;
  schema::from_json(ParsePayload(p), r);
  return r;
}

// The session's dialect and version.
inline ChannelSession Versioned(const rpc::ConnPtr& conn) {
  ChannelSession s;
  s.dialect = handfunc::GetDialect(conn);
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  return s;
}

// The caches' view of the tab, with background work on the same handle.
inline schema::CacheScope Scope(const rpc::ConnPtr& conn, const pool::Handle& handle) {
  schema::CacheScope s;
  s.session = std::shared_ptr<schema::SessionMap>(conn, &conn->Session());
  s.conf = handfunc::GetConfig(conn);
  s.ctx = conn->Ctx();
  s.background = [handle, ctx = s.ctx] { return sqlx::NewExecutor(handle, ctx); };
  return s;
}

// Reads the schema's table list again in the background (after a change),
// on the request's handle; the task ends with the tab.
inline void RefreshTablesLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& schemaName) {
  auto scope = Scope(conn, handle);
  Go("table list refresh", [scope, schemaName] {
    if (scope.ctx.Done()) return;
    auto ex = scope.background();
    schema::GetTablesOfCache(scope, true, *ex, schemaName);
  });
}

// What a handler's work gets: the executor of the handle, the handle, the
// dialect and version.
struct Work {
  sqlx::SqlxExecutor& db;
  const pool::Handle& handle;
  const ChannelSession& session;
};

using handfunc::BySchema;
using handfunc::ByDefault;
using handfunc::NoRequest;

// Decodes the request with decode, then runs work(request, Work) on the
// handle named by handleOf(request) and answers its value; any failure is
// answered with Fail.
template <class Decode, class HandleOf, class Fn>
void Answer(const rpc::ConnPtr& conn, const packet::Packet& p, Decode&& decode, HandleOf&& handleOf, Fn&& work) {
  handfunc::AnswerOn(
      conn, p, decode, handleOf,
      [&](sqlx::SqlxExecutor& ex, const pool::Handle& handle, auto&& next) {
        auto s = Versioned(conn);
        return next(Work{ex, handle, s});
      },
      work);
}

}  // namespace tolvan::mysql
