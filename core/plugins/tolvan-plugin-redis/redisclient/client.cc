/*
 * Serialises the calls of one client over a single Redis connection and runs each subscription on
 * a connection of its own. A call takes a ticket in Acquire, reuses or dials the connection in
 * Ensure, talks through Connection and gives the turn back when its Hold is destroyed. The mutex
 * in State guards only the bookkeeping and is not held while dialling or waiting for a reply; the
 * turn is what keeps two calls off the wire. A failed exchange drops the connection, because
 * leftover reply bytes would be read as the answer to the next command. Subscriptions bypass the
 * turn: a reader thread feeds a queue until either end closes.
 */
#include "core/plugins/tolvan-plugin-redis/redisclient/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/common/runtime/log.h"
#include "core/common/runtime/timer.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/connection.h"

namespace tolvan::redisclient {

namespace {

// Matches the prefix only: rfind with position 0 can find the text nowhere but at the start.
bool IsReadOnly(const Result& r) { return r.error && r.ErrorText().rfind("READONLY", 0) == 0; }

}  // namespace

// Held by shared_ptr so that the idle timer can keep a weak reference to it. opt is not changed
// after construction and is read without mu; the fields below mu are read and written under it.
struct Client::State : std::enable_shared_from_this<State> {
  explicit State(Options o) : opt(std::move(o)) {
    if (opt.sentinel) sentinels = opt.sentinel->addrs;
  }

  Options opt;

  mutable std::mutex mu;
  std::condition_variable cv;
  // True from the end of Acquire until Release. While it is set, the idle timer leaves conn alone.
  bool busy = false;
  bool closed = false;
  std::deque<uint64_t> queue;  // tickets waiting for the connection, in arrival order
  uint64_t nextTicket = 0;
  std::shared_ptr<Connection> conn;
  // Set when a turn ends, not when it starts, so a long call does not count as idle time.
  TimePoint lastUse{};
  bool idleArmed = false;
  uint64_t idleTimer = 0;
  uint64_t dials = 0;
  std::vector<std::string> sentinels;
  std::string master;

  // ---- the turn ----

  void Acquire(const Context& ctx) {
    // The callback takes mu before notifying, so the wake-up cannot fall between a waiter's
    // ctx.Done() check and its wait. It is registered before mu is locked below because it needs
    // mu itself.
    CancelScope wake(ctx, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    uint64_t ticket = nextTicket++;
    queue.push_back(ticket);
    // Removing a ticket may bring another one to the front, so the waiters have to look again.
    // Without the notify, the new front could sleep on beside a free connection.
    auto leave = [&] {
      queue.erase(std::find(queue.begin(), queue.end(), ticket));
      cv.notify_all();
    };
    std::optional<TimePoint> until;
    // The wait for a turn is bounded by the read time-out plus one second: with the default of 3
    // s, a caller gives up after 4 s. A read time-out of zero waits without limit.
    if (opt.readTimeout > Duration::zero()) until = Clock::now() + opt.readTimeout + std::chrono::seconds(1);
    while (busy || queue.front() != ticket) {
      if (closed) {
        leave();
        throw ClientClosedError();
      }
      if (ctx.Done()) {
        leave();
        l.unlock();
        ctx.ThrowIfDone();
      }
      if (until) {
        // A time-out that coincides with the turn becoming free is not a failure: the condition is
        // checked again and the turn is taken.
        if (cv.wait_until(l, *until) == std::cv_status::timeout && (busy || queue.front() != ticket)) {
          leave();
          throw PoolTimeoutError();
        }
      } else {
        cv.wait(l);
      }
    }
    queue.pop_front();
    // The loop is skipped when the turn is free at once, so closed is checked here as well. The
    // notify passes the wake-up to the next ticket, now at the front.
    if (closed) {
      cv.notify_all();
      throw ClientClosedError();
    }
    busy = true;
  }

  void Release() {
    std::lock_guard l(mu);
    busy = false;
    lastUse = Clock::now();
    ArmIdleLocked();
    // All waiters are woken because each waits for its own ticket; notify_one could wake one that
    // is not at the front.
    cv.notify_all();
  }

  // Call with mu held. At most one timer is pending, and later calls do not move it; OnIdle works
  // out the rest. With 60 s, a call ending at 0 arms it for 60; if another ends at 40, the timer
  // fires at 60, finds 20 s of idleness and is armed again for 100.
  void ArmIdleLocked() {
    if (idleArmed || !conn || closed || opt.idleTimeout <= Duration::zero()) return;
    idleArmed = true;
    // A weak reference, so a pending timer does not keep the state of a destroyed client alive.
    std::weak_ptr<State> weak = weak_from_this();
    idleTimer = timer::AfterFunc(lastUse + opt.idleTimeout, [weak] {
      if (auto s = weak.lock()) s->OnIdle();
    });
  }

  void OnIdle() {
    std::shared_ptr<Connection> drop;
    {
      std::lock_guard l(mu);
      idleArmed = false;
      if (!conn || busy) return;  // Release arms it again
      if (Clock::now() - lastUse >= opt.idleTimeout) drop = std::move(conn);
      else ArmIdleLocked();
    }
    if (drop) drop->Close();
  }

  void Drop(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard l(mu);
      // Forgets the connection only if it is still the current one; Client::Close may already have
      // taken it out.
      if (conn == c) conn.reset();
    }
    c->Close();
  }

