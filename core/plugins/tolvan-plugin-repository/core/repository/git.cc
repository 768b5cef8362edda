/*
 * Keeps files in one branch of a git remote. A GitRepository owns a temporary clone: each read,
 * write or delete first pulls the branch, and a change is committed and pushed in the same call.
 * NewGitRepository checks the URL and credentials and runs Open, which must succeed before the
 * file methods are used. Fetch and Push do the network work under a WatchedOp, which hands its
 * limits to the socket stream through the thread-local currentOp, so both must stay on one thread.
 * Remote carries credentials into libgit2's callbacks and a rejected push back out.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/git.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/timer.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"

namespace tolvan::repository::repository {
namespace {

namespace fs = std::filesystem;

// libgit2's last error text (never a credential: it names refs, paths, hosts, statuses).
std::string LastError(int code) {
  // libgit2 keeps the last error per thread, so this must be read before another library call on
  // the thread can replace it. Without a text the number is reported.
  const git_error* e = git_error_last();
  if (e && e->message && *e->message) return e->message;
  return "git error " + std::to_string(code);
}

[[noreturn]] void Fail(const std::string& context, int code) { throw Error(context + ": " + LastError(code)); }

// ---- time limits of git's network traffic ----------------------------------
//
// libgit2 (1.5) waits on a silent server without end. Every TCP connection it
// makes (HTTP, HTTPS under its TLS, SSH under libssh2) comes from the socket
// stream registered below, which bounds connecting and each wait for data by
// the silence limit, and one remote operation (a fetch or a push) by the
// overall limit: a timer shuts the sockets of an operation down once it has
// run too long, which also ends a wait inside libssh2, which drives the
// socket itself.

// What one remote operation of this thread has opened, and what ended it.
struct OpWatch {
  // Copied when the operation starts, so a later change of the limits does not affect a running
  // one.
  TransferLimits limits;
  TimePoint deadline;
  // Guards fds and the two flags, which the timer and the working thread both touch. limits and
  // deadline are set before the object is shared and need no lock.
  std::mutex mu;
  std::vector<int> fds;  // open sockets of the operation
  bool overall = false;  // the overall limit ended it
  bool silent = false;   // a wait for data passed the silence limit
};
using OpWatchPtr = std::shared_ptr<OpWatch>;
// libgit2 creates a stream with only host and port, so SocketNew has no argument through which to
// learn its operation; it looks here instead.
thread_local OpWatchPtr currentOp;

OpWatchPtr NewOpWatch() {
  auto op = std::make_shared<OpWatch>();
  op->limits = GetTransferLimits();
  op->deadline = Clock::now() + op->limits.overall;
  return op;
}

// Rounds up, so a short limit is not shown as 0 s: 200 ms plus 999 ms is 1199 ms, giving 1, while
// exactly 2000 ms gives 2999 ms and stays 2.
int64_t WholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
}

std::string LimitText(const OpWatch& op, bool overall) {
  return overall ? "took longer than " + std::to_string(WholeSeconds(op.limits.overall)) + " s"
                 : "no data from the server for " + std::to_string(WholeSeconds(op.limits.silence)) + " s";
}

// libgit2's SSH transport takes the descriptor from the stream by reading it
// where libgit2's own socket stream keeps it: the first four members have
// that stream's layout, and the struct stays plain.
struct TimedSocket {
  // Must stay first: the callbacks receive a pointer to this member and cast it back to the whole
  // struct.
  git_stream parent;
  char* host;
  char* port;
  int s;
  // A pointer to the shared pointer, since a shared pointer as a direct member would give the
  // struct a constructor and destructor. The stream owns it, and SocketFree deletes it.
  OpWatchPtr* op;
};

// Returns -1 so that a callback can record the text and fail in one statement. libgit2 copies the
// text, so a temporary string will do.
int NetError(const std::string& text) {
  git_error_set_str(GIT_ERROR_NET, text.c_str());
  return -1;
}

// Sets the flag as well as the error text, so WatchedOp can still name the limit if a layer above
// the socket replaces the text.
int TimedOut(OpWatch& op, bool overall) {
  {
    std::lock_guard l(op.mu);
    (overall ? op.overall : op.silent) = true;
  }
  return NetError(LimitText(op, overall));
}

// Waits until the socket is ready for events, within the silence limit and
// the operation's deadline; -1 with libgit2's error set otherwise.
int WaitReady(TimedSocket* t, short events) {
  OpWatch& op = **t->op;
  for (;;) {
    // The shorter time wins and decides which limit is blamed. With a silence limit of 30 s and 5
    // s left overall, it waits 5 s and reports the overall limit; with 60 s left, it waits 30 s
    // and reports silence.
    const Duration rest = op.deadline - Clock::now();
    const bool byDeadline = rest < op.limits.silence;
    const Duration left = byDeadline ? rest : op.limits.silence;
    if (left <= Duration::zero()) return TimedOut(op, byDeadline);
    pollfd p{t->s, events, 0};
    // At least 1 ms: a remainder of 0.4 ms would be cut to 0, and poll would return at once
    // instead of waiting.
    int ms = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    int rc = ::poll(&p, 1, ms);
    // Errors and hang-ups also make poll return a positive count; the caller's next socket call
    // then reports what happened.
    if (rc > 0) return 0;
    if (rc == 0) return TimedOut(op, byDeadline);
    // After a signal the loop computes the time again. The deadline is fixed, so signals cannot
    // stretch the overall limit, though the silence wait starts afresh.
    if (errno != EINTR) return NetError(std::string("poll: ") + ErrnoText(errno));
  }
}

// Call this before closing the descriptor. Once closed, its number can be given to another file,
// which the timer would then shut down.
void Forget(OpWatch& op, int fd) {
  std::lock_guard l(op.mu);
  std::erase(op.fds, fd);
}

// Tries the resolved addresses in turn until one connects. On success t->s holds the blocking
// socket; on failure it is -1 and libgit2's error is set.
int SocketConnect(git_stream* st) {
  auto* t = reinterpret_cast<TimedSocket*>(st);
  OpWatch& op = **t->op;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(t->host, t->port, &hints, &list); rc != 0)
    return NetError(std::string("failed to resolve address for ") + t->host + ": " + AddrInfoText(rc));
  std::string last = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and WaitReady can bound the wait.
    // Close-on-exec keeps the socket out of child processes.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    {
      std::lock_guard l(op.mu);
      // Registered before connecting, so the timer can reach a socket that is still being
      // connected.
      op.fds.push_back(fd);
    }
    t->s = fd;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // A passed limit gives up on the remaining addresses too; only an ordinary connection
      // failure moves on to the next one.
      if (WaitReady(t, POLLOUT) < 0) {
        Forget(op, fd);
        ::close(fd);
        // Keeps the later SocketClose from closing the same number again.
        t->s = -1;
        ::freeaddrinfo(list);
        return -1;  // the limit's error is set
      }
      // Being writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      // Puts a delayed failure where an immediate one leaves it, so the code below reads both from
      // errno.
      errno = err;
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      // libssh2 drives the socket itself and expects it blocking; our reads
      // and writes wait for it first.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return 0;
    }
    // Saved before the cleanup, whose calls may change errno.
    last = ErrnoText(errno);
    Forget(op, fd);
    ::close(fd);
    t->s = -1;
  }
  ::freeaddrinfo(list);
  return NetError(std::string("failed to connect to ") + t->host + ": " + last);
}

// The silence limit starts anew for each read, so a slow but steady server is stopped only by the
// overall limit. A result of 0 is the end of the stream, not an error.
ssize_t SocketRead(git_stream* st, void* buf, size_t n) {
  auto* t = reinterpret_cast<TimedSocket*>(st);
  if (WaitReady(t, POLLIN) < 0) return -1;
  ssize_t r;
  do r = ::recv(t->s, buf, n, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return NetError(std::string("error receiving data from socket: ") + ErrnoText(errno));
  return r;
}

// Sends the whole buffer, in pieces if need be, and returns n, or -1 with the error set.
// MSG_NOSIGNAL turns a connection closed by the server into an error code; otherwise SIGPIPE would
// by default end the process.
ssize_t SocketWrite(git_stream* st, const char* data, size_t n, int) {
  auto* t = reinterpret_cast<TimedSocket*>(st);
  size_t off = 0;
  while (off < n) {
    if (WaitReady(t, POLLOUT) < 0) return -1;
    // Never blocking in send: a server that stops reading is then caught by
    // the silence limit of WaitReady, not only by the overall one.
    ssize_t w = ::send(t->s, data + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The socket may take less than poll promised. Going round again waits once more instead of
    // failing.
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (w < 0) return NetError(std::string("error sending data: ") + ErrnoText(errno));
    off += size_t(w);
  }
  return ssize_t(off);
}

// May be called twice: the first call sets s to -1 and the second finds nothing to do. SocketFree
// relies on this.
int SocketClose(git_stream* st) {
  auto* t = reinterpret_cast<TimedSocket*>(st);
  if (t->s >= 0) {
    // Under the lock: the timer never shuts down a number already reused.
    std::lock_guard l((*t->op)->mu);
    std::erase((*t->op)->fds, t->s);
    ::close(t->s);
    t->s = -1;
  }
  return 0;
}

// Releases each part the way SocketNew made it: free for the strdup copies, delete for the rest.
// Closing comes first because it still needs op.
void SocketFree(git_stream* st) {
  auto* t = reinterpret_cast<TimedSocket*>(st);
  SocketClose(st);
  std::free(t->host);
  std::free(t->port);
  delete t->op;
  delete t;
}

int SocketNew(git_stream** out, const char* host, const char* port) {
  auto* t = new TimedSocket{};
  t->parent.version = GIT_STREAM_VERSION;
  t->parent.connect = SocketConnect;
  t->parent.read = SocketRead;
  t->parent.write = SocketWrite;
  t->parent.close = SocketClose;
  t->parent.free = SocketFree;
  // Copied because the stream uses the name and port later, in SocketConnect.
  t->host = ::strdup(host);
  t->port = ::strdup(port);
  // The zeroed struct would hold 0 here, which is a valid descriptor that SocketClose would close.
  t->s = -1;
  // Outside a watched operation the limits hold for the socket alone.
  t->op = new OpWatchPtr(currentOp ? currentOp : NewOpWatch());
  *out = &t->parent;
  return 0;
}

// One fetch or push of this thread: its sockets are shut down once the
// overall limit has passed, and a failure names the limit that ended it.
class WatchedOp {
 public:
  WatchedOp() : op_(NewOpWatch()) {
    // Set before the libgit2 call, so that streams opened during it join this operation.
    currentOp = op_;
    // The callback holds its own reference, so it finds valid state even if it fires while this
    // object is going away.
    timer_ = timer::AfterFunc(op_->deadline, [op = op_] {
      std::lock_guard l(op->mu);
      // Set under the lock before the sockets are shut, so the thread this wakes finds the reason
      // already recorded.
      op->overall = true;
      // shutdown ends waiting reads and writes but leaves the descriptor open; closing it remains
      // the stream's job.
      for (int fd : op->fds) ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~WatchedOp() {
    currentOp = nullptr;
    timer::Stop(timer_);
  }
  WatchedOp(const WatchedOp&) = delete;
  WatchedOp& operator=(const WatchedOp&) = delete;

  // The text of a failure: the limit that passed, else libgit2's own.
  std::string Error(int code) const {
    std::lock_guard l(op_->mu);
    // If both flags are set, the overall limit is the one named.
    if (op_->overall || op_->silent) return LimitText(*op_, op_->overall);
    return LastError(code);
  }

 private:
  OpWatchPtr op_;
  uint64_t timer_ = 0;
};

// Must run before other libgit2 calls; the once flag makes repeated and concurrent calls harmless.
// With a library version outside 1.5 to 1.6 the stream is not registered, and libgit2 keeps using
// its own.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    int major = 0, minor = 0, rev = 0;
    git_libgit2_version(&major, &minor, &rev);
    // The layout TimedSocket copies is that of these versions.
    if (major != 1 || minor < 5 || minor > 6) {
      log::Warn("git: libgit2 {}.{}.{}: remote operations have no time limits", major, minor, rev);
      return;
    }
    static git_stream_registration reg = {GIT_STREAM_VERSION, SocketNew, nullptr};
    if (git_stream_register(GIT_STREAM_STANDARD, &reg) < 0) log::Warn("git: socket stream not registered: {}", LastError(-1));
  });
}

// kNone covers local paths and HTTP URLs given without user and password.
enum class AuthKind { kNone, kBasic, kSsh };

// What the callbacks of one repository's remote calls need.
struct Remote {
  std::string url;
  AuthKind kind = AuthKind::kNone;
  std::string user, password, privateKey;
  std::string sshUser = "git";
  std::string knownHostsName;  // "host" or "[host]:port"
  bool tlsVerify = true;
  // Counted per operation: Fetch and Push reset it, otherwise a few successful operations would
  // use up the limit in Credentials.
  int credentialCalls = 0;
  // Written by PushUpdate during a push and read by Push afterwards.
  std::string pushError;
};

// libgit2 calls this again whenever the server turns a credential down, so without a limit a wrong
// key could be offered for ever.
int Credentials(git_credential** out, const char*, const char* userFromUrl, unsigned int allowed, void* payload) {
  auto* r = static_cast<Remote*>(payload);
  // SSH can ask for the user name first and the key second, so more than one call is normal. The
  // fourth call of an operation gives up.
  if (++r->credentialCalls > 3) {
    git_error_set_str(GIT_ERROR_NET, r->kind == AuthKind::kSsh ? "ssh authentication failed"
                                                                 : "authentication failed (401 unauthorized)");
    return GIT_EAUTH;
  }
  std::string user = userFromUrl && *userFromUrl ? userFromUrl : r->sshUser;
  if (r->kind == AuthKind::kSsh) {
    // Asked for when the URL names no user: SSH needs the name before it can offer a key.
    if (allowed & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user.c_str());
    if (allowed & GIT_CREDENTIAL_SSH_MEMORY)
      return git_credential_ssh_key_memory_new(out, user.c_str(), nullptr, r->privateKey.c_str(), nullptr);
  } else if (r->kind == AuthKind::kBasic && (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) {
    // A second call means the server refused this user and password; sending the same pair again
    // would change nothing.
    if (r->credentialCalls > 1) {
      git_error_set_str(GIT_ERROR_HTTP, "authentication failed (401 unauthorized)");
      return GIT_EAUTH;
    }
    return git_credential_userpass_plaintext_new(out, r->user.c_str(), r->password.c_str());
  }
  // Reached over HTTP when no credentials were configured, or when the server does not accept a
  // plain user and password.
  if (r->kind != AuthKind::kSsh) {
    git_error_set_str(GIT_ERROR_HTTP, "authentication required (401 unauthorized)");
    return GIT_EAUTH;
  }
  return GIT_PASSTHROUGH;
}

int CertificateCheck(git_cert* cert, int, const char* host, void* payload) {
  auto* r = static_cast<Remote*>(payload);
  if (cert->cert_type == GIT_CERT_HOSTKEY_LIBSSH2) {
    auto* hk = reinterpret_cast<git_cert_hostkey*>(cert);
    // Starts as false, so a key that is missing, unreadable or in no known-hosts store ends in the
    // refusal below.
    bool known = false;
    if (hk->type & GIT_CERT_SSH_RAW) {
      std::optional<sshutil::SshPublicKey> key;
      try {
        key = sshutil::PublicKeyFromBlob(std::string(hk->hostkey, hk->hostkey_len));
      } catch (const std::exception& e) {
        // Only logged: key stays empty and the connection is refused as unknown.
        log::Warn("git: host key of {} unreadable: {}", host ? host : "", e.what());
      }
      if (key) {
        try {
          // A match in either store is enough; the user's own known-hosts file is consulted only
          // when the first has none.
          known = sshutil::CheckKnownHosts(r->knownHostsName, r->knownHostsName, *key) ||
                  sshutil::CheckUserKnownHosts(r->knownHostsName, *key);
        } catch (const std::exception& e) {
          // The store itself failed: that is the error, not an unknown key.
          git_error_set_str(GIT_ERROR_SSH,
                            ("ssh host key of " + r->knownHostsName + " cannot be checked: " + e.what()).c_str());
          return GIT_ECERTIFICATE;
        }
      }
    }
    if (known) return 0;
    git_error_set_str(GIT_ERROR_SSH, ("ssh host key of " + r->knownHostsName + " is not known or has changed").c_str());
    return GIT_ECERTIFICATE;
  }
  // TLS: libgit2's own verification, unless the user turned it off for this repository.
  return r->tlsVerify ? GIT_PASSTHROUGH : 0;
}

// A server can reject a branch while git_remote_push itself reports success; a null status means
// the branch was accepted. The text is kept for Push to throw, because returning 0 lets the push
// finish normally.
int PushUpdate(const char* refname, const char* status, void* payload) {
  if (status) static_cast<Remote*>(payload)->pushError = std::string(refname) + ": " + status;
  return 0;
}

// The payload is a plain pointer, so the Remote must outlive the operation; GitRepository owns it
// for that reason.
git_remote_callbacks Callbacks(Remote* r) {
  git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
  cb.credentials = Credentials;
  cb.certificate_check = CertificateCheck;
  cb.push_update_reference = PushUpdate;
  cb.payload = r;
  return cb;
}

// The host name the known-hosts files use for an SSH URL.
std::string KnownHostsName(const std::string& url) {
  std::string rest = url, host, port;
  if (rest.rfind("ssh://", 0) == 0) {
    rest = rest.substr(6);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
      auto close = rest.find(']');
      host = rest.substr(1, close - 1);
      if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    } else {
      host = rest;
    }
  } else {  // git@host:path
    // Without an "@", find returns npos and npos + 1 is 0, so the whole text is kept.
    rest = rest.substr(rest.find('@') + 1);
    host = rest.substr(0, rest.find(':'));
  }
  // The default port is dropped, so a URL with ":22" and one without look up the same entry.
  return sshutil::NormalizeAddress(port.empty() || port == "22" ? host : host + ":" + port);
}

// One deleter for the libgit2 handles used here; overloading picks the matching free function from
// the pointer type. With Ptr, handles are released even when Fail throws halfway.
struct Free {
  void operator()(git_repository* p) const { git_repository_free(p); }
  void operator()(git_remote* p) const { git_remote_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_index* p) const { git_index_free(p); }
  void operator()(git_tree* p) const { git_tree_free(p); }
  void operator()(git_signature* p) const { git_signature_free(p); }
  void operator()(git_status_list* p) const { git_status_list_free(p); }
  void operator()(git_object* p) const { git_object_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// A Repository backed by a throwaway clone. Open runs once, then the file methods, then Close or
// the destructor. The remote is the truth: local state that was not pushed is overwritten by the
// next pull.
class GitRepository : public Repository {
 public:
  GitRepository(const GitConfig& c, std::string localPath, std::unique_ptr<Remote> remote)
      : config_(c), localPath_(std::move(localPath)), remote_(std::move(remote)) {}
  ~GitRepository() override { Close(); }

  void Open() {
    git_repository_init_options io = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    io.flags = GIT_REPOSITORY_INIT_MKPATH;
    // Points HEAD at the configured branch before it exists, so that the first commit into an
    // empty remote creates that branch and not git's default one.
    std::string head = "refs/heads/" + config_.branch;
    io.initial_head = head.c_str();
    git_repository* r = nullptr;
    if (int rc = git_repository_init_ext(&r, localPath_.c_str(), &io); rc < 0) Fail("git init error", rc);
    repo_.reset(r);
    git_remote* rem = nullptr;
    if (int rc = git_remote_create(&rem, repo_.get(), "origin", remote_->url.c_str()); rc < 0)
      Fail("create git remote error", rc);
    origin_.reset(rem);
    bool found = Fetch("git clone error");
    // A remote with no branches at all is accepted, and the first write creates the branch. If it
    // has others, the configured name is probably wrong, so this fails instead of starting a new
    // branch.
    if (!found) {
      // The remote has other branches but not ours: as a clone of it would.
      const git_remote_head** heads = nullptr;
      size_t n = 0;
      if (git_remote_ls(&heads, &n, origin_.get()) == 0)
        for (size_t i = 0; i < n; i++)
          if (std::string_view(heads[i]->name).rfind("refs/heads/", 0) == 0)
            throw Error("git clone error: remote branch " + config_.branch + " not found in upstream origin");
    }
    // Set only after a complete Open; it lets the first Pull skip a second fetch.
    fetched_ = true;
  }

  void Close() override {
    // The remote handle belongs to the repository handle and goes first; both go before the files
    // they use are deleted.
    origin_.reset();
    repo_.reset();
    // An empty path marks a closed repository, so the destructor's call after an explicit Close
    // does nothing.
    if (localPath_.empty()) return;
    std::error_code ec;
    fs::remove_all(localPath_, ec);
    std::string path = localPath_;
    // Cleared before the error is thrown, so a later Close does not try the removal again.
    localPath_.clear();
    if (ec) throw Error("remove " + path + ": " + ec.message());
  }

  std::optional<std::string> ReadFile(const std::string& name) override {
    Pull("pull before read error");
    return LocalRepository(localPath_).ReadFile(name);
  }

  // Pull must come first: it resets the work tree to the remote's state and would wipe out a file
  // written before it.
  void WriteFile(const std::string& name, std::string_view data) override {
    Pull("pull before write error");
    LocalRepository(localPath_).WriteFile(name, data);
    CommitAndPush("Update " + name);
  }

  void DeleteFile(const std::string& name) override {
    Pull("pull before delete error");
    std::string path = (fs::path(localPath_) / name).string();
    if (::unlink(path.c_str()) != 0) {
      // The file is already gone after the pull, so deleting it succeeds without a commit.
      if (errno == ENOENT) return;
      throw Wrap("delete file error", ErrnoError("remove", path, errno));
    }
    CommitAndPush("Delete " + name);
  }

 private:
  // Wrapped separately so that the error tells a local commit failure from a failed push.
  void CommitAndPush(const std::string& message) {
    try {
      Commit(message);
    } catch (const std::exception& e) {
      throw Wrap("commit error", e);
    }
    try {
      Push();
    } catch (const std::exception& e) {
      throw Wrap("push error", e);
    }
  }

  // Fetches the branch into refs/remotes/origin/<branch> (forced, pruned)
  // and, when the remote has it, moves the local branch and the work tree to
  // it whether or not it descends from ours. False when the remote has no
  // such branch.
  bool Fetch(const std::string& context) {
    git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
    fo.callbacks = Callbacks(remote_.get());
    // Without pruning, a branch deleted on the server would leave its old tracking reference
    // behind, and the lookup below would take it for the current state.
    fo.prune = GIT_FETCH_PRUNE;
    fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    // For branch "main" this is "+refs/heads/main:refs/remotes/origin/main". The plus accepts a
    // rewritten history instead of failing on it.
    std::string mapping = "+refs/heads/" + config_.branch + ":refs/remotes/origin/" + config_.branch;
    char* mappings[] = {mapping.data()};
    git_strarray branchMap = {mappings, 1};
    remote_->credentialCalls = 0;
    {
      // The block ends the time limit with the network part, so the local checkout is not under
      // it. The error text has to be made inside, while watch exists.
      WatchedOp watch;
      if (int rc = git_remote_fetch(origin_.get(), &branchMap, &fo, nullptr); rc < 0)
        throw Error(context + ": " + watch.Error(rc));
    }

    git_reference* tracking = nullptr;
    std::string trackingName = "refs/remotes/origin/" + config_.branch;
    int rc = git_reference_lookup(&tracking, repo_.get(), trackingName.c_str());
    // The fetch worked but brought no such branch; the caller decides whether that is an error.
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) Fail(context, rc);
    Ptr<git_reference> t(tracking);
    const git_oid* target = git_reference_target(t.get());
    git_object* commit = nullptr;
    if ((rc = git_object_lookup(&commit, repo_.get(), target, GIT_OBJECT_COMMIT)) < 0) Fail(context, rc);
    Ptr<git_object> c(commit);
    git_reference* local = nullptr;
    std::string head = "refs/heads/" + config_.branch;
    // The 1 forces the update, so an existing local branch moves even if commits that were not
    // pushed are lost from it.
    if ((rc = git_reference_create(&local, repo_.get(), head.c_str(), target, 1, "pull")) < 0) Fail(context, rc);
    Ptr<git_reference> l(local);
    if ((rc = git_repository_set_head(repo_.get(), head.c_str())) < 0) Fail(context, rc);
    git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
    co.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
    // Brings the index and the tracked files to the fetched commit; moving the reference alone
    // would leave the old contents in place.
    if ((rc = git_reset(repo_.get(), c.get(), GIT_RESET_HARD, &co)) < 0) Fail(context, rc);
    return true;
  }

  // Tells whether the local branch has a commit yet; in the clone of an empty remote it has none
  // until the first write.
  bool HasHead() {
    git_reference* ref = nullptr;
    int rc = git_reference_lookup(&ref, repo_.get(), ("refs/heads/" + config_.branch).c_str());
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) Fail("git head error", rc);
    git_reference_free(ref);
    return true;
  }

  void Pull(const std::string& context) {
    try {
      if (fetched_) {
        // The clone was fetched a moment ago by this same request.
        fetched_ = false;
        return;
      }
      bool found = Fetch("git pull error");
      // A missing remote branch is normal while the local one is missing too, as with an empty
      // remote. Once a local branch exists, the remote one has disappeared, and that is an error.
      if (!found && HasHead()) throw Error("git pull error: reference not found");
    } catch (const std::exception& e) {
      throw Wrap(context, e);
    }
  }

  void Commit(const std::string& message) {
    git_status_options so = GIT_STATUS_OPTIONS_INIT;
    // New files are untracked until they are added, so without these flags a first write would
    // look like no change.
    so.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* st = nullptr;
    if (int rc = git_status_list_new(&st, repo_.get(), &so); rc < 0) Fail("git status error", rc);
    Ptr<git_status_list> status(st);
    // Writing identical contents creates no empty commit; the Push that follows then has nothing
    // new to send.
    if (git_status_list_entrycount(status.get()) == 0) return;

    git_index* idx = nullptr;
    if (int rc = git_repository_index(&idx, repo_.get()); rc < 0) Fail("git add error", rc);
    Ptr<git_index> index(idx);
    char dot[] = ".";
    char* paths[] = {dot};
    git_strarray all = {paths, 1};
    if (int rc = git_index_add_all(index.get(), &all, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr); rc < 0)
      Fail("git add error", rc);
    // Refreshes entries already in the index and drops those whose file is gone, which is how a
    // deletion gets into the commit.
    if (int rc = git_index_update_all(index.get(), &all, nullptr, nullptr); rc < 0) Fail("git add error", rc);
    // Saves the index to disk, so later status checks start from the committed state.
    if (int rc = git_index_write(index.get()); rc < 0) Fail("git add error", rc);
    git_oid treeId;
    if (int rc = git_index_write_tree(&treeId, index.get()); rc < 0) Fail("git commit error", rc);
    git_tree* tr = nullptr;
    if (int rc = git_tree_lookup(&tr, repo_.get(), &treeId); rc < 0) Fail("git commit error", rc);
    Ptr<git_tree> tree(tr);
    git_signature* sg = nullptr;
    // A fixed author, so committing does not depend on a user name being set in git's
    // configuration.
    if (int rc = git_signature_now(&sg, "Tolvan", "tolvan@localhost"); rc < 0) Fail("git commit error", rc);
    Ptr<git_signature> sig(sg);

    Ptr<git_commit> parent;
    git_oid headId;
    // Fails while the branch has no commit; parent then stays empty and the result is a root
    // commit.
    if (git_reference_name_to_id(&headId, repo_.get(), "HEAD") == 0) {
      git_commit* p = nullptr;
      if (int rc = git_commit_lookup(&p, repo_.get(), &headId); rc < 0) Fail("git commit error", rc);
      parent.reset(p);
    }
    // Holds a null pointer for a root commit, which is fine because the parent count passed below
    // is then 0.
    const git_commit* parents[] = {parent.get()};
    git_oid id;
    // Naming "HEAD" also moves the branch it points to, and that branch is what Push sends.
    if (int rc = git_commit_create(&id, repo_.get(), "HEAD", sig.get(), sig.get(), nullptr, message.c_str(), tree.get(),
                                   parent ? 1 : 0, parents);
        rc < 0)
      Fail("git commit error", rc);
  }

  void Push() {
    git_push_options po = GIT_PUSH_OPTIONS_INIT;
    po.callbacks = Callbacks(remote_.get());
    // No plus here, unlike in Fetch: if someone else has pushed since the pull, the push fails
    // instead of overwriting their commit. The next pull then discards ours, and the change must
    // be made again.
    std::string mapping = "refs/heads/" + config_.branch + ":refs/heads/" + config_.branch;
    char* mappings[] = {mapping.data()};
    git_strarray branchMap = {mappings, 1};
    remote_->credentialCalls = 0;
    // Clears the rejection of an earlier push, which would otherwise make a successful one fail.
    remote_->pushError.clear();
    {
      WatchedOp watch;
      if (int rc = git_remote_push(origin_.get(), &branchMap, &po); rc < 0)
        throw Error("git push error: " + watch.Error(rc));
    }
    // Checked separately because a rejected branch does not make git_remote_push return an error.
    if (!remote_->pushError.empty()) throw Error("git push error: " + remote_->pushError);
  }

  GitConfig config_;
  std::string localPath_;
  std::unique_ptr<Remote> remote_;
  Ptr<git_repository> repo_;
  // Declared after repo_, so it is also destroyed before it.
  Ptr<git_remote> origin_;
  bool fetched_ = false;
};

// The URL with any user information replaced, for error texts.
std::string Redacted(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto at = url.find('@', scheme + 3), slash = url.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return url;
  return url.substr(0, scheme + 3) + "***" + url.substr(at);
}

}  // namespace

RepositoryPtr NewGitRepository(const GitConfig& c, bool allowLocal) {
  InitLibrary();
  if (c.repository.empty()) throw Error("git repository url is required");
  GitConfig config = c;
  if (config.branch.empty()) config.branch = "main";
  auto remote = std::make_unique<Remote>();
  remote->url = c.repository;
  remote->tlsVerify = c.tlsVerify;
  const std::string& url = c.repository;
  if (url.rfind("git@", 0) == 0 || url.rfind("ssh://", 0) == 0) {
    if (c.privateKey.empty()) throw Error("ssh private key is required for ssh protocol");
    try {
      // The signer is not kept; parsing it here reports a bad key before a folder is created or a
      // server contacted.
      sshutil::GetSigner(c.privateKey, "");
    } catch (const std::exception& e) {
      throw Wrap("parse ssh private key error", e);
    }
    remote->kind = AuthKind::kSsh;
    remote->privateKey = c.privateKey;
    remote->knownHostsName = KnownHostsName(url);
  } else if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
    // One of the two is enough, so an access token given as the password with an empty user works.
    if (!c.user.empty() || !c.password.empty()) {
      remote->kind = AuthKind::kBasic;
      remote->user = c.user;
      remote->password = c.password;
    }
  } else if (!allowLocal) {
    throw Error("unsupported git repository url format: " + Redacted(url));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "tolvan-git-XXXXXX").string();
  // mkdtemp creates the folder for this user only and writes its real name over the X's in tmpl,
  // which is why the string is passed on as the path afterwards.
  if (!::mkdtemp(tmpl.data())) throw Error(std::string("create temp dir error: ") + ErrnoText(errno));
  auto repo = std::make_unique<GitRepository>(config, tmpl, std::move(remote));
  repo->Open();  // on failure the destructor removes the folder
  return repo;
}

}  // namespace tolvan::repository::repository
