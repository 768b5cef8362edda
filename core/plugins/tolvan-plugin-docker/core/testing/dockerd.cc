/*
 * Plays a Docker engine for tests: it answers the engine's HTTP API from records in memory and
 * runs container commands as real processes on the host. Connections come in over a Unix socket,
 * optional TCP and TLS ports, or a relay socket that can be cut to break them. Serve picks a
 * handler by path while holding one mutex over the containers, images, volumes and networks;
 * handlers let go of it before waiting on a body, a stream or a process. A second, tiny engine
 * accepts connections and never answers.
 */
#include "core/plugins/tolvan-plugin-docker/core/testing/dockerd.h"

#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/net/pump.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/tls.h"
#include "core/common/util/myioutil/mux.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-docker/core/engine/client.h"

namespace tolvan::docker::testing {

using json = nlohmann::json;
using SysClock = std::chrono::system_clock;

namespace {

std::string Rfc3339Nano(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  // The fraction is padded to nine digits because its place values count: 5 ms is 5000000 ns and
  // must print as ".005000000Z"; without the zeros it would read as half a second.
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  return std::string(buf) + frac;
}

uint64_t HostMemory() { return uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)); }

// Kept by value in a vector, so a pointer or reference to one holds only until the vector changes.
// Code that lets go of the lock keeps the id and looks the container up again.
struct Container {
  std::string id, name, image;
  // One of "created", "running", "paused" or "exited". StatusText treats whatever is not one of
  // the first three as exited, so a new state needs a case there too.
  std::string state = "created";
  json config = json::object();      // the create body's configuration
  json hostConfig = json::object();
  std::map<std::string, std::string> labels;
  std::vector<std::string> volumes;   // anonymous volumes made for it
  std::vector<std::string> networks;  // networks it is attached to
  // Its log: what its "tolvan.test.log" command (run on the host while it
  // runs) wrote, in entries of at most 16 KiB as the engine keeps them.
  struct LogEntry {
    // 1 for standard output, 2 for standard error: the same numbers the multiplexed record header
    // carries, so ServeLogs passes them on unchanged.
    uint8_t stream;
    SysClock::time_point time;
    std::string text;
  };
  // Shared rather than owned, so that the thread filling the log and the requests reading it keep
  // it alive after the container is removed. Entries are only appended, also across restarts,
  // which keeps a reader's index valid while the lock is free.
  std::shared_ptr<std::vector<LogEntry>> log = std::make_shared<std::vector<LogEntry>>();
  // Above zero while the log command runs, and then also the number of its process group; -1
  // otherwise. Log followers take it, not the state, as the sign that more output may come.
  pid_t logPid = -1;
  bool tty = false;
  double cpu = 0;        // share of one CPU while running
  double rxPerSec = 0;   // bytes a second while running
  bool silentStats = false;  // statistics: the head and part of the body, then silence
  SysClock::time_point started{};
  int64_t created = 0;
};

// A command run in a container: the stand-in runs it on the host, in a
// folder of the container's own, with real pipes.
struct Exec {
  std::string id, container, dir;
  std::vector<std::string> cmd;
  bool attachStdin = false;
  bool started = false, running = false;
  int exitCode = 0;
  bool tty = false;
  unsigned height = 0, width = 0;
  int master = -1;  // the terminal's side of a running tty exec
};

// In the forked child: the command in the container's folder; never returns.
[[noreturn]] void ExecInChild(const Exec& e) {
  // The exit codes follow the shell's habit: 126 when the folder cannot be entered, 127 when the
  // program cannot be run. _exit is used so that the forked copy does not run the test process's
  // exit handlers or flush its buffers a second time.
  if (chdir(e.dir.c_str()) != 0) _exit(126);
  std::vector<char*> argv;
  for (auto& a : e.cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Runs the command on a new terminal of the exec's size: the terminal's
// bytes go out raw, the connection's bytes go in. setMaster publishes the
// terminal for resizes (-1 once it is closed). Returns the exit status.
int RunTtyExec(const Exec& e, const net::ConnPtr& conn, const std::function<void(int)>& setMaster) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = (unsigned short)e.height;
  ws.ws_col = (unsigned short)e.width;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw Error("openpty failed");
  pid_t pid = fork();
  if (pid == 0) {
    // A new session does two things: it lets the program take the terminal as its controlling one
    // in the next call, and it makes the pid a process group number, which the kill(-pid) calls
    // below rely on to reach the program's children too.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    // The slave may itself have been given a number from 0 to 2; closing it then would take away a
    // stream that was just set up.
    if (slave > 2) close(slave);
    ExecInChild(e);
  }
  // The parent must not keep the slave open: the read loop below ends when the last holder of that
  // side is gone, and with this copy open it would wait for ever.
  close(slave);
  setMaster(master);
  std::thread input([&] {
    char buf[32768];
    try {
      for (;;) {
        size_t n = conn->Read(buf, sizeof buf);
        if (n == 0) break;
        // write may take fewer bytes than it is given, so the rest is offered again from off until
        // the whole read has gone in.
        for (size_t off = 0; off < n;) {
          ssize_t k = write(master, buf + off, n - off);
          if (k <= 0) throw Error("terminal closed");
          off += size_t(k);
        }
      }
    } catch (const std::exception&) {
      // The caller left or the terminal closed.
    }
    // As a terminal whose far side went away: the program is hung up on.
    kill(-pid, SIGHUP);
  });
  char buf[32768];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program and its children are gone
    try {
      conn->Write(buf, size_t(n));
    } catch (const std::exception&) {
      // With the caller gone nobody reads the output, so the whole group is killed; otherwise the
      // waitpid below could wait on a program that has no reason to end.
      kill(-pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Closing the connection wakes the input thread out of its Read, so the join must come after it.
  // The terminal is closed last because that thread may still be writing to it.
  conn->Close();
  input.join();
  // The terminal is withdrawn before it is closed. A resize request uses the published number
  // under the lock, and would otherwise act on a closed descriptor, or on a new file that got the
  // same number.
  setMaster(-1);
  close(master);
  // A program ended by a signal is reported as 128 plus the signal's number, as shells do: SIGKILL
  // is 9, so it gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the command with its three streams on pipes; the output goes out as
// the engine's multiplexed records, the connection's bytes go in (to their
// end, when input is attached). Returns the exit status.
int RunExec(const Exec& e, const net::ConnPtr& conn, bool withInput, const std::function<void(int)>& started) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw Error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child drops the original pipe ends once they are copied to 0, 1 and 2. Were in[1] left
    // open, the command would hold the writing side of its own input and never see it end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    ExecInChild(e);
  }
  // The parent closes the ends the command uses. The pumps see end of file only when no one holds
  // the writing ends of out and err, so a copy kept here would hang both joins.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  started(pid);
  std::mutex wmu;
  auto pumpOut = [&](int fd, uint8_t stream) {
    char buf[32768];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // Header and bytes are joined into one string and written under wmu, as two threads share
      // the connection. A record of one stream can then not land between the other's header and
      // its payload, which would make the rest of the stream undecodable.
      std::string rec = myioutil::MuxHeader(stream, uint32_t(n)) + std::string(buf, size_t(n));
      try {
        std::lock_guard l(wmu);
        conn->Write(rec);
      } catch (const std::exception&) {
        break;
      }
    }
    close(fd);
  };
  std::thread t1(pumpOut, out[0], 1), t2(pumpOut, err[0], 2);
  std::thread input([&] {
    char buf[32768];
    try {
      // Without attached input the loop does not run and the pipe is closed at once, so a command
      // that reads its input gets end of file rather than waiting.
      while (withInput) {
        size_t n = conn->Read(buf, sizeof buf);
        if (n == 0) break;
        for (size_t off = 0; off < n;) {
          ssize_t k = write(in[1], buf + off, n - off);
          if (k <= 0) throw Error("stdin closed");
          off += size_t(k);
        }
      }
    } catch (const std::exception&) {
      // The caller left or the command closed its input: the input ends.
    }
    close(in[1]);
  });
  int status = 0;
  waitpid(pid, &status, 0);
  // The pumps are joined before the connection is closed, so output still in the pipes when the
  // command exits reaches the caller.
  t1.join();
  t2.join();
  // The command is over: its input goes with it.
  conn->Close();
  // The input thread may be blocked in conn->Read; the close just above is what lets this join
  // return.
  input.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ids and parents are held as bare hex. Replies put "sha256:" in front of them and FindImage takes
// it off again.
struct Image {
  std::string id;  // 64 hex digits
  std::vector<std::string> tags;
  uint64_t size = 0;
  std::string parent;         // the image it was made on, "" for none
  bool intermediate = false;  // a build step's: listed only with all
  std::string createdBy;
  int64_t created = 0;
};

struct Volume {
  std::string name;
  std::map<std::string, std::string> labels;
  int64_t created = 0;
};

struct Network {
  std::string id, name, driver = "bridge";
  std::map<std::string, std::string> labels;
  int64_t created = 0;
};

int64_t NowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count(); }

// The engine's filters in either JSON form: {"name":{"v":true}} or
// {"name":["v"]}. Throws on anything else, as the engine refuses it.
std::map<std::string, std::vector<std::string>> ParseFilters(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  if (text.empty()) return out;
  // Parsing without exceptions yields a discarded value for bad text. That is no object either, so
  // broken JSON and JSON of the wrong kind end in the same error.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) throw Error("invalid filter");
  for (auto& [k, v] : j.items()) {
    // The entry is made even when no value follows, so {"name":[]} gives an empty list, which the
    // matchers treat like no filter. {"label":{"a":true,"b":false}} gives just "a" for "label".
    auto& values = out[k];
    if (v.is_object()) {
      for (auto& [value, on] : v.items())
        if (on.is_boolean() && on.get<bool>()) values.push_back(value);
    } else if (v.is_array()) {
      for (auto& x : v)
        if (x.is_string()) values.push_back(x);
    } else {
      throw Error("invalid filter '" + k + "'");
    }
  }
  return out;
}

// Every "label" filter value ("key" or "key=value") holds for the labels.
bool LabelsMatch(const std::map<std::string, std::vector<std::string>>& f, const std::map<std::string, std::string>& labels) {
  auto it = f.find("label");
  if (it == f.end()) return true;
  for (const std::string& want : it->second) {
    // "env" asks only for the key, since substr up to npos is the whole text; "env=prod" also
    // compares the value, and "env=" wants an empty one. All wanted labels must hold, whereas one
    // hit is enough for names and ids.
    size_t eq = want.find('=');
    auto l = labels.find(want.substr(0, eq));
    if (l == labels.end()) return false;
    if (eq != std::string::npos && l->second != want.substr(eq + 1)) return false;
  }
  return true;
}

// A "name" filter: any of its values found in the name, as the engine's
// pattern match finds plain names.
bool NameMatches(const std::map<std::string, std::vector<std::string>>& f, const std::string& name) {
  auto it = f.find("name");
  if (it == f.end() || it->second.empty()) return true;
  for (const std::string& v : it->second)
    if (name.find(v) != std::string::npos) return true;
  return false;
}

// Ids match on a leading part, unlike names, which match anywhere. Several values are
// alternatives, and no filter or an empty one lets the id through.
bool IdMatches(const std::map<std::string, std::vector<std::string>>& f, const std::string& id) {
  auto it = f.find("id");
  if (it == f.end() || it->second.empty()) return true;
  for (const std::string& v : it->second)
    if (id.rfind(v, 0) == 0) return true;
  return false;
}

// Values that are not strings are dropped, and anything but an object, such as a null "Labels",
// gives an empty map.
std::map<std::string, std::string> LabelMap(const json& j) {
  std::map<std::string, std::string> out;
  if (j.is_object())
    for (auto& [k, v] : j.items())
      if (v.is_string()) out[k] = v;
  return out;
}

// Whether the program a container would run can be found on the host, where
// the stand-in's processes run.
bool ProgramExists(const std::string& prog) {
  // A name with a slash is tested as a path; a bare one is looked for in the folders of PATH, as
  // execvp does. Callers use the answer to give the engine's "executable file not found" text
  // before a process is started.
  if (prog.find('/') != std::string::npos) return ::access(prog.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// A colon marks a tag only after the last slash; before it, it belongs to a registry's port.
// "localhost:5000/app" gives that name and "latest", while "localhost:5000/app:2" gives
// "localhost:5000/app" and "2".
std::pair<std::string, std::string> Split(const std::string& ref) {
  size_t colon = ref.rfind(':'), slash = ref.rfind('/');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) return {ref, "latest"};
  return {ref.substr(0, colon), ref.substr(colon + 1)};
}

// Builds an id from the seed alone, so the same text gives the same id in each run. A round mixes
// in the seed and the round's number, carries the state on and adds 16 hex digits; four rounds
// fill the 64.
std::string Hex64(const std::string& seed) {
  std::string out;
  uint64_t h = 1469598103934665603ull;
  for (int round = 0; out.size() < 64; round++) {
    for (char c : seed + std::to_string(round)) h = (h ^ uint8_t(c)) * 1099511628211ull;
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    out += b;
  }
  return out.substr(0, 64);
}

// Reads a tar archive from a body entry by entry: the callback gets each
// entry's name and a reader of its bytes. Throws "unexpected EOF" for
// anything that is not a whole, well-formed archive.
void ReadTar(http::BodyReader& body, const std::function<void(const std::string&, uint64_t,
                                                               const std::function<size_t(char*, size_t)>&)>& entry) {
  // Fills the whole buffer or throws, since a body read may return less than was asked for.
  // Running out in the middle of a header, an entry or its padding is what marks an archive as cut
  // short.
  auto full = [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      size_t k = body.Read(p + got, n - got);
      if (k == 0) throw Error("unexpected EOF");
      got += k;
    }
  };
  for (;;) {
    char h[512];
    full(h, sizeof h);
    // A block of zeros ends the archive. Reading stops at the first one, and what follows it in
    // the body is left unread.
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) return;
    unsigned sum = 0;
    // The checksum covers the header with its own field, bytes 148 to 155, counted as eight
    // spaces. The sum is compared with the octal number stored there, so a body that is no tar
    // archive fails at its first block.
    for (int i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(h[i]);
    if (std::strtoul(std::string(h + 148, 8).c_str(), nullptr, 8) != sum) throw Error("unexpected EOF");
    std::string name(h, strnlen(h, 100));
    uint64_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
    uint64_t left = size;
    entry(name, size, [&](char* p, size_t n) -> size_t {
      // Reads are capped at what is left of this entry, so a callback cannot run into the next
      // header; 0 tells it the entry is over.
      size_t k = size_t(std::min<uint64_t>(n, left));
      if (k == 0) return 0;
      full(p, k);
      left -= k;
      return k;
    });
    std::vector<char> skip(64 * 1024);
    // Whatever the callback left unread is skipped here, so it may ignore an entry altogether.
    // Without this the next header would be read from the middle of the entry's data.
    while (left > 0) {
      size_t k = size_t(std::min<uint64_t>(left, skip.size()));
      full(skip.data(), k);
      left -= k;
    }
    // Entries are filled up to a multiple of 512 bytes. For 700 bytes, 700 % 512 is 188, so 324
    // are skipped, 1024 in all; the outer remainder makes it 0 rather than 512 for a size that
    // already fits.
    size_t pad = size_t((512 - size % 512) % 512);
    if (pad) full(skip.data(), pad);
  }
}

}  // namespace

