// The DM session's request methods and channels: the Oracle session's table
// and jobs, with the DM handler where the server differs (its own user
// statements, counters and tablespace list, the rename and cascade forms,
// paging, the insert's read-back, the id column's type, the schema switch
// and the explain prefix). Everything else is the Oracle handler, which
// passes the session's dialect (Dameng here) to the catalogue.
#include <map>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/explain.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/tool_sql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/dameng/dameng.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/handler_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/oracle.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/users.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::dameng {

namespace {

using oracle::Answer;
using oracle::AnswerWithout;
using oracle::ByDefault;
using oracle::DecodeRecord;
using oracle::NoRequest;
using oracle::ordered_json;
using oracle::Work;
using oracle::schema::DamengSchemaSummary;

void deleteDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [&](const handfunc::SchemaReq& req, const Work& w) {
    return oracle::schema::DeleteSchemaDameng(oracle::Scope(conn, w.handle), w.db, req.schema);
  });
}

void createDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<DamengSchemaSummary>, ByDefault,
         [](const DamengSchemaSummary& s, const Work& w) { return oracle::schema::CreateSchemaDameng(w.db, s); });
}

void updateDbHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, DecodeRecord<DamengSchemaSummary>, ByDefault,
         [](const DamengSchemaSummary& s, const Work& w) { return oracle::schema::UpdateSchemaDameng(w.db, s); });
}

void getCreateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerWithout(conn, p, DecodeRecord<DamengSchemaSummary>,
                [](const DamengSchemaSummary& s) { return oracle::schema::GetCreateSchemaSqlDameng(s); });
}

void getUpdateDbSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  AnswerWithout(conn, p, DecodeRecord<DamengSchemaSummary>,
                [](const DamengSchemaSummary& s) { return oracle::schema::GetUpdateSchemaSqlDameng(s); });
}

void getSchemaSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, handfunc::DecodeSchemaReq, ByDefault, [](const handfunc::SchemaReq& req, const Work& w) {
    return ordered_json(oracle::schema::GetSchemaSummaryDameng(w.db, req.schema));
  });
}

void realtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault,
         [](int, const Work& w) { return ordered_json(oracle::schema::GetRealtimeInfoDameng(w.db)); });
}

void getTablespacesHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  Answer(conn, p, NoRequest, ByDefault, [](int, const Work& w) {
    auto names = oracle::schema::GetTablespaceNamesDameng(w.db);
    return names ? ordered_json(*names) : ordered_json(nullptr);
  });
}

void getNormalIdFieldHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  oracle::normalIdFieldOf(conn, p, "INT");
}

void renameTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  // Qualified: DM's RENAME has no schema-less form of its own.
  oracle::renameTableWith(conn, p, [](const handfunc::RenameTableReq& req) {
    return "ALTER TABLE " + oracle::schema::QuoteTable(req.schema, req.oldTable) + " RENAME TO " +
           oracle::schema::QuoteName(req.newTable);
  });
}

void dropTableHandle(const rpc::ConnPtr& conn, const packet::Packet& p) { oracle::dropTablesWith(conn, p, " CASCADE"); }

// The assistant's statements run in the request's schema, switched on their
// own pinned connection.
void executeSqlHandle(const rpc::ConnPtr& conn, const packet::Packet& p) {
  handfunc::ExecuteSqlHandle(conn, p,
                             [conn](const std::string&, const std::string& schema, const std::string&,
                                    const std::string&, bool, sqlx::SqlExecutor& exec) {
                               switchSchema(conn, schema, exec);
                             });
}

// The rows whose handler is DM's own, by method name.
const std::map<std::string_view, handfunc::Method>& OwnHandlers() {
  static const std::map<std::string_view, handfunc::Method> own = {
      {"deleteDb", deleteDbHandle},
      {"createDb", createDbHandle},
      {"updateDb", updateDbHandle},
      {"getCreateDbSql", getCreateDbSqlHandle},
      {"getUpdateDbSql", getUpdateDbSqlHandle},
      {"getSchemaSummary", getSchemaSummaryHandle},
      {"realtimeInfo", realtimeInfoHandle},
      {"getTablespaces", getTablespacesHandle},
      {"getNormalIdField", getNormalIdFieldHandle},
      {"renameTable", renameTableHandle},
      {"dropTable", dropTableHandle},
      {"getTableData", oracle::getTableDataOffset},
      {"insertTableData", oracle::insertTableDataByKey},
      {"executeSql", executeSqlHandle},
  };
  return own;
}

}  // namespace

const std::vector<handfunc::MethodRow>& MethodRows() {
  static const std::vector<handfunc::MethodRow> rows = [] {
    std::vector<handfunc::MethodRow> out = oracle::MethodRows();
    // A group row (no handler of its own) stays the Oracle one: the shared
    // grid registered first, then replaced by the rows after it.
    for (auto& row : out)
      if (row.fn)
        if (auto it = OwnHandlers().find(row.name); it != OwnHandlers().end()) row.fn = it->second;
    return out;
  }();
  return rows;
}

void registerHandle(const rpc::ConnPtr& conn) {
  handfunc::RegisterMethodRows(conn, MethodRows());
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

void acceptChannels(const rpc::ConnPtr& conn) {
  rpc::ServeChannels(
      conn,
      [conn](const std::string& kind) -> rpc::ChannelJob {
        if (kind == "sqlExecute")
          return [conn](const rpc::ChannelPtr& ch, const packet::Packet& request) {
            oracle::sqlExecuteChannel(conn, ch, request, switchSchema);
          };
        if (kind == "sqlExplainExecute")
          // DM returns the plan of EXPLAIN as rows; the run's transaction
          // comes from the handle of the request's schema, which the init
          // hook switched already.
          return [conn](const rpc::ChannelPtr& ch, const packet::Packet& request) {
            handfunc::ChannelSqlExecuteExplainHandle(conn, ch, request, std::string("EXPLAIN"),
                                                     oracle::ExplainUndoable);
          };
        return oracle::DataMovementJob(conn, kind);
      },
      "channel type not implemented");
}

}  // namespace tolvan::dameng
