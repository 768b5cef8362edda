// The frame of the PostgreSQL tab's request handlers: decode the request,
// take the handle of its database from the pool, pass the session's server
// kind and version to the work, answer once with Success or Fail. Included
// by the handler files only.
#pragma once

#include <any>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/answer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

namespace tolvan::postgresql {

// The session's server kind and version.
inline ChannelSession Versioned(const rpc::ConnPtr& conn) {
  ChannelSession s;
  s.dialect = handfunc::GetDialect(conn);
  if (auto v = conn->Session().Load(std::string(handfunc::kVersionKey))) s.version = std::any_cast<Version>(*v);
  return s;
}

// The request's JSON; a payload that is none fails as a decoding error.
inline nlohmann::ordered_json ParsePayload(const packet::Packet& p) {
  try {
    return nlohmann::ordered_json::parse(p.Bytes());
  } catch (const nlohmann::ordered_json::exception& e) {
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

// What a handler's work gets: the executor of the handle, the handle, the
// server kind and version.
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
  handfunc::AnswerOn(
      conn, p, decode, handleOf,
      [&](sqlx::SqlxExecutor& ex, const pool::Handle& handle, auto&& next) {
        auto s = Versioned(conn);
        return next(Work{ex, handle, s});
      },
      work);
}

}  // namespace tolvan::postgresql
