// What the SSH clients share around the SSH library: the backend's own
// known-hosts file with the host-key check that asks the user, private keys
// for public-key authentication, and ${NAME} expansion in environment settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;  // the SSH library's key

namespace tolvan::sshutil {

// A public key in its SSH wire form.
struct SshPublicKey {
  std::string type;  // the algorithm as the key names it: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"
  std::string blob;  // the wire form; it begins with the type
  bool operator==(const SshPublicKey&) const = default;
};

// Reads the algorithm name from the wire form; throws on a malformed blob.
SshPublicKey PublicKeyFromBlob(std::string blob);
// The public half of one of the SSH library's keys (a server's host key).
SshPublicKey PublicKeyFromSsh(const ssh_key_struct* key);
// "SHA256:" and the unpadded base64 of the wire form's SHA-256.
std::string FingerprintSHA256(const SshPublicKey& key);

// host:port as the known-hosts file writes it: the bare host for port 22
// (also for an address without a port), else "[host]:port".
std::string NormalizeAddress(const std::string& address);
// One known-hosts line without its line end: address, type, base64 key.
std::string KnownHostsLine(const std::string& address, const SshPublicKey& key);
// The folder of the known-hosts file, asked for on every use: the program
// sets it where the plugin owning the folder registers, before that plugin's
// environment (and so the folder) may exist. While it is unset or gives no
// absolute path the known-hosts functions below fail with "ssh: known hosts
// folder not set" (nothing is read from or written to the working directory).
// nullptr unsets it.
void SetKnownHostsFolder(std::function<std::string()> folder);
// "known_hosts_v2" in that folder.
std::string KnownHostsPath();

// True when the file holds the line of the host name for this key, or the
// line of the remote address (when not empty) while no line of the host name
// records another key of the key's algorithm.
bool CheckKnownHosts(const std::string& hostname, const std::string& remote, const SshPublicKey& key);
// Remembers the key under the host name and, when it differs, the remote
// address, unless it is known already. Lines of those names with another key
// of the same algorithm are replaced: the user accepted the new one.
void AppendKnownHosts(const std::string& hostname, const std::string& remote, const SshPublicKey& key);
// True when the user's own ~/.ssh/known_hosts (read only; plain or hashed
// names) holds this key for the address ("host" or "[host]:port").
bool CheckUserKnownHosts(const std::string& address, const SshPublicKey& key);

// One question to the user about a host key, made for each connection.
struct KnownHostConfirm {
  SshPublicKey PublicKey;  // the key the server presented
  bool Allow = false;      // the user's answer: accept the key
  bool Persist = false;    // the user's answer: remember it
  std::string Hostname;    // host and port as dialled
  std::string Remote;      // the server's address of the connection
  bool WantConfirm = false;  // the key is not known: an answer is required

  // The file remembers another key for this host: the question is about a
  // changed key, not a first visit. KnownKeyType and KnownFingerprint
  // (SHA256) name the remembered key (one of the same algorithm when there is one).
  bool KeyChanged = false;
  std::string KnownKeyType;
  std::string KnownFingerprint;

  // The hook asks the user and fills Allow and Persist; it throws to fail
  // the handshake.
  void HandleFunc(std::function<void()> hook) { handleFunc = std::move(hook); }
  // Runs the hook; without one fails with "ssh: non-certificate host key".
  void NotifyHandle();

 private:
  std::function<void()> handleFunc;
};

// Names under which a key is checked and stored instead of the handshake's.
struct KnownHostAlias {
  std::string Hostname;
  std::string Remote;
};

// Checks a server's key during the handshake: (host name, remote address, key);
// throws to refuse it.
using HostKeyCallback =
    std::function<void(const std::string& hostname, const std::string& remote, const SshPublicKey& key)>;

// The check that asks through confirm's hook on every handshake, and
// refuses an unknown key that the user did not allow.
HostKeyCallback WaitConfirmHostKeyCallback(std::optional<KnownHostAlias> alias,
                                           std::shared_ptr<KnownHostConfirm> confirm);

// A private key for public-key authentication.
class Signer {
 public:
  explicit Signer(ssh_key_struct* key) : key_(key) {}
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  // The SSH library's key, owned by the signer.
  ssh_key_struct* Key() const { return key_; }
  SshPublicKey PublicKey() const;

 private:
  ssh_key_struct* key_;
};

// Parses a PEM private key (RSA PKCS#1, DSA, EC SEC 1, PKCS#8 or OpenSSH,
// plain or protected), with the passphrase only when it is not empty. Throws
// "ssh: no key found", "ssh: this private key is passphrase protected",
// "ssh: decryption password incorrect" or "ssh: failed to parse private key".
std::shared_ptr<Signer> GetSigner(std::string_view pem, const std::string& passphrase);

// Replaces every ${NAME} (on one line, each ending at its first "}") with
// lookup(NAME); blanks around the name do not belong to it.
std::string ParseEnvStr(std::string_view text, const std::function<std::string(const std::string&)>& lookup);

}  // namespace tolvan::sshutil
