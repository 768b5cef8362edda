// A SOCKS version 5 server (RFC 1928) with the username/password method
// (RFC 1929). It serves CONNECT; BIND and UDP ASSOCIATE are answered
// "command not supported". Name resolution and the outgoing dial are
// settings, so the same server dials from this machine, through an SSH
// client's channels, or resolves names on a remote host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace tolvan::remotecontrol::socks5 {

inline constexpr uint8_t socks5Version = 5;
inline constexpr uint8_t userAuthVersion = 1;

inline constexpr uint8_t NoAuth = 0;
inline constexpr uint8_t UserPassAuth = 2;
inline constexpr uint8_t noAcceptable = 0xFF;

inline constexpr uint8_t authSuccess = 0;
inline constexpr uint8_t authFailure = 1;

inline constexpr uint8_t ConnectCommand = 1;
inline constexpr uint8_t BindCommand = 2;
inline constexpr uint8_t AssociateCommand = 3;

inline constexpr uint8_t ipv4Address = 1;
inline constexpr uint8_t fqdnAddress = 3;
inline constexpr uint8_t ipv6Address = 4;

inline constexpr uint8_t successReply = 0;
inline constexpr uint8_t serverFailure = 1;
inline constexpr uint8_t ruleFailure = 2;
inline constexpr uint8_t networkUnreachable = 3;
inline constexpr uint8_t hostUnreachable = 4;
inline constexpr uint8_t connectionRefused = 5;
inline constexpr uint8_t ttlExpired = 6;
inline constexpr uint8_t commandNotSupported = 7;
inline constexpr uint8_t addrTypeNotSupported = 8;

inline constexpr const char* UserAuthFailed = "User authentication failed";
inline constexpr const char* NoSupportedAuth = "No supported authentication mechanism";
inline constexpr const char* unrecognizedAddrType = "Unrecognized address type";

// The authentication a client went through: the method and what it learnt
// ("Username" for the username method).
struct AuthContext {
  uint8_t Method = NoAuth;
  std::map<std::string, std::string> Payload;
};

// A destination: a name the client sent, an address (4 or 16 raw bytes) and
// a port.
struct AddrSpec {
  std::string FQDN;
  std::string IP;  // raw bytes: 4 (IPv4), 16 (IPv6) or none
  int Port = 0;

  // "name (address):port" with a name, else "address:port".
  std::string String() const;
  // host:port for a dial: the address, or the name without one; a host with
  // a ':' in brackets.
  std::string Address() const;
  // The address in text form ("" without one).
  std::string IPString() const;
};

// Parses a textual IPv4 or IPv6 address into its raw bytes; "" when it is none.
std::string ParseIP(std::string_view text);

struct Request {
  uint8_t Version = 0;
  uint8_t Command = 0;
  AuthContext authContext;
  std::string RemoteAddr;  // the client's address when its connection is TCP
  AddrSpec DestAddr;
  AddrSpec realDestAddr;
  net::ConnPtr bufConn;  // the client's buffered reader
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Runs the method's exchange: reads from reader, answers on writer.
  virtual AuthContext Authenticate(net::Conn& reader, net::Conn& writer) = 0;
  virtual uint8_t GetCode() const = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual bool Valid(const std::string& user, const std::string& password) const = 0;
};

// One user name and password, compared in constant time.
class StaticCredentials : public CredentialStore {
 public:
  StaticCredentials(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  bool Valid(const std::string& user, const std::string& password) const override;

 private:
  std::string user_, password_;
};

class NoAuthAuthenticator : public Authenticator {
 public:
  AuthContext Authenticate(net::Conn& reader, net::Conn& writer) override;
  uint8_t GetCode() const override { return NoAuth; }
};

class UserPassAuthenticator : public Authenticator {
 public:
  explicit UserPassAuthenticator(std::shared_ptr<CredentialStore> c) : Credentials(std::move(c)) {}
  AuthContext Authenticate(net::Conn& reader, net::Conn& writer) override;
  uint8_t GetCode() const override { return UserPassAuth; }
  std::shared_ptr<CredentialStore> Credentials;
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The address of name (raw bytes) and the context to go on with; throws.
  virtual std::pair<Context, std::string> Resolve(const Context& ctx, const std::string& name) = 0;
};

// The system resolver; one address, IPv4 preferred.
class DNSResolver : public NameResolver {
 public:
  std::pair<Context, std::string> Resolve(const Context& ctx, const std::string& name) override;
};

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  virtual std::pair<Context, bool> Allow(const Context& ctx, const Request& req) = 0;
};