// The state behind Dockerd. The server, relay and log threads use it through plain pointers, so
// the destructor has to join them all before it goes away.
struct Dockerd::Impl {
  DockerdOptions opt;
  std::unique_ptr<testpeer::TempDir> dir;
  std::string socketPath, relayPath;
  uint16_t tcpPort = 0, tlsPort = 0;
  tls::testcert::Set certs;
  std::vector<std::unique_ptr<net::Listener>> listeners;
  std::vector<std::unique_ptr<http::Server>> servers;
  std::vector<std::thread> threads;
  SysClock::time_point born = SysClock::now();
  // hardware_concurrency may return 0 when the number is not known; at least one CPU is reported,
  // so that the CPU figures stay usable.
  unsigned ncpu = std::max(1u, std::thread::hardware_concurrency());

  // Guards the records below, the log entries and the changing fields of each Exec. It is not
  // recursive: Find, FindImage, Tag and AddImage expect it to be held, while Step and the log
  // threads take it themselves and must not be called or joined under it.
  mutable std::mutex mu;
  std::vector<Container> containers;
  std::map<std::string, std::shared_ptr<Exec>> execs;
  std::vector<Image> images;
  std::map<std::string, Volume> volumes;
  std::vector<Network> networks;
  std::map<std::string, int64_t> requests;
  std::atomic<int64_t> connections{0};
  std::condition_variable logCv;  // a log grew or a container stopped
  std::atomic<int64_t> openLogs{0};
  std::mutex logThreadsMu;
  std::vector<std::thread> logThreads;

