// The names under which a database session keeps its values in the RPC
// connection's session map. They are reserved: ids the page chooses
// (transactions, editor sessions) are never stored under their own text,
// but under a prefix ("tx_") or in a table of their own, so that an id
// "pool" can neither read nor replace the pool.
#pragma once

#include <array>
#include <string_view>

namespace tolvan::handfunc {

// The HTTP request that opened the WebSocket (std::shared_ptr<http::Request>).
inline constexpr std::string_view kHttpReqKey = "httpReq";
// The session's pool (std::shared_ptr<pool::DBPool>).
inline constexpr std::string_view kPoolKey = "pool";
// The decoded connection record, one shared record (std::shared_ptr<const common::ConnConf>).
inline constexpr std::string_view kConfigKey = "config";
// The product the session talks to (common::DBType): the record's, then the dialect's refinement.
inline constexpr std::string_view kDialectKey = "dialect";
// The server's version (common::Version), written by the dialect.
inline constexpr std::string_view kVersionKey = "version";
// The statement that undoes the dialect's schema statement (std::string),
// when the dialect stores one: a grid request without a transaction then
// runs its schema statement and its own on one connection, which gets this
// before it goes back.
inline constexpr std::string_view kSchemaResetKey = "schemaReset";
// Names no handler writes today; kept free so that none can take them.
inline constexpr std::string_view kContextKey = "context";
inline constexpr std::string_view kSessionIdKey = "sessionId";
// What the session's close releases before the pool closes (SessionEnd).
inline constexpr std::string_view kSessionEndKey = "sessionEnd";

// The pinned executors of editor and assistant session ids, one table.
inline constexpr std::string_view kPinnedExecutorsKey = "sqlExecutors";
// The assistant's pending approvals of statements, one table.
inline constexpr std::string_view kToolConfirmationsKey = "toolConfirmations";

// How many transactions are open on each handle of the session, one table.
inline constexpr std::string_view kTxPlacesKey = "txPlaces";

// An open transaction lives under this prefix and the transaction's id.
inline constexpr std::string_view kTxPrefix = "tx_";

// Every fixed name above.
inline constexpr std::array<std::string_view, 12> kReservedSessionKeys = {
    kHttpReqKey,   kPoolKey,       kConfigKey,          kDialectKey,           kVersionKey,  kContextKey,
    kSessionIdKey, kSessionEndKey, kPinnedExecutorsKey, kToolConfirmationsKey, kTxPlacesKey, kSchemaResetKey};
// The prefixes of the dialects' per-session catalogue caches, and of transactions.
inline constexpr std::array<std::string_view, 7> kReservedSessionKeyPrefixes = {
    kTxPrefix, "schema-short-", "tables-cache:", "view-list-cache:", "tableListCache-", "schema-cache", "init-db-"};

// True for a fixed name or a name under a reserved prefix.
constexpr bool IsReservedSessionKey(std::string_view key) {
  for (auto k : kReservedSessionKeys)
    if (key == k) return true;
  for (auto p : kReservedSessionKeyPrefixes)
    if (key.substr(0, p.size()) == p) return true;
  return false;
}

}  // namespace tolvan::handfunc
