// The common pattern of the dialects' request handlers: decode the request,
// take the pool handle it names, hand the work what the dialect makes of
// the handle, answer once with Success or Fail. Included by handler files
// only.
#pragma once

#include <exception>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::handfunc {

// The pool handle a request works on: its schema's (a catalogue record's
// Schema, a request's schema), or the default database's.
inline constexpr auto BySchema = [](const auto& req) {
  if constexpr (requires { req.Schema; }) return req.Schema;
  else return req.schema;
};
inline constexpr auto ByDefault = [](const auto&) { return std::string(); };
// The decoder of requests whose payload is not read at all.
inline constexpr auto NoRequest = [](const packet::Packet&) { return 0; };

// decode(p) -> request; handleOf(request) -> the database name of the pool
// handle; withWork(executor, handle, next) builds the dialect's work record
// and returns next(record); work(request, record) -> the answer. Any
// failure is answered with Fail.
template <class Decode, class HandleOf, class WithWork, class Fn>
void AnswerOn(const rpc::ConnPtr& conn, const packet::Packet& p, Decode&& decode, HandleOf&& handleOf,
              WithWork&& withWork, Fn&& work) {
  try {
    auto req = decode(p);
    auto handle = GetPool(conn)->Get(handleOf(req));
    auto ex = sqlx::NewExecutor(handle);
    Success(conn, p, withWork(*ex, handle, [&](const auto& w) { return work(req, w); }));
  } catch (const std::exception& e) {
    Fail(conn, p, e);
  }
}

}  // namespace tolvan::handfunc
