/*
 * Starts throwaway database servers and other child processes for tests, and measures the test
 * process itself. A server's constructor makes a temporary folder, prepares the data in it, picks
 * a port, starts a child process and polls until the port answers; short commands such as the SQL
 * clients go through Run, which uses the same Process class and turns a failing exit into an
 * exception. Folders and processes belong to the objects that made them, and a process must end
 * before its folder is removed. Setup failures are mostly reported by throwing, so a constructor
 * that returns has left a server ready for use.
 */
#include "core/common/testpeer/testpeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/common/runtime/error.h"
#include "core/common/runtime/fs.h"

namespace tolvan::testpeer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
std::runtime_error Fail(const std::string& what) { return std::runtime_error("testpeer: " + what); }

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

// The socket stays open from bind to return, so nobody else can take the port in between, unlike
// with FreePort. The caller owns the descriptor, and port is set only on success.
int ListenLoopback(uint16_t& port, const std::string& who) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(who + ": socket: " + ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string e = ErrnoText(errno);
    ::close(fd);
    throw std::runtime_error(who + ": listen: " + e);
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The port field stays 0, so bind lets the kernel choose and getsockname tells which port it was.
// After the close nothing reserves the number, so another process may take it before the server
// binds it; that is why the server constructors try up to three times.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw Fail("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void Within(Duration limit, const std::string& what, std::function<void()> fn) {
  // The promise is shared because the caller may return while the other thread is still inside
  // set_value; its last owner frees it. If fn throws, the exception leaves the thread and
  // std::terminate ends the program.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "hung: %s\n", what.c_str());
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, which could block on something the
    // stuck thread holds. That also skips flushing, hence the fflush before it.
    std::_Exit(1);
  }
}

