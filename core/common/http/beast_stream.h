// Adapts a net::Conn to the synchronous stream concepts of Boost.Beast, so
// Beast's HTTP parser and WebSocket code run over any of our streams. Heavy:
// include it only from .cc files.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/net/conn.h"

namespace tolvan::http {

class BeastStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit BeastStream(net::ConnPtr conn) : conn_(std::move(conn)) {}

  executor_type get_executor() { return IoContext().get_executor(); }
  const net::ConnPtr& conn() const { return conn_; }
  // The message of the last failure of the underlying stream.
  const std::string& last_error() const { return lastError_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      try {
        size_t n = conn_->Read(b.data(), b.size());
        if (n == 0) ec = boost::asio::error::eof;
        return n;
      } catch (const net::TimeoutError& e) {
        lastError_ = e.what();
        ec = boost::asio::error::timed_out;
      } catch (const net::ClosedError& e) {
        lastError_ = e.what();
        ec = boost::asio::error::operation_aborted;
      } catch (const std::exception& e) {
        lastError_ = e.what();
        ec = boost::asio::error::connection_reset;
      }
      return 0;
    }
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every buffer of the sequence in one call, so a header and its
  // body leave together when the stream is a socket.
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    try {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        if (b.size() == 0) continue;
        conn_->Write(b.data(), b.size());
        total += b.size();
      }
    } catch (const net::TimeoutError& e) {
      lastError_ = e.what();
      ec = boost::asio::error::timed_out;
    } catch (const net::ClosedError& e) {
      lastError_ = e.what();
      ec = boost::asio::error::operation_aborted;
    } catch (const std::exception& e) {
      lastError_ = e.what();
      ec = boost::asio::error::broken_pipe;
    }
    return total;
  }

 private:
  static boost::asio::io_context& IoContext() {
    static boost::asio::io_context* io = new boost::asio::io_context();
    return *io;
  }

  net::ConnPtr conn_;
  std::string lastError_;
};

// WebSocket close on our streams: the connection is simply closed.
inline void teardown(boost::beast::role_type, BeastStream& s, boost::system::error_code& ec) {
  ec = {};
  s.conn()->Close();
}

// A Conn that first returns bytes read ahead by a parser, then reads the
// underlying connection.
class PrefixConn : public net::Conn {
 public:
  PrefixConn(net::ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  size_t Read(void* p, size_t n) override {
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(p, prefix_.data() + pos_, k);
      pos_ += k;
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      return k;
    }
    return inner_->Read(p, n);
  }
  void Write(const void* p, size_t n) override { inner_->Write(p, n); }
  void Close() override { inner_->Close(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool IsTls() const override { return inner_->IsTls(); }

 private:
  net::ConnPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

}  // namespace tolvan::http
