/*
 * Sets up an SFTP client over a pair of streams and matches replies to requests. Construction
 * sends INIT and reads VERSION on the calling thread, and only then starts the receiving thread.
 * After that a request registers a channel under its id, is written and waits on the channel,
 * which recv fills when the reply with that id comes in. mu_ guards the table of waiting requests
 * and the closed state, writeMu_ the output stream, so a slow write does not stop replies from
 * being matched. Once receiving ends, waiting requests are failed and new ones refused.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/client.h"

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"

namespace tolvan::remotecontrol::sftp {

// Room for one result lets TrySend succeed before anyone waits in Recv, and the receiving thread
// is not held up.
resChan newResChan() { return std::make_shared<Chan<result>>(1); }

ClientOption Charset(std::string name) {
  return [name = std::move(name)](Client& c) {
    // An empty name leaves the client's present charset in place.
    if (!name.empty()) c.charset = name;
  };
}

ClientOption UseConcurrentReads(bool value) {
  // The flag is stored the other way round: true clears disableConcurrentReads.
  return [value](Client& c) { c.disableConcurrentReads = !value; };
}

ClientOption UseConcurrentWrites(bool value) {
  return [value](Client& c) { c.useConcurrentWrites = value; };
}

// ---- the request exchange ----

resChan clientConn::getChannel(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(id);
  if (it == inflight_.end()) return nullptr;
  resChan ch = it->second;
  // Whoever takes the entry out is the one to answer it, so a reply and a send failure cannot both
  // claim the same request.
  inflight_.erase(it);
  return ch;
}

bool clientConn::putChannel(const resChan& ch, uint32_t id) {
  std::lock_guard lock(mu_);
  // After receiving has ended nobody would answer a new entry, so the error goes straight into the
  // channel and the caller's Recv returns.
  if (closed_) {
    ch->TrySend(result{0, "", std::make_exception_ptr(ConnectionLostError())});
    return false;
  }
  inflight_[id] = ch;
  return true;
}

void clientConn::dispatchRequest(const resChan& ch, const idmarshaler& p) {
  uint32_t id = p.id();
  // Registered before writing, because the reply may arrive before sendPacket returns.
  if (!putChannel(ch, id)) return;
  try {
    std::lock_guard lock(writeMu_);
    sftp::sendPacket(*w_, p);
  } catch (...) {
    // No channel comes back when the receiving thread has already claimed this id; then there is
    // nothing left to answer.
    if (resChan mine = getChannel(id)) mine->TrySend(result{0, "", std::current_exception()});
  }
}

std::pair<uint8_t, std::string> clientConn::sendPacket(resChan ch, const idmarshaler& p) {
  // A channel without a buffer could lose a result that is sent before Recv is waiting, so it is
  // replaced.
  if (!ch || ch->Capacity() == 0) ch = newResChan();
  dispatchRequest(ch, p);
  auto r = ch->Recv();
  if (!r) throw ConnectionLostError();
  if (r->err) std::rethrow_exception(r->err);
  return {r->typ, std::move(r->data)};
}

void clientConn::startRecv() {
  recvTask_ = std::thread([this] { recv(); });
}

void clientConn::recv() {
  std::exception_ptr err;
  try {
    for (;;) {
      auto [typ, data] = recvPacket(*r_);
      std::string_view b = data;
      // Only the view b moves past the id; data keeps it, so whoever receives the result finds the
      // id at the front.
      uint32_t sid = unmarshalUint32Safe(b);
      resChan ch = getChannel(sid);
      // A reply with an unknown id ends the loop, and with it the connection, just as a read error
      // does.
      if (!ch) throw Error("sid not found: " + std::to_string(sid));
      ch->TrySend(result{typ, std::move(data), nullptr});
    }
  } catch (...) {
    err = std::current_exception();
  }
  closeOutput(nullptr);
  broadcastErr(err);
}

void clientConn::broadcastErr(std::exception_ptr err) {
  std::lock_guard lock(mu_);
  for (auto& [id, ch] : inflight_) {
    // Waiting requests learn only that the connection was lost; the cause is kept in err_ for
    // Wait.
    ch->TrySend(result{0, "", std::make_exception_ptr(ConnectionLostError())});
    ch = newResChan();  // a late send failure of this id finds room
  }
  err_ = err;
  closed_ = true;
  cv_.notify_all();
}

void clientConn::closeOutput(std::exception_ptr* err) {
  std::lock_guard lock(writeMu_);
  try {
    w_->Close();
  } catch (...) {
    if (err) *err = std::current_exception();
  }
}

// ---- construction ----

std::unique_ptr<Client> Client::NewClientPipe(std::shared_ptr<myioutil::Reader> rd,
                                              std::shared_ptr<myioutil::WriteCloser> wr,
                                              const std::vector<ClientOption>& opts) {
  std::unique_ptr<Client> c(new Client());
  c->r_ = std::move(rd);
  c->w_ = std::move(wr);
  try {
    for (const auto& opt : opts) opt(*c);
  } catch (...) {
    c->closeOutput(nullptr);
    throw;
  }
  try {
    // Declared inside the try block so that it is released before the handler calls closeOutput,
    // which locks writeMu_ too.
    std::lock_guard lock(c->writeMu_);
    sftp::sendPacket(*c->w_, sshFxInitPacket());
  } catch (...) {
    auto wrapped = WrapCurrent("error sending init packet to server");
    c->closeOutput(nullptr);
    throw wrapped;
  }
  try {
    // Must come before startRecv: VERSION carries no request id, and recv would take its version
    // number for one.
    c->recvVersion();
  } catch (...) {
    auto wrapped = WrapCurrent("error receiving version packet from server");
    c->closeOutput(nullptr);
    throw wrapped;
  }
  c->startRecv();
  return c;
}

void Client::recvVersion() {
  std::pair<uint8_t, std::string> pkt;
  try {
    pkt = recvPacket(*r_);
  } catch (const EofError&) {
    throw WrappedError("server unexpectedly closed connection", std::make_exception_ptr(net::UnexpectedEofError()));
  }
  auto& [typ, data] = pkt;
  if (typ != sshFxpVersion) throw unexpectedPacketErr(sshFxpVersion, typ);
  std::string_view b = data;
  uint32_t version = unmarshalUint32Safe(b);
  if (version != sftpProtocolVersion) throw unexpectedVersionErr(sftpProtocolVersion, version);
  // The rest of the packet is pairs of name and value; a repeated name keeps its last value.
  while (!b.empty()) {
    auto [name, value] = unmarshalExtensionPair(b);
    ext[name] = value;
  }
}

std::unique_ptr<Client> Client::NewClient(sshclient::Client& conn, const std::vector<ClientOption>& opts) {
  auto session = conn.NewSession();
  auto in = session->StdinPipe();
  auto out = session->StdoutPipe();
  session->RequestSubsystem("sftp");
  return OverSession(std::move(session), out, in, opts);
}

std::unique_ptr<Client> Client::OverSession(std::unique_ptr<sshclient::Session> session,
                                            std::shared_ptr<myioutil::Reader> rd,
                                            std::shared_ptr<myioutil::WriteCloser> wr,
                                            const std::vector<ClientOption>& opts) {
  std::unique_ptr<Client> c;
  try {
    c = NewClientPipe(std::move(rd), std::move(wr), opts);
  } catch (...) {
    session->Close();  // nothing else will use it
    throw;
  }
  // Handed over only after the handshake, so until then the handler above can still close the
  // session.
  c->session_ = std::move(session);
  return c;
}

namespace {

// Answers sudo's password prompt on standard error, once, while the
// constructor still waits; afterwards it only drains standard error, so a
// chatty server cannot stall the channel's shared window.
struct PromptWatcher {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // answered, failed or past its second
  bool tooLate = false;  // the handshake has begun: never write any more
};

}  // namespace

std::unique_ptr<Client> Client::NewClientCustomCmd(const std::string& password, sshclient::Client& conn,
                                                   const std::string& cmd, const std::vector<ClientOption>& opts) {
  auto session = conn.NewSession();
  auto in = session->StdinPipe();
  // Without a password, or without "sudo " in the command, no watcher is started and the handshake
  // begins at once.
  bool answer = !password.empty() && cmd.find("sudo ") != std::string::npos;
  std::shared_ptr<myioutil::Reader> errPipe;
  if (answer) errPipe = session->StderrPipe();
  auto out = session->StdoutPipe();
  session->Start(cmd);

  if (answer) {
    auto w = std::make_shared<PromptWatcher>();
    auto start = Clock::now();
    // The watcher may outlive this call and holds the streams it uses. It
    // writes only while holding w->mu with tooLate unset, so its answer and
    // the INIT packet never meet on standard input.
    Go("sftp sudo prompt", [w, errPipe, in, password, start] {
      std::string buf(4096, '\0');
      bool watching = true;
      try {
        for (;;) {
          // Taken before the blocking read: one begun at 0.9 s that returns at 1.5 s is still
          // searched for the prompt, but tooLate is set by then and stops the answer.
          auto before = Clock::now();
          size_t n = errPipe->Read(buf.data(), buf.size());
          if (n == 0) break;
          if (!watching) continue;  // drained and dropped
          if (before - start >= std::chrono::milliseconds(1000)) {
            watching = false;
          } else if (std::string_view(buf.data(), n).find("[sudo] ") != std::string_view::npos) {
            std::unique_lock lock(w->mu);
            if (!w->tooLate) {
              try {
                in->Write(password + "\n");
              } catch (const std::exception& e) {
                log::Warn("sftp: answering the sudo prompt failed: {}", e.what());
              }
            }
            watching = false;
          }
          if (!watching) {
            std::lock_guard lock(w->mu);
            w->stopped = true;
            w->cv.notify_all();
          }
        }
      } catch (const std::exception& e) {
        log::Info("sftp: standard error of the server command ended: {}", e.what());
      }
      // Reached when standard error ends or fails. No prompt can come any more, so the constructor
      // is woken early.
      std::lock_guard lock(w->mu);
      w->stopped = true;
      w->cv.notify_all();
    });
    {
      std::unique_lock lock(w->mu);
      // The limit counts from start, the same moment the watcher uses. A command that keeps
      // standard error open but prints no prompt costs the full second.
      w->cv.wait_until(lock, start + std::chrono::seconds(1), [&] { return w->stopped; });
      w->tooLate = true;
    }
  }
  return OverSession(std::move(session), out, in, opts);
}

Client::~Client() {
  try {
    Close();
  } catch (const std::exception& e) {
    log::Warn("sftp: close: {}", e.what());
  }
}

void Client::Close() {
  std::exception_ptr err;
  closeOutput(&err);
  // Closing the output normally makes the server finish, which ends the blocked read in recv. The
  // error is rethrown only after the join, so the thread has ended even when closing failed.
  if (recvTask_.joinable()) recvTask_.join();
  if (err) std::rethrow_exception(err);
}

void Client::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
  // The loop in recv ends only by an exception, so Wait throws even when the server ended the
  // stream in good order.
  if (err_) std::rethrow_exception(err_);
}

}  // namespace tolvan::remotecontrol::sftp