  // Starts the container's log command, if it has one: its output goes to
  // the log (one stream with a terminal), and its end stops the container.
  void StartLog(Container& c) {
    auto cmd = c.labels.find("tolvan.test.log");
    if (cmd == c.labels.end()) return;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw Error("pipe failed");
    std::string dir = this->dir->path() + "/rootfs-" + c.id.substr(0, 12);
    ::mkdir(dir.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
      // The command gets a process group of its own, so that StopLog can kill the shell and all it
      // started with one signal, without touching the test process.
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      // With a terminal both streams share one pipe and the log records them all as stream 1. The
      // error pipe then has no writer left, and its pump ends at once.
      dup2(c.tty ? out[1] : err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1], devnull}) close(fd);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execl("/bin/sh", "sh", "-c", cmd->second.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Once these copies are closed the command's side holds the only writing ends, so the pumps
    // end when it does.
    close(out[1]);
    close(err[1]);
    c.logPid = pid;
    // The thread gets the log and the id, not the Container reference: the vector may move or drop
    // the container while the command runs.
    auto log = c.log;
    std::string id = c.id;
    std::lock_guard g(logThreadsMu);
    logThreads.emplace_back([this, out = out[0], err = err[0], log, id, pid] {
      auto pump = [&](int fd, uint8_t stream) {
        char buf[16384];
        std::string line;
        for (;;) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          line.append(buf, size_t(n));
          // Whole lines, and pieces of 16 KiB of a longer one.
          for (size_t nl; (nl = line.find('\n')) != std::string::npos || line.size() >= 16384;) {
            // With a newline at index 5 the first 6 bytes are cut, newline included. A newline at
            // 20000, or none in a text of 16384 bytes or more, cuts 16384 bytes and leaves the
            // rest for the next turn; a shorter text without a newline waits for more.
            size_t cut = nl != std::string::npos && nl < 16384 ? nl + 1 : 16384;
            std::lock_guard l(mu);
            log->push_back({stream, SysClock::now(), line.substr(0, cut)});
            line.erase(0, cut);
            logCv.notify_all();
          }
        }
        // A last line without a newline is kept too. Followers hear of it through the notify that
        // comes when the command has been waited for.
        if (!line.empty()) {
          std::lock_guard l(mu);
          log->push_back({stream, SysClock::now(), line});
        }
        close(fd);
      };
      std::thread e([&] { pump(err, 2); });
      pump(out, 1);
      e.join();
      int status = 0;
      waitpid(pid, &status, 0);
      std::lock_guard l(mu);
      // The pid is compared because the container may have been removed, stopped or restarted
      // meanwhile. After a restart logPid belongs to the new command, and the end of the old one
      // must not mark the new run as exited.
      if (Container* c = Find(id); c && c->logPid == pid) {
        c->logPid = -1;
        if (c->state == "running") c->state = "exited";
      }
      logCv.notify_all();
    });
  }

  void StopLog(Container& c) {
    // The minus sign addresses the whole process group. Zero or less must never get here: kill
    // would take 0 as the caller's own group, and 1, from -1, as a single process.
    if (c.logPid > 0) ::kill(-c.logPid, SIGKILL);
    c.logPid = -1;
    logCv.notify_all();
  }

  // GET /containers/{id}/logs, the lock held on entry.
  void ServeLogs(http::ResponseWriter& w, http::Request& r, Container& c, std::unique_lock<std::mutex>& l) {
    auto on = [&](const char* k) { return r.Query().Get(k) == "1" || r.Query().Get(k) == "true"; };
    bool out = on("stdout"), err = on("stderr"), stamps = on("timestamps"), follow = on("follow");
    if (!out && !err) return Message(w, 400, "Bad parameters: you must choose at least one stream");
    std::string tail = r.Query().Get("tail");
    // Taken while the lock is still held. After the unlock below, c may no longer point at this
    // container, so the rest works from these copies.
    auto log = c.log;
    std::string id = c.id;
    bool tty = c.tty;
    auto wanted = [&](const Container::LogEntry& e) { return tty || (e.stream == 1 ? out : err); };
    size_t from = 0;
    if (!tail.empty() && tail != "all") {
      long long n = std::atoll(tail.c_str());
      if (n >= 0) {
        size_t count = 0;
        from = log->size();
        // Walks back from the end until n wanted entries have been passed. With entries out, err,
        // out, err and only standard output asked for, tail=1 passes the last err, counts the out
        // at index 2 and stops there.
        while (from > 0 && count < size_t(n)) {
          if (wanted((*log)[from - 1])) count++;
          from--;
        }
        while (from < log->size() && !wanted((*log)[from])) from++;
        if (n == 0) from = log->size();
      }
    }
    l.unlock();
    openLogs++;
    // Counts the stream as closed on whichever return ends it, so OpenLogStreams lets a test see
    // that a follower was let go.
    struct Done {
      std::atomic<int64_t>& n;
      ~Done() { n--; }
    } done{openLogs};
    w.Header().Set("Content-Type", tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream");
    w.WriteHeader(200);
    // The head is sent before any entry, so a follower of a silent log has its response at once
    // and does not seem to hang.
    w.Flush();
    for (;;) {
      std::vector<Container::LogEntry> batch;
      bool running;
      {
        std::unique_lock g(mu);
        // Entries are copied out under the lock and written after it, so a slow reader does not
        // hold up the log's writer or other requests.
        for (; from < log->size(); from++)
          if (wanted((*log)[from])) batch.push_back((*log)[from]);
        Container* now = Find(id);
        // Looked up anew in each turn, as the container may be gone. A container without a log
        // command counts as not running here, so following its log ends after the entries it has.
        running = now && now->logPid > 0;
        // A notify ends the wait early; the limit of 100 ms is there so that a caller who left is
        // noticed even when the log stays silent.
        if (batch.empty() && follow && running) logCv.wait_for(g, std::chrono::milliseconds(100));
      }
      std::string chunk;
      for (auto& e : batch) {
        std::string text = stamps ? Rfc3339Nano(e.time) + " " + e.text : e.text;
        // The record's length covers the time stamp as well: "hi\n" with its 30 characters of time
        // and a space is a record of 34 bytes. A terminal's log has no records and goes out as
        // plain text.
        chunk += tty ? text : myioutil::MuxHeader(e.stream, uint32_t(text.size())) + text;
      }
      try {
        if (!chunk.empty()) {
          w.Write(chunk);
          w.Flush();
        }
      } catch (const std::exception&) {
        return;
      }
      if (!follow || w.ClientGone()) return;
      // The lock was free while the chunk was written, so the end is checked again: entries added
      // since the batch was taken are sent in another turn before the stream ends.
      if (batch.empty() && !running) {
        std::lock_guard g(mu);
        if (from >= log->size()) return;
      }
    }
  }

  std::unique_ptr<net::Listener> relay;
  std::mutex relayMu;
  std::vector<net::ConnPtr> relayed;
  bool relayKilled = false;

  // Exact ids and names are tried over all containers before any short id, so a container named
  // "abcd" wins over one whose id starts that way. A short id needs at least 4 digits. The pointer
  // is good until the vector changes.
  Container* Find(const std::string& ref) {
    for (auto& c : containers)
      if (c.id == ref || c.name == ref) return &c;
    for (auto& c : containers)
      if (ref.size() >= 4 && c.id.rfind(ref, 0) == 0) return &c;
    return nullptr;
  }

  // Tries the id first, whole or from 12 digits on and with or without "sha256:", then the tag.
  // "busybox" is looked up as "busybox:latest".
  Image* FindImage(const std::string& ref) {
    std::string r = ref.rfind("sha256:", 0) == 0 ? ref.substr(7) : ref;
    for (auto& i : images)
      if (i.id == r || (r.size() >= 12 && i.id.rfind(r, 0) == 0)) return &i;
    auto [repo, tag] = Split(ref);
    std::string full = repo + ":" + tag;
    for (auto& i : images)
      if (std::find(i.tags.begin(), i.tags.end(), full) != i.tags.end()) return &i;
    return nullptr;
  }

  // A tag names one image at a time: it is taken from whichever image has it before it is added
  // here, so tagging a rebuilt image leaves the former one untagged.
  void Tag(Image& img, const std::string& ref) {
    auto [repo, tag] = Split(ref);
    std::string full = repo + ":" + tag;
    for (auto& i : images) std::erase(i.tags, full);
    img.tags.push_back(full);
  }

  // An image that exists is returned as it is, its size unchanged. Adding may move the whole
  // vector, so pointers and references to images taken before the call must not be used after it.
  Image& AddImage(const std::string& id, uint64_t size) {
    for (auto& i : images)
      if (i.id == id) return i;
    Image img;
    img.id = id;
    img.size = size;
    img.created = NowSeconds();
    images.push_back(img);
    return images.back();
  }

  // A build step's image on parent: kept as an intermediate image.
  std::string Step(const std::string& parent, const std::string& line) {
    // The id comes from the parent and the line, so building the same steps again leads to the
    // same images, much like a build cache.
    std::string id = Hex64(parent + line);
    std::lock_guard g(mu);
    Image& img = AddImage(id, 4096);
    // A step that ends in an image someone has tagged must not hide it from the plain image list.
    if (img.tags.empty()) img.intermediate = true;
    img.parent = parent;
    img.createdBy = "/bin/sh -c " + line;
    return id;
  }

  static void StreamStart(http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
  }
  // One JSON object a line, flushed at once, so that the client sees a build's progress as it
  // happens.
  static void Line(http::ResponseWriter& w, const json& j) {
    w.Write(j.dump() + "\r\n");
    w.Flush();
  }

  // Answers the image and build paths and returns false for a request it does not know, which
  // Serve turns into a 404. The lock is held on entry; a build lets go of it and takes it again
  // for single steps.
  bool ServeImages(http::ResponseWriter& w, http::Request& r, const std::string& path, std::unique_lock<std::mutex>& l) {
    static const std::regex named("^/images/(.+)/(json|push|tag|history)$");
    std::smatch m;
    if (path == "/images/json" && r.method == "GET") {
      std::string all = r.Query().Get("all");
      std::map<std::string, std::vector<std::string>> f;
      if (!QueryFilters(w, r, f)) return true;
      json list = json::array();
      for (auto& i : images) {
        // Without all, a build's steps are left out, as the engine leaves
        // out untagged images that are parents of others.
        if (all != "1" && all != "true" && i.tags.empty() && (i.intermediate || HasChildren(i))) continue;
        if (auto d = f.find("dangling"); d != f.end() && !d->second.empty()) {
          bool dangling = i.tags.empty();
          if ((d->second[0] == "true" || d->second[0] == "1") != dangling) continue;
        }
        list.push_back({{"Id", "sha256:" + i.id},
                        {"ParentId", i.parent.empty() ? "" : "sha256:" + i.parent},
                        {"RepoTags", i.tags},
                        {"RepoDigests", json::array()},
                        {"Created", i.created},
                        {"Size", i.size},
                        {"SharedSize", -1},
                        {"Labels", json::object()},
                        {"Containers", -1}});
      }
      Reply(w, 200, list);
      return true;
    }
    if (path == "/images/prune" && r.method == "POST") {
      std::map<std::string, std::vector<std::string>> f;
      if (!QueryFilters(w, r, f)) return true;
      // Without a filter only untagged images go; "dangling" set to "false" or "0" takes in tagged
      // ones that no container uses.
      bool onlyDangling = true;
      if (auto d = f.find("dangling"); d != f.end() && !d->second.empty())
        onlyDangling = !(d->second[0] == "false" || d->second[0] == "0");
      json deleted = json::array();
      uint64_t reclaimed = 0;
      // An image goes only when nothing is built on it, so removing one may free its parent. The
      // search starts over after each removal, which also avoids using the index after the erase:
      // of a chain A, B, C, first C goes, then B, then A.
      for (bool again = true; again;) {
        again = false;
        for (size_t k = 0; k < images.size(); k++) {
          Image& i = images[k];
          if (ImageInUse(i) || HasChildren(i) || (onlyDangling && !i.tags.empty())) continue;
          for (auto& t : i.tags) deleted.push_back({{"Untagged", t}});
          deleted.push_back({{"Deleted", "sha256:" + i.id}});
          reclaimed += i.size;
          images.erase(images.begin() + long(k));
          again = true;
          break;
        }
      }
      // When nothing was removed, "ImagesDeleted" is null rather than an empty list.
      Reply(w, 200, {{"ImagesDeleted", deleted.empty() ? json() : deleted}, {"SpaceReclaimed", reclaimed}});
      return true;
    }
    if (path == "/build" && r.method == "POST") {
      // The archive comes in at the client's pace, so the lock is released first and other
      // requests go on during a build.
      l.unlock();
      std::string dockerfile;
      try {
        ReadTar(*r.body, [&](const std::string& name, uint64_t size, const std::function<size_t(char*, size_t)>& read) {
          // Other files, and a Dockerfile above 1 MiB, are left unread; ReadTar skips their bytes.
          if (name != r.Query().Get("dockerfile") || size > (1u << 20)) return;
          dockerfile.resize(size_t(size));
          size_t got = 0;
          while (got < dockerfile.size()) got += read(dockerfile.data() + got, dockerfile.size() - got);
        });
      } catch (const std::exception& e) {
        Message(w, 500, e.what());
        return true;
      }
      // Empty lines are dropped here, so they do not count as steps: "FROM a", an empty line and
      // "RUN b" run as 1/2 and 2/2.
      std::vector<std::string> steps;
      std::istringstream in(dockerfile);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) steps.push_back(line);
      StreamStart(w);
      std::string id;
      for (size_t i = 0; i < steps.size(); i++) {
        const std::string& s = steps[i];
        Line(w, {{"stream", "Step " + std::to_string(i + 1) + "/" + std::to_string(steps.size()) + " : " + s + "\n"}});
        if (s.rfind("FROM ", 0) == 0) {
          std::lock_guard g(mu);
          Image* base = FindImage(s.substr(5));
          if (!base) {
            std::string e = "pull access denied for " + s.substr(5) + ", repository does not exist or may require 'docker login'";
            // The head with status 200 has gone out already, so a failure can only be told as a
            // record in the stream. "errorDetail" and "error" carry the same text.
            Line(w, {{"errorDetail", {{"message", e}}}, {"error", e}});
            return true;
          }
          id = base->id;
        } else if (s.rfind("RUN ", 0) == 0) {
          Line(w, {{"stream", " ---> Running in " + Hex64(s).substr(0, 12) + "\n"}});
          std::smatch em;
          static const std::regex exitCode("exit ([0-9]+)");
          // Nothing is run: the step's result is read from its text. "RUN exit 3" fails with code
          // 3 and the message quotes "exit 3"; "exit 0", or no such words, succeeds.
          if (std::regex_search(s, em, exitCode) && em[1] != "0") {
            std::string e = "The command '/bin/sh -c " + s.substr(4) + "' returned a non-zero code: " + em[1].str();
            Line(w, {{"errorDetail", {{"code", std::stoi(em[1])}, {"message", e}}}, {"error", e}});
            return true;
          }
          Line(w, {{"stream", "Removing intermediate container " + Hex64(s).substr(0, 12) + "\n"}});
          id = Step(id, s);
        } else {
          id = Step(id, s);
        }
        Line(w, {{"stream", " ---> " + id.substr(0, 12) + "\n"}});
      }
      {
        std::lock_guard g(mu);
        // The last step's image exists by now, so this finds it and makes it a result rather than
        // a step. A Dockerfile with just a FROM line ends with the base's own id, and the tag then
        // goes to the base image.
        Image& img = AddImage(id, 1 << 20);
        img.intermediate = false;
        if (!r.Query().Get("t").empty()) Tag(img, r.Query().Get("t"));
      }
      Line(w, {{"aux", {{"ID", "sha256:" + id}}}});
      Line(w, {{"stream", "Successfully built " + id.substr(0, 12) + "\n"}});
      if (!r.Query().Get("t").empty()) Line(w, {{"stream", "Successfully tagged " + r.Query().Get("t") + "\n"}});
      return true;
    }
    if (std::regex_match(path, m, named)) {
      std::string name = m[1], op = m[2];
      Image* img = FindImage(name);
      if (!img) {
        Message(w, 404, "No such image: " + name);
        return true;
      }
      if (op == "json" && r.method == "GET") {
        Reply(w, 200, {{"Id", "sha256:" + img->id},
                       {"RepoTags", img->tags},
                       {"RepoDigests", json::array()},
                       {"Parent", img->parent.empty() ? "" : "sha256:" + img->parent},
                       {"Created", Rfc3339Nano(SysClock::time_point(std::chrono::seconds(img->created)))},
                       {"Size", img->size},
                       {"Os", "linux"},
                       {"Architecture", "amd64"},
                       {"Config", {{"Cmd", {"sh"}}, {"Env", json::array()}, {"Labels", nullptr}}}});
        return true;
      }
      if (op == "history" && r.method == "GET") {
        json items = json::array();
        // Follows the parents from the image down to its base, and stops at an image without a
        // parent or whose parent is no longer there.
        for (Image* i = img; i;) {
          items.push_back({{"Id", "sha256:" + i->id}, {"Created", i->created},
                           {"CreatedBy", i->createdBy.empty() ? "/bin/sh" : i->createdBy}, {"Tags", i->tags},
                           {"Size", i->size}, {"Comment", ""}});
          i = i->parent.empty() ? nullptr : FindImage(i->parent);
        }
        Reply(w, 200, items);
        return true;
      }
      if (op == "tag" && r.method == "POST") {
        std::string repo = r.Query().Get("repo"), tag = r.Query().Get("tag");
        if (repo.empty() || repo.find_first_of(" \t\"") != std::string::npos) {
          Message(w, 400, "invalid reference format");
          return true;
        }
        Tag(*img, repo + ":" + (tag.empty() ? "latest" : tag));
        Reply(w, 201, nullptr);
        return true;
      }
    }
    if (path.rfind("/images/", 0) == 0 && r.method == "DELETE") {
      std::string name = path.substr(8);
      Image* img = FindImage(name);
      if (!img) {
        Message(w, 404, "No such image: " + name);
        return true;
      }
      auto [repo, tag] = Split(name);
      std::erase(img->tags, repo + ":" + tag);
      Reply(w, 200, json::array({{{"Untagged", repo + ":" + tag}}}));
      return true;
    }
    return false;
  }

  // A login as the engine makes it: the registry's "/v2/" asked over plain
  // HTTP (the registries the tests run are on loopback, which the engine
  // reaches without TLS) with the credentials as Basic.
  void Auth(http::ResponseWriter& w, const json& body) {
    std::string addr = body.value("serveraddress", std::string());
    for (const char* scheme : {"http://", "https://"})
      if (addr.rfind(scheme, 0) == 0) addr = addr.substr(std::strlen(scheme));
    addr = addr.substr(0, addr.find('/'));
    std::string url = "http://" + addr + "/v2/";
    std::string status;
    try {
      auto [host, port] = net::SplitHostPort(addr);
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      net::ConnPtr c = net::DialTcp(ctx, host, port, net::DialOptions{std::chrono::seconds(10), true, true});
      cancel();
      // A registry that accepts the connection and then says nothing ends as an error after 10 s
      // instead of holding the login request.
      c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      std::string cred = body.value("username", std::string()) + ":" + body.value("password", std::string());
      c->Write("GET /v2/ HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Basic " + util::Base64StdEncode(cred) +
               "\r\nConnection: close\r\n\r\n");
      std::string head;
      char buf[4096];
      // Only the status line is needed. A registry that closes early ends the loop, and what came
      // so far is judged.
      while (head.find("\r\n") == std::string::npos) {
        size_t n = c->Read(buf, sizeof buf);
        if (n == 0) break;
        head.append(buf, n);
      }
      c->Close();
      status = head.substr(0, head.find("\r\n"));
    } catch (const std::exception& e) {
      return Message(w, 500, "Get \"" + url + "\": " + e.what());
    }
    // "HTTP/1.1 401 Unauthorized"
    size_t sp = status.find(' ');
    // For the line above, the first space is at index 8, so the code is 401 and the reason "401
    // Unauthorized". A line without a space gives code 0, which is answered as a 500 with the raw
    // text.
    int code = sp == std::string::npos ? 0 : std::atoi(status.c_str() + sp + 1);
    if (code == 200) return Reply(w, 200, {{"Status", "Login Succeeded"}, {"IdentityToken", ""}});
    std::string reason = sp == std::string::npos ? status : status.substr(sp + 1);
    return Message(w, code == 401 ? 401 : 500, "login attempt to " + url + " failed with status: " + reason);
  }

  // The query's filters; false (answered 400) when they are not the engine's form.
  static bool QueryFilters(http::ResponseWriter& w, http::Request& r, std::map<std::string, std::vector<std::string>>& f) {
    try {
      f = ParseFilters(r.Query().Get("filters"));
      return true;
    } catch (const std::exception& e) {
      Message(w, 400, e.what());
      return false;
    }
  }

  // The request's JSON body, read without the lock; false (answered 400)
  // when it is no JSON. The lock is held again on return.
  static bool ReadJsonBody(http::ResponseWriter& w, http::Request& r, std::unique_lock<std::mutex>& l, json& body) {
    std::string error;
    // A body may come slowly, so it is read with the lock free. Other requests can change the
    // records meanwhile: pointers and iterators the caller took before are void, and lookups have
    // to be made after this returns.
    l.unlock();
    try {
      body = json::parse(r.ReadBody(1 << 20));
    } catch (const std::exception& e) {
      error = e.what();
    }
    l.lock();
    if (error.empty()) return true;
    Message(w, 400, "invalid JSON: " + error);
    return false;
  }

  // A null body sends the head alone, as the 204 and 304 answers need; passing an empty object
  // instead would write "{}".
  static void Reply(http::ResponseWriter& w, int status, const json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Api-Version", "1.41");
    w.WriteHeader(status);
    if (!body.is_null()) w.Write(body.dump() + "\n");
  }
  static void Message(http::ResponseWriter& w, int status, const std::string& text) { Reply(w, status, {{"message", text}}); }

  // Makes up the counters from the time since the container started, so they grow steadily and
  // fall back to nearly nothing on a restart. A container that is not running gets the year-1
  // time, zeros and no networks.
  json Stats(const Container& c) {
    auto now = SysClock::now();
    json s;
    s["id"] = c.id;
    s["name"] = "/" + c.name;
    bool running = c.state == "running";
    double up = running ? std::chrono::duration<double>(now - c.started).count() : 0;
    s["read"] = running ? Rfc3339Nano(now) : "0001-01-01T00:00:00Z";
    s["preread"] = "0001-01-01T00:00:00Z";
    double since = std::chrono::duration<double>(now - born).count();
    // With 4 CPUs and a "tolvan.test.cpu" of 0.5, ten seconds add 5e9 ns to the container and 40e9
    // ns to the system. 5 / 40 of 4 CPUs is half of one, so the poller should show 50 %. System
    // time counts from the engine's start and so does not go back on a restart.
    s["cpu_stats"] = {{"cpu_usage", {{"total_usage", running ? uint64_t(up * c.cpu * 1e9) : 0}}},
                      {"system_cpu_usage", running ? uint64_t(since * ncpu * 1e9) : 0},
                      {"online_cpus", running ? ncpu : 0}};
    s["precpu_stats"] = {{"cpu_usage", {{"total_usage", 0}}}, {"system_cpu_usage", 0}, {"online_cpus", 0}};
    s["memory_stats"] = running ? json{{"usage", 4u << 20}, {"limit", HostMemory()}} : json::object();
    uint64_t rx = uint64_t(up * c.rxPerSec);
    // The fixed parts make the figures non-zero from the start. At 1000 bytes a second, 5 s give
    // 5000 and so 5200 received and 600 sent; a rate is a difference of two samples, in which the
    // fixed parts cancel out.
    if (running) s["networks"] = {{"eth0", {{"rx_bytes", rx + 200}, {"tx_bytes", rx / 10 + 100}}}};
    s["storage_stats"] = json::object();
    return s;
  }

  static std::string StatusText(const Container& c) {
    if (c.state == "running") return "Up";
    if (c.state == "paused") return "Up (Paused)";
    if (c.state == "created") return "Created";
    return "Exited (0)";
  }

  std::string ImageIdOf(const Container& c) {
    Image* img = FindImage(c.image);
    // An image that can no longer be found by its reference still gets an id of the right form, so
    // clients that check the field's shape can read the container.
    return "sha256:" + (img ? img->id : std::string(64, 'b'));
  }

  json NetworksOf(const Container& c) {
    json nets = json::object();
    for (const std::string& n : c.networks) {
      Network* net = FindNetwork(n);
      nets[n] = {{"NetworkID", net ? net->id : ""}, {"EndpointID", Hex64(c.id + n)}, {"Aliases", json::array()},
                 {"IPAddress", "172.17.0.2"}, {"Gateway", "172.17.0.1"}, {"IPPrefixLen", 16}, {"MacAddress", "02:42:ac:11:00:02"}};
    }
    return nets;
  }

  json MountsOf(const Container& c) {
    json mounts = json::array();
    for (const std::string& v : c.volumes)
      mounts.push_back({{"Type", "volume"}, {"Name", v}, {"Source", "/var/lib/docker/volumes/" + v + "/_data"},
                        {"Destination", "/data"}, {"Driver", "local"}, {"Mode", ""}, {"RW", true}, {"Propagation", ""}});
    return mounts;
  }

  std::string CommandOf(const Container& c) {
    std::string cmd;
    if (auto it = c.config.find("Cmd"); it != c.config.end() && it->is_array())
      for (auto& a : *it)
        if (a.is_string()) cmd += (cmd.empty() ? "" : " ") + a.get<std::string>();
    return cmd.empty() ? "sh" : cmd;
  }

  json Summary(const Container& c) {
    return {{"Id", c.id},
            {"Names", {"/" + c.name}},
            {"Image", c.image},
            {"ImageID", ImageIdOf(c)},
            {"Command", CommandOf(c)},
            {"Created", c.created},
            {"State", c.state},
            {"Status", StatusText(c)},
            {"Ports", json::array()},
            {"Labels", c.labels},
            {"HostConfig", {{"NetworkMode", c.hostConfig.value("NetworkMode", std::string("default"))}}},
            {"NetworkSettings", {{"Networks", NetworksOf(c)}}},
            {"Mounts", MountsOf(c)}};
  }

  json Inspect(const Container& c) {
    // Works on a copy: the defaults filled in for the reply do not end up in the container's
    // stored configuration.
    json config = c.config;
    config["Image"] = c.image;
    config["Labels"] = c.labels;
    if (!config.contains("Env")) config["Env"] = json::array();
    if (!config.contains("Cmd")) config["Cmd"] = json::array({"sh"});
    // A paused container counts as running here and has a start time and a pid, as its processes
    // still exist; "Paused" tells the two apart.
    bool running = c.state == "running" || c.state == "paused";
    return {{"Id", c.id},
            {"Name", "/" + c.name},
            {"Created", Rfc3339Nano(SysClock::time_point(std::chrono::seconds(c.created)))},
            {"Path", config["Cmd"].empty() ? "" : config["Cmd"][0]},
            {"Args", json::array()},
            {"State",
             {{"Status", c.state}, {"Running", running}, {"Paused", c.state == "paused"}, {"Restarting", false},
              {"OOMKilled", false}, {"Dead", false}, {"Pid", running ? 4242 : 0}, {"ExitCode", 0}, {"Error", ""},
              {"StartedAt", running ? Rfc3339Nano(c.started) : "0001-01-01T00:00:00Z"},
              {"FinishedAt", "0001-01-01T00:00:00Z"}}},
            {"Image", ImageIdOf(c)},
            {"RestartCount", 0},
            {"Driver", "overlay2"},
            {"Mounts", MountsOf(c)},
            {"Config", config},
            {"HostConfig", c.hostConfig},
            {"NetworkSettings", {{"Networks", NetworksOf(c)}, {"Ports", json::object()}}}};
  }

  Network* FindNetwork(const std::string& ref) {
    for (auto& n : networks)
      if (n.name == ref || n.id == ref) return &n;
    for (auto& n : networks)
      if (ref.size() >= 4 && n.id.rfind(ref, 0) == 0) return &n;
    return nullptr;
  }

  json NetworkRecord(const Network& n) {
    // A container's own list of networks is the one record of what is attached, and this is worked
    // out from it. Connecting, disconnecting and removing therefore have no second list to keep in
    // step.
    json attached = json::object();
    for (auto& c : containers)
      if (std::find(c.networks.begin(), c.networks.end(), n.name) != c.networks.end())
        attached[c.id] = {{"Name", c.name}, {"EndpointID", Hex64(c.id + n.name)}};
    return {{"Name", n.name},       {"Id", n.id},
            {"Created", Rfc3339Nano(SysClock::time_point(std::chrono::seconds(n.created)))},
            {"Scope", "local"},     {"Driver", n.driver},
            {"EnableIPv6", false},  {"IPAM", {{"Driver", "default"}, {"Options", nullptr}, {"Config", json::array()}}},
            {"Internal", false},    {"Attachable", false},
            {"Ingress", false},     {"Containers", attached},
            {"Options", json::object()}, {"Labels", n.labels}};
  }

  json VolumeRecord(const Volume& v) {
    return {{"Name", v.name},
            {"Driver", "local"},
            {"Mountpoint", "/var/lib/docker/volumes/" + v.name + "/_data"},
            {"CreatedAt", Rfc3339Nano(SysClock::time_point(std::chrono::seconds(v.created)))},
            {"Labels", v.labels},
            {"Scope", "local"},
            {"Options", nullptr}};
  }

  bool ImageInUse(const Image& img) {
    for (auto& c : containers) {
      // Compared by id after a lookup, so a container made from another tag or a short id of the
      // same image counts as a user too.
      Image* used = FindImage(c.image);
      if (used && used->id == img.id) return true;
    }
    return false;
  }

  bool HasChildren(const Image& img) {
    for (auto& i : images)
      if (i.parent == img.id) return true;
    return false;
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    static const std::regex versioned("^/v[0-9]+\\.[0-9]+(/.*)$");
    std::string path = r.path;
    std::smatch m;
    // The version prefix is optional and is dropped: "/v1.41/containers/json" becomes
    // "/containers/json". Requests are counted under that short path, which is what a test has to
    // pass to Requests.
    if (std::regex_match(path, m, versioned)) path = m[1];
    {
      std::lock_guard l(mu);
      requests[path]++;
    }
    if (path == "/_ping") {
      w.Header().Set("Api-Version", opt.apiVersion);
      w.Header().Set("Ostype", "linux");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      if (r.method != "HEAD") w.Write("OK");
      return;
    }
    // From here on the handlers run with the lock held. One that waits for a body, a stream or a
    // process must release it first, or all other requests stand still meanwhile.
    std::unique_lock l(mu);
    if (path == "/version") {
      return Reply(w, 200, {{"Version", "20.10.24"}, {"ApiVersion", opt.apiVersion}, {"MinAPIVersion", "1.12"}, {"Os", "linux"}, {"Arch", "amd64"}});
    }
    if (path == "/info") {
      int running = 0;
      for (auto& c : containers) running += c.state == "running";
      return Reply(w, 200, {{"ID", "TOLV:TEST"}, {"Name", "tolvan-test-engine"}, {"NCPU", ncpu}, {"MemTotal", HostMemory()},
                            {"Containers", containers.size()}, {"ContainersRunning", running}, {"ContainersPaused", 0},
                            {"ContainersStopped", int(containers.size()) - running}, {"Images", images.size()},
                            {"ServerVersion", "20.10.24"}});
    }
    if (path == "/containers/json" && r.method == "GET") {
      std::string all = r.Query().Get("all");
      std::map<std::string, std::vector<std::string>> f;
      if (!QueryFilters(w, r, f)) return;
      json list = json::array();
      for (auto& c : containers) {
        if (!(all == "1" || all == "true" || c.state == "running" || c.state == "paused")) continue;
        if (!LabelsMatch(f, c.labels) || !NameMatches(f, c.name) || !IdMatches(f, c.id)) continue;
        if (auto st = f.find("status"); st != f.end() && !st->second.empty() &&
                                        std::find(st->second.begin(), st->second.end(), c.state) == st->second.end())
          continue;
        list.push_back(Summary(c));
      }
      return Reply(w, 200, list);
    }
    if (path == "/containers/create" && r.method == "POST") {
      json body;
      if (!ReadJsonBody(w, r, l, body)) return;
      // The order matters: value() throws on a body that is no object, and asking for a string
      // throws on another type, so each test shields the next.
      if (!body.is_object() || !body.value("Image", json("")).is_string() || body.value("Image", "").empty())
        return Message(w, 400, "No command specified");
      Container c;
      c.id = strutil::HexString(util::RandKey(32));
      c.name = r.Query().Get("name");
      if (c.name.empty()) c.name = "c" + c.id.substr(0, 8);
      // The lock is held from here to the push_back, so two requests at once cannot both take the
      // name.
      if (Find(c.name)) return Message(w, 409, "Conflict. The container name \"/" + c.name + "\" is already in use");
      c.image = body["Image"];
      if (!FindImage(c.image)) return Message(w, 404, "No such image: " + c.image);
      c.created = NowSeconds();
      if (auto lb = body.find("Labels"); lb != body.end() && lb->is_object()) {
        c.cpu = std::stod(lb->value("tolvan.test.cpu", std::string("0")));
        c.rxPerSec = std::stod(lb->value("tolvan.test.rx", std::string("0")));
        c.silentStats = lb->value("tolvan.test.silent-stats", std::string()) == "1";
        c.labels = LabelMap(*lb);
      }
      if (auto h = body.find("HostConfig"); h != body.end() && h->is_object()) c.hostConfig = *h;
      std::string mode = c.hostConfig.value("NetworkMode", std::string());
      // A missing mode and "default" both mean the bridge network. Endpoints named besides are
      // added to it, and one that repeats the mode is left out, so a container does not join a
      // network twice.
      if (mode.empty() || mode == "default") mode = "bridge";
      std::vector<std::string> nets = {mode};
      if (auto n = body.find("NetworkingConfig"); n != body.end() && n->is_object())
        if (auto ep = n->find("EndpointsConfig"); ep != n->end() && ep->is_object())
          for (auto& [name, cfg] : ep->items())
            if (name != mode) nets.push_back(name);
      for (const std::string& n : nets) {
        if (!FindNetwork(n)) return Message(w, 404, "network " + n + " not found");
        // The request may give a network by id or short id, but the name is stored, because
        // NetworkRecord and the removal check compare names.
        c.networks.push_back(FindNetwork(n)->name);
      }
      // Each volume the configuration names gets an anonymous volume.
      if (auto v = body.find("Volumes"); v != body.end() && v->is_object())
        for (auto& [dest, _] : v->items()) {
          (void)dest;
          // Volumes are made after the name, image and network checks, so a request refused by one
          // of those leaves no stray volume behind.
          Volume vol;
          vol.name = strutil::HexString(util::RandKey(32));
          vol.created = NowSeconds();
          volumes[vol.name] = vol;
          c.volumes.push_back(vol.name);
        }
      body.erase("HostConfig");
      body.erase("NetworkingConfig");
      c.tty = body.value("Tty", false);
      c.config = body;
      containers.push_back(c);
      return Reply(w, 201, {{"Id", c.id}, {"Warnings", json::array()}});
    }
    if (path == "/commit" && r.method == "POST") {
      Container* c = Find(r.Query().Get("container"));
      if (!c) return Message(w, 404, "No such container: " + r.Query().Get("container"));
      Image* base = FindImage(c->image);
      std::string id = Hex64("commit " + c->id + std::to_string(images.size()) + std::to_string(NowSeconds()));
      // The parent's id is copied before AddImage, which may move the images and leave base
      // pointing at nothing.
      std::string parent = base ? base->id : "";
      Image& img = AddImage(id, 1 << 20);
      img.parent = parent;
      img.createdBy = CommandOf(*c);
      if (!r.Query().Get("repo").empty()) {
        std::string tag = r.Query().Get("tag");
        Tag(img, r.Query().Get("repo") + ":" + (tag.empty() ? "latest" : tag));
      }
      return Reply(w, 201, {{"Id", "sha256:" + id}});
    }
    if (path == "/auth" && r.method == "POST") {
      json body;
      try {
        // The lock stays free for the rest of the request: Auth touches none of the records and
        // may spend seconds talking to a registry.
        l.unlock();
        body = json::parse(r.ReadBody(1 << 20));
      } catch (const std::exception& e) {
        return Message(w, 400, std::string("invalid JSON: ") + e.what());
      }
      return Auth(w, body);
    }
    if (path == "/volumes" && r.method == "GET") {
      std::map<std::string, std::vector<std::string>> f;
      if (!QueryFilters(w, r, f)) return;
      json list = json::array();
      for (auto& [name, v] : volumes)
        if (NameMatches(f, name) && LabelsMatch(f, v.labels)) list.push_back(VolumeRecord(v));
      return Reply(w, 200, {{"Volumes", list}, {"Warnings", nullptr}});
    }
    if (path == "/volumes/create" && r.method == "POST") {
      json body;
      if (!ReadJsonBody(w, r, l, body)) return;
      Volume v;
      v.name = body.value("Name", std::string());
      if (v.name.empty()) v.name = strutil::HexString(util::RandKey(32));
      v.labels = LabelMap(body.value("Labels", json::object()));
      v.created = NowSeconds();
      // Creating a volume that exists is no error: the stored one is kept with its labels and
      // returned.
      if (!volumes.count(v.name)) volumes[v.name] = v;
      return Reply(w, 201, VolumeRecord(volumes[v.name]));
    }
    static const std::regex volumePath("^/volumes/([^/]+)$");
    if (std::regex_match(path, m, volumePath)) {
      auto it = volumes.find(m[1]);
      if (it == volumes.end()) return Message(w, 404, "get " + std::string(m[1]) + ": no such volume");
      if (r.method == "GET") return Reply(w, 200, VolumeRecord(it->second));
      if (r.method == "DELETE") {
        for (auto& c : containers)
          if (std::find(c.volumes.begin(), c.volumes.end(), it->first) != c.volumes.end())
            return Message(w, 409, "remove " + it->first + ": volume is in use - [" + c.id + "]");
        volumes.erase(it);
        return Reply(w, 204, nullptr);
      }
    }
    if (path == "/networks" && r.method == "GET") {
      std::map<std::string, std::vector<std::string>> f;
      if (!QueryFilters(w, r, f)) return;
      json list = json::array();
      for (auto& n : networks)
        if (NameMatches(f, n.name) && LabelsMatch(f, n.labels) && IdMatches(f, n.id)) list.push_back(NetworkRecord(n));
      return Reply(w, 200, list);
    }
    if (path == "/networks/create" && r.method == "POST") {
      json body;
      if (!ReadJsonBody(w, r, l, body)) return;
      Network n;
      n.name = body.value("Name", std::string());
      if (n.name.empty()) return Message(w, 400, "network name is required");
      if (FindNetwork(n.name)) return Message(w, 409, "network with name " + n.name + " already exists");
      n.id = strutil::HexString(util::RandKey(32));
      n.driver = body.value("Driver", std::string("bridge"));
      n.labels = LabelMap(body.value("Labels", json::object()));
      n.created = NowSeconds();
      networks.push_back(n);
      return Reply(w, 201, {{"Id", n.id}, {"Warning", ""}});
    }
    static const std::regex networkPath("^/networks/([^/]+)(/connect|/disconnect)?$");
    if (std::regex_match(path, m, networkPath)) {
      Network* n = FindNetwork(m[1]);
      if (!n) return Message(w, 404, "network " + std::string(m[1]) + " not found");
      std::string op = m[2];
      if (op.empty() && r.method == "GET") return Reply(w, 200, NetworkRecord(*n));
      if (op.empty() && r.method == "DELETE") {
        if (n->name == "bridge" || n->name == "host" || n->name == "none")
          return Message(w, 403, n->name + " is a pre-defined network and cannot be removed");
        for (auto& c : containers)
          if (std::find(c.networks.begin(), c.networks.end(), n->name) != c.networks.end())
            return Message(w, 403, "error while removing network: network " + n->name + " id " + n->id +
                                       " has active endpoints");
        // Copied out first, since n points into the vector that the next line rearranges.
        std::string id = n->id;
        std::erase_if(networks, [&](const Network& x) { return x.id == id; });
        return Reply(w, 204, nullptr);
      }
      if (!op.empty() && r.method == "POST") {
        // The network's name is kept because ReadJsonBody frees the lock and n may be void
        // afterwards. The container is looked up after the body for the same reason.
        std::string name = n->name;
        json body;
        if (!ReadJsonBody(w, r, l, body)) return;
        Container* c = Find(body.value("Container", std::string()));
        if (!c) return Message(w, 404, "No such container: " + body.value("Container", std::string()));
        if (op == "/connect") {
          if (std::find(c->networks.begin(), c->networks.end(), name) == c->networks.end()) c->networks.push_back(name);
        } else {
          std::erase(c->networks, name);
        }
        return Reply(w, 200, nullptr);
      }
    }
    if (path.rfind("/images/", 0) == 0 || path == "/build") {
      if (ServeImages(w, r, path, l)) return;
      return Message(w, 404, "page not found");
    }
    static const std::regex execPath("^/exec/([0-9a-f]+)/(start|json|resize)$");
    if (std::regex_match(path, m, execPath)) {
      auto it = execs.find(m[1]);
      if (it == execs.end()) return Message(w, 404, "No such exec instance: " + std::string(m[1]));
      // Holding a share keeps the record alive while the command runs without the lock.
      std::shared_ptr<Exec> e = it->second;
      if (std::string(m[2]) == "json")
        return Reply(w, 200, {{"ID", e->id}, {"Running", e->running}, {"ExitCode", e->exitCode}, {"ContainerID", e->container}});
      if (std::string(m[2]) == "resize") {
        int h = std::atoi(r.Query().Get("h").c_str()), wd = std::atoi(r.Query().Get("w").c_str());
        // atoi gives 0 for a missing or non-numeric size, so those are refused along with negative
        // ones.
        if (h <= 0 || wd <= 0) return Message(w, 400, "invalid terminal size " + std::to_string(h) + "x" + std::to_string(wd));
        if (e->master < 0) return Message(w, 409, "exec " + e->id + " is not running");
        struct winsize ws {};
        ws.ws_row = (unsigned short)h;
        ws.ws_col = (unsigned short)wd;
        ioctl(e->master, TIOCSWINSZ, &ws);
        return Reply(w, 200, nullptr);
      }
      if (e->started) return Message(w, 409, "exec " + e->id + " has already been started");
      // Both flags are set before the lock is released, so a second start of the same exec meets
      // the 409 above even if it comes at once.
      e->started = e->running = true;
      l.unlock();
      bool upgrade = strutil::AsciiLower(r.header.Get("Upgrade")) == "tcp";
      (void)r.ReadBody(1 << 16);
      // After the hijack the connection is a plain byte stream, so the response head has to be
      // written by hand. A client that asked for the upgrade gets a 101 and may send input; any
      // other gets a 200 and its command sees empty input.
      net::ConnPtr conn = w.Hijack();
      conn->Write(upgrade ? "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
                            "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n\r\n");
      // The code reported if running the command throws before there is an exit status.
      int code = 126;
      try {
        if (e->tty && !ProgramExists(e->cmd[0])) {
          // The engine's own failure, written into the stream it hijacked.
          conn->Write("OCI runtime exec failed: exec failed: unable to start container process: exec: \"" + e->cmd[0] +
                      "\": executable file not found in $PATH: unknown\r\n");
          code = 127;
        } else if (e->tty) {
          code = RunTtyExec(*e, conn, [this, e](int fd) {
            // Called from this request's thread without the lock held, so it can take it here; a
            // resize reads the field under the same lock.
            std::lock_guard g(mu);
            e->master = fd;
          });
        } else {
          code = RunExec(*e, conn, upgrade && e->attachStdin, [](int) {});
        }
      } catch (const std::exception& ex) {
        log::Warn("test engine: exec: {}", ex.what());
      }
      conn->Close();
      std::lock_guard g(mu);
      // A client learns the exit code from the exec's "json" path, so it is stored together with
      // the end of the run under one lock.
      e->running = false;
      e->exitCode = code;
      return;
    }
    static const std::regex one("^/containers/([^/]+)(/[a-z]+)?$");
    if (std::regex_match(path, m, one)) {
      std::string ref = m[1], op = m[2];
      Container* c = Find(ref);
      if (!c) return Message(w, 404, "No such container: " + ref);
      if (op.empty() && r.method == "DELETE") {
        if (c->state == "running" && r.Query().Get("force") != "1" && r.Query().Get("force") != "true")
          return Message(w, 409, "You cannot remove a running container " + c->id + ". Stop the container before attempting removal or force remove");
        // Copied because c points into the vector, and the erase below moves the containers while
        // it compares them.
        std::string id = c->id;
        // Its anonymous volumes go with it only when asked (v).
        std::string v = r.Query().Get("v");
        if (v == "1" || v == "true")
          for (const std::string& vol : c->volumes) volumes.erase(vol);
        StopLog(*c);
        std::erase_if(containers, [&](const Container& x) { return x.id == id; });
        return Reply(w, 204, nullptr);
      }
      if (op == "/json" && r.method == "GET") return Reply(w, 200, Inspect(*c));
      if (op == "/logs" && r.method == "GET") return ServeLogs(w, r, *c, l);
      if ((op == "/start" || op == "/restart") && r.method == "POST") {
        // Starting a container that is up changes nothing and answers 304; a restart goes on and
        // replaces the run.
        if (op == "/start" && (c->state == "running" || c->state == "paused")) return Reply(w, 304, nullptr);
        if (auto cmd = c->config.find("Cmd"); cmd != c->config.end() && cmd->is_array() && !cmd->empty() &&
                                               (*cmd)[0].is_string() && !ProgramExists((*cmd)[0])) {
          std::string prog = (*cmd)[0];
          return Message(w, 400,
                         "failed to create shim task: OCI runtime create failed: runc create failed: unable to start "
                         "container process: exec: \"" + prog + "\": executable file not found in $PATH: unknown");
        }
        // The old command must go first. This clears logPid, by which the old command's thread can
        // tell that its end no longer concerns the container.
        StopLog(*c);
        c->state = "running";
        // The counters in Stats count from this time, so a restart makes them fall back as a real
        // one does.
        c->started = SysClock::now();
        StartLog(*c);
        return Reply(w, 204, nullptr);
      }
      if (op == "/stop" && r.method == "POST") {
        if (c->state != "running" && c->state != "paused") return Reply(w, 304, nullptr);
        StopLog(*c);
        c->state = "exited";
        return Reply(w, 204, nullptr);
      }
      if (op == "/pause" && r.method == "POST") {
        if (c->state == "paused") return Message(w, 409, "Container " + c->id + " is already paused");
        if (c->state != "running") return Message(w, 409, "Container " + c->id + " is not running");
        c->state = "paused";
        return Reply(w, 204, nullptr);
      }
      if (op == "/unpause" && r.method == "POST") {
        if (c->state != "paused") return Message(w, 409, "Container " + c->id + " is not paused");
        c->state = "running";
        return Reply(w, 204, nullptr);
      }
      if (op == "/rename" && r.method == "POST") {
        std::string name = r.Query().Get("name");
        if (!name.empty() && name[0] == '/') name.erase(0, 1);
        if (name.empty()) return Message(w, 400, "Neither old nor new names may be empty");
        // Finding the container itself is no conflict, so renaming one to the name it has
        // succeeds.
        if (Container* other = Find(name); other && other->id != c->id)
          return Message(w, 409, "Conflict. The container name \"/" + name + "\" is already in use by container \"" +
                                     other->id + "\". You have to remove (or rename) that container to be able to reuse that name.");
        c->name = name;
        return Reply(w, 204, nullptr);
      }
      if (op == "/top" && r.method == "GET") {
        if (c->state != "running" && c->state != "paused") return Message(w, 409, "Container " + c->id + " is not running");
        return Reply(w, 200, {{"Titles", {"UID", "PID", "PPID", "C", "STIME", "TTY", "TIME", "CMD"}},
                              {"Processes", {{"root", "4242", "4200", "0", "10:00", "?", "00:00:00", CommandOf(*c)}}}});
      }
      if (op == "/exec" && r.method == "POST") {
        std::string cid = c->id;
        json body;
        if (!ReadJsonBody(w, r, l, body)) return;
        // Looked up again because the lock was free while the body was read: the container may
        // have moved, stopped or gone.
        c = Find(cid);
        if (!c) return Message(w, 404, "No such container: " + cid);
        if (c->state != "running") return Message(w, 409, "Container " + cid + " is not running");
        auto e = std::make_shared<Exec>();
        e->id = strutil::HexString(util::RandKey(32));
        e->container = cid;
        // The same folder that StartLog uses, so commands run in a container see the files its log
        // command wrote. It may exist already, and mkdir then leaves it as it is.
        e->dir = dir->path() + "/rootfs-" + cid.substr(0, 12);
        ::mkdir(e->dir.c_str(), 0755);
        e->attachStdin = body.value("AttachStdin", false);
        e->tty = body.value("Tty", false);
        // The engine's order is height first: [24, 80] is 24 rows of 80 columns. Without it the
        // terminal starts with size 0 by 0 until a resize.
        if (auto cs = body.find("ConsoleSize"); cs != body.end() && cs->is_array() && cs->size() == 2) {
          e->height = (*cs)[0].get<unsigned>();
          e->width = (*cs)[1].get<unsigned>();
        }
        if (auto cmd = body.find("Cmd"); cmd != body.end() && cmd->is_array())
          for (auto& a : *cmd) e->cmd.push_back(a.get<std::string>());
        if (e->cmd.empty()) return Message(w, 400, "No exec command specified");
        execs[e->id] = e;
        return Reply(w, 201, {{"Id", e->id}});
      }
      if (op == "/stats" && r.method == "GET") {
        json s = Stats(*c);
        if (c->silentStats) {
          std::string text = s.dump();
          // This answer may stay open for a minute, so the other requests must not wait for it.
          l.unlock();
          w.Header().Set("Content-Type", "application/json");
          w.Header().Set("Content-Length", std::to_string(text.size()));
          w.WriteHeader(200);
          // The head promises the whole length but only half is sent: of 600 bytes, 300 come and
          // then nothing. A client without a time limit of its own would wait on the rest.
          w.Write(text.substr(0, text.size() / 2));
          w.Flush();
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!w.ClientGone() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return;
        }
        return Reply(w, 200, s);
      }
    }
    return Message(w, 404, "page not found");
  }

  void Start(std::unique_ptr<net::Listener> ln) {
    auto server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    // The plain pointers stay good when the vectors grow, as the objects behind the unique_ptrs do
    // not move. The destructor joins the thread before they are freed.
    http::Server* s = server.get();
    net::Listener* l = ln.get();
    listeners.push_back(std::move(ln));
    servers.push_back(std::move(server));
    threads.emplace_back([s, l] {
      try {
        s->Serve(*l);
      } catch (const std::exception& e) {
        log::Warn("test engine: serve: {}", e.what());
      }
    });
  }

  void ServeRelay() {
    for (;;) {
      net::ConnPtr in;
      try {
        in = relay->Accept();
      } catch (const std::exception&) {
        return;
      }
      connections++;
      net::ConnPtr out;
      try {
        // The relay is a client of the main socket, so cutting it breaks connections while the
        // engine itself goes on answering there.
        out = net::DialUnix(Context(), socketPath);
      } catch (const std::exception&) {
        in->Close();
        continue;
      }
      std::lock_guard l(relayMu);
      // KillRelay may have run between the accept and this point. Without the check this pair
      // would be added after the list was emptied and would outlive the cut.
      if (relayKilled) {
        in->Close();
        out->Close();
        continue;
      }
      relayed.push_back(in);
      relayed.push_back(out);
      // One thread for each direction. They can be detached because they hold only the two
      // connections and no part of Impl.
      std::thread([in, out] { net::Pump(*in, *out); }).detach();
      std::thread([in, out] { net::Pump(*out, *in); }).detach();
    }
  }
};

