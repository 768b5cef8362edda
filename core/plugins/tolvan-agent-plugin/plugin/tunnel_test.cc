// The upgrade to a raw stream against a stand-in route on loopback that
// answers the way the backend's HTTP server does.
#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tolvan::plugin {
namespace {

using namespace std::chrono_literals;

// Serves one request: hands its head to reply(), writes what that returns
// in one write, then echoes until the client goes.
class StandIn {
 public:
  explicit StandIn(std::function<std::string(const std::string& head)> reply)
      : ln_(net::ListenTcp("127.0.0.1", 0)), reply_(std::move(reply)) {
    t_ = std::thread([this] {
      try {
        net::ConnPtr c = ln_->Accept();
        std::string buf;
        char chunk[1024];
        while (buf.find("\r\n\r\n") == std::string::npos) {
          size_t n = c->Read(chunk, sizeof chunk);
          if (n == 0) return;
          buf.append(chunk, n);
        }
        std::string head = buf.substr(0, buf.find("\r\n\r\n"));
        {
          std::lock_guard l(mu_);
          head_ = head;
        }
        c->Write(reply_(head));
        for (;;) {
          size_t n = c->Read(chunk, sizeof chunk);
          if (n == 0) break;
          c->Write(chunk, n);
        }
        c->Close();
      } catch (const std::exception&) {
        // The echo ends with its connection.
      }
    });
  }
  ~StandIn() {
    ln_->Close();
    t_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ln_->Port()) + path; }
  // The request head, once the reply has been sent.
  std::string Head() {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  std::mutex mu_;
  std::string head_;
  std::unique_ptr<net::Listener> ln_;
  std::function<std::string(const std::string&)> reply_;
  std::thread t_;
};

TEST(SshTunnelConnTest, BytesThatCameWithTheUpgradeAreReadFirst) {
  StandIn s([](const std::string&) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n+FIRST\r\n");
  });
  Context ctx;
  net::ConnPtr c = NewSshTunnelConn(s.Url("/remote-control/ssh-tunnel?token=t%201&addr=a"), "per-start", "redis", ctx, 5s);
  c->SetReadDeadline(Clock::now() + 30s);
  std::string first(8, '\0');
  net::ReadFull(*c, first.data(), first.size());
  EXPECT_EQ(first, "+FIRST\r\n");
  c->Write("*1\r\n$4\r\nPING\r\n");
  std::string echo(14, '\0');
  net::ReadFull(*c, echo.data(), echo.size());
  EXPECT_EQ(echo, "*1\r\n$4\r\nPING\r\n");
  for (const char* want : {"POST /remote-control/ssh-tunnel?token=t%201&addr=a HTTP/1.1\r\n", "\r\nToken: per-start\r\n",
                           "\r\nPluginId: redis\r\n", "\r\nConnection: Upgrade\r\n", "\r\nUpgrade: tcp"})
    EXPECT_NE(s.Head().find(want), std::string::npos) << want << " in " << s.Head();
  c->Close();
  EXPECT_NO_THROW(c->Close());
  char b;
  EXPECT_EQ(c->Read(&b, 1), 0u);
  EXPECT_THROW(c->Write("x"), net::UnexpectedEofError);
}

TEST(SshTunnelConnTest, ARefusalCarriesItsStatusAndBody) {
  const std::string body = R"({"code":3,"message":"ssh connection disconnected","body":null})";
  StandIn s([&](const std::string&) {
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  });
  Context ctx;
  try {
    NewSshTunnelConn(s.Url("/remote-control/ssh-tunnel?token=nope"), "per-start", "redis", ctx, 5s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "tunnel upgrade failed: 400 " + body);
  }
  EXPECT_THROW(NewSshTunnelConn("ftp://127.0.0.1/x", "t", "p", ctx, 5s), Error);
}

}  // namespace
}  // namespace tolvan::plugin
