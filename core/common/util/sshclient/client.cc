// Client, Session, Listener and channel streams: the callers' side, which
// hands requests to the I/O thread and waits on the channels' queues.
#include <fcntl.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/net/pump.h"
#include "core/common/runtime/log.h"
#include "core/common/util/sshclient/core.h"

namespace tolvan::sshclient {

using detail::ChannelCore;
using detail::ClientCore;
using detail::MakeOp;
using detail::Op;

// ---- auth methods and errors ----

std::string AuthMethod::Name() const {
  // An agent only changes who makes the signature. To the server it is the same publickey method,
  // so both kinds share one name.
  switch (kind) {
    case Kind::kPassword:
      return "password";
    case Kind::kKeyboardInteractive:
      return "keyboard-interactive";
    case Kind::kPublicKeys:
    case Kind::kAgent:
      return "publickey";
  }
  return "";
}

AuthMethod Password(std::string password) {
  // A fixed password takes the same route as a prompted one, so an AuthMethod has a single way to
  // yield a password. The closure returns a copy and can therefore be asked more than once.
  return PasswordCallback([password = std::move(password)] { return password; });
}

AuthMethod PasswordCallback(std::function<std::string()> prompt) {
  AuthMethod m;
  m.kind = AuthMethod::Kind::kPassword;
  m.password = std::move(prompt);
  return m;
}

AuthMethod PublicKeys(std::vector<std::shared_ptr<sshutil::Signer>> signers) {
  AuthMethod m;
  m.kind = AuthMethod::Kind::kPublicKeys;
  m.signers = std::move(signers);
  return m;
}

AuthMethod KeyboardInteractive(KeyboardInteractiveChallenge challenge) {
  AuthMethod m;
  m.kind = AuthMethod::Kind::kKeyboardInteractive;
  m.challenge = std::move(challenge);
  return m;
}

AuthMethod Agent(std::string socketPath) {
  AuthMethod m;
  m.kind = AuthMethod::Kind::kAgent;
  m.agentSocket = std::move(socketPath);
  return m;
}

namespace {

// Signal and message are added only when present: status 1 with signal TERM and no message gives
// "Process exited with status 1 from signal TERM".
std::string ExitText(int status, const std::string& signal, const std::string& msg) {
  std::string s = "Process exited with status " + std::to_string(status);
  if (!signal.empty()) s += " from signal " + signal;
  if (!msg.empty()) s += ". Reason was: " + msg;
  return s;
}

}  // namespace

// The base class is initialised first, so the text is built from signal and msg before they are
// moved into the members.
ExitError::ExitError(int status, std::string signal, std::string msg)
    : Error(ExitText(status, signal, msg)), status_(status), signal_(std::move(signal)), msg_(std::move(msg)) {}

// ---- streams ----

namespace detail {

// Blocks until the stream has data, has ended, or fails. It returns what is queued, up to n bytes,
// and 0 means the end of the stream; a request for 0 bytes also returns 0, without looking at the
// channel's state.
size_t ClientCore::Read(ChannelCore& c, int stream, void* p, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(c.mu);
  for (;;) {
    // The order of the checks is the contract: a local close beats queued data, queued data beats
    // the end of the stream, and both beat the deadline. Bytes that arrived before an EOF or a
    // lost connection are thus still delivered.
    if (c.localClosed || c.clientClosed) throw net::ClosedError();
    ByteQueue& q = c.in[stream];
    if (!q.Empty()) {
      // The I/O thread needs a wake-up only when this read takes the queue from full to below
      // kInCap. Both values are taken under the lock, while the wake-up itself happens after it is
      // released.
      bool wasFull = q.bytes >= ChannelCore::kInCap;
      size_t got = q.Pop(p, n);
      bool nowRoom = q.bytes < ChannelCore::kInCap;
      lock.unlock();
      if (wasFull && nowRoom) Wake();  // the I/O thread stopped taking data for this channel
      return got;
    }
    if (c.remoteEof || c.lost) return 0;
    if (c.readDeadline) {
      if (Clock::now() >= *c.readDeadline) throw net::TimeoutError();
      // The result of the wait is not used: the loop checks everything again, which also covers
      // spurious wake-ups and a deadline changed meanwhile.
      c.readCv[stream].wait_until(lock, *c.readDeadline);
    } else {
      c.readCv[stream].wait(lock);
    }
  }
}

// Queues the bytes for the I/O thread in pieces of at most 256 KiB and waits while the queue is
// full. A return means that all bytes were queued, not that they were sent. When it throws,
// earlier pieces may already be queued, so a caller cannot assume that nothing was written.
void ClientCore::Write(ChannelCore& c, const void* p, size_t n) {
  constexpr size_t kChunk = 256 * 1024;
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    std::unique_lock lock(c.mu);
    for (;;) {
      if (c.localClosed || c.clientClosed) throw net::ClosedError();
      if (!c.writeError.empty()) throw Error("ssh: write: " + c.writeError);
      if (c.lost || c.remoteClosed || c.closeWrite) throw myioutil::EofError();
      // The limit is soft: a queue just below kOutCap still takes a whole piece, so it can exceed
      // the limit by almost 256 KiB per piece.
      if (c.out.bytes < ChannelCore::kOutCap) break;
      if (c.writeDeadline) {
        if (Clock::now() >= *c.writeDeadline) throw net::TimeoutError();
        c.cv.wait_until(lock, *c.writeDeadline);
      } else {
        c.cv.wait(lock);
      }
    }
    size_t k = std::min(n, kChunk);
    // Only the step from empty to filled needs a wake-up; with data already queued, an earlier
    // writer has given it.
    bool wasEmpty = c.out.Empty();
    c.out.Push(std::string(b, k));
    lock.unlock();
    if (wasEmpty) Wake();
    b += k;
    n -= k;
  }
}

void ClientCore::CloseWrite(ChannelCore& c) {
  {
    std::lock_guard lock(c.mu);
    // Only sets a mark. Bytes already in the output queue stay there, while later writes fail with
    // EofError.
    c.closeWrite = true;
  }
  Wake();
}

void ClientCore::CloseChannel(ChannelCore& c) {
  {
    std::lock_guard lock(c.mu);
    // A second close does nothing, so it cannot push the linger time further out. This lets the
    // destructors below call it after an explicit Close.
    if (c.localClosed) return;
    c.localClosed = true;
    c.lingerUntil = Clock::now() + std::chrono::seconds(5);
    // Readers, writers and waiters blocked on this channel must wake to see localClosed, or they
    // would sleep on.
    c.NotifyAll();
  }
  Wake();
}

namespace {

// A channel presented as a network connection, reading stream 0 only. It shares ownership of the
// core and the channel, so both outlive the Client object if need be, and dropping the connection
// closes the channel.
class ChannelConn : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<ClientCore> client, std::shared_ptr<ChannelCore> ch, std::string local, std::string remote)
      : client_(std::move(client)), ch_(std::move(ch)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~ChannelConn() override { Close(); }
  size_t Read(void* p, size_t n) override { return client_->Read(*ch_, 0, p, n); }
  void Write(const void* p, size_t n) override { client_->Write(*ch_, p, n); }
  void Close() override { client_->CloseChannel(*ch_); }
  void CloseWrite() override { client_->CloseWrite(*ch_); }
  void SetReadDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lock(ch_->mu);
    ch_->readDeadline = t;
    // A blocked call sleeps until the deadline it saw when it began to wait. Waking it makes it
    // pick up the new one, which may be earlier or gone.
    ch_->NotifyAll();
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lock(ch_->mu);
    ch_->writeDeadline = t;
    ch_->NotifyAll();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<ClientCore> client_;
  std::shared_ptr<ChannelCore> ch_;
  std::string local_, remote_;
};

// Reads one stream of a session, 0 for output and 1 for standard error. It has no destructor
// action: the session, not its readers, decides when the channel closes.
class StreamReader : public myioutil::Reader {
 public:
  StreamReader(std::shared_ptr<ClientCore> client, std::shared_ptr<ChannelCore> ch, int stream)
      : client_(std::move(client)), ch_(std::move(ch)), stream_(stream) {}
  size_t Read(void* p, size_t n) override { return client_->Read(*ch_, stream_, p, n); }

