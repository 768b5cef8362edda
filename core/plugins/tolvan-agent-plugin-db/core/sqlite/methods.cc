// The SQLite tab's request methods, each in the common pattern: decode the
// request, take the handle it names from the pool, do the work, answer once
// with Success or Fail.
#include <any>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records_desc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"

namespace tolvan::sqlite {

namespace {

using jsonrecord::OJson;
using sqlx::SqlxExecutor;

OJson ParseJson(const packet::Packet& p) {
  try {
    return OJson::parse(p.Bytes());
  } catch (const OJson::exception& e) {
    throw jsonrecord::DecodeError(e.what());
  }
}

}  // namespace
}  // namespace tolvan::sqlite

namespace tolvan::jsonrecord {

TOLVAN_DESCRIBE_RECORD(sqlite, AttachDatabaseReq, Json(&T::OldName, "oldName"), Json(&T::Name, "name"),
                       Json(&T::File, "file"), Json(&T::Password, "password"))

}  // namespace tolvan::jsonrecord

namespace tolvan::sqlite {

// One pinned connection, so that the setting and the statements meet; it
// gets its previous setting back whatever happens, as it returns to the pool
// where other requests run.
void RunPerTable(const handfunc::PoolPtr& pool, const Context& ctx, const handfunc::DelTablesReq& req,
                 std::string_view verb, const std::function<void(const std::string& table, const std::string& sql)>& shown) {
  auto db = pool->Get(req.schema);
  sqlx::Conn c = db->Connection(ctx);
  int64_t before = c.QueryRow(ctx, "PRAGMA foreign_keys")[0].AsInt();
  c.Exec(ctx, req.foreignKeyChecks ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  std::exception_ptr err;
  try {
    for (auto& t : req.tables) {
      std::string sql = fmt::format("{} {}.{}", verb, schema::DoubleQuoted(req.schema), schema::DoubleQuoted(t));
      shown(t, sql);
      c.Exec(ctx, sql);
    }
  } catch (...) {
    err = std::current_exception();
  }
  try {
    c.Exec(Context(), before ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  } catch (const std::exception&) {
    // A connection whose setting is unknown is not given back.
    c.Close();
    pool->CloseConn(req.schema);
  }
  if (err) std::rethrow_exception(err);
}

namespace {

// A request record decoded leniently from the payload.
template <class R>
R Decode(const packet::Packet& p) {
  R r{};
  common::FromJson(ParseJson(p), r, common::Record<R>::name);
  return r;
}


// The page sees each statement that changes data or structure before it runs.
void ShowLastSql(const rpc::ConnPtr& conn, const std::string& schema, const std::string& table, const std::string& sql) {
  OJson j = {{"db", ""}, {"schema", schema}, {"database", ""}, {"table", table}, {"sql", sql}};
  try {
    conn->Send("showLastSql", j);
  } catch (const std::exception&) {
    // A page that is gone misses the notice; the statement still runs.
  }
}

// The page sees each statement before it runs.
void EachTable(const rpc::ConnPtr& conn, const handfunc::DelTablesReq& req, const char* verb) {
  RunPerTable(handfunc::GetPool(conn), conn->Ctx(), req, verb,
              [&](const std::string& table, const std::string& sql) { ShowLastSql(conn, req.schema, table, sql); });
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

// Detaches a listed database from this connection when it holds it.
void DetachIfAttached(sqlx::Conn& c, const Context& ctx, SqlxExecutor& ex, const std::string& name) {
  auto rows = c.Query(ctx, "PRAGMA database_list");
  bool attached = false;
  while (rows.Next()) attached = attached || rows[1].ToString() == name;
  rows.Close();
  if (attached) schema::DetachDb(ex, name);
}

}  // namespace

void registerHandle(const rpc::ConnPtr& conn, const AttachmentsPtr& attachments) {
  // The assistant's statements; the pinned connection sees the attachments
  // through the pool's lease hook, so nothing is prepared.
  conn->HandleFuncAsync("closeExecuteSession", handfunc::CloseExecuteSessionHandle);
  conn->HandleFuncAsync("executeSql",
                        [](const rpc::ConnPtr& conn, const packet::Packet& p) { handfunc::ExecuteSqlHandle(conn, p, nullptr); });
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
      auto req = handfunc::DecodeSchemaCacheReq(p);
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
      auto req = Decode<AttachDatabaseReq>(p);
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
      auto req = Decode<AttachDatabaseReq>(p);
      std::string text = schema::GetUpdateDbSql(req.OldName, req.Name, req.File, req.Password);
      auto db = handfunc::GetPool(conn)->Get("");
      sqlx::Conn c = db->Connection(conn->Ctx());
      auto ex = sqlx::NewExecutor(c);
      // Detached stays detached, also when the new file cannot be attached;
      // an entry of the list leaves it even when this connection could not
      // attach its file (it has gone): the others catch up.
      if (!attachments->Remove(req.OldName)) schema::DetachDb(*ex, req.OldName);
      else DetachIfAttached(c, conn->Ctx(), *ex, req.OldName);
      schema::AttachDb(*ex, req.Name, req.File, req.Password);
      attachments->Put({req.Name, req.File, "", AttachedFile(c, conn->Ctx(), req.Name)});
      return text;
    });
  });
  conn->HandleFuncAsync("getCreateDbSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = Decode<AttachDatabaseReq>(p);
      return schema::GetAttachDbSql(req.Name, req.File, req.Password);
    });
  });
  conn->HandleFuncAsync("getUpdateDbSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = Decode<AttachDatabaseReq>(p);
      return schema::GetUpdateDbSql(req.OldName, req.Name, req.File, req.Password);
    });
  });
  conn->HandleFuncAsync("deleteDb", [attachments](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeSchemaReq(p);
      auto db = handfunc::GetPool(conn)->Get("");
      sqlx::Conn c = db->Connection(conn->Ctx());
      auto ex = sqlx::NewExecutor(c);
      // An entry of the list leaves it even when this connection could not
      // attach its file (it has gone); an unknown name is the engine's error.
      if (!attachments->Remove(req.schema)) return schema::DetachDb(*ex, req.schema);
      DetachIfAttached(c, conn->Ctx(), *ex, req.schema);
      return fmt::format("DETACH DATABASE {}", schema::SingleQuoted(req.schema));
    });
  });

  conn->HandleFuncAsync("getViewSql", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] { return schema::GetCreateViewSql(Decode<schema::TableView>(p)); });
  });
  conn->HandleFuncAsync("saveView", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto view = Decode<schema::TableView>(p);
      // A temporary view exists on the one connection that made it: the
      // pool's next statement may run on another.
      if (view.Temporary || view.Schema == "temp")
        throw Error("temporary views live on one connection; use the SQL editor");
      // The statement is written into CREATE VIEW and run: whatever follows
      // its SELECT, as the splitter or as the engine reads it, would run too.
      if (handfunc::GetDBUtil(conn)->Split(view.Statement).size() > 1 || schema::HoldsSeveralStatements(view.Statement))
        throw Error("a view is one SELECT statement: the text holds more than one");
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
            // A statement with no rows is no failure.
          }
        }
        tx.Commit();
      }
      return OJson(schema::GetTableView(*sqlx::NewExecutor(db), view.Schema, view.Name));
    });
  });
  conn->HandleFuncAsync("getView", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeViewReq(p);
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
      auto req = handfunc::DecodeViewReq(p);
      schema::DeleteTableView(*Get(conn, req.schema).ex, req.schema, req.name);
      return std::string();
    });
  });

  conn->HandleFuncAsync("getTableSummaryList", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeSchemaReq(p);
      return OJson(schema::GetTableSummaryList(*Get(conn, "").ex, req.schema));
    });
  });
  conn->HandleFuncAsync("getTableFields", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeTableReq(p);
      return OJson(schema::GetFieldsByTable(*Get(conn, req.schema).ex, req.schema, req.table));
    });
  });
  conn->HandleFuncAsync("getTableStruct", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeTableReq(p);
      return OJson(schema::GetTableStructure(*Get(conn, req.schema).ex, req.schema, req.table));
    });
  });
  conn->HandleFuncAsync("getCreateTableDDL", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeTableReq(p);
      return schema::ShowCreateTableSql(*Get(conn, req.schema).ex, req.schema, req.table);
    });
  });
  conn->HandleFuncAsync("getTableDDL", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto st = Decode<schema::TableStructure>(p);
      return schema::GetTableDDL(*Get(conn, st.Table.Schema).ex, st);
    });
  });
  conn->HandleFuncAsync("saveTableStruct", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      OJson j = ParseJson(p);
      schema::TableStructure st;
      common::FromJson(j, st, "TableStructure");
      std::string custom;
      jsonrecord::LenientObject(j, "TableStructure").Read("customSql", custom);
      auto db = handfunc::GetPool(conn)->Get(st.Table.Schema);
      const Context& ctx = conn->Ctx();
      sqlx::Conn c = db->Connection(ctx);
      auto ex = sqlx::NewExecutor(c);
      // Blanks are a script too: the page's text is run as given.
      std::string script = custom.empty() ? schema::GetTableDDL(*ex, st) : custom;
      int64_t foreignKeys = c.QueryRow(ctx, "PRAGMA foreign_keys")[0].AsInt();
      int64_t legacy = c.QueryRow(ctx, "PRAGMA legacy_alter_table")[0].AsInt();
      std::exception_ptr err;
      try {
        for (auto& stmt : handfunc::GetDBUtil(conn)->Split(script)) {
          try {
            c.Exec(ctx, stmt);
          } catch (const sqlx::NoRowsError&) {
            // A statement with no rows is no failure.
          }
        }
      } catch (...) {
        err = std::current_exception();
      }
      // A failure inside the script's transaction undoes all of it; the
      // connection goes back to the pool with its settings as they were.
      Context bg;
      if (err) {
        try {
          c.Exec(bg, "ROLLBACK");
        } catch (const std::exception&) {
          // No transaction was open: what ran stays, as the script said.
        }
      }
      try {
        c.Exec(bg, fmt::format("PRAGMA legacy_alter_table = {}; PRAGMA foreign_keys = {}", legacy ? "ON" : "OFF",
                               foreignKeys ? "ON" : "OFF"));
      } catch (const std::exception&) {
        c.Close();
        handfunc::GetPool(conn)->CloseConn(st.Table.Schema);
      }
      if (err) std::rethrow_exception(err);
      return script;
    });
  });
  conn->HandleFuncAsync("renameTable", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeRenameTableReq(p);
      // Qualified, so that the schema's table is renamed, never main's of that name.
      std::string sql = fmt::format("ALTER TABLE {}.{} RENAME TO {}", schema::DoubleQuoted(req.schema),
                                    schema::DoubleQuoted(req.oldTable), schema::DoubleQuoted(req.newTable));
      ShowLastSql(conn, req.schema, req.newTable, sql);
      Get(conn, req.schema).ex->Exec(sql, {});
      return std::string();
    });
  });
  conn->HandleFuncAsync("deleteTable", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      EachTable(conn, handfunc::DecodeDelTablesReq(p), "DELETE FROM");
      return std::string();
    });
  });
  conn->HandleFuncAsync("dropTable", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      EachTable(conn, handfunc::DecodeDelTablesReq(p), "DROP TABLE");
      return std::string();
    });
  });
  conn->HandleFuncAsync("optimizeTable", [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    Serve(conn, p, [&] {
      auto req = handfunc::DecodeTableReq(p);
      // The schema's own file, not main's.
      Get(conn, req.schema).ex->Exec("VACUUM " + schema::DoubleQuoted(req.schema), {});
      return std::string();
    });
  });

  // The grid's pages, cells and edits, with this dialect's column reader,
  // and the transactions they may run in.
  handfunc::RegisterCrudHandles(conn, [](const rpc::ConnPtr&, SqlxExecutor& ex, const handfunc::TableReq& req) {
    return schema::GetColumns(ex, req.schema, req.table);
  });
  handfunc::RegisterTxHandles(conn);
  // The source side of pastes and syncs into another tab.
  handfunc::RegisterSourceHandles(conn);

  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::sqlite
