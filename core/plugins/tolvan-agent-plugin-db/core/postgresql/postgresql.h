// The PostgreSQL family's tab: the route "/postgresql/ws" serves
// PostgreSQL, openGauss and KingbaseES servers. ConnHandle hands the session
// start InitRpc the pool factory CreatePool and the connect callback
// probeServer, which asks the server for its version, decides the product,
// stores "version" and "dialect" and registers the tab's methods and channel
// dispatcher (registerHandle).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"

namespace tolvan::postgresql {

using common::DBType;
using common::Version;

// The HTTP handler of "/postgresql/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);

// The pool factory, on a copy of the record: refuses the params that would
// name another server, database or account ("connection parameter %s is not
// allowed"); sets DateStyle ISO (the mapper reads that form); with "ssl"
// writes the record's CA, client key and client certificate (each when not
// blank) as files of the session and sets libpq's "sslmode", "sslrootcert",
// "sslcert" and "sslkey" by the mode. Then the pool, pinged; the ping's
// failure comes back with the pool. A text that is not Base64 fails with the
// decoder's error and leaves no file.
handfunc::PoolResult CreatePool(const Context& session, common::ConnConf conf);

// The connect callback: "SELECT current_setting('server_version'),version()"
// on the default database's handle; the short version through
// Version::ParseLeading (its error fails the start), stored as "version",
// then the product from the banner as "dialect"; then registerHandle.
void probeServer(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);
// The product a version banner names, in any letter case: openGauss first,
// then KingbaseES, else PostgreSQL.
DBType DecideServerKind(std::string_view banner);

// Registers the tab's request methods in their order and starts
// acceptChannels under GoSafe.
void registerHandle(const rpc::ConnPtr& conn);

// What a channel handler gets, captured when its channel is accepted.
struct ChannelSession {
  DBType dialect = DBType::PostgreSQL;
  Version version;
};
// Starts the job of one channel kind; it reads the request from the
// opening's nested packet and closes the channel when the job ends.
using ChannelHandler = std::function<void(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch,
                                          const packet::Packet& request, const ChannelSession& session)>;
// The channel kinds of a PostgreSQL tab by name.
const std::map<std::string, ChannelHandler, std::less<>>& ChannelHandlers();
// The dispatcher task: each channel the page opens starts the handler of its
// kind; another kind is closed with (1, "illegal channel").
void acceptChannels(const rpc::ConnPtr& conn);

}  // namespace tolvan::postgresql
