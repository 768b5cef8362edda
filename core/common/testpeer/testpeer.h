// Test peers: real servers started by a test on a loopback port chosen at
// run time, in a temporary folder, and stopped when the test ends (or the
// test process dies: each server gets a parent-death signal, tied to the
// thread that started it, so start servers from a thread that lives as long
// as the test, such as the main thread).
//
// A new kind of server is a class like MariaDb below: a TempDir for its
// data, FreePort, a Process (as Unprivileged() when the server refuses
// root), WaitPort, and Shared() for one instance per test binary.
//
// The generic pieces (a free port, a temporary folder, a child process run
// as an unprivileged user, waiting for a port) serve every kind of server;
// MariaDb and Postgres below are built from them. A kind of server that one
// test binary shares between its tests is started once by Shared().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::testpeer {

using Duration = std::chrono::steady_clock::duration;

// A loopback TCP port that nothing listens on right now.
uint16_t FreePort();
// A socket listening on 127.0.0.1 at a port the kernel chose (set in port);
// who names the caller in the error thrown when that fails.
int ListenLoopback(uint16_t& port, const std::string& who);
// True when a TCP connection to 127.0.0.1:port succeeds within the time.
bool WaitPort(uint16_t port, Duration timeout);
// Runs fn on a thread of its own and waits up to limit for it. A call still
// running then ends the program with "hung: <what>": nothing else can get the
// thread back, and a test that hangs must fail instead.
void Within(Duration limit, const std::string& what, std::function<void()> fn);

// Holds a machine-wide lock on a fixed test port for its lifetime (blocking
// until it is free), so that test processes of several builds on one machine
// that all need that port take turns.
class PortLock {
 public:
  explicit PortLock(uint16_t port);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_ = -1;
};

// The user a server runs as: ourselves, or "nobody" when we are root (most
// database servers refuse to run as root).
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;  // true: switch to uid/gid in the child
};
RunAs Unprivileged();

// The first of the names that exists as an executable in PATH or in one of
// the extra folders; throws when none does.
std::string FindProgram(const std::vector<std::string>& names, const std::vector<std::string>& extraDirs = {});

// A folder under the temporary directory, owned by the given user, removed
// with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const RunAs& owner = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (owned like the folder) and returns its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) const;

 private:
  std::string path_;
  RunAs owner_;
};

struct ProcessOptions {
  RunAs runAs;
  std::string workDir;
  // Standard output and error go to this file (appended); empty: /dev/null.
  std::string logFile;
  std::map<std::string, std::string> env;
  // Standard input; -1: /dev/null. The caller keeps (and closes) its copy.
  int stdinFd = -1;
};

// A child process; stopped with SIGTERM (then SIGKILL) at destruction.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& opt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after grace. Returns the exit status.
  int Stop(Duration grace = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a command to its end; throws with the command's output when it
// fails or outlives the time.
std::string Run(const std::vector<std::string>& argv, const ProcessOptions& opt,
                Duration timeout = std::chrono::seconds(120));

// True when the process with this id is gone or a zombie (its new parent,
// maybe a container's first process, may never reap it): it no longer runs.
bool ProcessEnded(pid_t pid);
// Waits up to timeout for ProcessEnded; returns its last answer.
bool WaitProcessEnded(pid_t pid, Duration timeout);

// This process's open descriptors, threads and resident memory in bytes,
// from /proc.
size_t OpenDescriptors();
size_t ThreadCount();
size_t ResidentBytes();

// A forked copy of this test process running as another user (the test
// must run as root): it runs fn, reports fn's number to the parent and then
// keeps whatever fn made, through references into its copy of the caller's
// memory, until this object ends (connections of another account, its
// listeners). Uses no exec, so it needs no program on disk.
class ChildAs {
 public:
  ChildAs(uid_t uid, const std::function<int64_t()>& fn);
  ~ChildAs();
  ChildAs(const ChildAs&) = delete;
  ChildAs& operator=(const ChildAs&) = delete;
  // What fn returned; -1 when the child failed (switching user, or fn threw).
  int64_t result() const { return result_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int64_t result_ = -1;
};

// The last lines of a file, for error messages about a server that did not start.
std::string Tail(const std::string& path, size_t maxBytes = 4000);

// A MariaDB server with a root account and one ordinary account that has
// every privilege, both with passwords, reachable over TCP on 127.0.0.1.
class MariaDb {
 public:
  // extraArgs go to the server after the defaults (a later option wins).
  explicit MariaDb(const std::vector<std::string>& extraArgs = {});
  ~MariaDb();
  static MariaDb& Shared();

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string socket() const;
  std::string rootUser() const { return "root"; }
  std::string rootPassword() const { return "root-secret-1"; }
  std::string user() const { return "tolvan"; }
  std::string password() const { return "tolvan-secret-1"; }
  // Runs SQL as root with the command-line client; returns its batch output.
  std::string Sql(const std::string& sql) const;
  const std::string& dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
};

// What a test asks of its PostgreSQL server beyond the defaults.
struct PostgresOptions {
  // Files written into the server's folder, owned by its account, 0600
  // (certificates and keys); "{dir}" in settings names that folder.
  std::map<std::string, std::string> files;
  // Server settings, "name=value" each.
  std::vector<std::string> settings;
  // pg_hba.conf lines put before initdb's own, so that they match first.
  std::vector<std::string> hbaLines;
  // Statements run as the superuser once the server accepts sessions (roles
  // and their settings), after the ordinary user and database exist.
  std::vector<std::string> setup;
};

// A PostgreSQL server with the superuser "postgres" and one ordinary user
// (owner of the database "tolvan"), both with passwords (scram-sha-256).
class Postgres {
 public:
  Postgres() : Postgres(PostgresOptions{}) {}
  explicit Postgres(const PostgresOptions& options);
  ~Postgres();
  static Postgres& Shared();

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string superUser() const { return "postgres"; }
  std::string superPassword() const { return "postgres-secret-1"; }
  std::string user() const { return "tolvan"; }
  std::string password() const { return "tolvan-secret-1"; }
  std::string database() const { return "tolvan"; }
  // Runs SQL as the superuser with psql; returns its unaligned output.
  std::string Sql(const std::string& sql, const std::string& db = "postgres") const;
  // The folder of the server's programs (initdb, postgres, psql).
  static std::string BinDir();
  const std::string& dir() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
  RunAs runAs_;
};

}  // namespace tolvan::testpeer
