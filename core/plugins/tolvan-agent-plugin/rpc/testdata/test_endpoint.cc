/*
 * Runs a real HTTP server on loopback and records what its RPC connections do, so that tests can
 * wait for outcomes. Each accepted connection gets its handlers first, then the caller's setup,
 * and then starts; a separate dispatcher task takes channel openings and runs each job in its own
 * task. Handlers and jobs share one State, where they append events and close errors under a mutex
 * and wake waiters through the condition variable. Destruction stops the server, closes remaining
 * connections and waits for their handlers.
 */
#include "core/plugins/tolvan-agent-plugin/rpc/testdata/test_endpoint.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/http/http.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"

namespace tolvan::rpc::testing {

using namespace std::chrono_literals;

// The mutex guards closeErrors, events, conns and running. The other members are set up by the
// constructor and torn down by the destructor.
struct TestEndpoint::State {
  EndpointOptions opt;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> closeErrors;
  std::vector<std::string> events;
  // Weak, so that this list does not keep finished connections alive.
  std::vector<std::weak_ptr<Conn>> conns;
  // HTTP handlers that have accepted a connection and not yet finished with it; the destructor
  // waits for zero.
  int running = 0;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<net::Listener> listener;
  std::thread serveThread;
};

namespace {

// A null pointer means the connection ended without an error and gives "".
std::string ErrText(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return CurrentExceptionMessage();
  }
}

// A close seen while reading ends the echo normally; one seen while sending passes to the job
// wrapper in Dispatch, which absorbs it.
void Echo(const ChannelPtr& ch) {
  for (;;) {
    packet::Packet p;
    try {
      p = ch->Read();
    } catch (const ChannelClosedError&) {
      return;
    }
    ch->Send(p.Bytes());
  }
}

void RunChannel(const std::string& method, const ChannelPtr& ch) {
  if (method == "echo") {
    Echo(ch);
  } else if (method == "slow") {
    std::this_thread::sleep_for(1s);
    Echo(ch);
  } else if (method == "serverClose") {
    auto p = ch->Read();
    ch->Send(p.Bytes());
    ch->Close(0, "");
  } else if (method == "timeout") {
    // The time-out must leave the channel usable: its text is sent on the same channel, and the
    // next packet is read from it. A packet arriving within the second takes the failure path with
    // code 1.
    try {
      ch->ReadTimeout(1s);
      ch->Close(1, "no time-out");
      return;
    } catch (const TimeoutError& e) {
      ch->Send(e.what());
    }
    auto p = ch->Read();
    ch->Send(p.Bytes());
    ch->Close(0, "done");
  } else {
    ch->Close(1, "illegal channel");
  }
}

void AddEvent(TestEndpoint::State& st, std::string e) {
  std::lock_guard lock(st.mu);
  st.events.push_back(std::move(e));
  st.cv.notify_all();
}

// ConnClosedError ends the loop; another exception from AcceptChannel costs just that one opening.
void Dispatch(const ConnPtr& conn, const std::shared_ptr<TestEndpoint::State>& st) {
  if (st->opt.dispatcherDelay > Duration::zero()) std::this_thread::sleep_for(st->opt.dispatcherDelay);
  for (;;) {
    AcceptedChannel a;
    try {
      a = conn->AcceptChannel();
    } catch (const ConnClosedError&) {
      return;
    } catch (const std::exception& e) {
      log::Warn("test endpoint: accept channel: {}", e.what());
      continue;
    }
    packet::Packet nested;
    try {
      nested = a.open.SubPacket();
    } catch (const std::exception& e) {
      log::Warn("test endpoint: channel opening: {}", e.what());
      a.channel->Refuse(1, "illegal channel");
      continue;
    }
    std::string method = nested.Method();
    // Encodes the nested packet again and compares it with the opening's payload. On a mismatch
    // the event text gets a suffix, so a test waiting for the exact "open ..." text does not find
    // it.
    bool sameBytes = a.open.Method() == "ChannelOpen" && a.open.Id() == a.channel->Id() &&
                     a.open.Bytes() == packet::EncodePacket(method, nested.Id(), nested.Bytes(), false);
    AddEvent(*st, "open " + std::to_string(a.channel->Id()) + " " + method + (sameBytes ? "" : " (payload differs)"));
    // A task per channel lets the loop accept the next opening while, say, "slow" still sleeps.
    GoSafe(conn, [method, ch = a.channel, st] {
      try {
        RunChannel(method, ch);
      } catch (const ChannelClosedError&) {
        // The client closed the channel: how the test ends it.
      } catch (const ConnClosedError&) {
        // The client went away mid-channel: also an ending the tests provoke.
      }
      // Gives the channel's context up to 5 s to finish after the job, so the event says "running"
      // only if it is still open by then.
      ch->GetContext().WaitFor(std::chrono::seconds(5));
      AddEvent(*st, "end " + std::to_string(ch->Id()) + " " + (ch->GetContext().Done() ? "done" : "running"));
    });
  }
}

void Install(const ConnPtr& conn, const std::shared_ptr<TestEndpoint::State>& st) {
  conn->HandleFunc("init", [](const ConnPtr& c, const packet::Packet& p) { c->Reply("init", p.Bytes(), p); });
  conn->HandleFunc("push", [](const ConnPtr& c, const packet::Packet& p) {
    // Sent before the reply, so a client can check the order of the two.
    c->Send("pushed", p.Bytes());
    c->Reply("push", p.Bytes(), p);
  });
  conn->HandleFunc("panic", [](const ConnPtr& c, const packet::Packet& p) {
    if (p.Id() == 7) throw Error("boom on seven");
    c->Reply("panic", "fine", p);
  });
  conn->HandleFuncAsync("wait", [](const ConnPtr& c, const packet::Packet& p) {
    nlohmann::json args;
    p.Data(args);
    auto start = Clock::now();
    // Held through a pointer so that copies of the callback share one count; a second run would
    // report "calls" as 2.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // A weak reference keeps a pending question from prolonging the connection's life; the
    // callback does nothing once it is gone.
    std::weak_ptr<Conn> weak = c;
    c->SendWaitReply("question", p.Bytes(), args.value("timeout", 0),
                     [weak, start, calls](bool timedOut, const packet::Packet& reply) {
                       auto conn = weak.lock();
                       if (!conn) return;
                       int n = ++*calls;
                       auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                       try {
                         conn->Send("answered", nlohmann::json{{"timedOut", timedOut},
                                                               {"elapsedMs", ms},
                                                               {"calls", n},
                                                               {"method", reply.Method()},
                                                               {"payload", reply.String()}});
                       } catch (const std::exception&) {
                         // The test client may have closed before its event was recorded.
                       }
                     });
  });
  // The job blocks for up to 5 s on the client's packet, then echoes it and closes.
  conn->HandleFuncAsync("openChannel", [](const ConnPtr& c, const packet::Packet& p) {
    auto ch = c->OpenChannel("serverJob", p.Bytes());
    ch->Send("hello");
    auto back = ch->ReadTimeout(5s);
    ch->Send(back.Bytes());
    ch->Close(0, "");
  });
  if (st->opt.serveChannels) Go("test endpoint dispatcher", [conn, st] { Dispatch(conn, st); });
}

}  // namespace

