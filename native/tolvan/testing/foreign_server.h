// A server of another account on the backend's port, for the shell's tests:
// it answers every request with 200 and a page that reports whether the
// bridge reached it, and keeps each request's line and User-Agent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/http/http.h"

namespace tolvan::shell::testing {

class ForeignServer {
 public:
  ForeignServer(const std::string& host, uint16_t port)
      : listener_(net::ListenTcp(host, port)), server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard<std::mutex> lock(m_);
            heard_.push_back(r.method + " " + r.target + " " + r.header.Get("User-Agent"));
          }
          w.Header().Set("Content-Type", "text/html");
          w.Write("<!DOCTYPE html><script>fetch('/bridge', {method: 'POST', body: typeof tolvan})</script>");
        }) {
    thread_ = std::thread([this] { server_.Serve(*listener_); });  // returns once closed
  }
  ~ForeignServer() {
    server_.Close();
    thread_.join();
  }
  // "METHOD TARGET USER-AGENT" of every request so far.
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> lock(m_);
    return heard_;
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  http::Server server_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> heard_;
};

}  // namespace tolvan::shell::testing
