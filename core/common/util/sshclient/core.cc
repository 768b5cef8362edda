// The I/O thread: handshake, authentication, the request loop and the
// movement of channel data between the SSH library and the channels' queues.
#include "core/common/util/sshclient/core.h"

#include <libssh/server.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core/common/runtime/log.h"

namespace tolvan::sshclient::detail {

namespace {

// Thrown on the I/O thread when Close ends a handshake that still runs.
class AbortedError : public Error {
 public:
  AbortedError() : Error("ssh: client closed during the handshake") {}
};

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  // Once data is held back, later data waits behind it.
  if (c->held || !c->TakeLocked(isStderr ? 1 : 0, static_cast<const char*>(data), len, false)) {
    c->held = true;
    return 0;
  }
  return int(len);
}

void OnEof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  c->eofReceived = true;
}

void OnClose(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  c->closeReceived = true;
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  c->gotExit = true;
  c->exitStatus = status;
}

// The status a shell reports for a signal: 128 plus its number.
int SignalStatus(const std::string& name) {
  static const std::map<std::string, int> numbers = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},   {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  auto it = numbers.find(name);
  return 128 + (it == numbers.end() ? 0 : it->second);
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* msg, const char*, void* user) {
  auto* c = static_cast<ChannelCore*>(user);
  std::lock_guard lock(c->mu);
  c->gotExit = true;
  c->exitSignal = signal ? signal : "";
  c->exitMsg = msg ? msg : "";
  c->exitStatus = SignalStatus(c->exitSignal);
}

int MessageCallback(ssh_session, ssh_message msg, void* user) { return static_cast<ClientCore*>(user)->OnMessage(msg); }

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace

void ByteQueue::Push(std::string s) {
  if (s.empty()) return;
  bytes += s.size();
  chunks.push_back(std::move(s));
}

size_t ByteQueue::Pop(void* p, size_t n) {
  auto* dst = static_cast<char*>(p);
  size_t got = 0;
  while (got < n && !chunks.empty()) {
    const std::string& front = chunks.front();
    size_t k = std::min(n - got, front.size() - off);
    std::memcpy(dst + got, front.data() + off, k);
    got += k;
    Consume(k);
  }
  return got;
}

void ByteQueue::Consume(size_t n) {
  off += n;
  bytes -= n;
  if (off == chunks.front().size()) {
    chunks.pop_front();
    off = 0;
  }
}

void ByteQueue::Clear() {
  chunks.clear();
  off = 0;
  bytes = 0;
}

std::shared_ptr<Op> MakeOp(ChannelCore* chan, std::function<bool()> step) {
  auto op = std::make_shared<Op>();
  op->chan = chan;
  op->step = std::move(step);
  return op;
}

ClientCore::ClientCore() {
  wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) throw Error("ssh: eventfd: " + ErrnoText(errno));
}

ClientCore::~ClientCore() {
  if (s) ssh_free(s);  // only when the I/O thread never started
  CloseLibFd();
  if (wake >= 0) ::close(wake);
}

void ClientCore::CloseLibFd() {
  if (libFd < 0) return;
  // Still our socket: the number cannot have gone to anyone else while open.
  struct stat st;
  if (::fstat(libFd, &st) == 0 && st.st_ino == libFdIno && st.st_dev == libFdDev) ::close(libFd);
  libFd = -1;
}

void ClientCore::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake, &one, sizeof(one));
}

void ClientCore::Close() {
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  Wake();
}

std::shared_ptr<ChannelCore> ClientCore::NewChannelCore() { return std::make_shared<ChannelCore>(); }