class PermitCommand : public RuleSet {
 public:
  PermitCommand(bool connect, bool bind, bool associate)
      : EnableConnect(connect), EnableBind(bind), EnableAssociate(associate) {}
  std::pair<Context, bool> Allow(const Context& ctx, const Request& req) override;
  bool EnableConnect, EnableBind, EnableAssociate;
};

class AddressRewriter {
 public:
  virtual ~AddressRewriter() = default;
  virtual std::pair<Context, AddrSpec> Rewrite(const Context& ctx, const Request& req) = 0;
};

// (context, network, address) to a connection; throws the dial's failure.
using DialFunc = std::function<net::ConnPtr(const Context& ctx, const std::string& network, const std::string& address)>;

struct Config {
  std::vector<std::shared_ptr<Authenticator>> AuthMethods;
  std::shared_ptr<CredentialStore> Credentials;
  std::shared_ptr<NameResolver> Resolver;
  std::shared_ptr<RuleSet> Rules;
  std::shared_ptr<AddressRewriter> Rewriter;
  std::string BindIP;  // kept for callers; the server does not use it
  DialFunc Dial;       // none: a plain connect from this machine
  // Each name look-up and each dial of a CONNECT gets a context that ends
  // after this long (or when the server closes).
  Duration ResolveTimeout = std::chrono::seconds(30);
  Duration DialTimeout = std::chrono::seconds(30);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Fills the defaults: username/password when Credentials is set and no
  // methods are given, else no authentication; the system resolver; every
  // command permitted.
  static std::shared_ptr<Server> New(Config conf);
  ~Server();

  // Listens (network "tcp" or "unix") and serves until the listener closes.
  void ListenAndServe(const std::string& network, const std::string& addr);
  // The accept loop on a listener the caller owns (and closes). Returns
  // normally after Close, else throws the accept failure.
  void Serve(std::shared_ptr<net::Listener> l);
  // One client from its greeting to the end of its CONNECT; closes conn.
  // Throws what ended it.
  void ServeConn(net::ConnPtr conn);
  // Gives the stop signal: closes the listener being served, every open
  // client connection and the target it dialled, ends look-ups and dials
  // under way, and waits until every handler has returned.
  void Close();

 private:
  explicit Server(Config conf);
  AuthContext authenticate(net::Conn& conn, net::Conn& bufConn);
  void handleRequest(Request& req, net::Conn& conn);
  void handleConnect(const Context& ctx, net::Conn& conn, Request& req);
  void handleBind(const Context& ctx, net::Conn& conn, Request& req);
  void handleAssociate(const Context& ctx, net::Conn& conn, Request& req);

  std::map<uint8_t, std::shared_ptr<Authenticator>> authMethods;
  // Registers a connection Close must cut; false (and the connection is
  // closed) once the stop signal was given.
  bool track(const net::ConnPtr& c);
  void untrack(const net::ConnPtr& c);

  Config config;
  std::shared_ptr<net::Listener> listener;  // the one being served
  std::set<net::ConnPtr> conns;             // open clients and their targets
  Context serverCtx;                        // ends with Close
  CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // the stop signal
  int wg = 0;           // running connection handlers
};

// Writes a reply: 5, the code, 0, the address (none: IPv4 0.0.0.0, port 0).
// Throws "Failed to format address: ..." for an address of another length.
void sendReply(net::Conn& w, uint8_t resp, const AddrSpec* addr);

}  // namespace tolvan::remotecontrol::socks5
