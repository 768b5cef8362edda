// For tests: a loopback server that runs a handler for each accepted
// connection in a thread of its own, and an echo handler. Header-only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"

namespace tolvan::tls::testserver {

using Handler = std::function<void(net::ConnPtr)>;

// Writes back whatever it reads, until the end of the stream.
inline void Echo(net::ConnPtr c) {
  char buf[8192];
  while (size_t n = c->Read(buf, sizeof(buf))) c->Write(buf, n);
}

class Server {
 public:
  Server(std::unique_ptr<net::Listener> listener, Handler handler) : listener_(std::move(listener)) {
    acceptor_ = std::thread([this, handler] {
      for (;;) {
        net::ConnPtr c;
        try {
          c = listener_->Accept();
        } catch (...) {
          return;
        }
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c, handler] {
          try {
            handler(c);
          } catch (...) {
            // A handler ends with its connection; the test checks the client side.
          }
          c->Close();
        });
      }
    });
  }
  // Closes the listener and every connection, and waits for the handlers.
  ~Server() {
    listener_->Close();
    acceptor_.join();
    for (auto& c : conns_) c->Close();
    for (auto& t : workers_) t.join();
  }
  uint16_t Port() const { return listener_->Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvan::tls::testserver
