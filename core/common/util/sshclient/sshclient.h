// The SSH-2 client every SSH feature shares: one connection per host, many
// sessions, channels and forwardings on it at once, each used from any
// thread with blocking calls.
//
// The SSH library underneath is not thread-safe, so each Client owns one I/O
// thread that makes every library call: it runs the handshake, moves channel
// data between the library and the buffers below, and carries out the
// requests that callers hand it through a bounded queue. A caller waits for
// its request; the context it passes ends the wait (the request itself may
// still finish on the connection; whatever it opened is then closed).
//
// Flow control: what a channel receives is bounded by the window the client
// grants, and the window only grows while the channel's reader keeps up, so a
// stopped reader stops the server rather than filling memory. Standard output
// and error share that window. Writes wait for the server's window.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/sshutil/sshutil.h"

namespace tolvan::sshclient {

namespace detail {
struct ClientCore;
struct ChannelCore;
}  // namespace detail

// Asks the user the server's keyboard-interactive questions: returns one
// answer per question, or throws to give up this method.
using KeyboardInteractiveChallenge =
    std::function<std::vector<std::string>(const std::string& name, const std::string& instruction,
                                           const std::vector<std::string>& questions, const std::vector<bool>& echos)>;

// One way to log in. The client tries the methods in the order given, each
// method name ("password", "publickey", "keyboard-interactive") at most
// once after it failed, and only while the server lists it.
struct AuthMethod {
  enum class Kind { kPassword, kPublicKeys, kKeyboardInteractive, kAgent };
  Kind kind = Kind::kPassword;
  std::function<std::string()> password;  // asked when the method runs; throws to give up
  std::vector<std::shared_ptr<sshutil::Signer>> signers;
  KeyboardInteractiveChallenge challenge;
  std::string agentSocket;  // the agent's unix socket

  // The method's name in the protocol.
  std::string Name() const;
};

AuthMethod Password(std::string password);
AuthMethod PasswordCallback(std::function<std::string()> prompt);
AuthMethod PublicKeys(std::vector<std::shared_ptr<sshutil::Signer>> signers);
AuthMethod KeyboardInteractive(KeyboardInteractiveChallenge challenge);
// Public-key login with the keys of the agent listening on this socket.
AuthMethod Agent(std::string socketPath);

struct Config {
  std::string User;
  std::vector<AuthMethod> Auth;
  // Required: checks the server's key (host name as dialled, the
  // connection's remote address, the key) and throws to refuse it.
  sshutil::HostKeyCallback HostKeyCallback;
  // Algorithm lists in order of preference; empty: the library's defaults.
  std::vector<std::string> KeyExchanges;
  std::vector<std::string> Ciphers;
  std::vector<std::string> MACs;
  std::vector<std::string> HostKeyAlgorithms;
};

// A command that ended with a non-zero status or a signal:
// "Process exited with status 3", "... from signal TERM", "... . Reason was: x".
class ExitError : public Error {
 public:
  ExitError(int status, std::string signal, std::string msg);
  int ExitStatus() const { return status_; }
  const std::string& Signal() const { return signal_; }
  const std::string& Msg() const { return msg_; }

 private:
  int status_;
  std::string signal_;
  std::string msg_;
};

// The session ended without saying how the command exited.
class ExitMissingError : public Error {
 public:
  ExitMissingError() : Error("wait: remote command exited without exit status or exit signal") {}
};

// The server answered a session request with a failure (the connection is
// still up).
class RequestRefusedError : public Error {
 public:
  using Error::Error;
};

// A channel stream (a TCP connection through the server, a forwarded or an
// X11 connection). Read returns 0 at the server's EOF; CloseWrite sends EOF.
using Channel = net::Conn;

// A command, shell or subsystem on the server. Set up (pty, environment,
// pipes) before starting it. Pipes not taken before the start: standard
// input is at EOF at once and output is dropped, so an unread stream never
// stalls the others.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Failures: "ssh: pty-req failed", "ssh: setenv failed" ...; a closed
  // client or session: net::ClosedError.
  void RequestPty(const std::string& term, int columns, int rows, const Context& ctx = {});
  void WindowChange(int columns, int rows, const Context& ctx = {});
  void Setenv(const std::string& name, const std::string& value, const Context& ctx = {});
  // Asks the server to forward X11 connections of this session ("x11-req").
  // A refusal throws RequestRefusedError; a lost connection the library's error.
  void RequestX11(bool singleConnection, const std::string& protocol, const std::string& cookie, int screen,
                  const Context& ctx = {});
  void Shell(const Context& ctx = {});
  // Sends a signal to the started command ("KILL", "TERM": the name without
  // "SIG"). Servers that do not deliver signals ignore it.
  void Signal(const std::string& name, const Context& ctx = {});
  void Start(const std::string& cmd, const Context& ctx = {});
  void RequestSubsystem(const std::string& name, const Context& ctx = {});
  // Start and Wait.
  void Run(const std::string& cmd, const Context& ctx = {});
  // Runs the command and returns its standard output (Output) or both
  // streams as they came (CombinedOutput). A failure is thrown, or stored in
  // *err with the output still returned.
  std::string Output(const std::string& cmd, std::exception_ptr* err = nullptr, const Context& ctx = {});
  std::string CombinedOutput(const std::string& cmd, std::exception_ptr* err = nullptr, const Context& ctx = {});