 private:
  std::shared_ptr<ClientCore> client_;
  std::shared_ptr<ChannelCore> ch_;
  int stream_;
};

// The session's input. Close ends only the input direction, so the command's output can still be
// read afterwards.
class StdinWriter : public myioutil::WriteCloser {
 public:
  StdinWriter(std::shared_ptr<ClientCore> client, std::shared_ptr<ChannelCore> ch)
      : client_(std::move(client)), ch_(std::move(ch)) {}
  void Write(const void* p, size_t n) override { client_->Write(*ch_, p, n); }
  void Close() override { client_->CloseWrite(*ch_); }

 private:
  std::shared_ptr<ClientCore> client_;
  std::shared_ptr<ChannelCore> ch_;
};

}  // namespace

net::ConnPtr MakeChannelConn(std::shared_ptr<ClientCore> client, std::shared_ptr<ChannelCore> ch, std::string local,
                             std::string remote) {
  return std::make_shared<ChannelConn>(std::move(client), std::move(ch), std::move(local), std::move(remote));
}

}  // namespace detail

// ---- client ----

namespace {

void InitLibrary() {
  // Clients may be created from several threads; call_once makes the others wait until the first
  // has finished ssh_init.
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

void SetList(ssh_session s, ssh_options_e option, const std::vector<std::string>& list, const char* what) {
  // An empty list leaves the library's defaults in force. Otherwise the names are joined by commas
  // in the given order, which is the order of preference in SSH negotiation.
  if (list.empty()) return;
  std::string joined;
  for (const auto& a : list) joined += (joined.empty() ? "" : ",") + a;
  if (ssh_options_set(s, option, joined.c_str()) < 0) throw Error(std::string("ssh: unsupported ") + what + ": " + joined);
}

// Runs the I/O thread, keeping the core alive as long as it runs.
void StartIoThread(const std::shared_ptr<ClientCore>& core) {
  // The lambda holds a shared pointer, so the detached thread cannot outlive the core. An
  // exception leaving a thread function would end the process, hence the catch of everything.
  std::thread t([core] {
    try {
      core->Run();
    } catch (...) {
      log::Error("ssh: i/o thread of {} failed: {}", core->addr, CurrentExceptionMessage());
    }
  });
  core->ioThread = t.get_id();  // read only after Connect handed the client out
  t.detach();
}

}  // namespace

// Sets up the descriptor and the library session, starts the I/O thread and waits for its verdict
// on the handshake. All library options are set before that thread starts; from then on the
// session is driven from there. The caller gets a client only once ready is set, and an exception
// in every other case.
std::shared_ptr<Client> Client::Connect(const Context& ctx, net::ConnPtr transport, const std::string& addr,
                                        Config config) {
  InitLibrary();
  ctx.ThrowIfDone();
  auto core = std::make_shared<ClientCore>();
  core->config = std::move(config);
  core->addr = addr;
  core->transport = transport;
  core->remoteAddr = transport->RemoteAddr();
  core->localAddr = transport->LocalAddr();

  // The library drives a socket of its own: a duplicate of a plain socket's
  // descriptor, or one end of a socket pair that copy tasks join to the stream.
  int fd = -1;
  if (transport->Fd() >= 0) {
    // The duplicate gives the library a descriptor of its own to close, independent of the one the
    // transport holds.
    fd = fcntl(transport->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Error("ssh: dup: " + ErrnoText(errno));
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw Error("ssh: socketpair: " + ErrnoText(errno));
    fd = sv[0];
    core->pairEnd = net::AdoptFd(sv[1], true);
    // One task per direction. Both capture shared pointers to the transport and the pair's end, so
    // these stay valid for as long as the copying lasts.
    core->pumps.emplace_back([transport, end = core->pairEnd] { net::Pump(*transport, *end); });
    core->pumps.emplace_back([transport, end = core->pairEnd] { net::Pump(*end, *transport); });
  }
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value is saved before it.
    int e = errno;
    ::close(fd);
    throw Error("ssh: fstat: " + ErrnoText(e));
  }
  core->libFd = fd;
  // A descriptor number can be reused after a close; inode and device identify the file that
  // stands behind it now.
  core->libFdIno = st.st_ino;
  core->libFdDev = st.st_dev;

  ssh_session s = ssh_new();
  if (!s) throw Error("ssh: out of memory");  // the core closes the descriptor
  core->s = s;
  int verbosity = SSH_LOG_NOLOG;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Nothing of ~/.ssh: no config file, no known hosts (the caller checks the key).
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  std::string host = addr;
  try {
    host = net::SplitHostPort(addr).first;
  } catch (const std::exception&) {
    // Not host:port: the address names the host as it is.
  }
  if (!host.empty()) ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, core->config.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  SetList(s, SSH_OPTIONS_KEY_EXCHANGE, core->config.KeyExchanges, "key exchanges");
  SetList(s, SSH_OPTIONS_CIPHERS_C_S, core->config.Ciphers, "ciphers");
  SetList(s, SSH_OPTIONS_CIPHERS_S_C, core->config.Ciphers, "ciphers");
  SetList(s, SSH_OPTIONS_HMAC_C_S, core->config.MACs, "MACs");
  SetList(s, SSH_OPTIONS_HMAC_S_C, core->config.MACs, "MACs");
  SetList(s, SSH_OPTIONS_HOSTKEYS, core->config.HostKeyAlgorithms, "host key algorithms");
  // In non-blocking mode a library call that would wait returns SSH_AGAIN. The operations below
  // turn that into false, meaning "run me again", so one slow answer does not hold up the other
  // channels.
  ssh_set_blocking(s, 0);
  core->ev = ssh_event_new();
  // The value must be read, or the descriptor would stay readable and every poll would return at
  // once. Only a mark is set here.
  ssh_event_add_fd(core->ev, core->wake, POLLIN, [](socket_t fd, int rev, void* u) -> int {
    uint64_t v;
    [[maybe_unused]] auto r = ::read(fd, &v, sizeof(v));
    (void)rev;
    static_cast<ClientCore*>(u)->woken = true;
    return 0;
  }, core.get());

  StartIoThread(core);
  // The scope before the lock its wake-up takes, so the lock is let go first.
  CancelScope scope(ctx, [&core] {
    std::lock_guard l(core->mu);
    core->cv.notify_all();
  });
  std::unique_lock lock(core->mu);
  // The thread reports through ready or ended; the third condition lets a cancelled caller leave.
  // Success is tested first, so a handshake that finished just as the context ended still yields a
  // client.
  core->cv.wait(lock, [&] { return core->ready || core->ended || ctx.Done(); });
  if (core->ready) return std::shared_ptr<Client>(new Client(core));
  if (core->ended) std::rethrow_exception(core->connectErr ? core->connectErr
                                                           : std::make_exception_ptr(Error("ssh: handshake failed")));
  lock.unlock();
  // Reached only when the context ended before the handshake did. The core is told to close, and
  // the context's own error is then preferred over the general one.
  core->Close();
  ctx.ThrowIfDone();
  throw Error("ssh: handshake failed");
}

Client::~Client() {
  Close();
  // The I/O thread still uses the library and the logger: a client dropped
  // at process exit must not leave it running past the end of main.
  if (std::this_thread::get_id() == core_->ioThread) return;
  std::unique_lock lock(core_->mu);
  // On the I/O thread itself this wait could not finish, since that thread has to run on to reach
  // its end; hence the early return above.
  core_->cv.wait(lock, [&] { return core_->ended; });
}

void Client::Close() { core_->Close(); }

// Blocks until the connection is over. A connection ended by Close returns normally; any other end
// throws with the recorded reason.
void Client::Wait() {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->ended; });
  if (!core_->endedByClose) throw Error("ssh: connection lost: " + core_->endReason);
}

