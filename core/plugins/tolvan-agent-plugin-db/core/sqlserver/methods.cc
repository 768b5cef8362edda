// The SQL Server tab's request methods, registered in the order of the
// dialect's method table; methods of later work join it in their places.
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/sqlserver.h"

namespace tolvan::sqlserver {

namespace {

using Method = void (*)(const rpc::ConnPtr& conn, const packet::Packet& p);

struct Row {
  const char* name;
  Method fn;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"existTable", existHandle},
      {"getAllTable", getAllTableHandle},
      {"getSchemaShort", getShortInfoHandle},
      {"getTableSummaryList", getTableSummaryListHandle},
      {"getTableFields", getTableFieldsHandle},
      {"getNormalIdField", getNormalIdFieldHandle},
      {"realtimeInfo", realtimeInfoHandle},
      {"optimizeTable", optimizeTableHandle},
      {"getTableStruct", getTableStructHandle},
  };
  return rows;
}

}  // namespace

void registerHandle(const rpc::ConnPtr& conn) {
  for (const Row& r : Rows()) conn->HandleFuncAsync(r.name, r.fn);
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

}  // namespace tolvan::sqlserver