  // ---- dialling ----

  std::shared_ptr<Connection> Connect(const Context& ctx, const std::string& addr, const std::string& user,
                                      const std::string& password, int db) {
    Context dctx = ctx;
    CancelFunc cancel;
    if (opt.dialTimeout > Duration::zero()) std::tie(dctx, cancel) = WithTimeout(ctx, opt.dialTimeout);
    // Calls the cancel function on every way out, by return or by exception, so the time-out
    // context does not linger until it expires.
    struct Guard {
      CancelFunc f;
      ~Guard() {
        if (f) f();
      }
    } guard{cancel};
    net::ConnPtr raw;
    try {
      if (opt.dialer) {
        raw = opt.dialer(dctx, "tcp", addr);
      } else {
        auto [host, port] = net::SplitHostPort(addr);
        net::DialOptions d;
        // No separate limit here: dctx already carries the dial time-out, which covers TCP, TLS
        // and the login together.
        d.timeout = Duration::zero();
        raw = net::DialTcp(dctx, host, port, d);
      }
      if (opt.tls) {
        tls::ClientOptions t = *opt.tls;
        if (t.serverName.empty() && !t.insecureSkipVerify) t.serverName = net::SplitHostPort(addr).first;
        try {
          raw = tls::Client(dctx, raw, t);
        } catch (const std::exception& e) {
          throw Error(std::string("TLS handshake failed: ") + e.what());
        }
      }
      auto c = std::make_shared<Connection>(raw, opt.readTimeout, opt.writeTimeout, opt.replyCap);
      // Setup blocks on the socket, so closing it is how the end of dctx interrupts the login. raw
      // is captured after the TLS step and is therefore the stream the connection uses.
      CancelScope stop(dctx, [raw] { raw->Close(); });
      try {
        // A refusal by the server passes through unchanged, so that callers can tell a bad login
        // from an unreachable host. For other failures the caller's own context comes first; if
        // only dctx has ended, the dial time-out was the cause.
        c->Setup(user, password, db, opt.resp3);
      } catch (const ServerError&) {
        throw;
      } catch (const std::exception&) {
        ctx.ThrowIfDone();
        if (dctx.Done()) throw Error("dial " + addr + ": i/o timeout");
        throw;
      }
      return c;
    } catch (...) {
      if (raw) raw->Close();
      ctx.ThrowIfDone();
      throw;
    }
  }

