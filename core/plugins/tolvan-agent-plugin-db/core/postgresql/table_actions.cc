/*
 * Carries out the table actions of the PostgreSQL tab and the insert of new grid rows. A handler
 * decodes its packet, takes the database's handle from the session's pool, lets a function that
 * knows nothing of packets do the work, and answers with success or failure. Rename and emptying
 * hold one connection, keep an exception aside until that connection has been given back, and then
 * rethrow it. Dropping works in one transaction instead, so a failure undoes the whole request.
 * The insert goes through a leased executor, possibly the page's own transaction, and reports a
 * failing row inside a successful answer.
 */
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/table_actions.h"

#include <array>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tx.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/editor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/routines.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"
#include "table_data.pb.h"

namespace tolvan::postgresql {

namespace {

using schema::ddltext::Quoted;

// Under this role ordinary triggers do not fire, among them the internal ones that enforce foreign
// keys. It belongs to the session, so it would follow the connection to its next user if it were
// not set back.
constexpr const char* kReplica = "SET session_replication_role = 'replica';";
constexpr const char* kOrigin = "SET session_replication_role = 'origin';";

// Gives the connection back when its session is as the pool hands it out,
// else closes it.
void GiveBack(sqlx::Conn& held, const Context& ctx, const char* reset) {
  // A null reset means that no setting was made, so the connection goes back without another round
  // trip.
  bool clean = true;
  if (reset) {
    try {
      held.Exec(ctx, reset);
    } catch (const std::exception&) {
      // Swallowed on purpose: the caller may hold a failure of its own to report, and a session in
      // an unknown state is dealt with by discarding it.
      clean = false;
    }
  }
  if (clean) held.Close();
  else held.Discard();
}

// The foreign keys of other tables that reference schema.table, as
// (schema, table, constraint). A partition's copy of a key goes with the
// key of its partitioned table, which is the one dropped.
std::vector<std::array<std::string, 3>> ReferencingKeys(sqlx::SqlxExecutor& db, const common::Version& version,
                                                        const std::string& schemaName, const std::string& table) {
  // Keys of a table to itself are left out, as they go with the table. A table that does not exist
  // makes the subquery null and gives no rows.
  std::string sql =
      "SELECT n.nspname, c.relname, k.conname FROM pg_catalog.pg_constraint k "
      "JOIN pg_catalog.pg_class c ON c.oid = k.conrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE k.contype = 'f' AND k.conrelid <> k.confrelid AND k.confrelid = (SELECT t.oid FROM pg_catalog.pg_class t "
      "JOIN pg_catalog.pg_namespace tn ON tn.oid = t.relnamespace WHERE tn.nspname = $1 AND t.relname = $2)";
  // The column exists from version 11 on, and an older server would reject the query for naming
  // it. 0 marks a key that has no parent key.
  if (version >= schema::pgV11) sql += " AND k.conparentid = 0";
  sql += " ORDER BY n.nspname, c.relname, k.conname";
  std::vector<std::array<std::string, 3>> out;
  auto rows = db.Query(sql, {schemaName, table});
  while (rows->Next()) out.push_back({(*rows)[0].ToString(), (*rows)[1].ToString(), (*rows)[2].ToString()});
  // The list is read to its end and closed first, because the caller runs its ALTER TABLE
  // statements on the same transaction.
  rows->Close();
  return out;
}

void Show(const rpc::ConnPtr& conn, const std::string& db, const std::string& schemaName, const std::string& table,
          const std::string& sql) {
  handfunc::ShowLastSql(conn, db, schemaName, table, sql);
}

// Without a transaction around the loop, a failure at the third table is answered as a failure
// although the first two are already empty.
void tablesHandle(const rpc::ConnPtr& conn, const packet::Packet& p, const char* verb) {
  try {
    auto req = handfunc::DecodeDelTablesReq(p);
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    EmptyTables(conn->Ctx(), *handle, verb, req,
                [&](const std::string& table, const std::string& sql) { Show(conn, req.db, req.schema, table, sql); });
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

// The column an insert that returned nothing is read back by: the first
// integer key column the server numbers itself.
const schema::TableField* ReReadColumn(const sqlutil::Columns& columns) {
  for (const auto& c : columns) {
    // The list holds the general column type; entries that are not this dialect's fields are
    // passed over.
    auto f = dynamic_cast<const schema::TableField*>(c.get());
    if (!f || !f->IsPrimaryKey() || f->FormatType != mapper::FieldFormatType::Integer) continue;
    // An identity that is not ALWAYS does not count, since an insert may give it any value and the
    // highest would not have to be the newest.
    bool always = f->IsIdentity.value_or(false) && f->IdentityGeneration == "ALWAYS";
    // Blank is asked first because Default may be unset and is dereferenced next. The rest is a
    // prefix test: nextval('t_id_seq'::regclass) counts, an expression that merely contains
    // nextval does not.
    bool sequence = !schema::ddltext::Blank(f->Default) && f->Default->rfind("nextval(", 0) == 0;
    if (always || sequence) return f;
  }
  return nullptr;
}

nlohmann::ordered_json FirstRow(const rpc::ConnPtr& conn, sqlx::Rows& rows) {
  auto got = sqlresult::QueryToList(handfunc::GetDialect(conn), false, rows);
  // Null tells insertTableData that no row came back, which sends it on to reading the row again.
  if (got.rows_size() == 0) return nullptr;
  return proto_model::ToJson(got.rows(0));
}

}  // namespace

std::string RenameTableSql(const std::string& oldTable, const std::string& newTable) {
  // RENAME TO takes a bare name, so the table stays in the schema where the old name was found.
  return "ALTER TABLE " + Quoted(oldTable) + " RENAME TO " + Quoted(newTable) + ";";
}

void RenameTable(const Context& ctx, sqlx::DB& handle, const std::string& schemaSql, const std::string& sql) {
  // Held for both statements: a search path set on one pooled connection means nothing on another.
  auto held = handle.Connection(ctx);
  std::exception_ptr failure;
  try {
    if (!schemaSql.empty()) held.Exec(ctx, schemaSql);
    held.Exec(ctx, sql);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Runs after a failure too, since the schema statement may have taken effect before the rename
  // failed.
  GiveBack(held, ctx, schemaSql.empty() ? nullptr : "RESET search_path");
  if (failure) std::rethrow_exception(failure);
}

void EmptyTables(const Context& ctx, sqlx::DB& handle, const std::string& verb, const handfunc::DelTablesReq& req,
                 const ShowSql& show) {
  auto held = handle.Connection(ctx);
  // With the checks on nothing is set: 'origin' is what every pooled
  // connection has, and setting the parameter at all takes a superuser.
  bool replica = false;
  std::exception_ptr failure;
  try {
    if (!req.foreignKeyChecks) {
      held.Exec(ctx, kReplica);
      // Set only after the SET went through. When the server refuses it, there is nothing to put
      // back and the connection can be reused.
      replica = true;
    }
    for (const auto& table : req.tables) {
      std::string sql = verb + " " + Quoted(req.schema) + "." + Quoted(table);
      show(table, sql);
      held.Exec(ctx, sql);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  GiveBack(held, ctx, replica ? kOrigin : nullptr);
  if (failure) std::rethrow_exception(failure);
}

void DropTables(const Context& ctx, sqlx::DB& handle, const common::Version& version, const handfunc::DelTablesReq& req,
                const ShowSql& show) {
  auto tx = handle.Begin(ctx);
  try {
    auto ex = sqlx::NewExecutor(tx, ctx);
    if (!req.foreignKeyChecks) {
      for (const auto& table : req.tables) {
        // Read inside the transaction, so keys already dropped for an earlier table are not found
        // again. Keys between two listed tables go as well, so these no longer make the order of
        // the list matter. With the checks on it does: if b references a, the order a, b fails at
        // a, while b, a works.
        for (const auto& [s, t, key] : ReferencingKeys(*ex, version, req.schema, table)) {
          std::string sql = "ALTER TABLE " + Quoted(s) + "." + Quoted(t) + " DROP CONSTRAINT " + Quoted(key);
          show(t, sql);
          tx.Exec(ctx, sql);
        }
        for (const auto& trigger : schema::GetTriggers(*ex, req.schema, table))
          tx.Exec(ctx, "DROP TRIGGER " + Quoted(trigger.Name) + " ON " + Quoted(req.schema) + "." + Quoted(table) +
                           " CASCADE");
      }
    }
    for (const auto& table : req.tables) {
      std::string sql = "DROP TABLE " + Quoted(req.schema) + "." + Quoted(table);
      show(table, sql);
      tx.Exec(ctx, sql);
    }
  } catch (...) {
    // PostgreSQL undoes DDL as well, so the constraints and triggers dropped so far come back
    // together with the tables.
    tx.Rollback();
    throw;
  }
  tx.Commit();
}

void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeRenameTableReq(p);
    std::string sql = RenameTableSql(req.oldTable, req.newTable);
    // Before the handle: the page shows what was asked even when it fails.
    Show(conn, req.db, req.schema, req.newTable, sql);
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    RenameTable(conn->Ctx(), *handle, SessionSchemaSql(conn, req.schema), sql);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { tablesHandle(conn, p, "DELETE FROM"); }
void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { tablesHandle(conn, p, "TRUNCATE TABLE"); }

void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto req = handfunc::DecodeDelTablesReq(p);
    auto handle = handfunc::GetPool(conn)->Get(req.db);
    // The server's version decides whether the query for referencing keys may use conparentid.
    DropTables(conn->Ctx(), *handle, Versioned(conn).version, req,
               [&](const std::string& table, const std::string& sql) { Show(conn, req.db, req.schema, table, sql); });
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, ByDb, [](const handfunc::TableReq& req, const Work& w) {
    schema::OptimizeTable(w.db, req.schema, req.table);
    return std::string();
  });
}

void insertTableData(const rpc::ConnPtr& conn, const packet::Packet& p) {
  try {
    auto r = handfunc::DecodeTableDataInsertReq(p);
    // Below, values[i] is read by the index of fields, so the two lists must match in length by
    // then.
    handfunc::CheckInsertValues(r);
    auto util = handfunc::GetDBUtil(conn);
    const auto& dialect = util->Dialect();
    std::string table = dialect.EscapeFieldName(r.schema) + "." + dialect.EscapeFieldName(r.table);
    auto lease = handfunc::GetTxOrDbExecutor(conn, r.db, r.schema, r.table, r.txId, true);
    // A reference into the lease, which therefore has to live until the last query is done.
    auto& db = lease.Executor();
    // Read through the same executor as the inserts, so changes that an open transaction made to
    // the table are seen.
    auto list = readTableColumns(conn, db, handfunc::TableReq{r.schema, r.db, r.table});
    handfunc::ColumnMap columns;
    for (const auto& c : list) columns[c->GetName()] = c;

    std::string error;
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    // One null per requested row up front keeps data[k] in line with r.list[k], also for rows that
    // are never reached.
    for (size_t k = 0; k < r.list.size(); k++) data.push_back(nullptr);
    for (size_t k = 0; k < r.list.size() && error.empty(); k++) {
      const auto& it = r.list[k];
      std::vector<sqlutil::EchoSqlParam> params;
      std::string names, markers;
      for (size_t i = 0; i < it.fields.size(); i++) {
        auto col = sqlutil::GetField(columns, it.fields[i]);
        if (!col) {
          // This break leaves only the loop over the fields; the check after it ends the loop over
          // the rows before any SQL is built for this one.
          error = "field " + it.fields[i] + " does not exist";
          break;
        }
        names += (i ? "," : "") + dialect.EscapeFieldName(it.fields[i]);
        markers += (i ? " , " : "") + dialect.GetSetVar(**col, false);
        params.push_back({it.values[i], mapper::FieldTypeInfoImpl::Of(**col)});
      }
      if (!error.empty()) break;
      std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + markers + ") RETURNING *;";
      // Yields two forms of the statement: echo is the text for the page, native with args is what
      // the server runs.
      auto echo = dialect.EchoSql(sql, params);
      if (!echo.echo.empty()) Show(conn, r.db, r.schema, r.table, echo.echo);
      try {
        lease.EnsureTransaction();
        auto rows = db.Query(echo.native, echo.args);
        try {
          data[k] = FirstRow(conn, *rows);
        } catch (const std::exception&) {
          // The row went in; the grid only misses its stored form.
          continue;
        }
      } catch (const std::exception& e) {
        // Later rows are not tried. If the second of three fails, data holds the first row and two
        // nulls, and error holds the message.
        error = e.what();
        break;
      }
      if (!data[k].is_null()) continue;
      // Nothing came back (a rule or trigger did the insert): the newest row
      // by the key the server numbers.
      auto key = ReReadColumn(list);
      // Without such a column no order tells which row is newest, so the slot stays null.
      if (!key) continue;
      std::string select = "*";
      if (!r.select.empty()) {
        select.clear();
        for (const auto& n : r.select) select += (select.empty() ? "" : ",") + dialect.EscapeFieldName(n);
      }
      try {
        // Uses the same executor, so a row that is not committed yet can be found.
        auto rows = db.Query("select " + select + " from " + table + " order by " + dialect.EscapeFieldName(key->Name) +
                                 " desc limit 1",
                             {});
        data[k] = FirstRow(conn, *rows);
      } catch (const std::exception& e) {
        // The row went in; only its read-back failed, so the answer carries
        // what the page sent for it.
        log::Info("postgresql: read back the inserted row of {}: {}", table, e.what());
      }
    }
    nlohmann::ordered_json out = {{"data", data}, {"error", error}, {"lastId", ""}, {"rowsAffected", 0}};
    // Sent as a success even when error is set, so the page also gets the rows that went in.
    // Failures outside the row loop, such as decoding or reading the columns, end in Fail below.
    handfunc::Success(conn, p, out);
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace tolvan::postgresql
