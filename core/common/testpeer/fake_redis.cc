/*
 * One thread accepts connections and gives each a thread of its own, which gathers bytes, cuts
 * whole commands from them, records each and sends what the table's handler returns. The mutex
 * guards the record, the open descriptors, the connection count and the stop flag; the table stays
 * unchanged after construction and is read without it. Handlers run outside the lock, so those of
 * two connections may run at the same time and must guard state they share.
 */
#include "core/common/testpeer/fake_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/common/runtime/error.h"
#include "core/common/testpeer/testpeer.h"

namespace tolvan::testpeer {

namespace resp {
// Simple and error replies end at the first line break, so s must not contain one.
std::string Simple(const std::string& s) { return "+" + s + "\r\n"; }
std::string Err(const std::string& s) { return "-" + s + "\r\n"; }
std::string Int(int64_t n) { return ":" + std::to_string(n) + "\r\n"; }
// The length counts bytes, so s may hold line breaks or zeros: "abc" becomes $3, the three bytes
// and a closing CRLF.
std::string Bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
std::string Nil() { return "$-1\r\n"; }
std::string Array(const std::vector<std::string>& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (auto& i : items) out += i;
  return out;
}
// {"a", "bc"} gives *2, then $1 a and $2 bc, each part ended by CRLF.
std::string Bulks(const std::vector<std::string>& items) {
  std::vector<std::string> b;
  for (auto& i : items) b.push_back(Bulk(i));
  return Array(b);
}
}  // namespace resp

namespace {

std::string Upper(std::string s) {
  // The cast matters for bytes above 127, which may be negative as char and are not valid for
  // toupper.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One command from the front of buf, or nothing when it is not whole yet.
// Takes RESP arrays of bulk strings and inline commands, as Redis does.
std::optional<std::vector<std::string>> TakeCommand(std::string& buf) {
  size_t eol = buf.find("\r\n");
  if (eol == std::string::npos) return std::nullopt;
  std::vector<std::string> args;
  // An inline command is split at blanks, without quoting. A bare line break gives an empty list,
  // which is taken from buf and ignored by Serve.
  if (buf[0] != '*') {
    std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') i++;
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      if (j > i) args.push_back(line.substr(i, j - i));
      i = j;
    }
    return args;
  }
  long n = std::strtol(buf.c_str() + 1, nullptr, 10);
  size_t pos = eol + 2;
  for (long k = 0; k < n; k++) {
    size_t e = buf.find("\r\n", pos);
    // buf is left untouched until the whole array is there; the next call, with more bytes, parses
    // again from the start.
    if (e == std::string::npos) return std::nullopt;
    if (buf[pos] != '$') throw std::runtime_error("fake redis: not a bulk string");
    size_t len = std::strtoul(buf.c_str() + pos + 1, nullptr, 10);
    if (buf.size() < e + 2 + len + 2) return std::nullopt;
    args.push_back(buf.substr(e + 2, len));
    // For "*1\r\n$4\r\nPING\r\n", pos is 4 and e is 6: the text starts at 8 and pos moves to 14,
    // the end of the command.
    pos = e + 2 + len + 2;
  }
  buf.erase(0, pos);
  return args;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the test program. A short send goes on from off.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

}  // namespace

FakeRedis::FakeRedis(std::map<std::string, Handler> table) : table_(std::move(table)) {
  listenFd_ = ListenLoopback(port_, "fake redis");
  // Started last, when the socket listens and the members that the thread uses are set up.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeRedis::~FakeRedis() {
  {
    std::lock_guard l(mu_);
    // The flag and the shutdowns share one lock with AcceptLoop: a connection is either in fds_
    // and woken here, or sees the flag and is closed there. The lock is released before the joins
    // because Serve takes it on its way out.
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before servers_ is walked, since the acceptor is the thread that appends to it.
  acceptor_.join();
  ::close(listenFd_);
  for (auto& t : servers_) t.join();
}

FakeRedis::Handler FakeRedis::Fixed(std::string reply) {
  return [reply = std::move(reply)](Conn&, const std::vector<std::string>&) { return std::optional<std::string>(reply); };
}

FakeRedis::Handler FakeRedis::Silent() {
  // Without a value Serve writes nothing and keeps the connection open, so the client waits.
  return [](Conn&, const std::vector<std::string>&) { return std::optional<std::string>(); };
}

std::vector<FakeRedis::Received> FakeRedis::Record() const {
  std::lock_guard l(mu_);
  return record_;
}

std::vector<std::vector<std::string>> FakeRedis::CommandsOf(int conn) const {
  std::lock_guard l(mu_);
  std::vector<std::vector<std::string>> out;
  for (auto& r : record_)
    if (r.conn == conn) out.push_back(r.args);
  return out;
}

int FakeRedis::Connections() const {
  std::lock_guard l(mu_);
  // Counts connections ever accepted, closed ones included.
  return accepted_;
}

void FakeRedis::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before it was accepted is no reason to stop listening.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard l(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    int id = ++accepted_;
    servers_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void FakeRedis::Serve(int fd, int id) {
  Conn conn;
  conn.id = id;
  std::string buf;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    bool ok = true;
    // One read may bring several commands; all whole ones are answered before the next read.
    while (ok) {
      std::optional<std::vector<std::string>> cmd;
      try {
        cmd = TakeCommand(buf);
      } catch (const std::exception&) {
        ok = false;
        break;
      }
      if (!cmd) break;
      if (cmd->empty()) continue;
      (*cmd)[0] = Upper((*cmd)[0]);
      {
        std::lock_guard l(mu_);
        // TakeCommand has already removed this command, so bytes left in buf came behind it.
        // Recording before the reply means that a client which has its answer finds the command in
        // the record.
        record_.push_back({id, *cmd, !buf.empty()});
      }
      const Handler* h = nullptr;
      if (cmd->size() > 1) {
        // A two-word key such as "CONFIG GET" wins over "CONFIG". The second word is upper-cased
        // for the lookup only; the record keeps it as sent.
        auto it = table_.find((*cmd)[0] + " " + Upper((*cmd)[1]));
        if (it != table_.end()) h = &it->second;
      }
      if (!h) {
        auto it = table_.find((*cmd)[0]);
        if (it != table_.end()) h = &it->second;
      }
      std::optional<std::string> reply;
      if (h) {
        reply = (*h)(conn, *cmd);
      } else if ((*cmd)[0] == "SELECT" && cmd->size() == 2) {
        conn.db = std::atoi((*cmd)[1].c_str());
        reply = resp::Simple("OK");
      } else {
        reply = resp::Err("ERR unknown command '" + (*cmd)[0] + "'");
      }
      if (reply && !WriteAll(fd, *reply)) ok = false;
    }
    if (!ok) break;
  }
  std::lock_guard l(mu_);
  // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
  // number that has since been reused.
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
}

}  // namespace tolvan::testpeer