std::string Client::ServerVersion() const { return core_->serverVersion; }
std::string Client::KeyExchange() const { return core_->kexAlgo; }
std::string Client::Cipher() const { return core_->cipherAlgo; }
std::string Client::RemoteAddr() const { return core_->remoteAddr; }
std::string Client::LocalAddr() const { return core_->localAddr; }

namespace {

// Opens a channel with the library call `open`, repeated until the server answered.
std::shared_ptr<ChannelCore> OpenChannel(const std::shared_ptr<ClientCore>& client, const Context& ctx,
                                         std::function<int(ssh_channel)> open) {
  auto c = client->NewChannelCore();
  ClientCore* core = client.get();
  // The step runs on the I/O thread and is repeated while it returns false, so it must keep its
  // progress: the library channel is created on the first run only and reused while the server's
  // answer is outstanding.
  auto op = MakeOp(nullptr, [core, c, open = std::move(open)] {
    if (!c->ch) {
      c->ch = ssh_channel_new(core->s);
      if (!c->ch) throw Error("ssh: " + core->LibError());
    }
    int rc = open(c->ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string e = core->LibError();
      // A refused channel is freed here and the pointer cleared, so nothing later can use or free
      // it again.
      ssh_channel_free(c->ch);
      c->ch = nullptr;
      throw Error("ssh: rejected: " + e);
    }
    core->Register(c);
    {
      // The next pass takes what came in with the confirmation.
      std::lock_guard lock(c->mu);
      c->held = true;
      c->lateStart = true;
    }
    return true;
  });
  // For a caller that gave up while the open was under way: the channel is marked closed, since
  // nobody is left to own it.
  op->abandoned = [core, c] { core->CloseChannel(*c); };
  client->Call(ctx, op);
  return c;
}

}  // namespace

