// The SSH tabs of the page: the connection set-up that every SSH socket runs
// (settings from "init", dialing directly or through a proxy, the host-key
// question and the logins that may ask the user), the background connection
// that keeps a client for tunnels, the file manager and status panels, and
// the small session operations the terminal features share. The terminal
// itself (the shell's writers and log) is terminal.h.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/http/http.h"
#include "core/common/runtime/context.h"
#include "core/common/util/byteutil/byteutil.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/common/util/sshclient/sshclient.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/shellquote.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/trzsz/trzsz.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/tunnel_config.h"
#include "core/common/util/zmodem/zmodem.h"

namespace tolvan::http {
class MultipartReader;
class MultipartPart;
}  // namespace tolvan::http

namespace tolvan::remotecontrol::ssh {

// One login entry. Types: 0 password, 1 private key, 2 keyboard-interactive,
// 4 password asked from the page, 6 SSH agent; others add nothing.
struct sshAuth {
  int Type = 0;
  std::string Password;
  std::string PrivateKeyPassword;  // passphrase of PrivateKey
  std::string PrivateKey;          // PEM
  std::string AgentSocketPath;     // "", a path, or "$VAR" naming a variable that holds it
};

struct sshEnv {
  std::string Name;
  std::string Value;
};


// The settings of an SSH connection: the "init" payload.
struct SshConfig {
  std::string Id;
  std::string Host;
  uint16_t Port = 0;
  std::string User;
  std::vector<sshAuth> Auths;
  int Width = 0;
  int Height = 0;
  std::string LogPath;
  std::string Charset;
  std::string TerminalType;
  std::string Language;
  int Timeout = 0;
  int Heartbeat = 0;
  bool EnableZModem = false;
  bool EnableTrzsz = false;
  bool EnableX11 = false;
  bool HistoryLocalStorage = false;
  std::string X11Display;
  bool EnabledEnhanced = false;
  bool EnabledPureTerm = false;
  bool EnableCompression = false;
  std::vector<SshTunnelConfig> Tunnels;
  std::vector<sshEnv> Envs;
  netproxy::ProxyConf Proxy;
};

// Missing or null members are zero values; a member of the wrong type or a
// port out of range is an error (thrown).
SshConfig DecodeSshConfig(std::string_view json);
// The 24 keys in their order (for logs without secrets and for tests).
std::string EncodeSshConfig(const SshConfig& c);

// The push "hostKeyConfirm". KeyChanged, KnownKeyType and KnownFingerprint
// say that the known-hosts file remembers another key for this host.
struct HostKeyConfirmReq {
  std::string KeyType;
  std::string Md5;     // 32 lower-case hex digits
  std::string Sha256;  // 44 characters, padded base64
  std::string Sha1;    // 40 lower-case hex digits
  std::string Hostname;
  std::string Remote;
  bool WantConfirm = false;
  bool KeyChanged = false;
  std::string KnownKeyType;
  std::string KnownFingerprint;
};
std::string EncodeHostKeyConfirmReq(const HostKeyConfirmReq& r);
HostKeyConfirmReq MakeHostKeyConfirmReq(const sshutil::KnownHostConfirm& q);

struct HostKeyConfirmResponse {
  bool Allow = false;
  bool Persist = false;
};

// The request "interactive": one prompt of a keyboard-interactive challenge.
struct keyboardInteractiveReq {
  std::string Name;
  std::string Instruction;
  std::string Question;
  bool Echo = false;
};

struct keyboardInteractiveResponse {
  bool Cancel = false;
  std::string Answer;
};

using ClientPtr = std::shared_ptr<sshclient::Client>;

// Answers a keyboard-interactive challenge: (name, instruction, questions,
// saved answer or "", echo flags) to one answer per question; throws to give
// up the method ("cancel").
using KeyboardInteractiveRelay = std::function<std::vector<std::string>(
    const std::string& name, const std::string& instruction, const std::vector<std::string>& questions,
    const std::string& savedAnswer, const std::vector<bool>& echos)>;

struct CreateSshClientOptions {
  std::vector<sshAuth> Auths;
  bool Legacy = false;  // the plain-terminal switch: older algorithms, RSA host keys only
  netproxy::ProxyConf Proxy;
  sshutil::HostKeyCallback HostKeyCallback;  // none: known keys only
  KeyboardInteractiveRelay Relay;            // none: such questions fail
};

// A connected, logged-in client; the caller owns and closes it. timeout is
// the handshake's limit in seconds (at least 10); once a callback has been
// entered (the user may be answering) the handshake gets 60 s more.
ClientPtr CreateSshClient(const Context& ctx, const std::string& host, uint16_t port, const std::string& user,
                          int timeout, bool compression, const CreateSshClientOptions& opt);

// The algorithm lists of a connection: empty (the client's defaults), or with
// the plain-terminal switch the defaults followed by the older ones.
struct AlgorithmLists {
  std::vector<std::string> KeyExchanges, Ciphers, HostKeyAlgorithms;
};
AlgorithmLists algorithmLists(bool legacy);

// The relay of a connection: asks the page one "interactive" per prompt, in
// order; the first saved answer of the connection is used without asking.
KeyboardInteractiveRelay HandleKeyboardInteractive(const rpc::ConnPtr& conn);
// Installs on the question the hook that pushes "hostKeyConfirm" and, when
// an answer is wanted, waits for the page's.
void HandleHostKeyConfirm(const rpc::ConnPtr& conn, const std::shared_ptr<sshutil::KnownHostConfirm>& q);
// The agent socket that the setting names (see sshAuth), once it was reached;
// throws "no SSH agent available" or the connect error.
std::string connectSSHAgent(const std::string& setting);

// The set-up's "init" handler, registered before the reader starts (a
// message without a handler is dropped); initSsh waits on what it returns.
struct InitWaiter;
std::shared_ptr<InitWaiter> registerInit(const rpc::ConnPtr& conn);
// Runs the set-up of a new SSH socket and returns its client; throws the
// failure (the caller closes the connection with its text).
ClientPtr initSsh(const rpc::ConnPtr& conn, bool background, const std::shared_ptr<InitWaiter>& init);

// "/ssh-background": an SSH connection without a terminal.
void BackgroundHandle(http::ResponseWriter& w, http::Request& r);
// "/ssh": the interactive terminal.
void WsHandle(http::ResponseWriter& w, http::Request& r);
// "/ssh-exec": one command on an open terminal's client (query "token", its
// "sshConnKey", and "cmd") over the taken-over connection: the caller's bytes
// are the input, output comes back as records (stream byte 1 or 2, three
// zeros, u32 big-endian length, payload).
void ExecHandle(http::ResponseWriter& w, http::Request& r);
// "/ssh-tunnel": a raw stream (query "token", "addr", "protocol" "tcp" or
// "unix") through an open terminal's client over the taken-over connection;
// each side's end is handed on as a half-close.
void TunnelHandle(http::ResponseWriter& w, http::Request& r);
// "/ssh-tunnel-forwarding-to-local": a listener on the SSH host at
// "bindAddr" whose connections are dialled to "srcAddr" here, while the
// WebSocket stays open; one "startTunnel" or "error" packet is sent.
void TunnelForwardingToLocalHandle(http::ResponseWriter& w, http::Request& r);
// The client of an open terminal named by its registry key ("sshConnKey");
// answers code 3 ("ssh connection disconnected", or "unknown error" for a key
// of something else) and returns none without one.
ClientPtr lookupTokenClient(http::ResponseWriter& w, const std::string& token, const char* who);
// Answers 101 with "Connection: Upgrade" and "Upgrade: tcp" and takes the
// connection over; none (logged as "[who] hijack error: ...") when it cannot.
net::ConnPtr upgradeToTcp(http::ResponseWriter& w, const char* who);
// A stream through the client: "tcp" (or none) to host:port, "unix" to a
// socket path; another protocol fails "unsupported protocol: <protocol>".
net::ConnPtr dialThrough(const ClientPtr& client, const std::string& protocol, const std::string& addr,
                         const Context& ctx = {});
// "startTunnel" {tunnelId, protocol, addr} answers {tunnelId, port} of a new
// loopback listener; "stopTunnel" {tunnelId} closes it, answering port 0.
void startTunnelHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void stopTunnelHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
// "startTunnelForWebBrowser": a SOCKS5 and DNS proxy on loopback over the
// client, names resolved by the host's dig, and a browser that uses it.
void startTunnelForWebBrowser(const rpc::ConnPtr& conn, const packet::Packet& req);
// The key routes: a new RSA key ("password" optional), a key's public half,
// the user's ~/.ssh/id_rsa.
void GenPrivateKeyHandle(http::ResponseWriter& w, http::Request& r);
void CheckPrivateKeyHandle(http::ResponseWriter& w, http::Request& r);
void GetLocalPrivateKeyHandle(http::ResponseWriter& w, http::Request& r);

// The terminal's requests: keyboard input (UTF-8, converted to the host's
// charset), the window size (columns and rows, u32 big-endian each), and the
// page's readiness (starts the enhanced terminal's session log).
void shellHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void changeSizeHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void shellReadyHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

// The terminal's history ("queryHistory" {limit}, "appendHistory" {cmd},
// "clearHistory" {time}: locally per saved connection or in the host's
// ~/.tolvan_history; nothing at all for the plain terminal), "copyId"
// {publicKey} and "cmd" (a one-shot command, output converted to UTF-8).
// Each runs in a task of its own and answers the request's id.
void QueryHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void AppendHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void ClearHistoryHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void CopyIdHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void cmdHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
// The browser transfers: "scpUpload" {path, size} answers {uri, existed},
// "scpDownload" (the path as text) answers the URL; "/ssh/scp" serves the
// URLs (GET downloads, POST takes the multipart upload).
void scpUploadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void scpDownloadHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void ScpMix(http::ResponseWriter& w, http::Request& r);
// The start of an upload route: the first part of the multipart body, and
// the query value "token" opened and read by decode. False once a failure
// was answered with code 3.
struct UploadStart {
  std::unique_ptr<http::MultipartReader> reader;
  http::MultipartPart* part = nullptr;
};
bool openUpload(http::ResponseWriter& w, http::Request& r, UploadStart& up,
                const std::function<void(const nlohmann::json&)>& decode);
// ZMODEM in the terminal (zmodem_handle.cc): the engine of a shell whose
// frames go to the shell's input and whose idle output goes to pageWriter;
// pageText takes the backend's own lines (progress bars, UTF-8 already).
// "zmodemSend" asks the page for an upload, "zmodemReceive" for a folder to
// download into; "/ssh/zmodem-file-upload" takes the posted file.
using PageText = std::function<void(std::string_view)>;
std::shared_ptr<zmodem::ZModem> createZModem(const rpc::ConnPtr& conn, const std::shared_ptr<byteutil::BlockBuffer>& input,
                                             const std::shared_ptr<myioutil::Writer>& pageWriter, PageText pageText);
void ZModemUploadHandle(http::ResponseWriter& w, http::Request& r);
// trzsz in the terminal (trzsz_handle.cc): the filter between the page and a
// shell whose input is toShell; files are chosen in the desktop's dialogs,
// OSC 52 text goes to the desktop clipboard, the tunnel goes through client.
std::shared_ptr<trzsz::TrzszFilter> createTrzsz(const rpc::ConnPtr& conn, const ClientPtr& client,
                                                const std::shared_ptr<myioutil::Writer>& toShell,
                                                const std::shared_ptr<myioutil::Writer>& toPage);
// The status panels (serverinfo.h): "serverInfo" {dockerAll, topOrder,
// topLimit} and "serverInfoSummary", each in a task of its own.
void serverInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void ServerInfoSummaryHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
// History lines ("<ms> <base64>"), oldest first; malformed lines are skipped,
// damaged Base64 gives what decoded before the damage.
std::vector<std::pair<int64_t, std::string>> parseHistory(std::string_view text);
using common::shellQuote;

// What the two SSH sockets share: the opening (accept with 50 MiB, the "init"
// handler, the reader, page data, "httpReq", the channel refuser), then run
// in a task of its own under runGuarded; the reader task; a set-up step whose
// failure (or panic) is logged and closes the connection with its text
// ("unknown error" when it has none); the session map's registry entry
// ("globalDataId"), returned.
void serveSsh(http::ResponseWriter& w, http::Request& r, const std::string& name,
              std::function<void(const rpc::ConnPtr&, const std::shared_ptr<InitWaiter>&)> run);
void startReader(const rpc::ConnPtr& conn, const std::string& name);
void runGuarded(const rpc::ConnPtr& conn, const std::string& name, const std::function<void()>& fn);
std::string storeSession(const rpc::ConnPtr& conn);

// Registers the request methods of a set-up SSH connection.
void registerHandle(const rpc::ConnPtr& conn);

// A session cached in the connection's session map, with the input pipe of
// a shell when it has one.
struct SshSession {
  std::unique_ptr<sshclient::Session> session;
  std::shared_ptr<byteutil::BlockBuffer> input;
};
using SessionPtr = std::shared_ptr<SshSession>;
using SessionSetup = std::function<void(const SessionPtr&, const ClientPtr&)>;
// Opens the session itself (the shell's asks for X11 forwarding on it).
using SessionOpen = std::function<std::unique_ptr<sshclient::Session>(const ClientPtr&)>;

// The session under key, made (by open, else a plain new session) and set up
// on first use; one per key even for callers at the same moment. With the
// terminal flag the session keep-alive runs on it.
SessionPtr getSshSession(bool terminal, const std::string& key, const rpc::ConnPtr& conn, SessionSetup setup,
                         SessionOpen open = {});
// Removes the key, logs err when given, closes a shell's input, then the session.
void closeSshSession(std::exception_ptr err, const SessionPtr& s, rpc::SessionMap& m, const std::string& key);
// Every 20 s until ctx ends: the keep-alive request; strict: the session is
// closed after three failures in a row.
void keepAlive(const ClientPtr& client, const SessionPtr& s, const Context& ctx, bool strict);
// The same for any session: giveUp closes it.
void keepAlive(const ClientPtr& client, const Context& ctx, bool strict, const std::function<void()>& giveUp);
// The environment of the settings on the session; ${NAME} placeholders read
// the remote value (getEnv), a name that is not a shell variable name gives "".
// Returns the names the server refused (stock servers refuse all but a few):
// the shell still opens.
std::vector<std::string> initEnv(const SessionPtr& s, const ClientPtr& client, const SshConfig& conf);
// Copies a shell's input pipe into the session's standard input until the
// pipe ends; a failed write closes the pipe's reading side with that error,
// so the page's next write fails at once.
void pumpInput(std::shared_ptr<byteutil::BlockBuffer> in, std::shared_ptr<myioutil::WriteCloser> out);
// The value of a remote environment variable (name must be a shell name).
std::string getEnv(const std::string& name, const ClientPtr& client);

}  // namespace tolvan::remotecontrol::ssh