Dockerd::Dockerd(DockerdOptions opt) : impl_(std::make_shared<Impl>()) {
  auto& d = *impl_;
  d.opt = std::move(opt);
  d.dir = std::make_unique<testpeer::TempDir>("tolvan-dockerd");
  ::chmod(d.dir->path().c_str(), 0755);
  d.socketPath = d.dir->path() + "/docker.sock";
  d.relayPath = d.dir->path() + "/relay.sock";
  d.Start(net::ListenUnix(d.socketPath));
  if (d.opt.tcp) {
    d.tcpPort = testpeer::FreePort();
    d.Start(net::ListenTcp("127.0.0.1", d.tcpPort));
  }
  if (d.opt.tls) {
    d.certs = tls::testcert::Make(d.dir->path());
    tls::ServerOptions so;
    so.certPem = d.certs.serverCertPem;
    so.keyPem = d.certs.serverKeyPem;
    so.clientCaPem = d.certs.caPem;
    tls::ServerConfig config(so);
    d.tlsPort = testpeer::FreePort();
    d.Start(tls::Listen(net::ListenTcp("127.0.0.1", d.tlsPort), config));
  }
  // The id comes from the reference, as in Dockerd::AddImage, so a test that adds this image again
  // gets this one back.
  d.Tag(d.AddImage(Hex64("tolvan-test/busybox:1"), 1 << 20), "tolvan-test/busybox:1");
  for (const char* n : {"bridge", "host", "none"}) {
    Network net;
    net.id = Hex64(std::string("network ") + n);
    net.name = n;
    // The driver is named like the network, except that the engine calls the one of "none" "null".
    net.driver = std::string(n) == "none" ? "null" : n;
    net.created = NowSeconds();
    d.networks.push_back(net);
  }
  d.relay = net::ListenUnix(d.relayPath);
  Impl* p = impl_.get();
  d.threads.emplace_back([p] { p->ServeRelay(); });
}