std::unique_ptr<Session> Client::NewSession(const Context& ctx) {
  auto c = OpenChannel(core_, ctx, [](ssh_channel ch) { return ssh_channel_open_session(ch); });
  return std::unique_ptr<Session>(new Session(core_, c));
}

net::ConnPtr Client::DialTCP(const std::string& host, uint16_t port, const Context& ctx) {
  // Host and port are captured by value because the call may be repeated on another thread.
  auto c = OpenChannel(core_, ctx, [host, port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
  });
  {
    // A TCP stream has no standard error.
    std::lock_guard lock(c->mu);
    c->discard[1] = true;
  }
  return detail::MakeChannelConn(core_, c, core_->localAddr, net::JoinHostPort(host, port));
}

net::ConnPtr Client::DialUnix(const std::string& path, const Context& ctx) {
  auto c = OpenChannel(core_, ctx, [path](ssh_channel ch) {
    return ssh_channel_open_forward_unix(ch, path.c_str(), "127.0.0.1", 0);
  });
  {
    std::lock_guard lock(c->mu);
    c->discard[1] = true;
  }
  return detail::MakeChannelConn(core_, c, core_->localAddr, path);
}

std::unique_ptr<Listener> Client::ListenTCP(const std::string& host, uint16_t port, const Context& ctx) {
  ClientCore* core = core_.get();
  auto incoming = std::make_shared<NewChannelChan>(16);
  // Shared with the operation because the port may be the server's choice: for a request with port
  // 0 the library fills it in, otherwise the requested port is stored below.
  auto bound = std::make_shared<int>(0);
  auto op = MakeOp(nullptr, [core, host, port, bound, incoming] {
    int rc = ssh_channel_listen_forward(core->s, host.c_str(), port, port == 0 ? bound.get() : nullptr);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) throw Error("ssh: tcpip-forward request denied by peer");
    if (port != 0) *bound = port;
    std::lock_guard lock(core->mu);
    // Registered in the same step that sees the confirmation, under the port actually bound. With
    // port 0 the key is therefore the server's number, which Close later uses to remove the entry.
    core->listeners[uint16_t(*bound)] = incoming;
    return true;
  });
  op->global = true;
  core_->Call(ctx, op);
  return std::unique_ptr<Listener>(new Listener(core_, host, uint16_t(*bound), incoming));
}

