#include "core/plugins/tolvan-plugin-docker/core/exec.h"

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/mux.h"
#include "core/plugins/tolvan-plugin-docker/core/globaldata/globaldata.h"
#include "core/plugins/tolvan-plugin-docker/core/session.h"

namespace tolvan::docker {

namespace {

using Clock = std::chrono::steady_clock;

// The container runner's status line, written when the command's end had
// to be awaited apart from its stream.
constexpr const char* kStatusMarker = "-==tolvan-exit==-";
// Output idle this long after the input ended: the exec is asked whether it
// is over (nc on the host never passes the engine's end on).
constexpr auto kIdleAfterInput = std::chrono::seconds(1);
// How long a command that outlives its closed input is awaited.
constexpr auto kEndWait = std::chrono::seconds(30);

struct Inspect {
  bool running = true;
  int exitCode = 0;
};

Inspect InspectExec(const engine::ClientPtr& client, const Context& ctx, const std::string& id) {
  auto j = nlohmann::json::parse(client->ExecInspect(ctx, id), nullptr, false);
  Inspect i;
  if (!j.is_object()) return i;
  if (auto r = j.find("Running"); r != j.end() && r->is_boolean()) i.running = r->get<bool>();
  if (auto c = j.find("ExitCode"); c != j.end() && c->is_number_integer()) i.exitCode = c->get<int>();
  return i;
}

// Copies the engine's stream to the response as it comes; false when the
// caller went away.
bool CopyOut(const std::function<size_t(void*, size_t)>& read, http::ResponseWriter& w, std::atomic<int64_t>& last) {
  std::string buf(32768, '\0');
  for (;;) {
    size_t n = 0;
    try {
      n = read(buf.data(), buf.size());
    } catch (const std::exception& e) {
      log::Debug("[ExecCmdHandle] output ends: {}", e.what());
      return true;
    }
    if (n == 0) return true;
    last = Clock::now().time_since_epoch().count();
    try {
      w.Write(buf.data(), n);
      w.Flush();
    } catch (const std::exception&) {
      return false;
    }
  }
}

}  // namespace

void ExecCmdHandle(http::ResponseWriter& w, http::Request& r) {
  auto q = r.Query();
  std::string token = q.Get("token"), containerId = q.Get("containerId"), cmd = q.Get("cmd"), user = q.Get("user");
  bool withInput = q.Has("stdin"), privileged = q.Has("privileged");

  rpc::ConnPtr conn;
  if (auto entry = globaldata::LoadAs<SessionEntry>(token)) conn = entry->conn.lock();
  if (!conn) return httputil::OutError(w, "the session does not exist");
  engine::ClientPtr client;
  DockerConnConfig config;
  try {
    client = getApiClient(conn);
    if (auto c = conn->Session().Load(kConfigKey)) config = std::any_cast<DockerConnConfig>(*c);
  } catch (const std::exception&) {
    return httputil::OutError(w, "the session does not exist");
  }
  // Over nc on an SSH host the engine's end of a stream never comes back
  // while our side stays open; without nc's -N our half-close never reaches
  // the engine either.
  const bool ncRelay = OverNc(config), inputEndLost = InputEndLost(config);

  std::string id;
  try {
    id = client->ExecCreate(r.ctx, containerId, {{"sh", "-c", cmd}, user, privileged, withInput});
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  std::atomic<int64_t> last{Clock::now().time_since_epoch().count()};

  if (!withInput) {
    engine::Response resp;
    try {
      resp = client->ExecStart(r.ctx, id);
    } catch (const std::exception& e) {
      return httputil::OutError(w, e.what());
    }
    w.WriteHeader(200);
    if (ncRelay) {
      // No input: shutting the write side lets the stream end with the exec.
      // Each stream is an nc on the host: it keeps its place among the
      // tab's connections until it ends.
      net::ConnPtr raw = resp.TakeOver(true);
      raw->CloseWrite();
      CancelScope stop(r.ctx, [raw] { raw->Close(); });
      CopyOut([&](void* p, size_t n) { return raw->Read(p, n); }, w, last);
      raw->Close();
      return;
    }
    CopyOut([&](void* p, size_t n) { return resp.Read(p, n); }, w, last);
    resp.Close();
    return;
  }

  net::ConnPtr raw;
  try {
    raw = client->ExecAttach(r.ctx, id, ncRelay);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  w.WriteHeader(200);
  w.Flush();
  CancelScope stop(r.ctx, [raw] { raw->Close(); });
  auto inputDone = std::make_shared<Chan<bool>>(1);
  std::atomic<bool> inputEnded{false};
  std::shared_ptr<http::BodyReader> body = r.body;
  Go("docker-exec-input", [raw, body, inputDone, &inputEnded, &last] {
    std::string buf(32768, '\0');
    try {
      for (;;) {
        size_t n = body ? body->Read(buf.data(), buf.size()) : 0;
        if (n == 0) break;
        last = Clock::now().time_since_epoch().count();
        raw->Write(buf.data(), n);
      }
      raw->CloseWrite();
    } catch (const std::exception& e) {
      log::Error("[ExecCmdHandle] input error: {}", e.what());
      raw->Close();
    }
    last = Clock::now().time_since_epoch().count();
    inputEnded = true;
    inputDone->TrySend(true);
  });

  // Over nc without -N: once the input is over and the output has rested,
  // the stream is let go (output written from then on is lost; its place
  // among the tab's connections is free again) and the exec asked whether
  // it has ended; one still running is awaited apart.
  std::atomic<bool> awaitEnd{false};
  auto watchStop = std::make_shared<Chan<bool>>(1);
  auto watchDone = std::make_shared<Chan<bool>>(1);
  if (inputEndLost) {
    Go("docker-exec-watch", [&, watchDone] {
      struct Done {
        std::shared_ptr<Chan<bool>> c;
        ~Done() { c->TrySend(true); }
      } done{watchDone};
      while (!watchStop->RecvFor(std::chrono::milliseconds(100))) {
        if (!inputEnded) continue;
        auto idle = Clock::now() - Clock::time_point(Clock::duration(last.load()));
        if (idle < kIdleAfterInput) continue;
        raw->Close();
        try {
          awaitEnd = InspectExec(client, r.ctx, id).running;
        } catch (const std::exception& e) {
          log::Debug("[ExecCmdHandle] inspect: {}", e.what());
        }
        return;
      }
    });
  }
  bool callerThere = CopyOut([&](void* p, size_t n) { return raw->Read(p, n); }, w, last);
  if (inputEndLost) {
    watchStop->TrySend(true);
    watchDone->Recv();
  }
  raw->Close();
  inputDone->Recv();
  if (!awaitEnd || !callerThere) return;
  auto until = Clock::now() + kEndWait;
  for (;;) {
    Inspect i;
    try {
      i = InspectExec(client, r.ctx, id);
    } catch (const std::exception& e) {
      log::Debug("[ExecCmdHandle] inspect: {}", e.what());
      return;
    }
    if (!i.running) {
      std::string line = std::string(kStatusMarker) + " " + std::to_string(i.exitCode) + "\n";
      std::string rec = myioutil::MuxHeader(2, uint32_t(line.size())) + line;
      try {
        w.Write(rec.data(), rec.size());
        w.Flush();
      } catch (const std::exception& e) {
        log::Debug("[ExecCmdHandle] the caller left before the status: {}", e.what());
      }
      return;
    }
    if (Clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tolvan::docker
