// The "pasteTable" channel: the tables a source tab registered with
// "copyTable" are created and filled in this tab's schema by the copy
// engine. The channel carries "copyTableProcess" (at most one per 300 ms per
// step name, one per change of name, one last) and "error", then closes
// with 0, or 1 when anything failed; a request that cannot start closes
// with 1 and why.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/datatransfer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"

namespace tolvan::handfunc {

struct PasteTableReq {
  std::string Token;  // "token": the answer of "copyTable" in the source tab
  std::string Db;     // "db"; empty: Schema picks the handle
  std::string Schema;
  std::vector<std::string> SourceTables;  // "sourceTables", in order
  datatransfer::DataTransferProperty Property;
};
// Throws jsonrecord::DecodeError or the JSON parser's error.
PasteTableReq DecodePasteTableReq(const packet::Packet& p);

// The dialect's factories: the target provider over this session's handle,
// and one source provider per source table over the record's handle.
using PasteTargetFactory =
    std::function<datatransfer::TargetPtr(const std::shared_ptr<sqlx::DB>& db, const PasteTableReq& req)>;
using PasteSourceFactory = std::function<std::vector<datatransfer::SourcePtr>(
    const std::shared_ptr<sqlx::DB>& db, const CopyTableInfo& info, const PasteTableReq& req)>;

// Runs the whole paste on the calling task and closes the channel.
void ChannelPasteTableHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const PasteTargetFactory& targetFactory, const PasteSourceFactory& sourceFactory);

}  // namespace tolvan::handfunc
