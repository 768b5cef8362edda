// TLS streams with OpenSSL over memory BIOs: OpenSSL only encodes and decodes
// under a short lock, the stream underneath is read and written outside it,
// so one thread can block in Read while another writes.
#include "core/common/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

namespace tolvan::tls {

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    std::string part = r ? r : "error " + std::to_string(e);
    if (out.find(part) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out.empty() ? "unknown error" : out;
}

namespace {

using CtxPtr = std::shared_ptr<SSL_CTX>;


struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), int(pem.size()))); }

// Every certificate of a PEM text, in order.
std::vector<X509*> ReadCerts(const std::string& pem, const char* what) {
  std::vector<X509*> certs;
  auto bio = MemBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.push_back(c);
  ERR_clear_error();  // the end of the text reads as an error
  if (certs.empty()) throw Error(std::string("tls: no certificate found in ") + what);
  return certs;
}

void AddTrusted(SSL_CTX* ctx, const std::string& pem, const char* what) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* c : ReadCerts(pem, what)) {
    X509_STORE_add_cert(store, c);
    X509_free(c);
  }
  ERR_clear_error();  // a certificate already in the store is not a failure
}

// Loads a certificate chain and its key into ctx.
void UseCertAndKey(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem) {
  auto certs = ReadCerts(certPem, "certificate PEM");
  bool ok = SSL_CTX_use_certificate(ctx, certs[0]) == 1;
  for (size_t i = 1; i < certs.size(); i++) ok = ok && SSL_CTX_add1_chain_cert(ctx, certs[i]) == 1;
  for (X509* c : certs) X509_free(c);
  if (!ok) throw Error("tls: load certificate: " + OpenSslErrors());
  auto bio = MemBio(keyPem);
  // No pass phrase is ever asked for: without this callback OpenSSL would
  // prompt on the backend's terminal for an encrypted key.
  pem_password_cb* noPrompt = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPrompt, nullptr);
  if (!key) throw Error("tls: load private key: " + OpenSslErrors());
  ok = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!ok) throw Error("tls: load private key: " + OpenSslErrors());
}

CtxPtr NewCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) throw Error("tls: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Renegotiation would make a write wait for a read; a peer that ends the
  // stream without close_notify simply ends it (most HTTP servers do).
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  return CtxPtr(ctx, SSL_CTX_free);
}

CtxPtr NewClientCtx(const ClientOptions& opt) {
  CtxPtr ctx = NewCtx(false);
  if (opt.systemRoots && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
  if (!opt.caPem.empty()) AddTrusted(ctx.get(), opt.caPem, "CA PEM");
  if (!opt.certPem.empty() || !opt.keyPem.empty()) UseCertAndKey(ctx.get(), opt.certPem, opt.keyPem);
  return ctx;
}

// Loading the system store is the costly part of a context; the plain case
// shares one.
CtxPtr ClientCtx(const ClientOptions& opt) {
  if (!opt.systemRoots || !opt.caPem.empty() || !opt.certPem.empty() || !opt.keyPem.empty()) return NewClientCtx(opt);
  static std::mutex mu;
  static CtxPtr shared;
  std::lock_guard lock(mu);
  if (!shared) shared = NewClientCtx(opt);
  return shared;
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) throw Error("tls: invalid ALPN protocol \"" + p + "\"");
    wire += char(p.size());
    wire += p;
  }
  return wire;
}

bool IsIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

class TlsConn : public net::Conn {
 public:
  TlsConn(net::ConnPtr raw, CtxPtr ctx, bool server) : raw_(std::move(raw)), ctx_(std::move(ctx)) {
    ssl_ = SSL_new(ctx_.get());
    if (!ssl_) throw Error("tls: " + OpenSslErrors());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);  // empty means "more to come" until the stream ends
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~TlsConn() override { SSL_free(ssl_); }

  void ConfigureClient(const ClientOptions& opt) {
    if (!opt.alpn.empty()) {
      std::string wire = AlpnWire(opt.alpn);
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
    }
    if (!opt.serverName.empty() && !IsIpAddress(opt.serverName))
      SSL_set_tlsext_host_name(ssl_, opt.serverName.c_str());
    if (opt.insecureSkipVerify) {
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
      return;
    }
    if (opt.skipNameCheck) {
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      return;
    }
    if (opt.serverName.empty()) throw Error("tls: either serverName or insecureSkipVerify must be set");
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    bool ok = IsIpAddress(opt.serverName) ? X509_VERIFY_PARAM_set1_ip_asc(param, opt.serverName.c_str()) == 1
                                          : SSL_set1_host(ssl_, opt.serverName.c_str()) == 1;
    if (!ok) throw Error("tls: invalid server name \"" + opt.serverName + "\"");
  }

