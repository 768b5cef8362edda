// The Oracle tab's table methods: the designer's DDL and structure, its
// save, statistics, and rename, empty, drop and truncate. The table
// statements are announced with "showLastSql" before each runs; none runs
// in a transaction (DDL commits by itself), so a failure in a list leaves
// the earlier tables done and answers the failing one.
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/crud.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/ddl_alter.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::oracle {

namespace {

// The request of "saveTableStruct": the designer's structure with its keys
// at the top level, and the SQL the user wrote in place of the generated
// text ("customSql"; empty: none).
struct SaveTableStructReq {
  schema::TableStructure structure;
  std::string customSql;
};

SaveTableStructReq DecodeSaveTableStructReq(const packet::Packet& p) {
  auto j = handfunc::ParsePayload(p);
  SaveTableStructReq r;
  schema::from_json(j, r.structure);
  jsonrecord::LenientObject o(j, "SaveTableStructReq");
  o.Read("customSql", r.customSql);
  return r;
}

constexpr auto OfTable = [](const schema::TableStructure& s) { return s.Table.Schema; };

// A statement on the handle, to its end whatever becomes of the page.
void RunWhole(const pool::Handle& handle, const std::string& sql) { handle->Exec(Context(), sql); }

// The statement of each table, every name checked before the first one
// is shown or run.
template <class Make>
void RunOnEach(const rpc::ConnPtr& conn, const packet::Packet& p, bool refresh, Make&& make) {
  try {
    auto req = handfunc::DecodeDelTablesReq(p);
    auto handle = handfunc::GetPool(conn)->Get(req.schema);
    std::vector<std::string> statements;
    statements.reserve(req.tables.size());
    for (const auto& table : req.tables) statements.push_back(make(req, schema::QuoteTable(req.schema, table)));
    for (size_t i = 0; i < statements.size(); i++) {
      handfunc::ShowLastSql(conn, "", req.schema, req.tables[i], statements[i]);
      RunWhole(handle, statements[i]);
    }
    if (refresh) RefreshTablesLater(conn, handle, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

}  // namespace

void optimizeTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    schema::OptimizeTable(w.db, req.schema, req.table);
    return std::string();
  });
}

void getTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<schema::TableStructure>, OfTable, [](const schema::TableStructure& s, const Work& w) {
    return schema::GetTableDDL(w.db, w.dialect, w.version, s);
  });
}

void getCreateTableDDLHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return schema::ShowCreateTableSql(w.db, req.schema, req.table, w.dialect, w.version);
  });
}

void saveTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeSaveTableStructReq, [](const SaveTableStructReq& r) { return r.structure.Table.Schema; },
         [&](const SaveTableStructReq& req, const Work& w) {
           std::string sql = req.customSql;
           if (sql.empty()) sql = schema::GetTableDDL(w.db, w.dialect, w.version, req.structure);
           RunScript(conn, w.handle, sql);
           RefreshTablesLater(conn, w.handle, req.structure.Table.Schema);
           return sql;
         });
}

void getTableStructHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeTableReq, BySchema, [](const handfunc::TableReq& req, const Work& w) {
    return ordered_json(schema::GetTableStructure(w.db, req.schema, req.table, w.dialect, w.version));
  });
}

void renameTableWith(const rpc::ConnPtr& conn, const packet::Packet& p,
                     std::string (*statement)(const handfunc::RenameTableReq& req)) {
  try {
    auto req = handfunc::DecodeRenameTableReq(p);
    std::string sql = statement(req);
    // Shown before the handle is taken: the page sees what it asked for
    // even when it never runs.
    handfunc::ShowLastSql(conn, "", req.schema, req.newTable, sql);
    auto handle = handfunc::GetPool(conn)->Get(req.schema);
    RunWhole(handle, sql);
    RefreshTablesLater(conn, handle, req.schema);
    handfunc::Success(conn, p, std::string());
  } catch (const std::exception& e) {
    handfunc::Fail(conn, p, e);
  }
}

void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Unqualified: it runs on the schema's handle, whose connections the init
  // hook switched to that schema.
  renameTableWith(conn, p, [](const handfunc::RenameTableReq& req) {
    return "RENAME " + schema::QuoteName(req.oldTable) + " TO " + schema::QuoteName(req.newTable);
  });
}

void deleteTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  RunOnEach(conn, p, true,
            [](const handfunc::DelTablesReq&, const std::string& table) { return "DELETE FROM " + table; });
}

void dropTablesWith(const rpc::ConnPtr& conn, const packet::Packet& p, const char* cascade) {
  RunOnEach(conn, p, false, [cascade](const handfunc::DelTablesReq& req, const std::string& table) {
    return "DROP TABLE " + table + (req.foreignKeyChecks ? "" : cascade);
  });
}

void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  dropTablesWith(conn, p, " CASCADE CONSTRAINTS");
}

void truncateTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  RunOnEach(conn, p, false,
            [](const handfunc::DelTablesReq&, const std::string& table) { return "TRUNCATE TABLE " + table; });
}

}  // namespace tolvan::oracle
