// The import channels of a database tab: "importSql" (uploaded SQL script
// files) and "importXlsx" (one workbook, a table per sheet). Each decodes its
// request, takes its handle, sends "importInfo" with the upload URL, waits
// (300 s at most) for the page's "importInfo" and the upload under the
// sealed key, runs the engine, and carries "importProcess" and "error"
// (texts over 1,024 bytes cut to their ends), then closes with 0, or 1 when
// anything failed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"

namespace tolvan::pool {
class DBPool;
}

namespace tolvan::handfunc {

struct ImportSqlReq {
  std::string DbName;  // "db"; empty: Schema picks the handle
  std::string Schema;
  bool MergeExec = false;
  bool ContinueOnError = false;
  bool AsyncInsert = false;
};

struct ImportXlsxReq {
  std::string DbName;
  std::string Schema;
  bool ContinueOnError = false;
  bool Batch = false;
  bool InsertOrUpdate = false;
  bool AsyncInsert = false;
};

// Throw jsonrecord::DecodeError or the JSON parser's error.
ImportSqlReq DecodeImportSqlReq(const packet::Packet& p);
ImportXlsxReq DecodeImportXlsxReq(const packet::Packet& p);

using ImportHandle = std::shared_ptr<sqlx::DB>;
// The dialect's factories: the script's provider over the dedicated handle;
// one provider per sheet.
using ImportSqlFactory = std::function<imports::ImportProviderPtr(const ImportHandle& db, const ImportSqlReq& req)>;
using ImportXlsxFactory = std::function<std::vector<imports::ImportProviderPtr>(
    const std::shared_ptr<pool::DBPool>& pool, const ImportHandle& db, const std::vector<std::string>& sheets,
    const ImportXlsxReq& req)>;

void ChannelImportSqlHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                            const ImportSqlFactory& factory);
void ChannelImportXlsxHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const ImportXlsxFactory& factory);
// "importSql" with the engine's script provider of the dialect on the
// session's pool, not the handle given: the script's groups run on
// connections of their own.
void ChannelImportSqlOnPool(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                            common::DBType dialect);

}  // namespace tolvan::handfunc
