// TLS over any net::Conn (TCP, a proxied connection, an SSH channel ...).
// The TLS stream is itself a net::Conn: reads and writes may run in two
// threads at once, deadlines and Close go to the stream underneath.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace tolvan::tls {

struct ClientOptions {
  // The name sent as SNI (not for an IP address) and checked against the
  // server's certificate (a DNS name, or an IP address).
  std::string serverName;
  // Trust the system's certificate store (SSL_CERT_FILE / SSL_CERT_DIR
  // override its place, as for every OpenSSL program).
  bool systemRoots = true;
  // More trusted certificates, PEM (one or several).
  std::string caPem;
  // A client certificate (with its chain) and its private key, PEM.
  std::string certPem;
  std::string keyPem;
  // Offered application protocols ("h2", "http/1.1" ...), in preference order.
  std::vector<std::string> alpn;
  // Accept any certificate and any name. Only for peers the user explicitly
  // chose not to verify.
  bool insecureSkipVerify = false;
  // Check the chain but not the name: for peers whose certificate names
  // another host, where the user asked for the chain only.
  bool skipNameCheck = false;
};

// Runs the client handshake over raw and returns the TLS stream. The
// handshake obeys raw's deadlines as they stand; the overload with a context
// also ends it when the context ends (closing raw). Throws "tls: ..." errors;
// raw is closed on failure.
net::ConnPtr Client(net::ConnPtr raw, const ClientOptions& opt);
net::ConnPtr Client(const Context& ctx, net::ConnPtr raw, const ClientOptions& opt);

struct ServerOptions {
  std::string certPem;  // the certificate and its chain
  std::string keyPem;
  // When set, clients must present a certificate issued by one of these.
  std::string clientCaPem;
  // Protocols the server speaks, in preference order.
  std::vector<std::string> alpn;
};

// A loaded server setting, shared by all connections it serves.
class ServerConfig {
 public:
  // Throws when the certificate or key does not load.
  explicit ServerConfig(const ServerOptions& opt);
  ~ServerConfig();
  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Wraps an accepted connection; the handshake runs on the first Read or
// Write (or Handshake), in the thread that serves the connection.
net::ConnPtr Server(net::ConnPtr raw, const ServerConfig& config);

// A listener whose accepted connections are TLS server streams.
std::unique_ptr<net::Listener> Listen(std::unique_ptr<net::Listener> inner, const ServerConfig& config);

// The reasons OpenSSL queued in this thread for its last failures, joined by
// ": " ("unknown error" when none); clears the queue.
std::string OpenSslErrors();

// Number of certificates a PEM text holds (0 when none reads).
size_t CountCertificates(const std::string& pem);
// Throws "tls: ..." unless the certificate chain and the key load and belong
// together (a check before any connection is made).
void CheckKeyPair(const std::string& certPem, const std::string& keyPem);

// Runs the handshake now when it has not run yet (for a stream of this
// package; anything else is left alone). Throws the handshake error.
void Handshake(net::Conn& conn);
// The application protocol agreed by ALPN, "" when none (or not TLS).
std::string NegotiatedProtocol(const net::Conn& conn);

}  // namespace tolvan::tls