std::shared_ptr<NewChannelChan> Client::HandleChannelOpen(const std::string& type) {
  auto q = std::make_shared<NewChannelChan>(16);
  std::lock_guard lock(core_->mu);
  // On a connection that has already ended the caller gets a closed queue, so a receive does not
  // wait for channels that cannot come.
  if (core_->ended) q->Close();
  core_->handlers[type] = q;
  return q;
}

void Client::SendKeepalive(const Context& ctx) {
  ClientCore* core = core_.get();
  // Remembers across repeated runs that the request went out. The first run sends and returns
  // false; later runs only ask for the answer.
  auto sent = std::make_shared<bool>(false);
  auto op = MakeOp(nullptr, [core, sent] {
    if (!*sent) {
      // The library's keep-alive sends the request and leaves it pending.
      ssh_send_keepalive(core->s);
      *sent = true;
      return false;
    }
    // While a global request is pending, this call only looks at its
    // answer and sends nothing (global requests here run one at a time).
    int rc = ssh_channel_cancel_forward(core->s, "", 0);
    if (rc == SSH_AGAIN) return false;
    // A server may well refuse the request, and that still proves it is there. Only a dead
    // connection counts as failure.
    if (!core->Alive()) throw Error("ssh: keepalive: " + core->LibError());
    return true;  // answered, success or failure alike
  });
  op->global = true;
  core_->Call(ctx, op);
}

