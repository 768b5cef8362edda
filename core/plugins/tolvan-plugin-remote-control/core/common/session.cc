/*
 * Gives each connection a list of close actions, kept in its session map, and runs that list once
 * when the connection ends. The first AddCloseAction hooks the list to both the close callback and
 * the context's end, and whichever comes first runs it. Other helpers close a connection with an
 * error text and refuse its channels.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"

#include <memory>
#include <mutex>
#include <vector>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::remotecontrol::common {

namespace {

constexpr const char* kCloseListKey = "remoteControlCloseList";

struct CloseList {
  std::mutex mu;
  std::vector<CloseAction> actions;
  bool ran = false;
};

void RunAction(const CloseAction& a, const rpc::ConnPtr& conn, std::exception_ptr err) {
  try {
    a(conn, err);
  } catch (...) {
    log::Error("connection close action failed: {}", CurrentExceptionMessage());
  }
}

// The actions are taken out under the lock but run outside it, so an action may itself call
// AddCloseAction without deadlock; what it adds then runs at once.
void RunList(const std::shared_ptr<CloseList>& list, const rpc::ConnPtr& conn, std::exception_ptr err) {
  std::vector<CloseAction> actions;
  {
    std::lock_guard lock(list->mu);
    if (list->ran) return;
    list->ran = true;
    actions.swap(list->actions);
  }
  for (auto& a : actions) RunAction(a, conn, err);
}

}  // namespace

void AddCloseAction(const rpc::ConnPtr& conn, CloseAction action) {
  // The new list is dropped when one is already stored, so only the call that stored its list sets
  // the hooks.
  auto [stored, existed] = conn->Session().LoadOrStore(kCloseListKey, std::make_shared<CloseList>());
  auto list = std::any_cast<std::shared_ptr<CloseList>>(stored);
  if (!existed) {
    // A strong pointer in the context's callback could keep the connection alive through its own
    // context.
    std::weak_ptr<rpc::Conn> weak = conn;
    conn->OnClose([list](const rpc::ConnPtr& c, std::exception_ptr err) { RunList(list, c, err); });
    // When the connection had already finished, its close callback never
    // runs; the context's end (immediate then) runs the list instead.
    conn->Ctx().OnCancel([list, weak] {
      if (auto c = weak.lock()) RunList(list, c, nullptr);
    });
  }
  {
    std::lock_guard lock(list->mu);
    if (!list->ran) {
      list->actions.push_back(std::move(action));
      return;
    }
  }
  // The list has run already, so the action runs on the caller's task, with no error to pass on.
  RunAction(action, conn, nullptr);
}

void CloseWithError(const rpc::ConnPtr& conn, const std::string& text) {
  try {
    conn->Close(std::make_exception_ptr(Error(text)));
  } catch (const rpc::ConnClosedError&) {
    // Closed already.
  }
}

void StartChannelRefuser(const rpc::ConnPtr& conn) {
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("channel-refuser", [weak] {
    // If the connection is gone before the task starts, nothing is served. The empty job is the
    // refusal.
    if (auto conn = weak.lock()) rpc::ServeChannels(conn, [](const std::string&) { return rpc::ChannelJob(); });
  });
}

}  // namespace tolvan::remotecontrol::common
