/*
 * Keeps one PageData per page id in the process-wide registry and attaches it to connections
 * through their session maps. InjectPageData must run on a connection before GetPageData finds
 * anything there, while GetPageDataByReq goes straight to the registry and never creates a record.
 * The upgrade request is kept in the same session map.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"

#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/handover/handover.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"

namespace tolvan::remotecontrol::common {

namespace {

// Makes the get-or-create of page data one step across all connections.
std::mutex& PageDataMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

// The caller holds PageDataMutex, so that no second record is made for the id. A null conn is
// allowed and only skips the attachment.
PageDataPtr initPageData(const rpc::ConnPtr& conn, const std::string& pageId) {
  auto pd = std::make_shared<PageData>();
  pd->CreatedTime = std::chrono::system_clock::now();
  pd->FileQueue = transferqueue::CreateTaskQueue(kPageQueueMaxProcessing);
  pd->QueueQueryStatus = transferqueue::StatusProcessing;
  pd->QueueSwitchQueryStatusTime = transferqueue::NowMillis();
  if (conn) conn->Session().Store(kPageData, pd);
  handover::StoreByKey(pageId, pd, Context::Background());
  return pd;
}

void InjectPageData(const rpc::ConnPtr& conn, http::Request& r) {
  std::string pageId = httputil::GetPageId(r);
  if (pageId.empty()) throw Error("no valid page id");
  PageDataPtr pd;
  {
    // Lookup and creation share one lock; otherwise two connections could both find nothing and
    // end up with separate queues.
    std::lock_guard lock(PageDataMutex());
    pd = handover::LoadAs<PageDataPtr>(pageId).value_or(nullptr);
    if (!pd) pd = initPageData(conn, pageId);
  }
  conn->Session().Store(kPageData, pd);
}

PageDataPtr GetPageData(const rpc::ConnPtr& conn) {
  return SessionGet<PageDataPtr>(conn, kPageData).value_or(nullptr);
}

PageDataPtr GetPageDataByReq(http::Request& r) {
  std::string pageId = httputil::GetPageId(r);
  if (pageId.empty()) return nullptr;
  return handover::LoadAs<PageDataPtr>(pageId).value_or(nullptr);
}

void SetHttpReq(const rpc::ConnPtr& conn, const http::Request& r) {
  auto copy = std::make_shared<http::Request>(r);
  copy->body = nullptr;
  // The conversion matters: SessionGet matches the exact type, so a pointer to a non-const Request
  // would read as absent.
  conn->Session().Store(kHttpReq, HttpReqPtr(copy));
}

HttpReqPtr GetHttpReq(const rpc::ConnPtr& conn) { return SessionGet<HttpReqPtr>(conn, kHttpReq).value_or(nullptr); }

}  // namespace tolvan::remotecontrol::common
