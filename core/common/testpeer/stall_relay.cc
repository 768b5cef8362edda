#include "core/common/testpeer/stall_relay.h"

namespace tolvan::testpeer {

StallRelay::StallRelay(uint16_t target, std::string match, size_t keep)
    : StallRelay(net::ListenTcp("127.0.0.1", 0), target, std::move(match), keep) {}

StallRelay::StallRelay(std::unique_ptr<net::Listener> listener, uint16_t target, std::string match, size_t keep)
    : target_(target), match_(std::move(match)), keep_(keep), listener_(std::move(listener)) {
  port_ = listener_->Port();
  acceptor_ = std::thread([this] {
    for (;;) {
      net::ConnPtr c;
      try {
        c = listener_->Accept();
      } catch (const std::exception&) {
        return;  // closed
      }
      std::lock_guard l(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  });
}

StallRelay::~StallRelay() {
  listener_->Close();
  acceptor_.join();
  {
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->Close();
  }
  for (auto& t : threads_) t.join();
}

void StallRelay::Serve(const net::ConnPtr& client) {
  net::ConnPtr server;
  try {
    server = net::DialTcp(Context(), "127.0.0.1", target_);
  } catch (const std::exception&) {
    client->Close();
    return;
  }
  {
    std::lock_guard l(mu_);
    conns_.push_back(server);
  }
  // Set once the request that matches has been passed on; the server's
  // bytes after that are its answer.
  std::atomic<bool> armed{false};
  std::thread up([&] {
    std::string seen;
    char b[16384];
    try {
      for (;;) {
        size_t n = client->Read(b, sizeof b);
        if (n == 0) break;
        if (!armed && stalling_) {
          seen.append(b, n);
          if (seen.find(match_) != std::string::npos) armed = true;
          if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - match_.size());
        }
        server->Write(b, n);
      }
      server->CloseWrite();
    } catch (const std::exception&) {
      // one side is gone: the relay of this connection is over
    }
  });
  std::string answer;  // the armed answer's bytes so far
  char b[16384];
  try {
    for (;;) {
      size_t n = server->Read(b, sizeof b);
      if (n == 0) break;
      size_t pass = n;
      bool stall = false;
      if (armed) {
        size_t before = answer.size();
        answer.append(b, n);
        size_t head = answer.find("\r\n\r\n");
        if (head != std::string::npos && answer.size() >= head + 4 + keep_) {
          pass = head + 4 + keep_ - before;
          stall = true;
        }
      }
      client->Write(b, pass);
      if (stall) {
        stalled_++;
        // Silence from here on: the server's further bytes are never passed.
        while (server->Read(b, sizeof b) > 0) {
        }
        break;
      }
    }
  } catch (const std::exception&) {
    // one side is gone
  }
  up.join();
}

}  // namespace tolvan::testpeer
