// The "dataSync" channel: this tab's tables made equal to those of the
// source tab that registered with "dataSyncSource". The channel carries
// "dataSyncProcess" (one record per 500 ms per table, the previous table's
// last record first when the table changes, one last), "error" {table,
// error}; in apply-later mode "dataSyncWaitExec", then the page's choice of
// changes, which the apply step writes. It closes with 0 once the job ends,
// with 1 and why when it cannot start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/copy_sources.h"

namespace tolvan::handfunc {

struct DataSyncReq {
  std::string Token;  // "token": the answer of "dataSyncSource"
  std::string Db;     // "db"; empty: Schema picks the handle
  std::string Schema;
  datasync::DataSyncProperty Property;
};
// Throw jsonrecord::DecodeError or the JSON parser's error.
DataSyncReq DecodeDataSyncReq(const packet::Packet& p);
datasync::DataSyncExecReq DecodeDataSyncExecReq(std::string_view json);

// One failure, as "error" carries it: {"table", "error"}.
struct DataSyncError {
  std::string Table;
  std::string Error;
};
std::string DataSyncErrorJson(const DataSyncError& e);

// The dialect's factories: the target provider over this tab's handle, the
// source provider over the record's.
using DataSyncTargetFactory =
    std::function<datasync::ProviderPtr(const std::shared_ptr<sqlx::DB>& db, const DataSyncReq& req)>;
using DataSyncSourceFactory = std::function<datasync::ProviderPtr(
    const std::shared_ptr<sqlx::DB>& db, const DataSyncSourceInfo& info, const DataSyncReq& req)>;

void ChannelDataSyncHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                           const DataSyncTargetFactory& targetFactory, const DataSyncSourceFactory& sourceFactory);

// The progress records that reach the page.
class DataSyncReport {
 public:
  using Sender = std::function<void(const datasync::DataSyncProgress& p)>;
  using Clock = std::function<int64_t()>;  // milliseconds
  DataSyncReport(Sender send, Clock now);
  void Progress(const datasync::DataSyncProgress& p);
  // The last record once more.
  void Final();
  datasync::DataSyncProgress Last() const;

 private:
  Sender send_;
  Clock now_;
  mutable std::mutex mu_;
  datasync::DataSyncProgress last_;
  int64_t lastSentMs_ = 0;
};

inline constexpr int64_t kDataSyncProgressMs = 500;

}  // namespace tolvan::handfunc
