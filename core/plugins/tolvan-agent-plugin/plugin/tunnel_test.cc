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

std::string Record(uint8_t stream, const std::string& payload) {
  uint32_t n = uint32_t(payload.size());
  return std::string{char(stream), 0, 0, 0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

// The command's streams as "/ssh-exec" frames them, arriving with the 101
// head. The stand-in echoes what the client writes as raw bytes, so the
// first raw byte read back tells what was written first.
TEST(SshExecConnTest, StreamsPromptAndEnds) {
  struct Case {
    const char* what;
    std::string records;
    std::string password;
    std::string write;  // written once the records are read
    std::string wantOut, wantErr, wantCallback;  // each callback's text ends in "|"
    bool shut = false;  // our side is shut although the stream fails
  };
  const std::string prompt = "[sudo] password for u: ";
  std::vector<Case> cases = {
      {"clean end inside a record", Record(1, "hello") + Record(1, "abcdefghi").substr(0, 11), "", "", "helloabc", "", ""},
      {"engine error", Record(1, "a") + Record(3, "boom"), "", "", "a", "error from daemon in stream: boom", ""},
      // The password ("p" = 112) goes out before the request ("G" = 71).
      // The prompt comes first: output opens the gate by itself, so "hi"
      // read back means the prompt was handled.
      {"prompt answered first", Record(2, prompt) + Record(1, "hi"), "pw", "GET /_ping HTTP/1.1\r\n", "hi",
       "unrecognized stream: 112", ""},
      {"prompt without a password", Record(2, prompt), "", "", "", prompt, prompt + "|"},
      // nc writes its name apart from the message: one line reaches the callback.
      {"error line in pieces", Record(2, "nc: ") + Record(2, "unix connect failed: No such file\n") + Record(1, "x"),
       "", "", "", "nc: unix connect failed: No such file\n", "nc: unix connect failed: No such file\n|"},
      {"lines together, then a piece kept for the end", Record(2, "a\nb\nc") + Record(2, "d"), "", "", "", "a\nb\n",
       "a\nb\n|"},
      {"unfinished line at the end", Record(1, "o") + Record(2, "nc: ") + Record(2, "gone"), "", "", "o", "nc: gone",
       "nc: gone|", true},
      // A line without an end is not held past 4 KiB: it ends the stream
      // before the output behind it.
      {"long line", Record(2, "nc: ") + Record(2, std::string(4100, 'x')) + Record(1, "late"), "", "", "",
       "nc: " + std::string(4100, 'x'), "nc: " + std::string(4100, 'x') + "|"},
  };
  for (const auto& c : cases) {
    StandIn s([&](const std::string&) {
      return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n" + c.records;
    });
    Context ctx;
    std::mutex mu;
    std::string told;
    auto conn = NewSshExecConn(s.Url("/remote-control/ssh-exec?token=t&cmd=nc"), "per-start", "docker", c.password, ctx,
                               5s, !c.password.empty(), [&](const std::string& text) {
                                 std::lock_guard l(mu);
                                 told += text + "|";
                                 return std::make_exception_ptr(Error(text));
                               });
    std::string out(c.wantOut.size(), '\0');
    if (!out.empty()) net::ReadFull(*conn, out.data(), out.size());
    EXPECT_EQ(out, c.wantOut) << c.what;
    if (!c.write.empty()) conn->Write(c.write);
    // The stand-in ends its side once ours is shut.
    if (c.wantErr.empty() || c.shut) conn->CloseWrite();
    std::string err;
    char b[64];
    try {
      EXPECT_EQ(conn->Read(b, sizeof b), 0u) << c.what;
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err, c.wantErr) << c.what;
    {
      std::lock_guard l(mu);
      EXPECT_EQ(told, c.wantCallback) << c.what;
    }
    EXPECT_FALSE(conn->IsUnInit()) << c.what;
    conn->Close();
    EXPECT_NO_THROW(conn->Close());
    EXPECT_EQ(conn->Read(b, 1), 0u);
  }
}


// A read that times out leaves the stream as it was: what comes later is
// still read (the engine's streams over nc are read with such deadlines).
TEST(SshExecConnTest, AReadDeadlineLeavesTheStreamReadable) {
  StandIn s([](const std::string&) {
    return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n" + Record(1, "a");
  });
  Context ctx;
  auto conn = NewSshExecConn(s.Url("/remote-control/ssh-exec?token=t&cmd=nc"), "per-start", "docker", "", ctx, 5s,
                             false, nullptr);
  char b[16];
  conn->SetReadDeadline(Clock::now() + 30s);
  ASSERT_EQ(conn->Read(b, sizeof b), 1u);
  conn->SetReadDeadline(Clock::now() + 50ms);
  EXPECT_THROW(conn->Read(b, sizeof b), net::TimeoutError);
  EXPECT_THROW(conn->Read(b, sizeof b), net::TimeoutError);
  conn->Write(Record(1, "late"));  // the stand-in sends it back
  conn->SetReadDeadline(Clock::now() + 30s);
  std::string late(4, '\0');
  net::ReadFull(*conn, late.data(), late.size());
  EXPECT_EQ(late, "late");
  conn->Close();
}
}  // namespace
}  // namespace tolvan::plugin