TestEndpoint::TestEndpoint(EndpointOptions opt) : state_(std::make_shared<State>()) {
  state_->opt = std::move(opt);
  // The handlers hold the state, so that a connection still ending after
  // the endpoint is gone finds it.
  auto st = state_;
  state_->server = std::make_unique<http::Server>([st](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/ws") {
      http::WriteError(w, "not found", 404);
      return;
    }
    ConnPtr conn;
    try {
      conn = Accept(w, r, Context::Background(), st->opt.readLimit, st->opt.conn);
    } catch (const std::exception&) {
      // Leaves before running is raised, so a failed handshake does not hold up the destructor.
      return;
    }
    {
      std::lock_guard lock(st->mu);
      st->running++;
      st->conns.push_back(conn);
    }
    // Registered before StartHandler, so that an early end is recorded too. The connection comes
    // as a parameter; capturing it would make it own itself.
    conn->OnClose([st](const ConnPtr&, std::exception_ptr err) {
      std::lock_guard lock(st->mu);
      st->closeErrors.push_back(ErrText(err));
      st->cv.notify_all();
    });
    Install(conn, st);
    if (st->opt.setup) st->opt.setup(conn);
    conn->StartHandler();
    std::lock_guard lock(st->mu);
    st->running--;
    st->cv.notify_all();
  });
  // Port 0 lets the system choose a free port, which Port() reports.
  state_->listener = net::ListenTcp("127.0.0.1", 0);
  // A raw pointer is enough here, because the destructor joins the thread before it lets go of the
  // state.
  state_->serveThread = std::thread([st = state_.get()] { st->server->Serve(*st->listener); });
}

// The order matters: with the server closed and its thread joined first, the wait below is for
// handlers already under way.
TestEndpoint::~TestEndpoint() {
  state_->server->Close();
  state_->serveThread.join();
  // Closing works on a copy taken under the lock, since the OnClose handler locks the same mutex.
  std::vector<std::weak_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mu);
    conns = state_->conns;
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) {
      try {
        c->Close();
      } catch (const std::exception&) {
        // Already closed by its client.
      }
    }
  }
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, 30s, [&] { return state_->running == 0; });
  }
  // The state owns the server, whose handler holds the state; dropping the server breaks that
  // cycle so both can be freed.
  state_->server.reset();
}

uint16_t TestEndpoint::Port() const { return state_->listener->Port(); }

std::vector<std::string> TestEndpoint::CloseErrors() const {
  std::lock_guard lock(state_->mu);
  return state_->closeErrors;
}

// Counts connections finished since the endpoint began, not since this call. Returns false when
// the time runs out first.
bool TestEndpoint::WaitClosed(size_t n, Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->closeErrors.size() >= n; });
}

std::vector<std::string> TestEndpoint::Events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

// Searches past events as well, so an event recorded before the call is found at once. The text
// must match exactly.
bool TestEndpoint::WaitEvent(const std::string& event, Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] {
    for (const auto& e : state_->events)
      if (e == event) return true;
    return false;
  });
}

}  // namespace tolvan::rpc::testing
