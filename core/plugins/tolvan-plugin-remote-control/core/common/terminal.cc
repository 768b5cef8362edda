#include "core/plugins/tolvan-plugin-remote-control/core/common/terminal.h"

#include <atomic>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/handover/handover.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"

namespace tolvan::remotecontrol::common {

namespace {

// The registry holds the connection weakly: the entry must not keep a closed
// session alive, and it leaves with the connection's context anyway.
using SessionRef = std::weak_ptr<rpc::Conn>;

void CloseWith(const rpc::ConnPtr& conn, const std::string& what, const std::string& text) {
  log::Error("{}: {}", what, text);
  try {
    CloseWithError(conn, text);
  } catch (...) {
    log::Error("{}: close failed: {}", what, CurrentExceptionMessage());
  }
}

}  // namespace

rpc::ConnPtr LookupSession(const std::string& globalDataId) {
  auto ref = handover::LoadAs<SessionRef>(globalDataId);
  return ref ? ref->lock() : nullptr;
}

void ServeTerminal(http::ResponseWriter& w, http::Request& r, const TerminalSetup& setup) {
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, Context(), setup.readLimit);
  } catch (...) {
    log::Error("{}: accept failed: {}", setup.name, CurrentExceptionMessage());
    return;
  }
  try {
    InjectPageData(conn, r);
  } catch (...) {
    CloseWith(conn, setup.name, CurrentExceptionMessage());
    return;
  }
  SetHttpReq(conn, r);
  std::string key = handover::Store(SessionRef(conn), conn->Ctx());
  conn->Session().Store(kGlobalDataId, key);

  // The outcome of the one "init": "" for success, else the failure's text.
  auto outcome = std::make_shared<Chan<std::string>>(1);
  auto started = std::make_shared<std::atomic<bool>>(false);
  conn->HandleFunc("init", [setup, outcome, started](const rpc::ConnPtr& c, const packet::Packet& p) {
    if (started->exchange(true)) {
      c->Reply("error", "already initialised", p);
      return;
    }
    std::string err;
    try {
      setup.init(c, p);
    } catch (const std::exception& e) {
      err = e.what();
      if (err.empty()) err = "unknown error";
    } catch (...) {
      err = "unknown error";
    }
    outcome->Send(err);
  });

  // These sockets serve no channels. The refuser runs from the start: an
  // opening sent before "init" waits in the connection's accept queue, and
  // once that is full the reader stalls with the "init" behind it unread.
  StartChannelRefuser(conn);

  Go(setup.name + "-reader", [conn, name = setup.name] {
    try {
      if (auto err = conn->StartHandler()) {
        try {
          std::rethrow_exception(err);
        } catch (...) {
          log::Info("{}: connection ended: {}", name, CurrentExceptionMessage());
        }
      }
    } catch (...) {
      log::Error("{}: reader failed: {}", name, CurrentExceptionMessage());
    }
  });

  rpc::GoSafe(conn, [conn, setup, outcome, key] {
    auto err = outcome->Recv(conn->Ctx());
    if (!err) return;  // closed before "init": nothing was started
    if (!err->empty()) {
      CloseWith(conn, setup.name, *err);
      return;
    }
    if (setup.ready) setup.ready(conn);
    try {
      conn->Send("initialized", key);
    } catch (const rpc::ConnClosedError&) {
      // The page went away; the close ends the session.
    }
  });
}

}  // namespace tolvan::remotecontrol::common
