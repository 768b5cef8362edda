// A scripted stand-in for a Redis server, for the cases a real one cannot
// show: an old version's replies, a module's commands, a server that stops
// answering. It speaks RESP on a loopback port chosen at run time, answers
// each command from a table (by upper-case command name), records every
// command it received, and answers unknown commands the way Redis does.
//
//   testpeer::FakeRedis f({{"INFO", testpeer::FakeRedis::Fixed(resp::Bulk("redis_version:4.0.14\r\n"))},
//                          {"DBSIZE", [](testpeer::FakeRedis::Conn& c, const auto&) { return resp::Int(c.db); }}});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::testpeer {

// RESP replies as bytes on the wire.
namespace resp {
std::string Simple(const std::string& s);  // +OK
std::string Err(const std::string& s);     // -ERR ...
std::string Int(int64_t n);                // :5
std::string Bulk(const std::string& s);    // $3 abc
std::string Nil();                         // $-1
// An array of replies already encoded.
std::string Array(const std::vector<std::string>& items);
// An array of bulk strings.
std::string Bulks(const std::vector<std::string>& items);
}  // namespace resp

class FakeRedis {
 public:
  // One client connection as the script sees it.
  struct Conn {
    int id = 0;  // 1 for the first connection accepted, and so on
    int db = 0;  // set by SELECT, which the server answers itself unless the table has it
  };
  // The reply bytes, or nothing to stay silent (the client sees no answer).
  using Handler = std::function<std::optional<std::string>(Conn&, const std::vector<std::string>& args)>;
  struct Received {
    int conn = 0;
    std::vector<std::string> args;
    // More bytes had already arrived behind this command when it was read:
    // the client did not wait for the reply before sending on.
    bool pipelined = false;
  };

  explicit FakeRedis(std::map<std::string, Handler> table);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  static Handler Fixed(std::string reply);
  static Handler Silent();

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every command received so far, in the order read (over all connections).
  std::vector<Received> Record() const;
  // The commands (upper-case name first) received on one connection.
  std::vector<std::vector<std::string>> CommandsOf(int conn) const;
  int Connections() const;

 private:
  void AcceptLoop();
  void Serve(int fd, int id);

  std::map<std::string, Handler> table_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> record_;
  std::vector<int> fds_;
  int accepted_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};

}  // namespace tolvan::testpeer
