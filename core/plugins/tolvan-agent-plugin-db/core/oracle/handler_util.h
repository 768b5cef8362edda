// The common pattern of the Oracle tab's request handlers: decode the
// request, take the handle it names from the pool, do the work with the
// session's dialect and version, answer once with Success or Fail. Included
// by the handler files only.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/answer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/decode.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"

namespace tolvan::oracle {

using nlohmann::ordered_json;

// A catalogue record sent as the request (lenient decoding); a payload that
// is no JSON fails with the decoder's text.
template <class R>
R DecodeRecord(const packet::Packet& p) {
  R r;
  from_json(handfunc::ParsePayload(p), r);  // found by the record's namespace
  return r;
}

// The caches' view of the tab, with background work on the given handle
// under the tab's context.
schema::CacheScope Scope(const rpc::ConnPtr& conn, const pool::Handle& handle);

// Reads the schema's table list again in the background (after a change),
// on the request's handle; the task ends with the tab and its result is
// dropped.
void RefreshTablesLater(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& schemaName);

// What a handler's work gets: the executor of the handle, the handle, the
// session's dialect and version.
struct Work {
  sqlx::SqlxExecutor& db;
  const pool::Handle& handle;
  common::DBType dialect;
  common::Version version;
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
        return next(Work{ex, handle, handfunc::GetDialect(conn), SessionVersion(conn)});
      },
      work);
}

// Decodes the request and answers what fn(request) gives, without a handle.
template <class Decode, class Fn>
void AnswerWithout(const rpc::ConnPtr& conn, const packet::Packet& p, Decode&& decode, Fn&& fn) {
  try {
    handfunc::Success(conn, p, fn(decode(p)));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// Runs each statement of a generated script in order on the handle, with a
// context that never ends (the page going away does not cut a DDL script
// in half); the first failure is thrown, the statements before it stay
// done. With noRowsIsSuccess the database layer's no-rows condition does not
// count as a failure.
void RunScript(const rpc::ConnPtr& conn, const pool::Handle& handle, const std::string& sql,
               bool noRowsIsSuccess = false);

}  // namespace tolvan::oracle
