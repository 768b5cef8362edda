// The frame of the SQL Server tab's request handlers: decode the request,
// take the handle of its database from the pool, pass the session's dialect
// and version to the work, answer once with Success or Fail. Included by
// the handler files only.
#pragma once

#include <any>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/records.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::sqlserver {

// The session's dialect and version.
inline ChannelSession Versioned(const rpc::ConnPtr& conn) {
  ChannelSession s;
  s.dialect = handfunc::GetDialect(conn);
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  return s;
}

// What a handler's work gets: the executor of the handle, the handle, the
// dialect and version.
struct Work {
  sqlx::SqlxExecutor& db;
  const pool::Handle& handle;
  const ChannelSession& session;
};

// The handle a request works on: its database's (empty: the default one).
inline constexpr auto ByDb = [](const auto& req) {
  if constexpr (requires { req.db; }) return req.db;
  else return std::string();
};

// Decodes the request with decode, then runs work(request, Work) on the
// handle named by handleOf(request) and answers its value; any failure is
// answered with Fail.
template <class Decode, class HandleOf, class Fn>
void Answer(const rpc::ConnPtr& conn, const packet::Packet& p, Decode&& decode, HandleOf&& handleOf, Fn&& work) {
  try {
    auto req = decode(p);
    auto handle = handfunc::GetPool(conn)->Get(handleOf(req));
    auto ex = sqlx::NewExecutor(handle, conn->Ctx());
    auto s = Versioned(conn);
    handfunc::Success(conn, p, work(req, Work{*ex, handle, s}));
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// A catalogue record sent as the request (lenient decoding); a payload that
// is no JSON fails as a decoding error.
template <class R>
R DecodeRecord(const packet::Packet& p) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(p.Bytes());
  } catch (const nlohmann::ordered_json::exception& e) {
    throw jsonrecord::DecodeError(e.what());
  }
  R r;
  schema::from_json(j, r);
  return r;
}

// Answers the text fn returns, or its failure.
template <class Fn>
void AnswerText(const rpc::ConnPtr& conn, const packet::Packet& p, Fn&& fn) {
  try {
    handfunc::Success(conn, p, fn());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace tolvan::sqlserver
