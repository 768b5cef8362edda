// The native load generator of the RPC benchmark: one case against one
// server, run by bench.js. Each connection runs on its own thread and speaks
// what the page speaks (masked binary frames, permessage-deflate when asked,
// packets under the position transform), keeping a fixed number of requests
// or channel packets in flight until the time is up. Every reply is checked
// byte for byte against the packet it answers, so a server that answers fast
// but wrong fails the run instead of winning it.
//   rpc_bench_client <port> <deflate 0|1> <size> <channel 0|1> <seconds> <connections> <in flight>
// Prints one JSON line: replies, seconds, the process's CPU seconds and the
// busiest connection thread's share of its wall time.
#include <sys/resource.h>
#include <time.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/packet/packet.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kChannelId = 7;

struct Case {
  uint16_t port = 0;
  bool deflate = false;
  size_t size = 0;
  bool channel = false;
  double seconds = 0;
};

// The payload bench.js sends: compressible JSON-like rows.
std::string Payload(size_t size) {
  std::string s;
  s.reserve(size + 128);
  for (int i = 0; s.size() < size; i++) s += "{\"id\":" + std::to_string(i) + ",\"name\":\"row name\",\"value\":3.14159,\"flag\":true},";
  s.resize(size);
  return s;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

uint32_t GetU32(const char* p) {
  auto b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// A packet's head (header and method) on the wire.
std::string WireHead(std::string_view method, uint32_t id, size_t payloadLen) {
  std::string head = tolvan::packet::EncodeHead(method, id, payloadLen);
  tolvan::packet::TransformCopy(head.data(), head.data(), head.size(), 0);
  return head;
}

struct Result {
  uint64_t done = 0;
  double elapsed = 0;
  double busy = 0;  // thread CPU / wall time of the timed part
};

class Connection {
 public:
  // The payload on the wire after a head of headLen bytes is the same for
  // every packet of a case (the transform depends only on the position), so
  // it is built once and shared by the connections: a request costs this
  // side only its head, and a reply is compared with it as it arrives.
  Connection(const Case& c, const std::string& wireBody, int inFlight)
      : case_(c), wireBody_(wireBody), inFlight_(inFlight), ws_(io_) {
    method_ = c.channel ? "ChannelSend" : "echo";
    expected_ = tolvan::packet::EncodeHead(method_, 0, c.size);
    in_.resize(expected_.size() + c.size + (64 << 10));
  }

  Result Run() {
    Open();
    double cpu0 = ThreadCpuSeconds();
    auto t0 = Clock::now();
    deadline_ = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(case_.seconds));
    for (int i = 0; i < inFlight_; i++) Queue();
    Read();
    io_.run();
    if (error_) std::rethrow_exception(error_);
    Result r;
    r.done = done_;
    r.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    r.busy = (ThreadCpuSeconds() - cpu0) / r.elapsed;
    return r;
  }

 private:
  void Open() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), case_.port);
    ws_.next_layer().connect(ep);
    // As the page's sockets: no Nagle delay on small frames.
    ws_.next_layer().set_option(tcp::no_delay(true));
    if (case_.deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      // The backend's own level and memory: the generator must stay lighter than the
      // servers it loads, and the level is no part of what the peer sees.
      pmd.compLevel = 1;
      pmd.memLevel = 8;
      pmd.msg_size_threshold = 0;
      ws_.set_option(pmd);
    }
    // Whole messages in one frame, as the page sends them.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(4 << 20);
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(case_.port), "/ws");
    ws_.binary(true);
    if (case_.channel) {
      // An "echo" channel: the opening's payload is the plain packet of the job.
      std::string job = tolvan::packet::EncodePacket("echo", 1, "", false);
      ws_.write(asio::buffer(tolvan::packet::EncodePacket("ChannelOpen", kChannelId, job, true)));
      size_t n = ReadWhole();
      std::string head = WireHead("ChannelOpen", kChannelId, 0);
      if (n < head.size() || std::memcmp(in_.data(), head.data(), 2) != 0 ||
          std::memcmp(in_.data() + 6, head.data() + 6, head.size() - 6) != 0) {
        throw std::runtime_error("the channel opening was not confirmed");
      }
    }
  }

  // One whole message into in_, synchronously (before the timed part).
  size_t ReadWhole() {
    size_t n = 0;
    do {
      if (n == in_.size()) throw std::runtime_error("message larger than the case's packets");
      n += ws_.read_some(asio::buffer(in_.data() + n, in_.size() - n));
    } while (!ws_.is_message_done());
    return n;
  }

  void Queue() {
    pending_++;
    outstanding_++;
    Write();
  }

  void Write() {
    if (writing_ || pending_ == 0) return;
    writing_ = true;
    pending_--;
    uint32_t id = case_.channel ? kChannelId : nextId_++;
    if (!case_.channel) ids_.push_back(id);
    head_ = WireHead(method_, id, case_.size);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(wireBody_)};
    ws_.async_write(bufs, [this](boost::system::error_code ec, size_t) {
      if (ec) return Fail("write: " + ec.message());
      writing_ = false;
      Write();
    });
  }

  void Read() {
    ws_.async_read_some(asio::buffer(in_.data() + got_, in_.size() - got_), [this](boost::system::error_code ec, size_t n) {
      if (ec) return Fail("read: " + ec.message());
      got_ += n;
      if (!ws_.is_message_done()) {
        if (got_ == in_.size()) return Fail("reply larger than its request");
        return Read();
      }
      if (!Check(got_)) return;
      got_ = 0;
      done_++;
      outstanding_--;
      if (Clock::now() < deadline_) {
        Queue();
      } else if (outstanding_ == 0) {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
        return;
      }
      Read();
    });
  }

  // The reply must be the packet sent: same method and length, an id still
  // waiting (the channel's own id on a channel), and every payload byte.
  bool Check(size_t n) {
    if (n != expected_.size() + case_.size) return Fail("reply of " + std::to_string(n) + " bytes"), false;
    char head[64];
    tolvan::packet::TransformCopy(head, in_.data(), expected_.size(), 0);
    if (std::memcmp(head, expected_.data(), 6) != 0 ||
        std::memcmp(head + 10, expected_.data() + 10, expected_.size() - 10) != 0) {
      return Fail("reply header or method differs from the request's"), false;
    }
    uint32_t id = GetU32(head + 6);
    if (case_.channel) {
      if (id != kChannelId) return Fail("channel packet on id " + std::to_string(id)), false;
    } else {
      auto it = std::find(ids_.begin(), ids_.end(), id);
      if (it == ids_.end()) return Fail("reply to id " + std::to_string(id) + ", which is not waiting"), false;
      ids_.erase(it);
    }
    if (std::memcmp(in_.data() + expected_.size(), wireBody_.data(), case_.size) != 0) {
      return Fail("reply payload differs from the request's"), false;
    }
    return true;
  }

  void Fail(const std::string& what) {
    if (!error_) error_ = std::make_exception_ptr(std::runtime_error(what));
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.stop();
  }

  const Case& case_;
  const std::string& wireBody_;
  int inFlight_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::string method_;
  std::string expected_;  // the plain head of a reply, id aside
  std::string in_;
  size_t got_ = 0;
  std::string head_;  // the head being written
  bool writing_ = false;
  int pending_ = 0;
  int outstanding_ = 0;
  uint32_t nextId_ = 1;
  std::vector<uint32_t> ids_;
  uint64_t done_ = 0;
  Clock::time_point deadline_;
  std::exception_ptr error_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s <port> <deflate 0|1> <size> <channel 0|1> <seconds> <connections> <in flight>\n",
                 argv[0]);
    return 2;
  }
  Case c;
  c.port = uint16_t(std::stoi(argv[1]));
  c.deflate = std::string(argv[2]) == "1";
  c.size = std::stoul(argv[3]);
  c.channel = std::string(argv[4]) == "1";
  c.seconds = std::stod(argv[5]);
  int connections = std::stoi(argv[6]);
  int inFlight = std::stoi(argv[7]);

  std::string method = c.channel ? "ChannelSend" : "echo";
  size_t headLen = tolvan::packet::EncodeHead(method, 0, 0).size();
  std::string wireBody = Payload(c.size);
  tolvan::packet::TransformCopy(wireBody.data(), wireBody.data(), wireBody.size(), headLen);

  std::vector<Result> results(connections);
  std::mutex mu;
  std::string failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; i++) {
    threads.emplace_back([&, i] {
      try {
        Connection conn(c, wireBody, inFlight);
        results[i] = conn.Run();
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mu);
        if (failure.empty()) failure = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "rpc_bench_client: %s\n", failure.c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  uint64_t done = 0;
  double elapsed = 0, busiest = 0;
  for (const auto& r : results) {
    done += r.done;
    elapsed = std::max(elapsed, r.elapsed);
    busiest = std::max(busiest, r.busy);
  }
  std::printf("{\"done\":%llu,\"elapsed\":%.6f,\"cpu\":%.3f,\"busiest\":%.3f}\n", (unsigned long long)done, elapsed,
              cpu, busiest);
  return 0;
}