// A success is a real connection that is closed at once, so the server sees a session that sends
// nothing. With a refused port, 200 ms allows about four tries, 50 ms apart; a timeout of zero
// makes none and returns false.
bool WaitPort(uint16_t port, Duration timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

RunAs Unprivileged() {
  RunAs r;
  r.uid = geteuid();
  r.gid = getegid();
  // Only root can switch accounts, so anyone else keeps their own ids and drop stays false, which
  // makes the chown and setuid steps elsewhere do nothing.
  if (r.uid != 0) return r;
  struct passwd* pw = getpwnam("nobody");
  if (!pw) throw Fail("running as root and there is no user nobody");
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  r.drop = true;
  return r;
}

// The extra folders are searched first, then PATH, then the system folders, which a normal user's
// PATH may lack. Names come before folders: with {"mariadbd", "mysqld"}, a mariadbd in the last
// folder beats a mysqld in the first.
std::string FindProgram(const std::vector<std::string>& names, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> dirs = extraDirs;
  if (const char* p = getenv("PATH")) {
    std::stringstream ss(p);
    std::string d;
    while (std::getline(ss, d, ':'))
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) dirs.push_back(d);
  for (auto& n : names)
    for (auto& d : dirs) {
      std::string p = d + "/" + n;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  std::string all;
  for (auto& n : names) all += " " + n;
  throw Fail("none of these programs is installed:" + all);
}

TempDir::TempDir(const std::string& prefix, const RunAs& owner) : owner_(owner) {
  fs::path base = fs::temp_directory_path();
  // A folder for another user must sit where that user can reach it.
  struct stat st{};
  // A base with mode 0700 has no execute bit for others (0700 & 0001 is 0), so /tmp is used
  // instead; one with mode 1777 is kept.
  if (owner.drop && (stat(base.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))) base = "/tmp";
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X characters inside tmpl itself and creates the folder with mode 0700, so
  // another account needs the chown below to get in.
  if (!mkdtemp(tmpl.data())) throw Fail("mkdtemp failed: " + ErrnoText(errno));
  path_ = tmpl;
  if (owner.drop && chown(path_.c_str(), owner.uid, owner.gid) != 0) throw Fail("chown " + path_ + " failed");
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of a destructor. Processes
  // that write here must have ended; the server classes declare dir_ before proc_, so proc_ is
  // destroyed first.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, mode_t mode) const {
  std::string p = path_ + "/" + name;
  {
    // The inner block closes the file, and so flushes it, before its mode and owner change and
    // before anyone is given its path.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw Fail("cannot write " + p);
  }
  chmod(p.c_str(), mode);
  if (owner_.drop && chown(p.c_str(), owner_.uid, owner_.gid) != 0) throw Fail("chown " + p + " failed");
  return p;
}

PortLock::PortLock(uint16_t port) {
  std::string path = "/tmp/tolvan-test-port-" + std::to_string(port) + ".lock";
  // An flock belongs to the open file and would survive in any process that inherits the
  // descriptor. O_CLOEXEC keeps a started server from holding the lock after this object is gone.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Fail("cannot open " + path);
  // The umask trims the mode given to open, for example 0666 to 0644 under umask 022, but not the
  // one given to fchmod. For an account that does not own the file the call fails, and that is
  // ignored.
  fchmod(fd_, 0666);  // shared by every account that runs the tests
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw Fail("cannot lock " + path);
  }
}

// Closing the descriptor releases the lock. The file stays: if it were deleted, one process could
// lock the old file and another a new one of the same name, both at once.
PortLock::~PortLock() { close(fd_); }

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& opt) {
  if (argv.empty()) throw Fail("no command");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    // A variable that opt.env sets is left out here and appended below, so the child sees one
    // value. With LC_ALL set to C, an inherited LC_ALL=de_DE is dropped and LC_ALL=C added.
    if (!opt.env.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (auto& [k, v] : opt.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of envText, so they are taken only once it is complete:
  // growing the vector moves its strings, and short ones hold their characters inside the object.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Opened before the fork with this process's rights, so a child that changes user needs no
  // access to the path. Appending keeps the output of earlier attempts that used the same file.
  int logFd = open(opt.logFile.empty() ? "/dev/null" : opt.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) throw Fail("cannot open " + opt.logFile);
  if (opt.runAs.drop && !opt.logFile.empty() && fchown(logFd, opt.runAs.uid, opt.runAs.gid) != 0) {
  }
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Read before the fork, so that the child can compare it with its own parent later.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(logFd);
    close(nullFd);
    throw Fail("fork failed");
  }
  if (pid == 0) {
    // A server starts with no signal blocked, whatever this thread blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child leads a process group of its own, which lets Stop kill it together with the
    // helpers it started.
    setpgid(0, 0);
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive execve while the
    // originals close.
    dup2(opt.stdinFd >= 0 ? opt.stdinFd : nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    if (!opt.workDir.empty() && chdir(opt.workDir.c_str()) != 0) _exit(126);
    if (opt.runAs.drop) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. Any failure exits, so the program never runs with more rights than asked for.
      if (setgroups(0, nullptr) != 0 || setgid(opt.runAs.gid) != 0 || setuid(opt.runAs.uid) != 0) _exit(126);
    }
    // After the change of user: a change of credentials clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will ever come; the child then
    // already has another parent and leaves by itself.
    if (getppid() != parent) _exit(1);
    // execve does not search PATH, so argv[0] must be a path, such as one from FindProgram. A
    // failed exec shows up only as exit code 127, since the constructor has long returned.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(logFd);
  close(nullFd);
  pid_ = pid;
}

// Collects the exit status without blocking, and only once: after that the kernel may give the pid
// to another process, so reaped_ guards every later waitpid and kill in this class.
bool Process::Running() {
  if (reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. Calling it again is
// harmless and gives the saved status.
int Process::Stop(Duration grace) {
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  auto until = Clock::now() + grace;
  while (Clock::now() < until) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The negative pid reaches the whole group. The second kill covers a child that has not yet made
  // its group.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status_, 0);
  reaped_ = true;
  return status_;
}

Process::~Process() { Stop(); }

bool ProcessEnded(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No readable entry in /proc means that the process is gone.
  if (!std::getline(f, stat)) return true;
  // "pid (name) state ...": the name may hold anything, the state follows its last ')'.
  auto close = stat.rfind(')');
  // In "42 (sh) Z 1" the last ')' is at index 6, so the state is at index 8: Z, a zombie.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitProcessEnded(pid_t pid, Duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The state is checked before the clock, so even a zero timeout gets one real answer.
  while (!ProcessEnded(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Tail(const std::string& path, size_t maxBytes) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Cuts by bytes, so the result may begin in the middle of a line: of 5000 bytes with the default
  // limit, the first 1000 are dropped. A file that cannot be opened gives an empty string, which
  // lets callers use this while reporting another error.
  return s.size() > maxBytes ? s.substr(s.size() - maxBytes) : s;
}

std::string Run(const std::vector<std::string>& argv, const ProcessOptions& opt, Duration timeout) {
  std::string tmpl = "/tmp/testpeer-run-XXXXXX";
  // Process opens the file again by name, so this descriptor is not needed.
  close(localfs::CreateTemp(tmpl));
  ProcessOptions o = opt;
  o.logFile = tmpl;
  if (o.runAs.drop) chown(tmpl.c_str(), o.runAs.uid, o.runAs.gid);
  int status;
  {
    Process p(argv, o);
    auto until = Clock::now() + timeout;
    while (p.Running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // For a command that has ended this just returns its status. At the time limit it sends
    // SIGTERM and, a second later, SIGKILL.
    status = p.Stop(std::chrono::seconds(1));
  }
  std::string out = Tail(tmpl, 1 << 20);
  unlink(tmpl.c_str());
  // The status in the message is the raw one: exit code 1 reads as 256, and a program that could
  // not be executed (127) as 32512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw Fail("command failed (status " + std::to_string(status) + "): " + cmd + "\n" + out.substr(0, 4000));
  }
  return out;
}

// ---- MariaDB ----

MariaDb::MariaDb(const std::vector<std::string>& extraArgs) {
  std::string installDb = FindProgram({"mariadb-install-db", "mysql_install_db"});
  std::string server = FindProgram({"mariadbd", "mysqld"});
  // mariadbd runs as root only when told so; as anyone else it runs as that user.
  bool root = geteuid() == 0;
  dir_ = std::make_unique<TempDir>("tolvan-mariadb-");
  std::string data = dir_->path() + "/data";
  // A temporary folder of its own: the bootstrap's temporary tables must not
  // meet another server's, or another test's clean-up, in the shared /tmp.
  std::string tmp = dir_->path() + "/tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::string> userArg;
  if (root) userArg = {"--user=root"};
  std::vector<std::string> install = {installDb, "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                                      "--skip-test-db", "--tmpdir=" + tmp};
  install.insert(install.end(), userArg.begin(), userArg.end());
  Run(install, {});
  std::string init = dir_->Write("init.sql",
                                 "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + rootPassword() + "';\n"
                                 "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';\n"
                                 "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '" + rootPassword() + "';\n"
                                 "GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;\n"
                                 "CREATE USER '" + user() + "'@'%' IDENTIFIED BY '" + password() + "';\n"
                                 "GRANT ALL ON *.* TO '" + user() + "'@'%';\n"
                                 "FLUSH PRIVILEGES;\n");
  std::string log = dir_->path() + "/error.log";
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = FreePort();
    // Durability is given up for speed, since the data goes away with the folder. The caller's
    // arguments come last so that they can override these.
    std::vector<std::string> args = {server, "--no-defaults", "--datadir=" + data, "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1", "--socket=" + socket(), "--tmpdir=" + tmp,
                                     "--pid-file=" + dir_->path() + "/mariadb.pid", "--log-error=" + log,
                                     "--init-file=" + init, "--skip-name-resolve", "--innodb-buffer-pool-size=64M",
                                     "--innodb-log-file-size=16M", "--innodb-flush-log-at-trx-commit=0",
                                     "--max-connections=200", "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci"};
    args.insert(args.end(), userArg.begin(), userArg.end());
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    proc_ = std::make_unique<Process>(args, ProcessOptions{});
    auto until = Clock::now() + std::chrono::seconds(60);
    // Ends early when the server exits, so a failed start does not cost the full minute.
    while (Clock::now() < until && proc_->Running()) {
      if (WaitPort(port_, std::chrono::milliseconds(200))) return;
    }
    proc_->Stop();
    // The port may have been taken between choosing and binding it; the
    // init file must not run twice, so a retry starts from a clean slate.
    if (Tail(log).find("Address already in use") == std::string::npos) break;
  }
  throw Fail("mariadb did not start:\n" + Tail(log));
}

MariaDb::~MariaDb() {
  if (proc_) proc_->Stop(std::chrono::seconds(20));
}

std::string MariaDb::socket() const { return dir_->path() + "/mariadb.sock"; }

// Built on the first call and destroyed at program exit. The thread that makes this call is the
// one the server's parent-death signal is tied to. If construction throws, the next call tries
// again.
MariaDb& MariaDb::Shared() {
  static MariaDb db;
  return db;
}

std::string MariaDb::Sql(const std::string& sql) const {
  std::string client = FindProgram({"mariadb", "mysql"});
  // The password is joined to -p because the client would take a separate word for a database name
  // and prompt for the password.
  return Run({client, "--no-defaults", "--batch", "--skip-column-names", "-h", host(), "-P", std::to_string(port_),
              "-u", rootUser(), "-p" + rootPassword(), "-e", sql},
             {});
}

// ---- PostgreSQL ----

std::string Postgres::BinDir() {
  // Debian keeps the server programs in a folder per version outside PATH; the lowest version
  // found wins. Otherwise the folder is cut from the path found: /opt/pg/bin/postgres gives
  // /opt/pg/bin.
  for (const char* d : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"})
    if (access((std::string(d) + "/postgres").c_str(), X_OK) == 0) return d;
  std::string p = FindProgram({"postgres"});
  return p.substr(0, p.rfind('/'));
}

Postgres::Postgres(const PostgresOptions& options) : runAs_(Unprivileged()) {
  std::string bin = BinDir();
  dir_ = std::make_unique<TempDir>("tolvan-postgres-", runAs_);
  std::string data = dir_->path() + "/data";
  std::string pw = dir_->Write("pwfile", superPassword() + "\n");
  ProcessOptions opt;
  opt.runAs = runAs_;
  // The unprivileged account may be unable to enter the folder the tests run in.
  opt.workDir = dir_->path();
  opt.env = {{"LC_ALL", "C"}, {"LANG", "C"}};
  Run({bin + "/initdb", "-D", data, "-U", superUser(), "--auth=scram-sha-256", "--pwfile=" + pw, "-E", "UTF8",
       "--no-locale", "--no-sync", "--no-instructions"},
      opt);
  for (const auto& [name, content] : options.files) dir_->Write(name, content);
  if (!options.hbaLines.empty()) {
    std::string hba = data + "/pg_hba.conf";
    std::ifstream in(hba);
    std::stringstream old;
    old << in.rdbuf();
    std::string lines;
    for (const auto& l : options.hbaLines) lines += l + "\n";
    // The old text was read in full before this truncates the file. Rewriting it in place keeps
    // its owner, so the server's account can still read it.
    std::ofstream(hba, std::ios::trunc) << lines << old.str();
  }
  std::vector<std::string> extra;
  for (std::string setting : options.settings) {
    // Works on a copy of the setting and replaces each "{dir}", five characters long:
    // "ssl_cert_file={dir}/a.crt" becomes "ssl_cert_file=/tmp/tolvan-postgres-Ab12Cd/a.crt".
    for (size_t at; (at = setting.find("{dir}")) != std::string::npos;) setting.replace(at, 5, dir_->path());
    extra.push_back("-c");
    extra.push_back(setting);
  }
  std::string log = dir_->path() + "/server.log";
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = FreePort();
    ProcessOptions so = opt;
    so.logFile = log;
    std::vector<std::string> argv{bin + "/postgres", "-D", data, "-p", std::to_string(port_), "-k", dir_->path(), "-c",
                                  "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                                  "full_page_writes=off", "-c", "max_connections=200", "-c", "shared_buffers=32MB"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv, so);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && proc_->Running()) {
      if (!WaitPort(port_, std::chrono::milliseconds(200))) continue;
      // The server listens before it accepts sessions: ask pg_isready.
      try {
        // pg_isready exits with a nonzero code until sessions are accepted, which Run turns into
        // an exception; the catch waits and goes round again, checking that the server still runs.
        Run({bin + "/pg_isready", "-q", "-h", host(), "-p", std::to_string(port_)}, {}, std::chrono::seconds(5));
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // The user must exist before the database it owns. Each statement has its own psql call
      // because CREATE DATABASE cannot run inside a transaction, and several statements in one -c
      // would share one.
      Sql("CREATE USER " + user() + " PASSWORD '" + password() + "'");
      Sql("CREATE DATABASE " + database() + " OWNER " + user());
      for (const auto& sql : options.setup) Sql(sql);
      return;
    }
    proc_->Stop();
    if (Tail(log).find("already in use") == std::string::npos) break;
  }
  throw Fail("postgres did not start:\n" + Tail(log));
}

Postgres::~Postgres() {
  // SIGTERM is a smart shutdown that waits for sessions; SIGINT ends them.
  if (proc_ && proc_->Running()) {
    // The SIGTERM that Stop sends next does not turn the fast shutdown back into a waiting one.
    kill(proc_->pid(), SIGINT);
    proc_->Stop(std::chrono::seconds(20));
  }
}

Postgres& Postgres::Shared() {
  static Postgres pg;
  return pg;
}

std::string Postgres::Sql(const std::string& sql, const std::string& db) const {
  ProcessOptions o;
  // psql takes the password from the environment, so it does not prompt. An SQL error makes it
  // exit with a nonzero code, and Run throws.
  o.env = {{"PGPASSWORD", superPassword()}};
  return Run({BinDir() + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", host(), "-p", std::to_string(port_), "-U",
              superUser(), "-d", db, "-c", sql},
             o);
}

// The count includes the descriptor that the iterator itself holds on the folder, so compare two
// results instead of relying on one.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

size_t ResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // "VmRSS:    1234 kB" gives 1234, as stoull skips the spaces and stops at the unit, and so
  // 1263616 bytes. Without such a line the result is 0.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

ChildAs::ChildAs(uid_t uid, const std::function<int64_t()>& fn) {
  // The report pipe carries fn's number to the parent; the hold pipe keeps the child alive until
  // the parent closes its end.
  int report[2], hold[2];
  if (pipe(report) != 0) return;
  if (pipe(hold) != 0) {
    close(report[0]);
    close(report[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(report[0]);
    // The child must drop its own copy of the write end, or its read below would never see the end
    // of the pipe.
    close(hold[1]);
    int64_t result = -1;
    if (setgid(uid) == 0 && setuid(uid) == 0) {
      try {
        result = fn();
      } catch (...) {
        result = -1;
      }
    }
    [[maybe_unused]] auto w = write(report[1], &result, sizeof(result));
    char b;
    [[maybe_unused]] auto r = read(hold[0], &b, 1);  // until released
    // Skips destructors and exit handlers, which in this copy of the test process could act on
    // servers and files that belong to the parent.
    _exit(0);
  }
  close(report[1]);
  close(hold[0]);
  release_ = hold[1];
  // Blocks until fn has finished. A child that dies first closes the pipe, the read comes up short
  // and the result is -1.
  if (pid_ > 0 && read(report[0], &result_, sizeof(result_)) != sizeof(result_)) result_ = -1;
  close(report[0]);
}

ChildAs::~ChildAs() {
  // Closing the pipe releases the child, so it has to come before the wait.
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

}  // namespace tolvan::testpeer
