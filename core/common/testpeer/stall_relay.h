// A TCP relay in front of a real server that can stall an answer halfway,
// for the cases where a peer stops sending: the answer to a request whose
// bytes contain the match text is passed on up to the end of its head and
// keep bytes more, then nothing more arrives (the connection stays open)
// until the relay ends. Everything else passes both ways unchanged.
//
//   testpeer::StallRelay relay(apache.port(), "GET ");
//   ... a client on relay.port() gets the head of its GET, then silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"

namespace tolvan::testpeer {

class StallRelay {
 public:
  StallRelay(uint16_t target, std::string match, size_t keep = 16);
  // The same on a listener of the caller's (a TLS listener, say, so the
  // relay shows a certificate of its own in front of a plain server).
  StallRelay(std::unique_ptr<net::Listener> listener, uint16_t target, std::string match, size_t keep = 16);
  ~StallRelay();
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  uint16_t port() const { return port_; }
  // While off, every answer passes whole (it starts on).
  void SetStalling(bool on) { stalling_ = on; }
  // Answers stalled so far.
  int Stalled() const { return stalled_; }

 private:
  void Serve(const net::ConnPtr& client);

  uint16_t target_;
  std::string match_;
  size_t keep_;
  std::unique_ptr<net::Listener> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stalling_{true};
  std::atomic<int> stalled_{0};
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;  // every end, closed when the relay ends
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvan::testpeer