  void DoHandshake() {
    if (hsDone_) return;
    std::lock_guard hl(hsMu_);
    if (hsDone_) return;
    if (!hsError_.empty()) throw Error(hsError_);
    try {
      std::lock_guard rl(readMu_);
      for (;;) {
        if (closed_) throw net::ClosedError();
        int r, err;
        std::string why;
        {
          std::lock_guard lock(mu_);
          ERR_clear_error();
          r = SSL_do_handshake(ssl_);
          err = SSL_get_error(ssl_, r);
          if (r != 1 && err != SSL_ERROR_WANT_READ) why = HandshakeFailure();
        }
        {
          std::lock_guard wl(writeMu_);
          SendPending();  // our flight, or the alert that tells the peer why we stop
        }
        if (r == 1) break;
        if (!why.empty()) throw Error(why);
        if (!Fill()) throw Error("tls: handshake: unexpected EOF");
      }
    } catch (const net::ClosedError&) {
      throw;
    } catch (const net::TimeoutError&) {
      throw;
    } catch (const std::exception& e) {
      hsError_ = e.what();
      throw;
    }
    hsDone_ = true;
  }

  size_t Read(void* p, size_t n) override {
    DoHandshake();
    if (n == 0) return 0;
    std::lock_guard rl(readMu_);
    for (;;) {
      if (closed_) throw net::ClosedError();
      int r, err;
      bool pending;
      std::string why;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, p, int(std::min<size_t>(n, INT_MAX)));
        err = SSL_get_error(ssl_, r);
        if (r <= 0 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) why = OpenSslErrors();
        pending = BIO_ctrl_pending(wbio_) > 0;
      }
      if (pending) FlushFromReader();
      if (r > 0) return size_t(r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err != SSL_ERROR_WANT_READ) throw Error("tls: read: " + why);
      if (rawEof_ || !Fill()) return 0;
    }
  }

  void Write(const void* p, size_t n) override {
    DoHandshake();
    auto* b = static_cast<const char*>(p);
    std::lock_guard wl(writeMu_);
    while (n > 0) {
      if (closed_) throw net::ClosedError();
      int chunk = int(std::min<size_t>(n, 64 * 1024));
      int r;
      std::string why;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, b, chunk);
        if (r <= 0) why = OpenSslErrors();
      }
      if (r <= 0) throw Error("tls: write: " + why);
      b += r;
      n -= size_t(r);
      SendPending();
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // A polite close_notify, unless a writer is busy (then the peer sees the end of the stream).
    if (hsDone_ && writeMu_.try_lock()) {
      std::lock_guard wl(writeMu_, std::adopt_lock);
      try {
        {
          std::lock_guard lock(mu_);
          SSL_shutdown(ssl_);
          ERR_clear_error();
        }
        raw_->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
        SendPending();
      } catch (const std::exception&) {
        // The peer may be gone already; the close goes on without its notice.
      }
    }
    raw_->Close();
  }

  // Sends close_notify: the peer reads the end of the stream; reading goes on.
  void CloseWrite() override {
    DoHandshake();
    std::lock_guard wl(writeMu_);
    {
      std::lock_guard lock(mu_);
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    SendPending();
  }

  void SetReadDeadline(std::optional<TimePoint> t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { raw_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  bool IsTls() const override { return true; }

  std::string Alpn() const {
    if (!hsDone_) return "";
    std::lock_guard lock(mu_);
    const unsigned char* data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }

 private:
  // Under mu_: why the handshake stopped.
  std::string HandshakeFailure() {
    std::string why = "tls: handshake: " + OpenSslErrors();
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(v));
    return why;
  }

  // Reads ciphertext from the stream into OpenSSL; false at the end of the
  // stream. Called with readMu_ held.
  bool Fill() {
    char buf[17 * 1024];
    size_t r = raw_->Read(buf, sizeof(buf));
    std::lock_guard lock(mu_);
    if (r == 0) {
      rawEof_ = true;
      BIO_set_mem_eof_return(rbio_, 0);
      return false;
    }
    BIO_write(rbio_, buf, int(r));
    return true;
  }

  // Sends what OpenSSL has queued. Called with writeMu_ held, so ciphertext
  // leaves in the order it was made.
  void SendPending() {
    for (;;) {
      std::string out;
      {
        std::lock_guard lock(mu_);
        size_t len = BIO_ctrl_pending(wbio_);
        if (len == 0) return;
        out.resize(len);
        BIO_read(wbio_, out.data(), int(len));
      }
      raw_->Write(out.data(), out.size());
    }
  }

  // A reader that produced output (a key update, an alert) must not wait
  // behind a writer blocked on a full stream, so it sends only when no
  // writer holds the stream. The last holder looks again after letting go,
  // so nothing stays queued.
  void FlushFromReader() {
    for (;;) {
      std::unique_lock wl(writeMu_, std::try_to_lock);
      if (!wl.owns_lock()) return;
      try {
        SendPending();
      } catch (...) {
        return;  // the stream is broken; the next write reports it
      }
      wl.unlock();
      std::lock_guard lock(mu_);
      if (BIO_ctrl_pending(wbio_) == 0) return;
    }
  }

  net::ConnPtr raw_;
  CtxPtr ctx_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  mutable std::mutex mu_;  // the SSL object and its BIOs
  std::mutex readMu_;      // one reader of the stream at a time
  std::mutex writeMu_;     // one writer of the stream at a time
  std::mutex hsMu_;
  std::atomic<bool> hsDone_{false};
  std::string hsError_;
  std::atomic<bool> closed_{false};
  bool rawEof_ = false;  // under readMu_
};

class TlsListener : public net::Listener {
 public:
  TlsListener(std::unique_ptr<net::Listener> inner, ServerConfig config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  net::ConnPtr Accept() override { return Server(inner_->Accept(), config_); }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  uint16_t Port() const override { return inner_->Port(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  ServerConfig config_;
};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  auto* wire = static_cast<std::string*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            unsigned(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct ServerConfig::Impl {
  CtxPtr ctx;
  std::string alpnWire;  // read by the ALPN callback for as long as ctx lives
};

ServerConfig::ServerConfig(const ServerOptions& opt) : impl_(std::make_shared<Impl>()) {
  impl_->ctx = NewCtx(true);
  SSL_CTX* ctx = impl_->ctx.get();
  UseCertAndKey(ctx, opt.certPem, opt.keyPem);
  if (!opt.clientCaPem.empty()) {
    AddTrusted(ctx, opt.clientCaPem, "client CA PEM");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (!opt.alpn.empty()) {
    impl_->alpnWire = AlpnWire(opt.alpn);
    SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &impl_->alpnWire);
  }
}

ServerConfig::~ServerConfig() = default;

net::ConnPtr Client(net::ConnPtr raw, const ClientOptions& opt) {
  try {
    auto conn = std::make_shared<TlsConn>(raw, ClientCtx(opt), false);
    conn->ConfigureClient(opt);
    conn->DoHandshake();
    return conn;
  } catch (...) {
    raw->Close();
    throw;
  }
}

net::ConnPtr Client(const Context& ctx, net::ConnPtr raw, const ClientOptions& opt) {
  ctx.ThrowIfDone();
  auto deadline = ctx.Deadline();
  if (deadline) raw->SetDeadline(deadline);
  net::ConnPtr conn;
  try {
    CancelScope scope(ctx, [raw] { raw->Close(); });
    conn = Client(raw, opt);
  } catch (...) {
    ctx.ThrowIfDone();
    // The stream's deadline can fire a moment before the context's own timer.
    if (deadline && Clock::now() >= *deadline) throw DeadlineExceededError();
    throw;
  }
  if (deadline) raw->SetDeadline(std::nullopt);
  return conn;
}

net::ConnPtr Server(net::ConnPtr raw, const ServerConfig& config) {
  // The connection keeps the context (and so the ALPN list) alive.
  auto impl = config.impl();
  CtxPtr ctx(impl, impl->ctx.get());
  return std::make_shared<TlsConn>(std::move(raw), std::move(ctx), true);
}

std::unique_ptr<net::Listener> Listen(std::unique_ptr<net::Listener> inner, const ServerConfig& config) {
  return std::make_unique<TlsListener>(std::move(inner), config);
}

void Handshake(net::Conn& conn) {
  if (auto* t = dynamic_cast<TlsConn*>(&conn)) t->DoHandshake();
}

std::string NegotiatedProtocol(const net::Conn& conn) {
  auto* t = dynamic_cast<const TlsConn*>(&conn);
  return t ? t->Alpn() : "";
}

size_t CountCertificates(const std::string& pem) {
  std::vector<X509*> certs;
  try {
    certs = ReadCerts(pem, "PEM");
  } catch (const Error&) {
    return 0;
  }
  for (X509* c : certs) X509_free(c);
  return certs.size();
}

void CheckKeyPair(const std::string& certPem, const std::string& keyPem) {
  CtxPtr ctx = NewCtx(false);
  UseCertAndKey(ctx.get(), certPem, keyPem);
}

}  // namespace tolvan::tls
