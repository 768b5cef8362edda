// "/basic": the WebSocket every page keeps open to view and control its
// transfer queue, and to be told when the queue changes or a transfer ends.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/transferqueue/transferqueue.h"

namespace tolvan::remotecontrol::common {

// The payload of "queueChangePush".
struct queueCountsResponse {
  std::vector<int64_t> Counts;  // tasks per status, 0-4
  int64_t Version = 0;          // queue-wide version of the counts
  double Progress = 0;          // current / total * 100 over unfinished tasks
  int64_t Total = 0;            // over processing, waiting and stopped tasks
  int64_t Current = 0;
  int64_t Tx = 0;  // speeds of processing uploads
  int64_t Rx = 0;  // speeds of processing downloads
};
void to_json(nlohmann::ordered_json& j, const queueCountsResponse& r);

// Builds the push from counts and the queue's lists as they are now.
queueCountsResponse BuildCountsResponse(const transferqueue::TransferCounts& counts,
                                        transferqueue::TransferTaskQueue& queue);

void WsBasicHandle(http::ResponseWriter& w, http::Request& r);
// The seven request methods of a "/basic" connection.
void registerHandle(const rpc::ConnPtr& conn);

}  // namespace tolvan::remotecontrol::common
