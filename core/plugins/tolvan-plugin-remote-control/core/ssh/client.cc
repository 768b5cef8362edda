/*
 * Logs in to an SSH server over a direct or proxied transport and returns the connected client.
 * The login entries become authentication methods first, then the transport is dialled, and the
 * handshake runs in a task of its own that reports through a one-slot channel. Callbacks that may
 * wait for the user set a shared flag, and the waiting caller reads it to decide whether to allow
 * more time. Whichever side finds the other gone closes the client, so a login that was given up
 * leaves no connection open.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// The SSH library's own lists (libssh 0.10), which the plain-terminal
// switch extends: an explicit list replaces the defaults, so they are written
// out here.
const std::vector<std::string> kDefaultKeyExchanges = {
    "curve25519-sha256",     "curve25519-sha256@libssh.org",  "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",    "ecdh-sha2-nistp521",            "diffie-hellman-group18-sha512",
    "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256"};
const std::vector<std::string> kDefaultCiphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                                  "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr",
                                                  "aes128-ctr"};
// The first entry is also among the defaults; Extend skips it there.
const std::vector<std::string> kLegacyKeyExchanges = {"diffie-hellman-group-exchange-sha256",
                                                      "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"};
const std::vector<std::string> kLegacyCiphers = {"aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc"};
// RSA host keys only; SHA-2 signatures first, so a server that offers both
// never signs with SHA-1.
const std::vector<std::string> kLegacyHostKeys = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};

// Keeps the order of list and puts new names at the end, so the old algorithms come last in the
// client's preference. The nine default key exchanges and three legacy ones give eleven, as one is
// in both.
std::vector<std::string> Extend(std::vector<std::string> list, const std::vector<std::string>& more) {
  for (const auto& a : more)
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  return list;
}

// Leaves out diffie-hellman-group-exchange-sha256, which is in the legacy list but is a default
// too and deserves no warning.
bool IsLegacy(const std::string& algo) {
  return algo == "diffie-hellman-group-exchange-sha1" || algo == "diffie-hellman-group1-sha1" ||
         std::find(kLegacyCiphers.begin(), kLegacyCiphers.end(), algo) != kLegacyCiphers.end();
}

// Holds either the client or the exception that ended the handshake.
struct Outcome {
  ClientPtr client;
  std::exception_ptr err;
};

// Appends the methods of one login entry. mark is set by every callback that
// may wait for the user.
void AppendMethods(const sshAuth& a, const KeyboardInteractiveRelay& relay,
                   const std::shared_ptr<std::atomic<bool>>& mark, std::vector<sshclient::AuthMethod>& out) {
  // Builds a method that hands the server's questions to the relay along with the saved password.
  // The lambdas capture by value because they run after this function has returned.
  auto ask = [relay, mark](const std::string& saved) {
    return sshclient::KeyboardInteractive([relay, mark, saved](const std::string& name, const std::string& instruction,
                                                               const std::vector<std::string>& qs,
                                                               const std::vector<bool>& echos) {
      mark->store(true);
      if (!relay) throw Error("no keyboard-interactive relay");
      return relay(name, instruction, qs, saved, echos);
    });
  };
  switch (a.Type) {
    case 0:
      out.push_back(sshclient::Password(a.Password));
      // For servers that ask for the password through keyboard-interactive instead of the password
      // method.
      out.push_back(ask(a.Password));
      break;
    case 1: {
      // A key that does not parse ends the set-up before anything is dialled.
      auto signer = sshutil::GetSigner(a.PrivateKey, a.PrivateKeyPassword);
      out.push_back(sshclient::PublicKeys({signer}));
      if (a.Password.empty()) {
        out.push_back(ask(""));
        break;
      }
      out.push_back(sshclient::Password(a.Password));
      // Behind a shared pointer because an atomic cannot be copied, while copies of the callback
      // must share one flag.
      auto first = std::make_shared<std::atomic<bool>>(true);
      out.push_back(sshclient::KeyboardInteractive(
          [relay, mark, first, pw = a.Password](const std::string& name, const std::string& instruction,
                                                const std::vector<std::string>& qs, const std::vector<bool>& echos) {
            mark->store(true);
            // True for the first round only. The password answers the first question and the
            // others stay empty, so two questions get {pw, ""}. Later rounds go to the relay.
            if (first->exchange(false)) {
              std::vector<std::string> answers(qs.size());
              if (!answers.empty()) answers[0] = pw;
              return answers;
            }
            if (!relay) throw Error("no keyboard-interactive relay");
            return relay(name, instruction, qs, "", echos);
          }));
      break;
    }
    case 2: {
      // Shared by both methods of this entry: once either has given the saved password,
      // keyboard-interactive asks the relay instead of repeating it.
      auto used = std::make_shared<std::atomic<bool>>(false);
      out.push_back(sshclient::KeyboardInteractive(
          [relay, mark, used, pw = a.Password](const std::string& name, const std::string& instruction,
                                               const std::vector<std::string>& qs, const std::vector<bool>& echos) {
            mark->store(true);
            if (!pw.empty() && !used->exchange(true)) {
              std::vector<std::string> answers(qs.size());
              if (!answers.empty()) answers[0] = pw;
              return answers;
            }
            if (!relay) throw Error("no keyboard-interactive relay");
            return relay(name, instruction, qs, "", echos);
          }));
      if (!a.Password.empty()) {
        out.push_back(sshclient::PasswordCallback([mark, used, pw = a.Password] {
          mark->store(true);
          used->store(true);
          return pw;
        }));
      }
      break;
    }
    case 4:
      out.push_back(sshclient::PasswordCallback([relay, mark] {
        mark->store(true);
        if (!relay) throw Error("no keyboard-interactive relay");
        // One question with echo off and no saved password. An empty answer list counts as an
        // empty password.
        auto answers = relay("password", "password", {"password"}, "", {false});
        return answers.empty() ? std::string() : answers[0];
      }));
      break;
    case 6:
      // Unlike a key that does not parse, an agent that cannot be reached does not end the login:
      // the user is asked instead.
      try {
        out.push_back(sshclient::Agent(connectSSHAgent(a.AgentSocketPath)));
      } catch (const std::exception& e) {
        log::Warn("Failed to connect to SSH agent: {}", e.what());
        out.push_back(ask(""));
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Without legacy the lists stay empty, which leaves the choice to the client library. The host key
// list is not extended but replaces the defaults.
AlgorithmLists algorithmLists(bool legacy) {
  AlgorithmLists l;
  if (!legacy) return l;
  l.KeyExchanges = Extend(kDefaultKeyExchanges, kLegacyKeyExchanges);
  l.Ciphers = Extend(kDefaultCiphers, kLegacyCiphers);
  l.HostKeyAlgorithms = kLegacyHostKeys;
  return l;
}

// An empty setting means SSH_AUTH_SOCK, a leading '$' names another environment variable, and
// anything else is the path itself. Returns the resolved path, and throws when the variable is
// unset or empty or the socket does not accept a connection.
std::string connectSSHAgent(const std::string& setting) {
  std::string path;
  bool custom = !setting.empty();
  if (custom) {
    path = setting;
    if (path[0] == '$') {
      const char* v = std::getenv(path.substr(1).c_str());
      path = v ? v : "";
      if (path.empty()) throw Error("no SSH agent available");
    }
  } else {
    const char* v = std::getenv("SSH_AUTH_SOCK");
    path = v ? v : "";
    if (path.empty()) throw Error("no SSH agent available");
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Refusing a length equal to the field keeps room for the final zero byte, which memcpy does not
  // copy and the zeroed struct supplies.
  if (path.size() >= sizeof(sa.sun_path)) throw Error("dial unix " + path + ": path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("dial unix " + path + ": " + ErrnoText(errno));
  // The client library opens its own connection to the agent for each
  // login; this one only proves that the agent is there.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw Error("dial unix " + path + ": connect: " + ErrnoText(err));
  if (custom)
    log::Info("Connected to SSH Agent via custom socket: {}", path);
  else
    log::Info("Connected to SSH Agent via SSH_AUTH_SOCK: {}", path);
  return path;
}

// Throws on a bad key, a failed dial, a failed handshake, a timeout or the end of ctx. On success
// the caller receives a client whose handshake is complete.
ClientPtr CreateSshClient(const Context& ctx, const std::string& host, uint16_t port, const std::string& user,
                          int timeout, bool /*compression: not offered*/, const CreateSshClientOptions& opt) {
  sshclient::Config cfg;
  auto lists = algorithmLists(opt.Legacy);
  cfg.KeyExchanges = lists.KeyExchanges;
  cfg.Ciphers = lists.Ciphers;
  cfg.HostKeyAlgorithms = lists.HostKeyAlgorithms;
  cfg.User = user;

  // One flag for the whole login, shared by the callbacks of every entry and the host key
  // callback. It is never reset.
  auto mark = std::make_shared<std::atomic<bool>>(false);
  for (const auto& a : opt.Auths) AppendMethods(a, opt.Relay, mark, cfg.Auth);

  // At least ten seconds: 3 becomes 10, 30 stays 30. It bounds the wait for the handshake; the
  // dial below gets the caller's ctx alone.
  auto limit = std::chrono::seconds(std::max(timeout, 10));
  netproxy::ProxyConf proxy = opt.Proxy;
  if (proxy.Method < netproxy::kMethodDirect || proxy.Method > netproxy::kMethodHttps) {
    log::Warn("unsupported proxy method for ssh dial, falling back to direct connection: {}", proxy.Method);
    proxy = netproxy::ProxyConf{};
  }
  // Through a proxy the connection's remote address is the proxy's, shared
  // by every host behind it: the key is checked and recorded by name alone.
  const bool proxied = proxy.Method != netproxy::kMethodDirect;
  if (opt.HostKeyCallback) {
    cfg.HostKeyCallback = [cb = opt.HostKeyCallback, mark, proxied](const std::string& h, const std::string& r,
                                                                      const sshutil::SshPublicKey& k) {
      // The callback may put the key to the user, so the time it takes counts as waiting for an
      // answer.
      mark->store(true);
      cb(h, proxied ? "" : r, k);
    };
  } else {
    // With no callback the known-hosts check decides alone. Nobody is asked, so mark stays
    // untouched, and a key that fails the check ends the handshake.
    cfg.HostKeyCallback = [proxied](const std::string& h, const std::string& r, const sshutil::SshPublicKey& k) {
      if (!sshutil::CheckKnownHosts(h, proxied ? "" : r, k)) throw Error("ssh: non-certificate host key");
    };
  }
  // An IPv6 host needs brackets to keep its colons apart from the port: 2001:db8::1 and 22 give
  // [2001:db8::1]:22.
  std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  net::ConnPtr transport = proxy.Dial(ctx, "tcp", address);

  // Derived from ctx, so the handshake ends with the caller's context as well as by cancel after a
  // timeout.
  auto [hctx, cancel] = WithCancel(ctx);
  // The single slot lets the task leave its outcome and finish even when nobody is receiving at
  // that moment.
  auto outcome = std::make_shared<Chan<Outcome>>(1);
  // Owns all it uses, since it can outlive this call. It is mutable so that the transport and the
  // configuration can be moved out of the captures.
  Go("ssh-handshake", [hctx = hctx, transport, address, cfg = std::move(cfg), outcome]() mutable {
    Outcome o;
    try {
      o.client = sshclient::Client::Connect(hctx, std::move(transport), address, std::move(cfg));
    } catch (...) {
      o.err = std::current_exception();
    }
    // The caller has given up when the channel is closed: nothing of this
    // connection may stay open.
    if (!outcome->TrySend(o) && o.client) o.client->Close();
  });

  std::optional<Outcome> got;
  {
    auto [wctx, wcancel] = WithTimeout(ctx, limit);
    got = outcome->Recv(wctx);
    wcancel();
  }
  // A callback was entered: the user may still be answering.
  for (int i = 0; !got && !ctx.Done() && mark->load() && i < 60; i++) {
    auto [wctx, wcancel] = WithTimeout(ctx, std::chrono::seconds(1));
    got = outcome->Recv(wctx);
    wcancel();
  }
  if (!got) {
    // The order matters. Closing the channel first makes a later TrySend fail, so the task closes
    // its own client; cancel then stops the handshake. TryRecv picks up an outcome that slipped in
    // between the last wait and the close.
    outcome->Close();
    cancel();
    if (auto late = outcome->TryRecv(); late && late->client) late->client->Close();
    // The end of the caller's context is reported as such and not as a timeout.
    ctx.ThrowIfDone();
    throw Error(mark->load() ? "ssh: channel timeout" : "ssh: connection handshake timeout");
  }
  cancel();
  if (got->err) std::rethrow_exception(got->err);
  // Offering the old algorithms does not mean the server chose them, so the warning looks at what
  // was negotiated.
  if (opt.Legacy) {
    for (const auto& algo : {got->client->KeyExchange(), got->client->Cipher()})
      if (IsLegacy(algo)) log::Warn("ssh: legacy algorithm in use with {}: {}", address, algo);
  }
  return got->client;
}

}  // namespace tolvan::remotecontrol::ssh
