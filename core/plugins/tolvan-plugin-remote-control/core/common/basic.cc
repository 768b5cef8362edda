/*
 * Serves a page's WebSocket for its transfer queue: it answers requests on the queue, reports
 * finished and failed tasks, and pushes new counts. WsBasicHandle accepts the connection, attaches
 * the page data, registers the methods and result callbacks, and then starts two tasks, one
 * pushing counts and one reading requests. Requests pass through Register, which finds the queue
 * from the connection, decodes the body and sends back the method's return value or its error
 * text. The request methods, the callbacks and the push loop all work on the queue held by the
 * page data, so that data has to be attached first.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/common/basic.h"

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"

namespace tolvan::remotecontrol::common {

using jsonrecord::DecodeObject;
using jsonrecord::Field;

namespace tq = transferqueue;

namespace {

constexpr int64_t kReadLimit = 52428800;
constexpr int64_t kPushIntervalMs = 30000;

// The queue of the connection's page; the page data is always attached
// before the methods are registered.
tq::QueuePtr QueueOf(const rpc::ConnPtr& conn) {
  auto pd = GetPageData(conn);
  if (!pd || !pd->FileQueue) throw Error("no page data");
  return pd->FileQueue;
}

int ValidStatus(const nlohmann::json& req) {
  auto s = Field<int64_t>(req, "status");
  // The range is checked while the number is still 64 bits wide; after a cast to a 32-bit int,
  // 4294967296 would turn into 0 and pass as a valid status.
  if (s < 0 || s >= tq::kStatusCount) throw Error("invalid status " + std::to_string(s));
  return static_cast<int>(s);
}

using Method = std::function<nlohmann::ordered_json(const rpc::ConnPtr&, tq::TransferTaskQueue&, const nlohmann::json&)>;

// Every method runs in a task of its own; decoding and queue errors answer
// "error" with their text and the connection serves on.
void Register(const rpc::ConnPtr& conn, const std::string& name, Method m) {
  conn->HandleFuncAsync(name, [name, m](const rpc::ConnPtr& c, const packet::Packet& req) {
    nlohmann::ordered_json out;
    try {
      auto body = DecodeObject(req.Bytes());
      out = m(c, *QueueOf(c), body);
    } catch (const std::exception& e) {
      rpc::ReplyError(c, req, e.what());
      return;
    }
    // The reply has a try block of its own because the method has already taken effect by now: a
    // failure to send is logged and not answered as an error of the method.
    try {
      // Methods with nothing to report return "", which goes out as a std::string; other results
      // are passed on as JSON.
      if (out.is_string())
        c->Reply(name, out.get<std::string>(), req);
      else
        c->Reply(name, out, req);
    } catch (...) {
      log::Warn("basic: reply of {} failed: {}", name, CurrentExceptionMessage());
    }
  });
}

std::vector<int64_t> Ids(const nlohmann::json& req) { return Field<std::vector<int64_t>>(req, "ids"); }

void OpenPath(const std::string& path) {
  try {
    executil::ExecProcess("xdg-open", {path});
  } catch (...) {
    // The failure stops here, so the remaining paths of an openFile request are still tried and
    // the request is answered as usual.
    log::Debug("openFile {}: {}", path, CurrentExceptionMessage());
  }
}

// Points the queue's results at this connection: the newest socket of a page
// receives them. Set before the connection serves, so the order of opening
// decides.
void TakeResults(const rpc::ConnPtr& conn, const tq::QueuePtr& queue) {
  // The callbacks stay with the queue, which other sockets of the page can share, so they hold the
  // connection weakly and don't keep a closed one alive.
  std::weak_ptr<rpc::Conn> weak = conn;
  // Sends to a connection that went away simply fail.
  auto push = [weak](const char* method, const tq::TaskPtr& t) {
    auto c = weak.lock();
    if (!c || c->IsClosed()) return;
    try {
      c->Send(method, nlohmann::ordered_json(t->Snapshot()));
    } catch (const rpc::ConnClosedError&) {
      // The page went away.
    }
  };
  // The error text is not forwarded; both callbacks send a snapshot of the task.
  queue->SetOnFailed([push](const tq::TaskPtr& t, const std::string&) { push("queueOnFailed", t); });
  queue->SetOnSucceed([push](const tq::TaskPtr& t) { push("queueOnSucceed", t); });
}

// Each round hands the version of the last counts back to the wait, starting from 0. The version
// is stored before sending, so a failed push is not repeated for the same counts.
void PushLoop(const rpc::ConnPtr& conn, const tq::QueuePtr& queue) {
  int64_t v = 0;
  while (!conn->IsClosed()) {
    auto counts = queue->WaitCountsChange(conn->Ctx(), v, kPushIntervalMs);
    // The connection can close during the wait, so it is checked again before counts are built and
    // sent.
    if (conn->IsClosed()) return;
    v = counts.version;
    try {
      conn->Send("queueChangePush", nlohmann::ordered_json(BuildCountsResponse(counts, *queue)));
    } catch (...) {
      // A failed push is dropped; the loop ends once the connection is closed.
    }
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const queueCountsResponse& r) {
  j = nlohmann::ordered_json::object();
  j["counts"] = r.Counts;
  j["version"] = r.Version;
  j["progress"] = r.Progress;
  j["total"] = r.Total;
  j["current"] = r.Current;
  j["tx"] = r.Tx;
  j["rx"] = r.Rx;
}

// The counts come from the caller while the sums are read from the lists now, one status at a
// time, so the two can differ slightly when tasks move in between. With a processing task at 30 of
// 100 and a waiting one at 20 of 100, Current is 50, Total is 200 and Progress is 25.
queueCountsResponse BuildCountsResponse(const tq::TransferCounts& counts, tq::TransferTaskQueue& queue) {
  queueCountsResponse r;
  r.Counts = counts.counts;
  r.Version = counts.version;
  for (int s : {tq::StatusProcessing, tq::StatusWaiting, tq::StatusStopped}) {
    for (auto& t : queue.Get(s)) {
      // Waiting and stopped tasks add to the sizes but not to the speeds; a task that isn't an
      // upload counts towards Rx.
      if (s == tq::StatusProcessing) (t.Type == tq::TypeUpload ? r.Tx : r.Rx) += t.Speed;
      r.Current += t.Current;
      r.Total += t.Total;
    }
  }
  // With no unfinished tasks, or a total of zero, Progress keeps its 0 and the division is
  // skipped.
  if (r.Current > 0 && r.Total > 0) r.Progress = static_cast<double>(r.Current) / static_cast<double>(r.Total) * 100;
  return r;
}

void registerHandle(const rpc::ConnPtr& conn) {
  Register(conn, "queueQuery", [](const rpc::ConnPtr& c, tq::TransferTaskQueue& q, const nlohmann::json& req) {
    int status = ValidStatus(req);
    // This call can wait for a change, which is why methods run in tasks of their own: other
    // requests on the connection go on meanwhile. It gets the connection's context along with the
    // timeout.
    return nlohmann::ordered_json(
        q.WaitChange(c->Ctx(), status, Field<int64_t>(req, "version"), Field<int64_t>(req, "timeout")));
  });
  Register(conn, "queueClearAll", [](const rpc::ConnPtr&, tq::TransferTaskQueue& q, const nlohmann::json& req) {
    q.ClearAll(ValidStatus(req));
    return nlohmann::ordered_json("");
  });
  Register(conn, "queueClear", [](const rpc::ConnPtr&, tq::TransferTaskQueue& q, const nlohmann::json& req) {
    int status = ValidStatus(req);
    // Status and ids are both decoded before the first Clear, so a malformed request removes
    // nothing.
    for (auto id : Ids(req)) q.Clear(status, id);
    return nlohmann::ordered_json("");
  });
  Register(conn, "queueStop", [](const rpc::ConnPtr&, tq::TransferTaskQueue& q, const nlohmann::json& req) {
    for (auto id : Ids(req)) q.Stop(id);
    return nlohmann::ordered_json("");
  });
  Register(conn, "queueRestart", [](const rpc::ConnPtr&, tq::TransferTaskQueue& q, const nlohmann::json& req) {
    auto status = Field<int64_t>(req, "status");
    for (auto id : Ids(req)) q.Restart(static_cast<int>(status), id);
    return nlohmann::ordered_json("");
  });
  Register(conn, "queueResume", [](const rpc::ConnPtr&, tq::TransferTaskQueue& q, const nlohmann::json& req) {
    for (auto id : Ids(req)) q.Resume(id);
    return nlohmann::ordered_json("");
  });
  Register(conn, "openFile", [](const rpc::ConnPtr&, tq::TransferTaskQueue&, const nlohmann::json& req) {
    for (auto& p : Field<std::vector<std::string>>(req, "paths")) OpenPath(p);
    return nlohmann::ordered_json("");
  });
}

void WsBasicHandle(http::ResponseWriter& w, http::Request& r) {
  rpc::ConnPtr conn;
  try {
    // Nothing takes channels on this socket: the page's openings are
    // refused at once instead of filling the accept queue, which would
    // stall the reader.
    conn = rpc::Accept(w, r, Context(), kReadLimit, rpc::ConnOptions{.acceptsChannels = false});
  } catch (...) {
    log::Error("basic: accept failed: {}", CurrentExceptionMessage());
    return;
  }
  try {
    InjectPageData(conn, r);
  } catch (...) {
    std::string text = CurrentExceptionMessage();
    log::Error("basic: {}", text);
    try {
      // No reader has been started at this point, so the connection is closed here, with the error
      // as its reason.
      conn->Close(std::make_exception_ptr(Error(text)));
    } catch (...) {
      log::Error("basic: close failed: {}", CurrentExceptionMessage());
    }
    return;
  }
  SetHttpReq(conn, r);
  // Methods and callbacks are in place before StartHandler runs below, so the first request
  // already finds its handler.
  registerHandle(conn);
  auto queue = GetPageData(conn)->FileQueue;
  TakeResults(conn, queue);
  rpc::GoSafe(conn, [conn, queue] { PushLoop(conn, queue); });
  conn->OnClose([](const rpc::ConnPtr&, std::exception_ptr) {});
  // Reading happens in its own task, so this handler returns while the socket lives on; the
  // captured pointer keeps the connection alive until the reader ends. A null result from
  // StartHandler is an end without an error and logs nothing.
  Go("basic-reader", [conn] {
    try {
      if (auto err = conn->StartHandler()) {
        try {
          std::rethrow_exception(err);
        } catch (...) {
          log::Info("basic: connection ended: {}", CurrentExceptionMessage());
        }
      }
    } catch (...) {
      log::Error("basic: reader failed: {}", CurrentExceptionMessage());
    }
  });
}

}  // namespace tolvan::remotecontrol::common
