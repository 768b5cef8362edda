#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"

#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/flate.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/pinned.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "table_data.pb.h"

namespace tolvan::handfunc {

namespace {

using OJson = nlohmann::ordered_json;

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PutU32(std::string& b, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  b.append(bytes, 4);
}

// Sends while the channel is open; once it is closed, messages are dropped.
void SendMessage(const rpc::ChannelPtr& ch, std::string_view kind, const packet::Value& v) {
  if (ch->IsClosed()) return;
  try {
    ch->Send(packet::CreatePacket(kind, 0, v));
  } catch (const rpc::ChannelClosedError&) {
    // Closed by the page meanwhile: nothing more reaches it.
  }
}

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Warn("sql execute: close channel: {}", e.what());
  }
}

// Asks the page about one destructive statement; only the exact consent
// text goes ahead, anything else (another text, a read error, a closed
// channel) refuses.
bool Confirm(const rpc::ChannelPtr& ch, const std::string& sql) {
  if (ch->IsClosed()) return false;
  SendMessage(ch, "sqlExecuteConfirm", sql);
  try {
    return ch->Read().Bytes() == kSqlExecuteConfirm;
  } catch (const std::exception& e) {
    log::Info("sql execute: confirmation not given: {}", e.what());
    return false;
  }
}

struct Summary {
  std::string sql;
  bool status = true;
  bool isQuery = false;
  std::optional<std::string> tableName;
  std::string error;
  std::string lastId;
  int64_t rowsAffected = 0;
  int64_t time = 0;
  int index = 0;
  std::optional<std::vector<::proto_model::ResultCol>> cols;

  OJson ToJson() const {
    OJson j = OJson::object();
    j["sql"] = sql;
    j["status"] = status;
    j["isQuery"] = isQuery;
    j["tableName"] = tableName ? OJson(*tableName) : OJson(nullptr);
    j["error"] = error;
    j["lastId"] = lastId;
    j["rowsAffected"] = rowsAffected;
    j["time"] = time;
    j["index"] = index;
    if (cols) {
      OJson list = OJson::array();
      for (const auto& c : *cols) list.push_back(proto_model::ToJson(c));
      j["cols"] = std::move(list);
    } else {
      j["cols"] = nullptr;
    }
    return j;
  }
};

// Reports a statement that failed.
void Failed(const rpc::ChannelPtr& ch, Summary& s, const std::exception& e) {
  s.status = false;
  s.error = e.what();
  SendMessage(ch, "sqlExecuteResponse", s.ToJson());
}

// Encodes, compresses and sends one batch of a statement's rows.
void SendBatch(const rpc::ChannelPtr& ch, int index, int64_t elapsed, size_t columns, const sqlresult::Batch& rows,
               std::string& buf) {
  buf.clear();
  PutU32(buf, static_cast<uint32_t>(index));
  PutU32(buf, static_cast<uint32_t>(elapsed));
  PutU32(buf, static_cast<uint32_t>(rows.size()));
  PutU32(buf, static_cast<uint32_t>(columns));
  for (const auto& r : rows) {
    for (int i = 0; i < r.cols_size(); i++) {
      if (i < r.nulls_size() && r.nulls(i)) {
        PutU32(buf, 0xFFFFFFFFu);
        continue;
      }
      const auto& text = r.cols(i);
      PutU32(buf, static_cast<uint32_t>(text.size()));
      buf.append(text);
    }
  }
  auto compressed = compressFlate(buf);
  if (ch->IsClosed()) throw rpc::ChannelClosedError();
  ch->Send(packet::CreatePacket("sqlExecuteProgressiveData", 0, compressed));
}

}  // namespace

void ChannelSqlExecuteHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const SqlExecutePrepare& prepare, const sqlutil::TableCheck& keyCheck) {
  const Context ctx = ch->GetContext();
  SqlExecuteReq req;
  PinnedLease lease;
  std::shared_ptr<sqlx::DB> handle;
  std::vector<std::string> statements;
  common::DBType dialect;
  try {
    dialect = GetDialect(conn);
    auto util = sqlutil::GetInstance(dialect);
    req = DecodeSqlExecuteReq(request);
    auto pool = GetPool(conn);
    lease = AcquirePinnedExecutor(conn, ctx, req.SessionId, req.DbName());
    handle = pool->Get(req.DbName());
    if (prepare) prepare(req.Db, req.Schema, req.Sql, req.SessionId, req.StopOnError, lease.Executor());
    statements = util->Split(req.Sql);
    if (statements.empty()) throw Error("sql is empty");
  } catch (const std::exception& e) {
    return CloseChannel(ch, 1, e.what());
  }
  auto util = sqlutil::GetInstance(dialect);
  auto keyExecutor = sqlx::NewExecutor(handle);
  auto& exec = lease.Executor();

  // Every question before anything runs, one at a time in script order.
  std::vector<bool> refused(statements.size(), false);
  OJson analyzed = OJson::array();
  for (size_t i = 0; i < statements.size(); i++) {
    if (IsDangerousStatement(statements[i])) refused[i] = !Confirm(ch, statements[i]);
    analyzed.push_back({{"index", i}, {"isQuery", !util->IsNonQuery(statements[i])}, {"sql", statements[i]}});
  }
  SendMessage(ch, "sqlExecuteAnalyzed", analyzed);

  std::string buf;
  buf.reserve(512 * 1024);
  for (size_t j = 0; j < statements.size(); j++) {
    if (ctx.Done()) break;
    const std::string& sql = statements[j];
    Summary s;
    s.sql = sql;
    s.index = static_cast<int>(j);
    s.isQuery = !util->IsNonQuery(sql);
    const int64_t start = UnixMillis();
    if (refused[j]) {
      s.status = false;
      s.error = "rejected";
      SendMessage(ch, "sqlExecuteResponse", s.ToJson());
      continue;
    }
    SendMessage(ch, "sqlExecuteProgress",
                OJson{{"index", j}, {"length", statements.size()}, {"isQuery", s.isQuery}, {"time", start},
                      {"sql", sql}});
    if (!s.isQuery) {
      try {
        auto r = exec.ExecContext(ctx, sql, {});
        s.time = UnixMillis() - start;
        s.rowsAffected = r->RowsAffected();
        s.lastId = std::to_string(r->LastInsertId());
        SendMessage(ch, "sqlExecuteResponse", s.ToJson());
      } catch (const std::exception& e) {
        s.time = UnixMillis() - start;
        Failed(ch, s, e);
        if (req.StopOnError) break;
      }
      continue;
    }
    try {
      auto table = sqlutil::IsSingleTableQuery(keyExecutor.get(), req.Schema, sql, keyCheck);
      if (!table.empty()) s.tableName = table;
    } catch (const std::exception& e) {
      log::Info("sql execute: editable table check: {}", e.what());
    }
    std::unique_ptr<sqlx::Rows> rows;
    try {
      rows = exec.QueryContext(ctx, sql, {});
      s.time = UnixMillis() - start;
    } catch (const std::exception& e) {
      s.time = UnixMillis() - start;
      Failed(ch, s, e);
      if (req.StopOnError) break;
      continue;
    }
    try {
      s.cols = sqlresult::GetCols(dialect, false, *rows);
    } catch (const std::exception& e) {
      rows->Close();
      Failed(ch, s, e);
      continue;
    }
    SendMessage(ch, "sqlExecuteResponse", s.ToJson());
    const auto streamStart = UnixMillis();
    const size_t columns = s.cols->size();
    try {
      sqlresult::QueryStream(dialect, ctx, *s.cols, *rows, kSqlExecuteBatchRows, [&](sqlresult::Batch& batch) {
        SendBatch(ch, s.index, UnixMillis() - streamStart + s.time, columns, batch, buf);
      });
    } catch (const std::exception& e) {
      SendMessage(ch, "sqlExecuteError", OJson{{"index", j}, {"error", e.what()}});
    }
  }
  CloseChannel(ch, 0, "");
}

void CloseExecuteSessionHandle(const rpc::ConnPtr& conn, const packet::Packet& request) {
  SqlExecuteReq req;
  try {
    req = DecodeSqlExecuteReq(request);
  } catch (const std::exception& e) {
    return Fail(conn, request, e);
  }
  ClosePinnedExecutor(conn, req.SessionId);
  Success(conn, request, "");
}

}  // namespace tolvan::handfunc