// ---- listener ----

Listener::Listener(std::shared_ptr<ClientCore> client, std::string host, uint16_t port,
                   std::shared_ptr<NewChannelChan> incoming)
    : client_(std::move(client)), host_(std::move(host)), port_(port), incoming_(std::move(incoming)) {}

Listener::~Listener() { Close(); }

net::ConnPtr Listener::Accept() {
  auto nc = incoming_->Recv();
  // An empty result means the queue was closed, by Close for example, which is how a blocked
  // Accept is released.
  if (!nc) throw net::ClosedError();
  return (*nc)->Accept();
}

std::string Listener::Addr() const { return net::JoinHostPort(host_, port_); }

void Listener::Close() {
  if (closed_) return;
  // The steps run from the inside out: the queue closes so that Accept returns, the port's entry
  // goes, and then the server is asked to stop forwarding. Connections still waiting in the queue
  // are rejected at the end.
  closed_ = true;
  incoming_->Close();
  ClientCore* core = client_.get();
  {
    std::lock_guard lock(core->mu);
    core->listeners.erase(port_);
  }
  auto op = MakeOp(nullptr, [core, host = host_, port = port_] {
    int rc = ssh_channel_cancel_forward(core->s, host.c_str(), port);
    return rc != SSH_AGAIN;
  });
  op->global = true;
  try {
    // Close takes no context, so it sets its own limit of five seconds; a server that does not
    // answer cannot block a destructor forever.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
    client_->Call(ctx, op);
    cancel();
  } catch (const net::ClosedError&) {
    // The connection is gone, and the forwarding with it.
  } catch (const std::exception& e) {
    log::Warn("ssh: cancel forwarding {}: {}", Addr(), e.what());
  }
  while (auto nc = incoming_->TryRecv()) (*nc)->Reject();
}

// ---- session ----

Session::Session(std::shared_ptr<ClientCore> client, std::shared_ptr<ChannelCore> ch)
    : client_(std::move(client)), ch_(std::move(ch)) {}

Session::~Session() { Close(); }

void Session::Close() { client_->CloseChannel(*ch_); }

namespace {

// A channel request of the session: the library call, repeated until answered.
std::shared_ptr<Op> ChannelRequest(ClientCore* core, const std::shared_ptr<ChannelCore>& c,
                                   std::function<int(ssh_channel)> call, std::string failure,
                                   std::function<void()> onSuccess = {}) {
  // Builds the operation and leaves it to the caller to hand it to Call. Each run first checks
  // that the channel is still open, then makes the library call, and onSuccess runs in the same
  // step as the server's consent.
  return MakeOp(c.get(), [core, c, call = std::move(call), failure = std::move(failure), onSuccess] {
    {
      std::lock_guard lock(c->mu);
      if (c->localClosed || c->clientClosed || !c->ch) throw net::ClosedError();
    }
    int rc = call(c->ch);
    if (rc == SSH_AGAIN) {
      // The server answers before it closes, and what it sent is taken in
      // order: a request still unanswered after the close never will be.
      std::lock_guard lock(c->mu);
      if (c->closeReceived) throw net::ClosedError();
      return false;
    }
    if (rc != SSH_OK) throw Error(failure);
    if (onSuccess) onSuccess();
    return true;
  });
}

}  // namespace