Dockerd::~Dockerd() {
  auto& d = *impl_;
  {
    // The log commands are killed first, in a scope of their own: each log thread takes this lock
    // when its command ends, so joining them with it held would never finish.
    std::lock_guard l(d.mu);
    for (auto& c : d.containers) d.StopLog(c);
  }
  {
    std::lock_guard l(d.logThreadsMu);
    for (auto& t : d.logThreads) t.join();
  }
  // Closing the relay, the servers and the listeners is what makes the threads' blocking calls
  // return, so all of it comes before the joins.
  KillRelay();
  for (auto& s : d.servers) s->Close();
  for (auto& l : d.listeners) l->Close();
  for (auto& t : d.threads) t.join();
}

std::string Dockerd::AddImage(const std::string& ref, uint64_t size) {
  std::lock_guard l(impl_->mu);
  // Without a reference the seed is the number of images so far, for example "untagged 3", so that
  // images added one after another get ids of their own and stay dangling.
  std::string id = Hex64(ref.empty() ? "untagged " + std::to_string(impl_->images.size()) : ref);
  Image& img = impl_->AddImage(id, size);
  if (!ref.empty()) impl_->Tag(img, ref);
  return id;
}

const std::string& Dockerd::SocketPath() const { return impl_->socketPath; }
uint16_t Dockerd::TcpPort() const { return impl_->tcpPort; }
uint16_t Dockerd::TlsPort() const { return impl_->tlsPort; }
const tls::testcert::Set& Dockerd::Certs() const { return impl_->certs; }
const std::string& Dockerd::RelayPath() const { return impl_->relayPath; }