  // The master's address from the first sentinel that knows it; learns the
  // other sentinels of the group on the way.
  std::string AskSentinels(const Context& ctx) {
    const SentinelOptions& so = *opt.sentinel;
    std::vector<std::string> list;
    {
      std::lock_guard l(mu);
      // Works on a copy: Learn appends to sentinels during the loop, and mu must not be held
      // across the network calls.
      list = sentinels;
    }
    std::string last = "no sentinel configured";
    for (const std::string& s : list) {
      try {
        auto c = Connect(ctx, s, so.user, so.password, 0);
        Result r = c->Call({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", so.masterName});
        if (r.IsNil()) {
          last = "sentinel " + s + " does not know master " + so.masterName;
          continue;
        }
        const Value& v = r.Get();
        if (v.elems.size() != 2) throw ProtocolError("unexpected GET-MASTER-ADDR-BY-NAME reply");
        int64_t port = v.elems[1].Int();
        if (port <= 0 || port > 65535) throw ProtocolError("invalid master port");
        std::string addr = net::JoinHostPort(v.elems[0].Text(), uint16_t(port));
        Result peers = c->Call({"SENTINEL", "SENTINELS", so.masterName});
        // The peer list is a bonus. An error reply here is ignored, as the master's address is
        // already known. Learn locks mu itself, so it must run before the lock below.
        if (peers.ok()) Learn(peers.value);
        std::lock_guard l(mu);
        master = addr;
        return addr;
      } catch (const std::exception& e) {
        // The end of the caller's context stops the search; any other failure is kept as the
        // reason and the next sentinel is tried.
        ctx.ThrowIfDone();
        last = e.what();
      }
    }
    throw Error("redis: no sentinel answered for master " + so.masterName + ": " + last);
  }

  void Learn(const Value& v) {
    std::vector<std::string> found;
    for (const Value& entry : v.elems) {
      // A map over protocol 3, a flat list of names and values over 2.
      std::string ip, port;
      // Steps over name and value pairs: six elements give (0,1), (2,3) and (4,5). The bound i + 1
      // ignores an unpaired last element.
      for (size_t i = 0; i + 1 < entry.elems.size(); i += 2) {
        if (!entry.elems[i].IsText() || !entry.elems[i + 1].IsText()) continue;
        if (entry.elems[i].str == "ip") ip = entry.elems[i + 1].str;
        if (entry.elems[i].str == "port") port = entry.elems[i + 1].str;
      }
      if (ip.empty() || port.empty()) continue;
      try {
        int p = std::stoi(port);
        // The range check comes before the narrowing to uint16_t, which would otherwise wrap 65537
        // to 1.
        if (p > 0 && p <= 65535) found.push_back(net::JoinHostPort(ip, uint16_t(p)));
      } catch (const std::exception&) {
        log::Warn("redis: sentinel gave an invalid port {:.32}", port);
      }
    }
    std::lock_guard l(mu);
    // Each address is looked up after the previous one was added, so duplicates within one reply
    // are dropped too.
    for (auto& a : found)
      if (std::find(sentinels.begin(), sentinels.end(), a) == sentinels.end()) sentinels.push_back(a);
  }

  std::shared_ptr<Connection> Dial(const Context& ctx) {
    if (!opt.sentinel) {
      auto c = Connect(ctx, opt.addr, opt.user, opt.password, opt.db);
      std::lock_guard l(mu);
      // Counted only after a successful login. Connections to sentinels are not counted, and a
      // master counts only once ROLE has confirmed it.
      dials++;
      return c;
    }
    // The sentinels may name a master that has just been demoted: ask again.
    std::string last;
    for (int attempt = 0; attempt < 3; attempt++) {
      // The pauses are 0, 250 and 500 ms, which gives a failover time to reach the sentinels.
      if (attempt) ctx.WaitFor(std::chrono::milliseconds(250 * attempt));
      ctx.ThrowIfDone();
      // Outside the try block: if no sentinel gives an address, the dial fails at once instead of
      // using up the remaining attempts.
      std::string addr = AskSentinels(ctx);
      try {
        auto c = Connect(ctx, addr, opt.user, opt.password, opt.db);
        Value role = c->Call({"ROLE"}).Get();
        if (!role.elems.empty() && role.elems[0].IsText() && role.elems[0].str == "master") {
          std::lock_guard l(mu);
          dials++;
          return c;
        }
        last = "redis: " + addr + " is not the master of " + opt.sentinel->masterName;
      } catch (const ServerError&) {
        throw;
      } catch (const std::exception& e) {
        ctx.ThrowIfDone();
        last = e.what();
      }
    }
    throw Error(last);
  }

  // As Ensure; a failure to connect (not the server's refusal of the login,
  // not the context's end) is a DialError.
  std::shared_ptr<Connection> EnsureOrDialError(const Context& ctx) {
    // Handlers are tried from top to bottom, so the errors that keep their type must stand before
    // std::exception, which turns the rest into DialError.
    try {
      return Ensure(ctx);
    } catch (const ServerError&) {
      throw;
    } catch (const ClientClosedError&) {
      throw;
    } catch (const CanceledError&) {
      throw;
    } catch (const DeadlineExceededError&) {
      throw;
    } catch (const std::exception& e) {
      throw DialError(e.what());
    }
  }

  // The caller must hold the turn; otherwise two callers could both find no connection and dial at
  // the same time.
  std::shared_ptr<Connection> Ensure(const Context& ctx) {
    std::shared_ptr<Connection> stale;
    {
      std::lock_guard l(mu);
      if (closed) throw ClientClosedError();
      // Checks the idle limit here as well, since the timer may not have run yet. The move leaves
      // conn null, so the next line falls through to a new dial.
      if (conn && opt.idleTimeout > Duration::zero() && Clock::now() - lastUse >= opt.idleTimeout) stale = std::move(conn);
      if (conn) return conn;
    }
    if (stale) stale->Close();
    auto c = Dial(ctx);
    std::lock_guard l(mu);
    // mu was free during the dial, so Close may have run meanwhile. Storing the connection then
    // would leave it open in a closed client.
    if (closed) {
      c->Close();
      throw ClientClosedError();
    }
    conn = c;
    return c;
  }
};

namespace {

// Holds the turn on the connection for one call.
class Hold {
 public:
  // If Acquire throws, the object was never constructed and the destructor does not run, so a
  // caller that got no turn cannot release someone else's.
  Hold(Client::State& st, const Context& ctx) : st_(st) { st_.Acquire(ctx); }
  ~Hold() { st_.Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Client::State& st_;
};

// Runs fn on the connection under the caller's turn. A failure inside
// (I/O, protocol, the context's end) drops the connection; the context's
// error wins over the closed socket it caused.
template <typename F>
auto Run(Client::State& st, const Context& ctx, F&& fn) {
  // The order of these locals matters: they are destroyed in reverse, so the cancel hook goes
  // before the turn is given back and cannot close a connection the next caller is using.
  Hold hold(st, ctx);
  auto c = st.EnsureOrDialError(ctx);
  CancelScope stop(ctx, [c] { c->Close(); });
  try {
    // An error reply from the server arrives as a Result, not as an exception, so it leaves the
    // connection in use.
    return fn(c);
  } catch (...) {
    st.Drop(c);
    ctx.ThrowIfDone();
    throw;
  }
}

}  // namespace

Client::Client(Options opt) : st_(std::make_shared<State>(std::move(opt))) {
  if (st_->opt.tls && st_->opt.tls->insecureSkipVerify)
    log::Warn("redis: TLS certificate verification is off for {}", st_->opt.sentinel ? st_->opt.sentinel->masterName : st_->opt.addr);
}

Client::~Client() { Close(); }

const Options& Client::options() const { return st_->opt; }

uint64_t Client::Dials() const {
  std::lock_guard l(st_->mu);
  return st_->dials;
}

std::vector<std::string> Client::Sentinels() const {
  std::lock_guard l(st_->mu);
  return st_->sentinels;
}

std::string Client::CurrentMaster() const {
  std::lock_guard l(st_->mu);
  return st_->master;
}

Value Client::Do(const Context& ctx, const Args& args) {
  State& st = *st_;
  for (int attempt = 0;; attempt++) {
    // The turn is taken anew for each attempt, so other callers may run in between.
    Result r = Run(st, ctx, [&](const std::shared_ptr<Connection>& c) {
      Result res = c->Call(args);
      // A demoted master refuses writes: the next dial asks the sentinels.
      if (st.opt.sentinel && IsReadOnly(res)) st.Drop(c);
      return res;
    });
    // Sends the command at most three times, for attempts 0, 1 and 2. Repeating it is harmless
    // because a READONLY reply means the write was not carried out; a third refusal goes to the
    // caller.
    if (st.opt.sentinel && IsReadOnly(r) && attempt < 2) continue;
    if (r.IsNil()) throw NilError();
    // Moved, not copied: a reply may hold thousands of elements.
    return std::move(r).Get();
  }
}

ScanPage Client::Scan(const Context& ctx, uint64_t cursor, const std::string& match, int64_t count,
                      const std::string& type) {
  // Encoded before the turn is taken, to hold the connection no longer than needed.
  const std::string command = EncodeCommand(ScanCommand(cursor, match, count, type));
  ScanBuilder b(st_->opt.replyCap);
  uint64_t wire = Run(*st_, ctx, [&](const std::shared_ptr<Connection>& c) {
    c->Send(command);
    return c->ReceiveInto(b);
  });
  return b.Take(wire);
}

// An exception leaving the lambda drops the connection, since part of the reply may still be
// unread. The visitor runs while the turn is held, so it must not call this client.
void Client::DoStream(const Context& ctx, const Args& args, Visitor& v) {
  Run(*st_, ctx, [&](const std::shared_ptr<Connection>& c) {
    c->Send(EncodeCommand(args));
    c->ReceiveStream(v, BlockTime(args));
    return 0;
  });
}

std::vector<Result> Client::Pipeline(const Context& ctx, const std::vector<Args>& cmds) {
  // Returns without taking a turn or dialling.
  if (cmds.empty()) return {};
  State& st = *st_;
  return Run(st, ctx, [&](const std::shared_ptr<Connection>& c) {
    std::string out;
    for (const auto& a : cmds) AppendCommand(out, a);
    c->Send(out);
    std::vector<Result> res = c->ReceiveAll(cmds);
    // Unlike Do, the batch is not sent again: other commands in it may already have taken effect.
    // The caller sees the READONLY results, and its next call dials the current master.
    if (st.opt.sentinel && std::any_of(res.begin(), res.end(), IsReadOnly)) st.Drop(c);
    return res;
  });
}

// Follows what fn sends, so that Exclusive knows what to undo. The connection is borrowed from
// Exclusive, and a Session must not outlive that call.
struct Session::Impl {
  Connection& c;
  bool broken = false;
  bool multi = false;
  bool watch = false;
  // The slot is being imported here: each command outside a transaction,
  // MULTI included (the server keeps the mark through the transaction), goes
  // after ASKING.
  bool asking = false;

  // Goes by the commands sent, not by their replies. EXEC and DISCARD also clear watch, because
  // the server drops the watches with the transaction.
  void Track(const Args& a) {
    if (a.empty()) return;
    std::string n = strutil::AsciiUpper(a[0]);
    if (n == "MULTI") multi = true;
    else if (n == "WATCH") watch = true;
    else if (n == "EXEC" || n == "DISCARD") multi = watch = false;
    else if (n == "UNWATCH") watch = false;
  }

  // Any exception during an exchange marks the connection as out of step; Exclusive then drops it
  // instead of sending clean-up commands.
  template <typename F>
  auto Guard(F&& f) {
    try {
      return f();
    } catch (...) {
      broken = true;
      throw;
    }
  }
};

Value Session::Do(const Args& args) {
  std::vector<Result> r = Pipeline({args});
  // Nil and error replies are thrown outside Guard: the exchange itself was complete, so the
  // connection stays usable.
  if (r[0].IsNil()) throw NilError();
  return std::move(r[0]).Get();
}

std::vector<Result> Session::Pipeline(const std::vector<Args>& cmds) {
  return impl_.Guard([&] {
    std::string out;
    std::vector<Args> sent;
    std::vector<bool> mine;  // the caller's commands among those sent
    for (const auto& a : cmds) {
      // Tested before Track sees the command, so MULTI gets ASKING and EXEC does not. With asking
      // set, MULTI, SET, EXEC, GET goes out as ASKING, MULTI, SET, EXEC, ASKING, GET, and the
      // replies at positions 0 and 4 are left out below.
      if (impl_.asking && !impl_.multi) {
        AppendCommand(out, {"ASKING"});
        sent.push_back({"ASKING"});
        mine.push_back(false);
      }
      impl_.Track(a);
      AppendCommand(out, a);
      sent.push_back(a);
      mine.push_back(true);
    }
    impl_.c.Send(out);
    std::vector<Result> all = impl_.c.ReceiveAll(sent);
    if (sent.size() == cmds.size()) return all;
    std::vector<Result> res;
    res.reserve(cmds.size());
    for (size_t i = 0; i < all.size(); i++)
      if (mine[i]) res.push_back(std::move(all[i]));
    return res;
  });
}

std::vector<Result> Session::Tx(const std::vector<Args>& cmds) {
  std::vector<Args> all;
  all.reserve(cmds.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back({"EXEC"});
  std::vector<Result> res = Pipeline(all);
  // For n commands there are n + 2 replies: MULTI's first, then one per queued command, then
  // EXEC's. Get throws if MULTI itself was refused.
  res[0].Get();
  // Looks for a refused command before EXEC's reply, because EXEC would then only report that the
  // transaction was aborted, not why.
  for (size_t i = 1; i + 1 < res.size(); i++)
    if (!res[i].ok()) res[i].Get();
  Result& exec = res.back();
  if (exec.IsNil()) throw TxAbortedError();
  const Value& v = exec.Get();
  std::vector<Result> out;
  out.reserve(v.elems.size());
  for (const Value& e : v.elems) {
    Result r;
    r.value = e;
    // A command that failed while EXEC ran becomes an error in its own result; the other results
    // are still returned.
    if (e.type == Type::Error || e.type == Type::BlobError) r.error = std::make_exception_ptr(ServerError(e.str));
    else if (e.type == Type::Nil) r.error = std::make_exception_ptr(NilError());
    out.push_back(std::move(r));
  }
  return out;
}

// fn must work through the Session. A call on this same client from inside fn would wait for a
// turn that fn itself is holding.
void Client::Exclusive(const Context& ctx, const std::function<void(Session&)>& fn, bool asking) {
  State& st = *st_;
  Hold hold(st, ctx);
  auto c = st.EnsureOrDialError(ctx);
  CancelScope stop(ctx, [c] { c->Close(); });
  Session::Impl impl{*c};
  impl.asking = asking;
  Session s(impl);
  auto cleanUp = [&] {
    // Leave no transaction or watch behind for the next caller.
    try {
      // One command is enough: DISCARD also removes the watches. Nothing is sent on a broken
      // connection, and a clean-up that fails marks it broken so that it is dropped.
      if (!impl.broken && impl.multi) c->Call({"DISCARD"});
      else if (!impl.broken && impl.watch) c->Call({"UNWATCH"});
    } catch (const std::exception&) {
      impl.broken = true;
    }
    if (impl.broken) st.Drop(c);
  };
  try {
    fn(s);
  } catch (...) {
    cleanUp();
    // An exception of fn's own leaves as it is; the context's error replaces it only when the
    // connection broke.
    if (impl.broken) ctx.ThrowIfDone();
    throw;
  }
  cleanUp();
  // fn may have caught the failure and returned normally, so the end of the context is still
  // reported here.
  if (impl.broken) ctx.ThrowIfDone();
}

// May be called repeatedly: later calls find conn empty. A call in progress fails when its socket
// closes, and the waiters wake to see closed. Existing subscriptions own their connections and go
// on.
void Client::Close() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard l(st_->mu);
    st_->closed = true;
    c = std::move(st_->conn);
    if (st_->idleArmed) timer::Stop(st_->idleTimer);
    st_->idleArmed = false;
    st_->cv.notify_all();
  }
  if (c) c->Close();
}

// ---- subscriptions ----

struct PubSub::Impl {
  std::shared_ptr<Connection> conn;
  std::thread reader;
  mutable std::mutex mu;
  std::string err;
  bool closed = false;
};

PubSub::PubSub(std::shared_ptr<Impl> impl, Value first) : impl_(std::move(impl)), msgs_(100), first_(std::move(first)) {
  // The thread holds its own reference to Impl and its own Chan handle and does not touch the
  // PubSub object.
  std::shared_ptr<Impl> im = impl_;
  Chan<Message> q = msgs_;
  impl_->reader = std::thread([im, q]() mutable {
    try {
      for (;;) {
        Result r = im->conn->Receive(Duration::zero(), true);
        if (!r.ok()) {
          if (r.IsNil()) continue;
          // A message above the cap is dropped; the connection is still in step.
          log::Warn("redis: subscription message dropped: {}", r.ErrorText());
          continue;
        }
        const Value& v = r.value;
        if (v.elems.size() < 3 || !v.elems[0].IsText()) continue;
        const std::string& kind = v.elems[0].str;
        Message m;
        m.kind = kind;
        if (kind == "message" || kind == "smessage") {
          m.channel = v.elems[1].Text();
          m.payload = v.elems[2].Text();
        } else if (kind == "pmessage" && v.elems.size() >= 4) {
          // A pmessage carries the pattern ahead of the channel, so it has four elements where the
          // other kinds have three.
          m.pattern = v.elems[1].Text();
          m.channel = v.elems[2].Text();
          m.payload = v.elems[3].Text();
        } else {
          continue;  // confirmations of the other names, pongs
        }
        // Send returning false means the queue was closed, so there is nobody left to read for.
        if (!q.Send(std::move(m))) break;
      }
    } catch (const std::exception& e) {
      std::lock_guard l(im->mu);
      // Close sets closed before it shuts the connection, so the read failure it causes is not
      // recorded as an error.
      if (!im->closed) im->err = e.what();
    }
    // Reached however the loop ends, so a consumer waiting on the queue is not left hanging.
    q.Close();
  });
}

PubSub::~PubSub() { Close(); }

void PubSub::Close() {
  {
    std::lock_guard l(impl_->mu);
    impl_->closed = true;
  }
  // Both closes must come before the join: the first frees a reader blocked on the socket, the
  // second one blocked on a full queue. The thread id check keeps the reader from joining itself.
  impl_->conn->Close();
  msgs_.Close();
  if (impl_->reader.joinable() && impl_->reader.get_id() != std::this_thread::get_id()) impl_->reader.join();
}

std::string PubSub::Err() const {
  std::lock_guard l(impl_->mu);
  return impl_->err;
}

std::unique_ptr<PubSub> Client::Subscribe(const Context& ctx, SubKind kind, const std::vector<std::string>& names) {
  if (names.empty()) throw Error("redis: nothing to subscribe to");
  State& st = *st_;
  {
    // Dial does not look at closed, and Ensure, which does, is not used here.
    std::lock_guard l(st.mu);
    if (st.closed) throw ClientClosedError();
  }
  std::shared_ptr<Connection> c = st.Dial(ctx);
  Args cmd = {kind == SubKind::Channel ? "SUBSCRIBE" : kind == SubKind::Pattern ? "PSUBSCRIBE" : "SSUBSCRIBE"};
  cmd.insert(cmd.end(), names.begin(), names.end());
  Value first;
  {
    // The context governs only the set-up. This scope ends before the PubSub is built, so a
    // context ending later does not end the subscription.
    CancelScope stop(ctx, [c] { c->Close(); });
    try {
      c->Send(EncodeCommand(cmd));
      // The confirmation may take as long as the server likes.
      first = c->Receive(Duration::zero(), true).Get();
    } catch (...) {
      c->Close();
      ctx.ThrowIfDone();
      throw;
    }
  }
  // The reply names its kind in lower case while cmd[0] is in upper case, so both are folded
  // before comparing. Only the first name's confirmation is read here; the reader thread skips the
  // others.
  if (first.elems.empty() || !first.elems[0].IsText() ||
      strutil::AsciiLower(first.elems[0].str) != strutil::AsciiLower(cmd[0])) {
    c->Close();
    throw ProtocolError("unexpected reply to " + cmd[0]);
  }
  auto impl = std::make_shared<PubSub::Impl>();
  impl->conn = std::move(c);
  // The constructor is private and open to Client as a friend, which std::make_unique is not.
  return std::unique_ptr<PubSub>(new PubSub(std::move(impl), std::move(first)));
}

}  // namespace tolvan::redisclient
