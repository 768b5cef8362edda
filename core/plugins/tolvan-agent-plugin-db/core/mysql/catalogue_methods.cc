// The MySQL tab's catalogue methods: schema and table lists (through the
// catalogue caches), a table's structure, schema details, server status,
// character sets and table optimisation.
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/status.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql {

namespace {

using nlohmann::ordered_json;
using schema::List;
using schema::TableSummary;

// The table list a tab last read for (db, schema), answered at once when the page asks with "cache".
std::string TableListKey(const handfunc::SchemaCacheReq& req) {
  // getTableSummaryListHandle builds this key twice, once to look the list up and once to store
  // it, so both must come from the same request fields or the stored list is not found again.
  return "tableListCache-" + req.db + "-" + req.schema;
}

// The answer is given by success or failure: an empty reply means that the table is absent, the
// error "existed" that it is there.
void existHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    bool exists = false;
    try {
      exists = schema::IsTableExist(w.db, req.schema, req.table);
    } catch (const std::exception&) {
      // A test that fails counts as absent.
    }
    // Thrown outside the try block above, whose catch would otherwise swallow it and report the
    // table as absent.
    if (exists) throw Error("existed");
    return std::string();
  });
}

void getAllTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [&](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetAllTable(Scope(conn, w.handle), w.db, req.schema, false));
  });
}

// GetSchemaShort returns a pointer to the record; it is followed here, so it must not be null.
void getShortInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [&](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(*schema::GetSchemaShort(Scope(conn, w.handle), false, req.schema, w.db));
  });
}

// The page sends "cache", the call takes the opposite: cache = true passes false, and cache =
// false passes true.
void getSchemaDetailHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaCacheReq, BySchema, [&](const handfunc::SchemaCacheReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaDetail(Scope(conn, w.handle), w.db, req.schema, !req.cache));
  });
}

void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, BySchema, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(schema::GetSchemaSummary(w.db, req.schema));
  });
}

// NoRequest fills the place of a decoder for methods without parameters; the int it yields is
// ignored.
void getSchemaSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault,
         [](int, const Work& w) { return ordered_json(schema::GetSchemaSummaryList(w.db)); });
}

// Works in two steps. With "cache" set, a list stored in the tab's session is answered at once,
// before Answer is entered. Otherwise, or when no usable list is stored, the request is decoded
// again inside Answer and the list is fetched and stored for the next call.
void getTableSummaryListHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    // Decoded inside the try block, so that a malformed request is answered with Fail here and
    // does not go on to Answer.
    auto req = handfunc::DecodeSchemaCacheReq(p);
    auto key = TableListKey(req);
    if (req.cache) {
      // The pointer form of any_cast yields null for another type instead of throwing, so an entry
      // of the wrong type, like an empty pointer, just leads on to the fetch below.
      if (auto v = conn->Session().Load(key))
        if (auto list = std::any_cast<List<TableSummary>>(&*v); list && *list)
          return handfunc::Success(conn, p, ordered_json(**list));
    }
  } catch (const std::exception& e) {
    return handfunc::Fail(conn, p, e);
  }
  Answer(conn, p, handfunc::DecodeSchemaCacheReq, BySchema, [&](const handfunc::SchemaCacheReq& req, const Work& w) {
    // The list is const and shared, so the session can keep it while this reply is still being
    // built from it, without a copy.
    auto list = std::make_shared<const std::vector<TableSummary>>(
        schema::GetTableSummaryList(Scope(conn, w.handle), !req.cache, w.db, req.schema));
    // Stored also when the page asked for a fresh read, so that a later request with "cache" gets
    // the new list and not the one it replaced.
    conn->Session().Store(TableListKey(req), std::any(List<TableSummary>(list)));
    return ordered_json(*list);
  });
}

void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) { return ordered_json(schema::GetRealtimeInfo(w.db)); });
}

// The table request is decoded just to satisfy BySchema; the query itself uses none of its fields.
void getCharsetsHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema,
         [](const handfunc::TableReq&, const Work& w) { return ordered_json(schema::GetCharsets(w.db)); });
}

// There is nothing to return, so success is an empty text, and a failed statement leaves the
// lambda as an exception.
void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    schema::OptimizeTable(w.db, req.schema, req.table);
    return std::string();
  });
}

// Dialect and version come from the session, so the structure is read to suit the server the tab
// is connected to.
void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(
        schema::GetTableStructure(w.db, req.schema, req.table, w.session.dialect, w.session.version));
  });
}

}  // namespace

// The texts are the method names the page calls and can differ from the function names:
// "getSchemaShort" leads to getShortInfoHandle. Changing a text here breaks its callers, renaming
// a function does not.
void registerCatalogueHandles(const rpc::ConnPtr& conn) {
  conn->HandleFuncAsync("existTable", existHandle);
  conn->HandleFuncAsync("getAllTable", getAllTableHandle);
  conn->HandleFuncAsync("getSchemaShort", getShortInfoHandle);
  conn->HandleFuncAsync("getSchemaDetail", getSchemaDetailHandle);
  conn->HandleFuncAsync("getSchemaSummary", getSchemaSummaryHandle);
  conn->HandleFuncAsync("getSchemaSummaryList", getSchemaSummaryListHandle);
  conn->HandleFuncAsync("getTableSummaryList", getTableSummaryListHandle);
  conn->HandleFuncAsync("realtimeInfo", realtimeInfoHandle);
  conn->HandleFuncAsync("getCharset", getCharsetsHandle);
  conn->HandleFuncAsync("optimizeTable", optimizeTableHandle);
  conn->HandleFuncAsync("getTableStruct", getTableStructHandle);
}

}  // namespace tolvan::mysql
