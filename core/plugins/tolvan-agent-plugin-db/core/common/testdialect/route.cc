/*
 * Serves the test tab's websocket route by joining the shared export, paste, sync and import
 * handlers to the test dialect's own queries. RegisterRoutes sets up the mappers and the route,
 * CreatePool opens the database for a connection, and OnConnect then serves its channels. For each
 * channel, Job turns the requested kind into a job that holds the connection's dialect and builds
 * its providers when the handler calls back. In paste and sync the source side takes its dialect
 * from the registered source instead, so the two sides may differ. Callbacks capture by value
 * because they run after the function that made them has returned.
 */
#include <any>

#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/base_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/sql_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/table_provider.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/export_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/import_channels.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/paste_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/struct_sync_channel.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect_internal.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"

namespace tolvan::testdialect {

namespace {

using common::DBType;

// Only PostgreSQL is opened here, with PingedPool making the result from the new pool; any other
// dialect goes to the MySQL plugin's CreatePool.
handfunc::PoolResult CreatePool(const Context& ctx, common::ConnConf conf) {
  if (conf.dbType != DBType::PostgreSQL) return mysql::CreatePool(ctx, std::move(conf));
  auto pool = pool::NewDBPool(conf);
  return handfunc::PingedPool(std::move(pool));
}

// Binds the dialect into the callbacks that table export uses to read columns and CREATE texts.
// The extra DDL is an empty string, so a table's DDL is what TableDDL gives.
exports::TableExportHooks Hooks(DBType type) {
  exports::TableExportHooks h;
  h.columns = [type](const std::string& schema, const std::vector<std::string>& tables, const exports::Handle& db) {
    return ReadColumns(type, db, schema, tables);
  };
  h.ddl = [type](const exports::Handle& db, bool, const std::string& schema, const std::string& table) {
    return TableDDL(type, db, schema, table);
  };
  h.ddlExtra = [](const exports::Handle&, bool, const std::string&, const std::string&) { return std::string(); };
  h.dictCols = DictCols;
  h.dictRows = DictRows;
  return h;
}

// Lists base tables only, so views are left out of whatever is built on this list. The names come
// in the server's ORDER BY order, which need not be the natural order used by structure sync.
std::vector<std::string> TablesOf(DBType type, const exports::Handle& db, const Context& ctx, const std::string& schema) {
  auto util = sqlutil::GetInstance(type);
  auto rows = db->Query(ctx,
                        "SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND "
                        "table_schema = " +
                            util->Dialect().GetSetValue(schema, mapper::FieldTypeInfoImpl()) + " ORDER BY table_name");
  std::vector<std::string> out;
  while (rows.Next()) out.push_back(rows.Values()[0].ToString());
  return out;
}

// The source table's CREATE text under the target's name.
std::string RenamedDDL(DBType type, const exports::Handle& db, const std::string& schema, const std::string& table,
                       const std::string& to) {
  auto util = sqlutil::GetInstance(type);
  std::string ddl = TableDDL(type, db, schema, table);
  const std::string head = "CREATE TABLE " + util->Dialect().EscapeFieldName(table);
  // The rfind call with position 0 is a prefix test. With table a and target b, a text starting
  // with CREATE TABLE and the quoted a gets the quoted b there, and the rest is kept from
  // head.size() on. A text that starts in another way is returned unchanged, still under the
  // source name.
  if (ddl.rfind(head, 0) == 0) ddl = "CREATE TABLE " + util->Dialect().EscapeFieldName(to) + ddl.substr(head.size());
  return ddl;
}

// Builds the two provider factories for a paste. The target factory uses the dialect,
// configuration and pool of this connection, while the source factory uses those that came with
// the copied tables.
rpc::ChannelJob PasteJob(const rpc::ConnPtr& conn, DBType type) {
  auto target = [conn, type](const exports::Handle& db, const handfunc::PasteTableReq& r) {
    // The target's table list is read at this point, when the handler asks for the provider, and
    // not when the channel job is made.
    return std::make_shared<datatransfer::BaseDataTransferProvider>(
        db, sqlutil::GetInstance(type), *handfunc::GetConfig(conn), r.Schema, "", TablesOf(type, db, Context(), r.Schema),
        handfunc::GetPool(conn));
  };
  auto source = [](const exports::Handle&, const handfunc::CopyTableInfo& info, const handfunc::PasteTableReq& r) {
    const DBType from = info.SourceDialect;
    // Columns and DDL are both read in the source dialect. An empty t.Table means the table keeps
    // its own name, so RenamedDDL then replaces the name with itself.
    return datatransfer::NewBaseDataTransferSourceProviders(
        from, false, info.DbName, info.Schema, r.SourceTables, info.Db, info.DbPool,
        [from](const std::string& schema, const std::vector<std::string>& tables, const exports::Handle& db) {
          return ReadColumns(from, db, schema, tables);
        },
        [from](const datatransfer::DataTransferTarget& t, const exports::Handle& db, const std::string& schema,
               const std::string& table) { return RenamedDDL(from, db, schema, table, t.Table.empty() ? table : t.Table); },
        nullptr);
  };
  return [conn, target, source](const rpc::ChannelPtr& ch, const packet::Packet& req) {
    handfunc::ChannelPasteTableHandle(conn, ch, req, target, source);
  };
}

// The provider of one side: the schema must exist, its tables are listed
// once, each table's columns read when the driver reaches it.
datasync::ProviderPtr SyncProvider(DBType type, const std::string& schema, const exports::Handle& db) {
  auto lister = [type](const std::string& s, const exports::Handle& h) {
    auto util = sqlutil::GetInstance(type);
    // The count gives one row even when nothing matches, so found[0] can be read. Without this
    // check a misspelt schema would look like an existing one with no tables.
    auto found = h->QueryRow(Context(), "SELECT count(*) FROM information_schema.schemata WHERE schema_name = " +
                                            util->Dialect().GetSetValue(s, mapper::FieldTypeInfoImpl()));
    if (found[0].AsInt() == 0) throw Error("schema " + s + " does not exist");
    return TablesOf(type, h, Context(), s);
  };
  auto columns = [type](const std::string& s, const std::string& table, const exports::Handle& h) {
    auto all = ReadColumns(type, h, s, {table});
    // A table for which ReadColumns has no entry yields an empty column list here, not an
    // exception.
    auto it = all.find(table);
    return it == all.end() ? sqlutil::Columns() : it->second;
  };
  return datasync::NewBaseDataSyncProvider(type, schema, lister, columns, db);
}

rpc::ChannelJob DataSyncJob(const rpc::ConnPtr& conn, DBType type) {
  // Both sides go through SyncProvider. The target pairs this connection's dialect with the schema
  // in the request, and the source takes dialect, schema and handle from the registered info.
  return [conn, type](const rpc::ChannelPtr& ch, const packet::Packet& req) {
    handfunc::ChannelDataSyncHandle(
        conn, ch, req,
        [type](const exports::Handle& db, const handfunc::DataSyncReq& r) { return SyncProvider(type, r.Schema, db); },
        [](const exports::Handle&, const handfunc::DataSyncSourceInfo& info, const handfunc::DataSyncReq&) {
          return SyncProvider(info.SourceDialect, info.Schema, info.Db);
        });
  };
}

// Maps a channel kind to its job. The dialect is read from the connection once, here, and the
// returned job carries it; no query runs until the job does.
rpc::ChannelJob Job(const rpc::ConnPtr& conn, const std::string& kind) {
  const DBType type = handfunc::GetDialect(conn);
  auto file = std::make_shared<exports::BaseExportSqlFileProvider>(sqlutil::GetInstance(type));
  if (kind == "exportSql")
    return [conn, type, file](const rpc::ChannelPtr& ch, const packet::Packet& req) {
      handfunc::ChannelExportSqlHandle(conn, ch, req, file,
                                       [type](const Context& ctx, const handfunc::Handle& db,
                                              const handfunc::ExportSqlReq& r) {
                                         return exports::NewBaseSqlExportProvider(type, r.Schema, r.Sql, db, ctx);
                                       });
    };
  if (kind == "exportTable")
    return [conn, type, file](const rpc::ChannelPtr& ch, const packet::Packet& req) {
      handfunc::ChannelExportTableHandle(
          conn, ch, req, file, [type](const Context&, const handfunc::Handle& db, const handfunc::ExportTableReq& r) {
            // The request's own filters and column choices, Wheres and Selects, apply here; the
            // schema export below passes empty ones.
            return exports::NewBaseTableExportProviders(type, r.Schema, r.Tables, r.Wheres, r.Selects, db, Hooks(type));
          });
    };
  if (kind == "exportSchema")
    return [conn, type, file](const rpc::ChannelPtr& ch, const packet::Packet& req) {
      handfunc::ChannelExportSchemaHandle(
          conn, ch, req, file,
          [type](const Context& ctx, const handfunc::Handle& db, const handfunc::ExportSchemaReq& r) {
            // Providers of all requested schemas are joined into one flat list: those for the
            // first schema come before those for the second, in the order of r.Schemas. The tables
            // are listed when the handler calls back, so the request names schemas only.
            handfunc::Providers all;
            for (const auto& schema : r.Schemas) {
              auto some =
                  exports::NewBaseTableExportProviders(type, schema, TablesOf(type, db, ctx, schema), {}, {}, db, Hooks(type));
              all.insert(all.end(), some.begin(), some.end());
            }
            return all;
          });
    };
  if (kind == "pasteTable") return PasteJob(conn, type);
  if (kind == "dataSync") return DataSyncJob(conn, type);
  if (kind == "structSync")
    return [conn, type](const rpc::ChannelPtr& ch, const packet::Packet& req) {
      // This handler takes the request packet last, after both factories, unlike the other
      // handlers here. NewStructProvider throws for PostgreSQL, so that dialect on either side
      // ends in an error and not in a provider.
      handfunc::ChannelStructSyncHandle(
          conn, ch,
          [type](const exports::Handle& db, const handfunc::StructSyncReq& r) { return NewStructProvider(type, db, r.Schema); },
          [](const exports::Handle&, const handfunc::StructSyncSourceInfo& info, const handfunc::StructSyncReq&) {
            return NewStructProvider(info.SourceDialect, info.Db, info.Schema);
          },
          req);
    };
  if (kind == "importSql")
    return [conn, type](const rpc::ChannelPtr& ch, const packet::Packet& req) {
      handfunc::ChannelImportSqlHandle(conn, ch, req,
                                       [conn, type](const handfunc::ImportHandle&, const handfunc::ImportSqlReq& r) {
                                         // The connection is captured as well as the dialect
                                         // because the provider is given the connection's pool,
                                         // not the handle passed to the callback.
                                         return imports::NewBaseImportSqlProvider(type, r.DbName, r.Schema,
                                                                                  handfunc::GetPool(conn));
                                       });
    };
  if (kind == "importXlsx")
    return [conn, type](const rpc::ChannelPtr& ch, const packet::Packet& req) {
      handfunc::ChannelImportXlsxHandle(
          conn, ch, req,
          [type](const std::shared_ptr<pool::DBPool>& pool, const handfunc::ImportHandle& db,
                 const std::vector<std::string>& sheets, const handfunc::ImportXlsxReq& r) {
            // Where the request has no schema, the database name stands in for it: DbName shop
            // with an empty Schema reads the columns of shop. Only the column lookup uses this
            // value; the provider still gets r.Schema as it came.
            const std::string schema = r.Schema.empty() ? r.DbName : r.Schema;
            return imports::NewBaseImportProviders(
                type, r.DbName, r.Schema, sheets, pool,
                [type, db, schema](sqlx::SqlxExecutor&, const std::string&, const std::vector<std::string>& tables) {
                  // Columns are read through the handle captured from the request, not through the
                  // executor passed to this callback, which is ignored.
                  return ReadColumns(type, db, schema, tables);
                },
                {}, {}, {});
          });
    };
  // An unknown kind gives an empty job, which the caller must test for before calling it.
  return {};
}

// Source handles are registered before channel serving starts, so a channel that refers to a
// source finds them in place.
void OnConnect(const handfunc::PoolPtr&, const rpc::ConnPtr& conn) {
  handfunc::RegisterSourceHandles(conn);
  rpc::GoSafe(conn, [conn] {
    rpc::ServeChannels(conn, [conn](const std::string& kind) { return Job(conn, kind); });
  });
}

}  // namespace

// The mappers come before the route, so no connection can arrive by this route while a dialect
// still lacks its mapper.
void RegisterRoutes(const http::RegisterFunc& reg) {
  mysql::mapper::RegisterMySQLMapper();
  postgresql::mapper::RegisterPostgresMapper();
  reg("/testdb/ws", [](http::ResponseWriter& w, http::Request& r) { handfunc::InitRpc(w, r, CreatePool, OnConnect); });
}

}  // namespace tolvan::testdialect
