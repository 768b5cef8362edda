// Page data: one record per browser page id, holding that page's transfer
// queue. Every WebSocket connection of the page is attached to it when it
// opens; it stays in the session registry until the process exits, across
// reloads and all the page's connections.
#pragma once

#include <cstdint>
#include <memory>

#include "core/common/http/http.h"
#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/transferqueue/transferqueue.h"

namespace tolvan::remotecontrol::common {

// How many transfers of one connection a page's queue runs at once.
inline constexpr int kPageQueueMaxProcessing = 6;

struct PageData {
  std::chrono::system_clock::time_point CreatedTime;
  transferqueue::QueuePtr FileQueue;
  transferqueue::TaskStatus QueueQueryStatus = transferqueue::StatusProcessing;
  int64_t QueueSwitchQueryStatusTime = 0;  // Unix milliseconds
};
using PageDataPtr = std::shared_ptr<PageData>;

// The upgrade request as kept under "httpReq": a copy without its body.
using HttpReqPtr = std::shared_ptr<const http::Request>;

// Makes the page data of a page id, attaches it to the connection and
// stores it in the registry for the life of the process. Used only by
// InjectPageData.
PageDataPtr initPageData(const rpc::ConnPtr& conn, const std::string& pageId);
// Attaches the request's page data to the connection, making it on first
// use; two connections of one page that open at once get the same record.
// Throws "no valid page id" when the request names no page.
void InjectPageData(const rpc::ConnPtr& conn, http::Request& r);
// The page data attached to the connection, or null.
PageDataPtr GetPageData(const rpc::ConnPtr& conn);
// The page data of the request's page id, or null (for plain HTTP routes).
PageDataPtr GetPageDataByReq(http::Request& r);

// Keeps a copy of the upgrade request under "httpReq".
void SetHttpReq(const rpc::ConnPtr& conn, const http::Request& r);
// The request kept under "httpReq", or null.
HttpReqPtr GetHttpReq(const rpc::ConnPtr& conn);

// The value under a session key when it is present and of type T.
template <typename T>
std::optional<T> SessionGet(const rpc::ConnPtr& conn, const std::string& key) {
  auto v = conn->Session().Load(key);
  if (!v) return std::nullopt;
  if (auto* p = std::any_cast<T>(&*v)) return *p;
  return std::nullopt;
}

}  // namespace tolvan::remotecontrol::common
