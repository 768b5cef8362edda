// The SQLite tab's request methods, each in the common pattern: decode the
// request, take the handle it names from the pool, do the work, answer once
// with Success or Fail.
#include <any>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"

namespace tolvan::sqlite {

namespace {

using common::OJson;
using sqlutil::SqlxExecutor;

OJson ParseJson(const packet::Packet& p) {
  try {
    return OJson::parse(p.Bytes());
  } catch (const OJson::exception& e) {
    throw common::DecodeError(e.what());
  }
}

struct SchemaCacheReq {
  std::string db, schema;
  bool cache = false;
};
SchemaCacheReq DecodeSchemaCacheReq(const packet::Packet& p) {
  auto j = ParseJson(p);
  common::LenientObject o(j, "SchemaCacheReq");
  SchemaCacheReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("cache", r.cache);
  return r;
}

struct ViewReq {
  std::string db, schema, name;
};
ViewReq DecodeViewReq(const packet::Packet& p) {
  auto j = ParseJson(p);
  common::LenientObject o(j, "ViewReq");
  ViewReq r;
  o.Read("db", r.db);
  o.Read("schema", r.schema);
  o.Read("name", r.name);
  return r;
}

AttachDatabaseReq DecodeAttachReq(const packet::Packet& p) {
  auto j = ParseJson(p);
  common::LenientObject o(j, "AttachDatabaseReq");
  AttachDatabaseReq r;
  o.Read("oldName", r.OldName);
  o.Read("name", r.Name);
  o.Read("file", r.File);
  o.Read("password", r.Password);
  return r;
}

schema::TableView DecodeTableView(const packet::Packet& p) {
  schema::TableView v;
  schema::from_json(ParseJson(p), v);
  return v;
}

// Answers what work returns; any failure (decoding, the pool, the engine)
// is answered with its text.
template <class Work>
void Serve(const rpc::ConnPtr& conn, const packet::Packet& p, Work&& work) {
  try {
    auto value = work();
    handfunc::Success(conn, p, value);
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// An executor over the pool's handle of that name (empty: the default one).
struct Handle {
  pool::Handle db;
  std::unique_ptr<SqlxExecutor> ex;
};
Handle Get(const rpc::ConnPtr& conn, const std::string& name) {
  Handle h;
  h.db = handfunc::GetPool(conn)->Get(name);
  h.ex = sqlx::NewExecutor(h.db);
  return h;
}

std::string CacheKey(const std::string& db, const std::string& schema) {
  return fmt::format("tableListCache-{}-{}", db, schema);
}

// The file a schema of this connection is attached from, as the engine reports it.
std::string AttachedFile(sqlx::Conn& c, const Context& ctx, const std::string& name) {
  auto rows = c.Query(ctx, "PRAGMA database_list");
  while (rows.Next())
    if (rows[1].ToString() == name) return rows[2].ToString();
  return "";
}

}  // namespace

void registerHandle(const rpc::ConnPtr& conn, const AttachmentsPtr& attachments) {
  conn->HandleFuncAsync("existTable", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeTableReq(p);
      auto h = Get(conn, "");
      bool found = false;
      try {
        found = schema::IsTableExist(*h.ex, req.schema, req.table);
      } catch (const std::exception&) {
        // A schema the engine does not know has no such table.
      }
      if (found) throw Error("existed");
      return std::string();
    });
  });
  conn->HandleFuncAsync("getAllTable", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeSchemaReq(p);
      return OJson(schema::GetAllTable(*Get(conn, "").ex, req.schema));
    });
  });
  conn->HandleFuncAsync("getSchemaShort", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] { return OJson(schema::GetSchemaShort(*Get(conn, "").ex)); });
  });
  conn->HandleFuncAsync("getSchemaDetail", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeSchemaReq(p);
      return OJson(schema::GetSchemaDetail(*Get(conn, "").ex, req.schema));
    });
  });
  conn->HandleFuncAsync("getSchemaSummary", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeSchemaCacheReq(p);
      std::string key = CacheKey(req.db, req.schema);
      if (req.cache)
        if (auto cached = conn->Session().Load(key)) return OJson(std::any_cast<schema::SchemaSummary>(*cached));
      auto s = schema::GetSchemaSummary(*Get(conn, "").ex, req.schema);
      conn->Session().Store(key, s);
      return OJson(s);
    });
  });
  conn->HandleFuncAsync("getSchemaSummaryList", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] { return OJson(schema::GetSchemaSummaryList(*Get(conn, "").ex)); });
  });

  // Attachments change on one pinned connection of the default handle; the
  // session's list then brings every other connection to the same state.
  conn->HandleFuncAsync("createDb", [attachments](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeAttachReq(p);
      schema::RefuseKey(req.Name, req.Password);
      auto db = handfunc::GetPool(conn)->Get("");
      sqlx::Conn c = db->Connection(conn->Ctx());
      auto ex = sqlx::NewExecutor(c);
      std::string text = schema::AttachDb(*ex, req.Name, req.File, req.Password);
      attachments->Put({req.Name, req.File, "", AttachedFile(c, conn->Ctx(), req.Name)});
      return text;
    });
  });
  conn->HandleFuncAsync("updateDb", [attachments](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeAttachReq(p);
      std::string text = schema::GetUpdateDbSql(req.OldName, req.Name, req.File, req.Password);
      auto db = handfunc::GetPool(conn)->Get("");
      sqlx::Conn c = db->Connection(conn->Ctx());
      auto ex = sqlx::NewExecutor(c);
      schema::DetachDb(*ex, req.OldName);
      // Detached stays detached, also when the new file cannot be attached.
      attachments->Remove(req.OldName);
      schema::AttachDb(*ex, req.Name, req.File, req.Password);
      attachments->Put({req.Name, req.File, "", AttachedFile(c, conn->Ctx(), req.Name)});
      return text;
    });
  });
  conn->HandleFuncAsync("getCreateDbSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeAttachReq(p);
      return schema::GetAttachDbSql(req.Name, req.File, req.Password);
    });
  });
  conn->HandleFuncAsync("getUpdateDbSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeAttachReq(p);
      return schema::GetUpdateDbSql(req.OldName, req.Name, req.File, req.Password);
    });
  });
  conn->HandleFuncAsync("deleteDb", [attachments](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeSchemaReq(p);
      auto db = handfunc::GetPool(conn)->Get("");
      sqlx::Conn c = db->Connection(conn->Ctx());
      auto ex = sqlx::NewExecutor(c);
      std::string text = schema::DetachDb(*ex, req.schema);
      attachments->Remove(req.schema);
      return text;
    });
  });

  conn->HandleFuncAsync("getViewSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] { return schema::GetCreateViewSql(DecodeTableView(p)); });
  });
  conn->HandleFuncAsync("saveView", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto view = DecodeTableView(p);
      // A temporary view exists on the one connection that made it: the
      // pool's next statement may run on another.
      if (view.Temporary || view.Schema == "temp")
        throw Error("temporary views live on one connection; use the SQL editor");
      auto db = handfunc::GetPool(conn)->Get(view.Schema);
      {
        // Dropping the old view and creating the new one succeed together
        // or not at all: a text the engine refuses leaves the view as it was.
        sqlx::Conn c = db->Connection(conn->Ctx());
        sqlx::Tx tx = c.Begin(conn->Ctx());
        auto ex = sqlx::NewExecutor(tx);
        for (auto& stmt : handfunc::GetDBUtil(conn)->Split(schema::GetCreateViewSql(view))) {
          try {
            ex->Exec(stmt, {});
          } catch (const sqlx::NoRowsError&) {
          }
        }
        tx.Commit();
      }
      return OJson(schema::GetTableView(*sqlx::NewExecutor(db), view.Schema, view.Name));
    });
  });
  conn->HandleFuncAsync("getView", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeViewReq(p);
      return OJson(schema::GetTableView(*Get(conn, req.schema).ex, req.schema, req.name));
    });
  });
  conn->HandleFuncAsync("getViewList", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeSchemaReq(p);
      return OJson(schema::GetTableViewList(*Get(conn, req.schema).ex, req.schema));
    });
  });
  conn->HandleFuncAsync("deleteView", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = DecodeViewReq(p);
      schema::DeleteTableView(*Get(conn, req.schema).ex, req.schema, req.name);
      return std::string();
    });
  });

  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::sqlite