void Session::RequestPty(const std::string& term, int columns, int rows, const Context& ctx) {
  client_->Call(ctx, ChannelRequest(
                         client_.get(), ch_,
                         [term, columns, rows](ssh_channel ch) {
                           return ssh_channel_request_pty_size(ch, term.c_str(), columns, rows);
                         },
                         "ssh: pty-req failed"));
}

void Session::WindowChange(int columns, int rows, const Context& ctx) {
  client_->Call(ctx, ChannelRequest(
                         client_.get(), ch_,
                         [columns, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, columns, rows); },
                         "ssh: window-change failed"));
}

void Session::Setenv(const std::string& name, const std::string& value, const Context& ctx) {
  client_->Call(ctx, ChannelRequest(
                         client_.get(), ch_,
                         [name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
                         "ssh: setenv failed"));
}

void Session::RequestX11(bool singleConnection, const std::string& protocol, const std::string& cookie, int screen,
                         const Context& ctx) {
  ClientCore* core = client_.get();
  client_->Call(ctx, ChannelRequest(
                         core, ch_,
                         [=](ssh_channel ch) {
                           // Throws from inside the call, so the general failure text below is not
                           // used for SSH_ERROR. Callers can tell a refusal, after which the
                           // session goes on, from a lost connection by the exception's type.
                           int rc = ssh_channel_request_x11(ch, singleConnection ? 1 : 0, protocol.c_str(),
                                                            cookie.c_str(), screen);
                           // The library reports a refusal and a lost connection alike.
                           if (rc == SSH_ERROR && core->Alive()) throw RequestRefusedError("ssh: x11-req failed");
                           if (rc == SSH_ERROR) throw Error("ssh: " + core->LibError());
                           return rc;
                         },
                         "ssh: x11-req failed"));
}

void Session::Signal(const std::string& name, const Context& ctx) {
  // A signal needs a running command, so it is refused until a shell, command or subsystem was
  // started.
  if (!started_) throw Error("ssh: session not started");
  client_->Call(ctx, ChannelRequest(
                         client_.get(), ch_,
                         [name](ssh_channel ch) { return ssh_channel_request_send_signal(ch, name.c_str()); },
                         "ssh: signal failed"));
}

// Common path of Shell, Start and RequestSubsystem, told apart by the prefix of what. A session
// can be started once; a second attempt throws.
void Session::Request(const std::string& what, const Context& ctx) {
  if (started_) throw Error("ssh: session already started");
  auto c = ch_;
  // Copied now because the start step runs on the I/O thread. Pipes must therefore be taken before
  // this call.
  bool in = stdinTaken_, out = stdoutTaken_, err = stderrTaken_;
  // Streams nobody took: no input, output dropped.
  auto onStart = [c, in, out, err] {
    std::lock_guard lock(c->mu);
    // With no writer the command gets end of input at once, instead of waiting for bytes nobody
    // will send.
    if (!in) c->closeWrite = true;
    c->discard[0] = !out;
    // With combined set, standard error is kept although nobody took its pipe.
    c->discard[1] = !err && !c->combined;
    for (int i = 0; i < 2; i++)
      if (c->discard[i]) c->in[i].Clear();
  };
  std::function<int(ssh_channel)> call;
  std::string failure;
  if (what == "shell") {
    call = [](ssh_channel ch) { return ssh_channel_request_shell(ch); };
    failure = "ssh: could not start shell";
  } else if (what.rfind("exec:", 0) == 0) {
    std::string cmd = what.substr(5);
    call = [cmd](ssh_channel ch) { return ssh_channel_request_exec(ch, cmd.c_str()); };
    failure = "ssh: command " + cmd + " failed";
  } else {
    // "subsystem:" has 10 characters, so "subsystem:sftp" leaves "sftp".
    std::string name = what.substr(10);  // "subsystem:"
    call = [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); };
    failure = "ssh: subsystem request failed";
  }
  client_->Call(ctx, ChannelRequest(client_.get(), ch_, call, failure, onStart));
  // Set only after success: a refused request throws before this and leaves the session unstarted.
  started_ = true;
}

void Session::Shell(const Context& ctx) { Request("shell", ctx); }
void Session::Start(const std::string& cmd, const Context& ctx) { Request("exec:" + cmd, ctx); }
void Session::RequestSubsystem(const std::string& name, const Context& ctx) { Request("subsystem:" + name, ctx); }