void ClientCore::Call(const Context& ctx, const std::shared_ptr<Op>& op) {
  // Each wake-up below takes the lock its wait holds: the scope comes first
  // (an ended context runs it at once) and the lock goes first (ending a
  // scope waits for a cancel pass that may be running it on another thread).
  {
    CancelScope scope(ctx, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closing || ended || queue.size() < kQueueCap || ctx.Done(); });
    if (closing || ended) throw net::ClosedError();
    ctx.ThrowIfDone();
    queue.push_back(op);
  }
  Wake();
  CancelScope scope(ctx, [op] {
    std::lock_guard l(op->mu);
    op->cv.notify_all();
  });
  std::unique_lock lock(op->mu);
  op->cv.wait(lock, [&] { return op->done || ctx.Done(); });
  if (!op->done) {
    op->gaveUp = true;
    ctx.ThrowIfDone();
  }
  if (op->err) std::rethrow_exception(op->err);
}

void ClientCore::Complete(const std::shared_ptr<Op>& op, std::exception_ptr err) {
  std::function<void()> cleanup;
  {
    std::lock_guard lock(op->mu);
    op->done = true;
    op->err = err;
    if (op->gaveUp && !err) cleanup = std::move(op->abandoned);
    op->cv.notify_all();
  }
  if (cleanup) cleanup();
}

std::string ClientCore::LibError() {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "connection lost";
}