void Dockerd::KillRelay() {
  auto& d = *impl_;
  std::vector<net::ConnPtr> cut;
  {
    std::lock_guard l(d.relayMu);
    // A second call does nothing, which lets a test cut the relay and the destructor call this
    // again.
    if (d.relayKilled) return;
    d.relayKilled = true;
    // The connections are taken out under the lock and closed after it, so that a close does not
    // hold up ServeRelay.
    cut.swap(d.relayed);
  }
  d.relay->Close();
  ::unlink(d.relayPath.c_str());
  for (auto& c : cut) c->Close();
}

int64_t Dockerd::Requests(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  // A path that was never asked for gives 0; find is used so that asking does not add an entry.
  auto it = impl_->requests.find(path);
  return it == impl_->requests.end() ? 0 : it->second;
}

int64_t Dockerd::Connections() const { return impl_->connections.load(); }
int64_t Dockerd::OpenLogStreams() const { return impl_->openLogs.load(); }

// An engine that takes connections and says nothing, for testing a client's time limits. The
// connections are kept in held so that they stay open until the destructor closes them.
struct SilentEngine::Impl {
  std::unique_ptr<testpeer::TempDir> dir;
  std::string path;
  std::unique_ptr<net::Listener> ln;
  std::thread accepter;
  std::mutex mu;
  std::vector<net::ConnPtr> held;
};

SilentEngine::SilentEngine() : impl_(std::make_shared<Impl>()) {
  auto& d = *impl_;
  d.dir = std::make_unique<testpeer::TempDir>("tolvan-silent-engine");
  d.path = d.dir->path() + "/docker.sock";
  d.ln = net::ListenUnix(d.path);
  Impl* p = impl_.get();
  d.accepter = std::thread([p] {
    for (;;) {
      try {
        net::ConnPtr c = p->ln->Accept();
        std::lock_guard l(p->mu);
        p->held.push_back(c);
      } catch (const std::exception&) {
        return;
      }
    }
  });
}

SilentEngine::~SilentEngine() {
  // Closing the listener makes Accept throw, which ends the thread. After the join nothing else
  // touches held, so it can be walked without the lock.
  impl_->ln->Close();
  impl_->accepter.join();
  for (auto& c : impl_->held) c->Close();
}

const std::string& SilentEngine::SocketPath() const { return impl_->path; }

}  // namespace tolvan::docker::testing