void Session::Run(const std::string& cmd, const Context& ctx) {
  Start(cmd, ctx);
  Wait(ctx);
}

// Runs the command and gathers its output until the stream ends, then waits for the exit status.
// With err given, a failure is stored there and the output read so far is still returned; with a
// null err it is thrown and the output is lost.
std::string Session::Collect(const std::string& cmd, bool combined, std::exception_ptr* err, const Context& ctx) {
  std::string out;
  try {
    if (stdoutTaken_) throw Error("ssh: Stdout already set");
    auto r = StdoutPipe();
    if (combined) {
      if (stderrTaken_) throw Error("ssh: Stderr already set");
      std::lock_guard lock(ch_->mu);
      // Must be set before Start, whose start step reads it to decide whether standard error is
      // dropped.
      ch_->combined = true;
    }
    Start(cmd, ctx);
    // Read takes no context. Closing the session on cancellation wakes it with ClosedError, which
    // ends the loop below.
    CancelScope scope(ctx, [this] { Close(); });
    char buf[32 * 1024];
    for (size_t n; (n = r->Read(buf, sizeof(buf))) > 0;) out.append(buf, n);
    // Reading to the end comes first: a command with more output than the queue holds could not
    // finish while nobody reads.
    Wait(ctx);
  } catch (...) {
    if (!err) throw;
    *err = std::current_exception();
  }
  return out;
}

std::string Session::Output(const std::string& cmd, std::exception_ptr* err, const Context& ctx) {
  return Collect(cmd, false, err, ctx);
}

std::string Session::CombinedOutput(const std::string& cmd, std::exception_ptr* err, const Context& ctx) {
  return Collect(cmd, true, err, ctx);
}

std::shared_ptr<myioutil::WriteCloser> Session::StdinPipe() {
  if (started_) throw Error("ssh: StdinPipe after process started");
  // Request looks at this mark when the session starts; without it the input would be closed
  // straight away.
  stdinTaken_ = true;
  return std::make_shared<detail::StdinWriter>(client_, ch_);
}

std::shared_ptr<myioutil::Reader> Session::StdoutPipe() {
  if (started_) throw Error("ssh: StdoutPipe after process started");
  stdoutTaken_ = true;
  return std::make_shared<detail::StreamReader>(client_, ch_, 0);
}

std::shared_ptr<myioutil::Reader> Session::StderrPipe() {
  if (started_) throw Error("ssh: StderrPipe after process started");
  stderrTaken_ = true;
  return std::make_shared<detail::StreamReader>(client_, ch_, 1);
}

// Applies to both streams of the session, since they share the channel's single read deadline.
void Session::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(ch_->mu);
  ch_->readDeadline = t;
  ch_->NotifyAll();
}

// Waits for the remote close rather than for the exit status alone, and reads the status only
// then. A normal return means status 0 and no signal.
void Session::Wait(const Context& ctx) {
  if (!started_) throw Error("ssh: session not started");
  // The scope before the lock its wake-up takes, so the lock is let go first.
  CancelScope scope(ctx, [c = ch_] {
    std::lock_guard l(c->mu);
    c->NotifyAll();
  });
  std::unique_lock lock(ch_->mu);
  ch_->endCv.wait(lock, [&] {
    return ch_->remoteClosed || ch_->localClosed || ch_->clientClosed || ch_->lost || ctx.Done();
  });
  if (ch_->localClosed || ch_->clientClosed) throw net::ClosedError();
  // A cancelled context matters only while the outcome is open: a command that has already ended
  // reports its result.
  if (!ch_->remoteClosed && !ch_->lost) ctx.ThrowIfDone();
  // The channel ended without any status, as after a lost connection, so success cannot be
  // assumed.
  if (!ch_->gotExit) throw ExitMissingError();
  // A signal counts as failure even when the status is 0.
  if (ch_->exitStatus != 0 || !ch_->exitSignal.empty())
    throw ExitError(ch_->exitStatus, ch_->exitSignal, ch_->exitMsg);
}

}  // namespace tolvan::sshclient
