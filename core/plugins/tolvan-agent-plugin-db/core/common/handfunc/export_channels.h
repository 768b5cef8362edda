// The export channels of a database tab: "exportSql" (the results of the
// editor's queries), "exportSchema" (whole schemas as a SQL script) and
// "exportTable" (chosen tables). Each decodes its request, takes the
// handle, lets the dialect's factory build the providers and ends in
// doExport: the file goes through a pipe published in the hand-over map,
// the page downloads it from "blob-download" while the engine writes it,
// and the channel carries "exportInfo" (the URL), "exportProcess" and
// "error", then closes with 0, or 1 when anything failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/export.h"

namespace tolvan::sqlx {
class DB;
}

namespace tolvan::handfunc {

using Handle = std::shared_ptr<sqlx::DB>;

// The common export request. Property is the raw JSON of "property"
// (nullopt when absent): type 0 an export property, type 4 the one-sheet
// flag (only the literal true sets it).
struct ExportReq {
  std::string DbName;  // "db"; empty: Schema picks the handle
  std::string Schema;
  std::optional<std::string> Property;
  int Type = 0;
  bool ContinueOnError = false;
};

struct ExportSqlReq : ExportReq {
  std::string Sql;
};

struct ExportTableReq : ExportReq {
  std::vector<std::string> Wheres;                // one filter per table
  std::vector<std::vector<std::string>> Selects;  // one column choice per table
  std::vector<std::string> Tables;
};

struct ExportSchemaReq {
  std::string DbName;
  std::vector<std::string> Schemas;
  std::optional<std::string> Property;
  bool ContinueOnError = false;
};

// Throw jsonrecord::DecodeError or the JSON parser's error.
ExportSqlReq DecodeExportSqlReq(const packet::Packet& p);
ExportTableReq DecodeExportTableReq(const packet::Packet& p);
ExportSchemaReq DecodeExportSchemaReq(const packet::Packet& p);

using Providers = std::vector<exports::ExportProviderPtr>;
// The dialect's factories: (the job's context, the handle, the request).
using ExportSqlFactory = std::function<Providers(const Context& ctx, const Handle& db, const ExportSqlReq& req)>;
using ExportSchemaFactory = std::function<Providers(const Context& ctx, const Handle& db, const ExportSchemaReq& req)>;
using ExportTableFactory = std::function<Providers(const Context& ctx, const Handle& db, const ExportTableReq& req)>;
// The dialect's begin and end texts of a script; may be null.
using FileProviderPtr = std::shared_ptr<exports::ExportSqlFileProvider>;

void ChannelExportSqlHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                            const FileProviderPtr& fileProvider, const ExportSqlFactory& factory);
void ChannelExportSchemaHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                               const FileProviderPtr& fileProvider, const ExportSchemaFactory& factory);
void ChannelExportTableHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                              const FileProviderPtr& fileProvider, const ExportTableFactory& factory);

// The tail the three share: file name and property by type (a bad type or
// property closes (1, why) with nothing published), the pipe in the
// hand-over map under the channel's context, "exportInfo", the engine, the
// last "exportProcess", the close.
void doExport(const std::string& baseName, const Context& ctx, int type, const std::optional<std::string>& property,
              const FileProviderPtr& fileProvider, bool continueOnError, const rpc::ConnPtr& conn,
              const rpc::ChannelPtr& ch, const Providers& providers);

// The file name's extension and the stored content type of an export type;
// nullopt for a type outside 0 to 5.
struct ExportFileKind {
  std::string extension;
  std::string contentType;
};
std::optional<ExportFileKind> ExportFileKindOf(int type);

}  // namespace tolvan::handfunc