  // Closing the writer sends EOF.
  std::shared_ptr<myioutil::WriteCloser> StdinPipe();
  std::shared_ptr<myioutil::Reader> StdoutPipe();
  std::shared_ptr<myioutil::Reader> StderrPipe();

  // Reads of the output pipes that find no data by then throw
  // net::TimeoutError (the stream goes on: a later read may succeed);
  // nullopt: no limit.
  void SetReadDeadline(std::optional<TimePoint> t);

  // Until the command ends: returns for status 0; throws ExitError,
  // ExitMissingError, net::ClosedError (closed here) or the context's error.
  void Wait(const Context& ctx = {});
  // Ends the session at once: blocked reads, writes and Wait fail with
  // net::ClosedError.
  void Close();

 private:
  friend class Client;
  Session(std::shared_ptr<detail::ClientCore> client, std::shared_ptr<detail::ChannelCore> ch);
  void Request(const std::string& what, const Context& ctx);
  std::string Collect(const std::string& cmd, bool combined, std::exception_ptr* err, const Context& ctx);

  std::shared_ptr<detail::ClientCore> client_;
  std::shared_ptr<detail::ChannelCore> ch_;
  bool stdinTaken_ = false, stdoutTaken_ = false, stderrTaken_ = false;
  bool started_ = false;
};

// An incoming channel the server opened ("x11", "forwarded-tcpip"). It is
// open already: Accept hands out its stream, Reject closes it.
struct NewChannel {
  std::string ChannelType;
  std::string OriginatorAddress;
  uint16_t OriginatorPort = 0;
  net::ConnPtr conn;
  net::ConnPtr Accept() { return conn; }
  void Reject() { conn->Close(); }
};
using NewChannelChan = Chan<std::shared_ptr<NewChannel>>;

// Connections the server forwards from a port it listens on (tcpip-forward).
class Listener : public net::Listener {
 public:
  ~Listener() override;
  net::ConnPtr Accept() override;
  // Cancels the forwarding and ends Accept.
  void Close() override;
  std::string Addr() const override;
  uint16_t Port() const override { return port_; }

 private:
  friend class Client;
  Listener(std::shared_ptr<detail::ClientCore> client, std::string host, uint16_t port,
           std::shared_ptr<NewChannelChan> incoming);
  std::shared_ptr<detail::ClientCore> client_;
  std::string host_;
  uint16_t port_;
  std::shared_ptr<NewChannelChan> incoming_;
  bool closed_ = false;
};

class Client {
 public:
  // Runs the handshake over transport (a socket, or any stream such as a
  // proxy's TLS connection) to addr ("host:port" as dialled, for the
  // host-key check). The context bounds the handshake, callbacks included;
  // the client owns the transport from here on.
  static std::shared_ptr<Client> Connect(const Context& ctx, net::ConnPtr transport, const std::string& addr,
                                         Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::unique_ptr<Session> NewSession(const Context& ctx = {});
  // A TCP connection from the server to host:port (direct-tcpip).
  net::ConnPtr DialTCP(const std::string& host, uint16_t port, const Context& ctx = {});
  // A stream from the server to its unix socket at path
  // (direct-streamlocal@openssh.com).
  net::ConnPtr DialUnix(const std::string& path, const Context& ctx = {});
  // Asks the server to listen on host:port and forward what connects.
  std::unique_ptr<Listener> ListenTCP(const std::string& host, uint16_t port, const Context& ctx = {});
  // Incoming channels of a type ("x11") arrive on the returned queue while
  // it has room; without a queue for the type, or with a full one, they are refused.
  std::shared_ptr<NewChannelChan> HandleChannelOpen(const std::string& type);
  // The OpenSSH keep-alive global request with want-reply; returns once the
  // server answered (either way).
  void SendKeepalive(const Context& ctx = {});

  // The server's identification string, the connection's addresses.
  std::string ServerVersion() const;
  // The key exchange and the client-to-server cipher the handshake agreed on.
  std::string KeyExchange() const;
  std::string Cipher() const;
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

  // Ends every session and channel and the connection.
  void Close();
  // Until the connection ended: returns after Close, throws the reason when
  // the connection was lost.
  void Wait();

 private:
  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace tolvan::sshclient