bool ClientCore::Alive() {
  int st = ssh_get_status(s);
  return ssh_is_connected(s) && !(st & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

// Waits for the socket or a wake-up; throws once Close was called.
void ClientCore::WaitIo() {
  if (!woken.exchange(false)) {
    if (inEvent) {
      ssh_event_dopoll(ev, 1000);
    } else {
      // Before the session joins the event (its socket is not set up yet).
      usleep(1000);
    }
  }
  std::lock_guard lock(mu);
  if (closing) throw AbortedError();
}

void ClientCore::Run() {
  try {
    Handshake();
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    try {
      std::rethrow_exception(err);
    } catch (const AbortedError&) {
      err = std::make_exception_ptr(net::ClosedError());
    } catch (...) {
      // Any other failure is handed on as it is.
    }
    {
      std::lock_guard lock(mu);
      connectErr = err;
    }
    Shutdown(true, "");
    return;
  }
  {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
  Loop();
}

void ClientCore::Handshake() {
  for (;;) {
    int rc = ssh_connect(s);
    if (!inEvent && ssh_get_fd(s) != SSH_INVALID_SOCKET) inEvent = ssh_event_add_session(ev, s) == SSH_OK;
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) throw Error("ssh: handshake failed: " + LibError());
    WaitIo();
  }
  const char* banner = ssh_get_serverbanner(s);
  serverVersion = banner ? banner : "";
  const char* kex = ssh_get_kex_algo(s);
  const char* cipher = ssh_get_cipher_out(s);
  kexAlgo = kex ? kex : "";
  cipherAlgo = cipher ? cipher : "";

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) throw Error("ssh: handshake failed: " + LibError());
  sshutil::SshPublicKey pub;
  try {
    pub = sshutil::PublicKeyFromSsh(key);
  } catch (...) {
    ssh_key_free(key);
    throw;
  }
  ssh_key_free(key);
  if (!config.HostKeyCallback) throw Error("ssh: must specify HostKeyCallback");
  // May wait for the user: only this client waits, and Close ends it.
  config.HostKeyCallback(addr, remoteAddr, pub);
  {
    std::lock_guard lock(mu);
    if (closing) throw AbortedError();
  }
  Authenticate();
  ssh_set_message_callback(s, MessageCallback, this);
}

namespace {

int MethodBit(const std::string& name) {
  if (name == "password") return SSH_AUTH_METHOD_PASSWORD;
  if (name == "publickey") return SSH_AUTH_METHOD_PUBLICKEY;
  if (name == "keyboard-interactive") return SSH_AUTH_METHOD_INTERACTIVE;
  return 0;
}

}  // namespace

void ClientCore::Authenticate() {
  auto retry = [this](const std::function<int()>& f) {
    for (;;) {
      int rc = f();
      if (rc != SSH_AUTH_AGAIN) return rc;
      WaitIo();
    }
  };
  int rc = retry([this] { return ssh_userauth_none(s, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_ERROR) throw Error("ssh: handshake failed: " + LibError());
  std::vector<std::string> tried = {"none"};
  for (;;) {
    int offered = ssh_userauth_list(s, nullptr);
    const AuthMethod* next = nullptr;
    for (const auto& m : config.Auth) {
      std::string name = m.Name();
      if (std::find(tried.begin(), tried.end(), name) != tried.end()) continue;
      if (offered & MethodBit(name)) {
        next = &m;
        break;
      }
    }
    if (!next)
      throw Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" + Join(tried, " ") +
                  "], no supported methods remain");
    rc = AuthWith(*next);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) throw Error("ssh: handshake failed: " + LibError());
    if (rc == SSH_AUTH_DENIED) tried.push_back(next->Name());
  }
}

// One method: SSH_AUTH_SUCCESS, _PARTIAL, _DENIED or _ERROR. A callback that
// throws makes the method fail; the others are tried after it.
int ClientCore::AuthWith(const AuthMethod& m) {
  auto retry = [this](const std::function<int()>& f) {
    for (;;) {
      int rc = f();
      if (rc != SSH_AUTH_AGAIN) return rc;
      WaitIo();
    }
  };
  switch (m.kind) {
    case AuthMethod::Kind::kPassword: {
      std::string pw;
      try {
        pw = m.password ? m.password() : "";
      } catch (const AbortedError&) {
        throw;
      } catch (const std::exception& e) {
        log::Warn("ssh: password method of {} given up: {}", addr, e.what());
        return SSH_AUTH_DENIED;
      }
      int rc = retry([&] { return ssh_userauth_password(s, nullptr, pw.c_str()); });
      std::fill(pw.begin(), pw.end(), '\0');
      return rc;
    }
    case AuthMethod::Kind::kPublicKeys: {
      for (const auto& signer : m.signers) {
        if (!signer) continue;
        ssh_key pub = nullptr;
        if (ssh_pki_export_privkey_to_pubkey(signer->Key(), &pub) != SSH_OK) continue;
        int rc = retry([&] { return ssh_userauth_try_publickey(s, nullptr, pub); });
        ssh_key_free(pub);
        if (rc == SSH_AUTH_ERROR) return rc;
        if (rc != SSH_AUTH_SUCCESS) continue;
        rc = retry([&] { return ssh_userauth_publickey(s, nullptr, signer->Key()); });
        if (rc != SSH_AUTH_DENIED) return rc;
      }
      return SSH_AUTH_DENIED;
    }
    case AuthMethod::Kind::kAgent: {
      if (m.agentSocket.empty()) return SSH_AUTH_DENIED;  // never the environment's agent behind the caller's back
      ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, m.agentSocket.c_str());
      int rc = retry([&] { return ssh_userauth_agent(s, nullptr); });
      return rc == SSH_AUTH_ERROR && Alive() ? SSH_AUTH_DENIED : rc;  // an unreachable agent fails the method only
    }
    case AuthMethod::Kind::kKeyboardInteractive: {
      for (;;) {
        int rc = retry([&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
        if (rc != SSH_AUTH_INFO) return rc;
        int n = ssh_userauth_kbdint_getnprompts(s);
        const char* name = ssh_userauth_kbdint_getname(s);
        const char* instruction = ssh_userauth_kbdint_getinstruction(s);
        std::vector<std::string> questions;
        std::vector<bool> echos;
        for (int i = 0; i < n; i++) {
          char echo = 0;
          const char* q = ssh_userauth_kbdint_getprompt(s, unsigned(i), &echo);
          questions.push_back(q ? q : "");
          echos.push_back(echo != 0);
        }
        std::vector<std::string> answers;
        try {
          if (!m.challenge) throw Error("no answers");
          answers = m.challenge(name ? name : "", instruction ? instruction : "", questions, echos);
          if (answers.size() != questions.size())
            throw Error("ssh: incorrect number of answers from keyboard-interactive callback " +
                        std::to_string(answers.size()) + " (expected " + std::to_string(questions.size()) + ")");
        } catch (const AbortedError&) {
          throw;
        } catch (const std::exception& e) {
          // The server accepts a new method in the middle of this one.
          log::Warn("ssh: keyboard-interactive method of {} given up: {}", addr, e.what());
          return SSH_AUTH_DENIED;
        }
        {
          std::lock_guard lock(mu);
          if (closing) throw AbortedError();
        }
        for (int i = 0; i < n; i++) {
          ssh_userauth_kbdint_setanswer(s, unsigned(i), answers[size_t(i)].c_str());
          std::fill(answers[size_t(i)].begin(), answers[size_t(i)].end(), '\0');
        }
      }
    }
  }
  return SSH_AUTH_DENIED;
}

void ClientCore::Loop() {
  std::string reason;
  bool byClose = false;
  for (;;) {
    woken = false;
    {
      std::lock_guard lock(mu);
      if (closing) {
        byClose = true;
        break;
      }
      while (!queue.empty()) {
        pending.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      cv.notify_all();  // room in the queue
    }
    RunPending();
    bool progress = ServiceChannels();
    // Replies that came in while the channels were served; a channel kept
    // for one of them is freed on the next pass, not after a poll's wait.
    if (!pending.empty() && RunPending()) progress = true;
    if (!Alive()) {
      reason = LibError();
      break;
    }
    if (progress || woken.load()) continue;
    // The library may have taken in a reply for a waiting request outside
    // this poll; such a request looks again soon.
    ssh_event_dopoll(ev, pending.empty() ? 1000 : 5);
  }
  Shutdown(byClose, reason);
}

bool ClientCore::RunPending() {
  bool ended = false;
  std::set<ChannelCore*> busy;
  bool globalBusy = false;
  for (auto it = pending.begin(); it != pending.end();) {
    const auto op = *it;
    if ((op->chan && busy.count(op->chan)) || (op->global && globalBusy)) {
      ++it;
      continue;
    }
    bool finished = false;
    std::exception_ptr err;
    try {
      finished = op->step();
    } catch (...) {
      finished = true;
      err = std::current_exception();
    }
    if (finished) {
      it = pending.erase(it);
      Complete(op, err);
      ended = true;
      continue;
    }
    if (op->chan) busy.insert(op->chan);
    if (op->global) globalBusy = true;
    ++it;
  }
  return ended;
}

void ClientCore::Register(const std::shared_ptr<ChannelCore>& c) {
  c->cbs = {};
  c->cbs.userdata = c.get();
  c->cbs.channel_data_function = OnData;
  c->cbs.channel_eof_function = OnEof;
  c->cbs.channel_close_function = OnClose;
  c->cbs.channel_exit_status_function = OnExitStatus;
  c->cbs.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&c->cbs);
  ssh_set_channel_callbacks(c->ch, &c->cbs);
  channels.push_back(c);
}

void ClientCore::Free(const std::shared_ptr<ChannelCore>& c) {
  if (c->ch) {
    ssh_remove_channel_callbacks(c->ch, &c->cbs);
    // Sends our close when still open; the library forgets the channel once
    // the server's close has come too.
    ssh_channel_free(c->ch);
    c->ch = nullptr;
  }
  channels.erase(std::remove(channels.begin(), channels.end(), c), channels.end());
}

bool ChannelCore::TakeLocked(int stream, const char* p, size_t n, bool force) {
  if (discard[stream]) return true;
  if (!force && FullLocked()) return false;
  PushLocked(stream, std::string(p, n));
  return true;
}

void ChannelCore::PushLocked(int stream, std::string data) {
  if (discard[stream]) return;
  int to = (stream == 1 && combined) ? 0 : stream;
  in[to].Push(std::move(data));
  readCv[to].notify_all();
}

bool ClientCore::ServiceChannels() {
  bool progress = false;
  // A channel with a request still waiting stays until the request ends: a
  // short command's reply, output and close can come in one read, and the
  // exec request must still find its answer on the channel.
  std::set<ChannelCore*> asking;
  for (const auto& op : pending)
    if (op->chan) asking.insert(op->chan);
  auto list = channels;  // Free edits the list
  for (const auto& c : list)
    if (!ServiceChannel(c, &progress) && !asking.count(c.get())) Free(c);
  return progress;
}

// Moves one channel's data; false once the channel is done with.
bool ClientCore::ServiceChannel(const std::shared_ptr<ChannelCore>& c, bool* progress) {
  bool closedHere, pull, closeReceived, linger;
  {
    std::lock_guard lock(c->mu);
    closedHere = c->localClosed;
    closeReceived = c->closeReceived;
    pull = c->held && (closeReceived || !c->FullLocked());
    // Bytes written before Close go out before the channel's close (a relay
    // closes right after its last write), for a few seconds at most.
    linger = closedHere && !closeReceived && !c->out.Empty() && c->writeError.empty() && Clock::now() < c->lingerUntil;
  }
  if (closedHere && !linger) return false;
  if (pull && !closedHere) {
    // What the library held back while a queue was full. All of it: a
    // partial read would renew the window over data still held there.
    // After the server's close it is taken whatever the queues hold. The
    // mark goes first: data that comes in meanwhile reaches OnData with
    // everything still held in front of it, or is held again.
    {
      std::lock_guard lock(c->mu);
      c->held = false;
    }
    for (int i = 0; i < 2; i++) {
      for (;;) {
        int avail = ssh_channel_poll(c->ch, i);
        if (avail <= 0) break;
        std::string chunk(size_t(avail), '\0');
        int n = ssh_channel_read_nonblocking(c->ch, chunk.data(), uint32_t(avail), i);
        if (n <= 0) break;
        *progress = true;
        chunk.resize(size_t(n));
        std::lock_guard lock(c->mu);
        c->PushLocked(i, std::move(chunk));  // queued as read, not copied again
      }
    }
    bool late;
    {
      std::lock_guard lock(c->mu);
      late = std::exchange(c->lateStart, false);
    }
    if (late) {
      // An EOF or close taken in with the confirmation reached no callback.
      const bool eof = ssh_channel_is_eof(c->ch) != 0, closed = ssh_channel_is_closed(c->ch) != 0;
      std::lock_guard lock(c->mu);
      if (eof) c->eofReceived = true;
      if (closed) c->closeReceived = true;
      if (eof || closed) {
        *progress = true;
        c->NotifyAll();
      }
    }
  }

  // Writes, as far as the server's window and the socket allow.
  for (;;) {
    if (closeReceived || (ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) break;
    uint32_t window = ssh_channel_window_size(c->ch);
    if (window == 0) break;
    const std::string* front;
    size_t off;
    {
      std::lock_guard lock(c->mu);
      if (c->out.Empty()) break;
      front = &c->out.chunks.front();
      off = c->out.off;
    }
    size_t n = std::min<size_t>(front->size() - off, window);
    int w = ssh_channel_write(c->ch, front->data() + off, uint32_t(n));
    std::lock_guard lock(c->mu);
    if (w < 0) {
      c->writeError = LibError();
      c->out.Clear();
      c->NotifyAll();
      break;
    }
    if (w == 0) break;
    *progress = true;
    c->out.Consume(size_t(w));
    c->cv.notify_all();  // room for writers
  }
  bool sendEof, done;
  {
    std::lock_guard lock(c->mu);
    sendEof = c->closeWrite && c->out.Empty() && !c->eofSent && !c->closeReceived;
    bool drained = !c->held;
    if ((c->eofReceived || c->closeReceived) && drained && !c->remoteEof) {
      c->remoteEof = true;
      c->NotifyAll();
    }
    done = c->closeReceived && drained;
    if (done) {
      c->remoteClosed = true;
      c->NotifyAll();
    }
  }
  if (sendEof) {
    ssh_channel_send_eof(c->ch);
    c->eofSent = true;
  }
  return !done;
}

int ClientCore::OnMessage(ssh_message msg) {
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN) return 1;
  int sub = ssh_message_subtype(msg);
  std::string type;
  std::shared_ptr<NewChannelChan> q;
  {
    std::lock_guard lock(mu);
    if (sub == SSH_CHANNEL_X11) {
      type = "x11";
    } else if (sub == SSH_CHANNEL_FORWARDED_TCPIP) {
      type = "forwarded-tcpip";
      auto it = listeners.find(uint16_t(ssh_message_channel_request_open_destination_port(msg)));
      if (it != listeners.end()) q = it->second;
    } else {
      return 1;
    }
    if (!q) {
      auto it = handlers.find(type);
      if (it != handlers.end()) q = it->second;
    }
  }
  // Refused unless someone takes it now.
  if (!q || q->Closed() || q->Size() >= q->Capacity()) return 1;
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 0;
  auto c = NewChannelCore();
  c->ch = ch;
  Register(c);
  auto nc = std::make_shared<NewChannel>();
  nc->ChannelType = type;
  const char* origin = ssh_message_channel_request_open_originator(msg);
  nc->OriginatorAddress = origin ? origin : "";
  nc->OriginatorPort = uint16_t(ssh_message_channel_request_open_originator_port(msg));
  nc->conn = MakeChannelConn(shared_from_this(), c, localAddr,
                             net::JoinHostPort(nc->OriginatorAddress, nc->OriginatorPort));
  if (!q->TrySend(nc)) {
    std::lock_guard lock(c->mu);
    c->localClosed = true;
  }
  return 0;
}

void ClientCore::Shutdown(bool byClose, const std::string& reason) {
  std::exception_ptr err = byClose ? std::make_exception_ptr(net::ClosedError())
                                   : std::make_exception_ptr(Error("ssh: connection lost: " + reason));
  for (const auto& op : pending) Complete(op, err);
  pending.clear();
  for (const auto& c : channels) {
    if (c->ch) ssh_remove_channel_callbacks(c->ch, &c->cbs);
    c->ch = nullptr;  // ssh_free below frees them
    std::lock_guard lock(c->mu);
    if (byClose) c->clientClosed = true;
    c->lost = true;
    c->NotifyAll();
  }
  channels.clear();
  std::deque<std::shared_ptr<Op>> left;
  std::vector<std::shared_ptr<NewChannelChan>> queues;
  {
    std::lock_guard lock(mu);
    closing = true;
    left.swap(queue);
    for (auto& [k, q] : handlers) queues.push_back(q);
    for (auto& [k, q] : listeners) queues.push_back(q);
  }
  for (const auto& op : left) Complete(op, std::make_exception_ptr(net::ClosedError()));
  for (const auto& q : queues) q->Close();
  if (ev) {
    if (inEvent) ssh_event_remove_session(ev, s);
    ssh_event_remove_fd(ev, wake);
    ssh_event_free(ev);
    ev = nullptr;
  }
  if (byClose && ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
  s = nullptr;
  CloseLibFd();
  if (transport) transport->Close();
  if (pairEnd) pairEnd->Close();
  for (auto& t : pumps) t.join();
  pumps.clear();
  // Whoever else still holds the client, its descriptors go now.
  transport.reset();
  pairEnd.reset();
  std::lock_guard lock(mu);
  ended = true;
  endedByClose = byClose;
  endReason = reason;
  cv.notify_all();
}

}  // namespace tolvan::sshclient::detail
