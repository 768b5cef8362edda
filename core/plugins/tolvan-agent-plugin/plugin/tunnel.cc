#include "core/plugins/tolvan-agent-plugin/plugin/tunnel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/common/util/strutil/text.h"

namespace tolvan::plugin {

namespace {
// Bounds what a refusing or misbehaving server can make us hold.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxRefusalBody = 64 * 1024;
}  // namespace

SshTunnelConn::SshTunnelConn(net::ConnPtr conn, std::string buffered, Context ctx)
    : conn_(std::move(conn)), br_(std::move(buffered)), ctx_(std::move(ctx)) {}

size_t SshTunnelConn::Read(void* p, size_t n) {
  if (closed_) return 0;
  {
    std::lock_guard l(mu_);
    if (pos_ < br_.size()) {
      size_t k = std::min(n, br_.size() - pos_);
      memcpy(p, br_.data() + pos_, k);
      pos_ += k;
      return k;
    }
  }
  return conn_->Read(p, n);
}

void SshTunnelConn::Write(const void* p, size_t n) {
  if (closed_) throw net::UnexpectedEofError();
  conn_->Write(p, n);
}

void SshTunnelConn::Close() {
  if (closed_.exchange(true)) return;
  conn_->Close();
}

void SshTunnelConn::CloseWrite() {
  if (!closed_) conn_->CloseWrite();
}

net::ConnPtr NewSshTunnelConn(const std::string& url, const std::string& token, const std::string& pluginId,
                              const Context& ctx, Duration connectTimeout) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw Error("parse \"" + url + "\": unsupported protocol scheme");
  size_t slash = url.find('/', scheme.size());
  std::string hostPort = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  auto [host, port] = net::SplitHostPort(hostPort);
  net::DialOptions d;
  d.timeout = connectTimeout;
  net::ConnPtr conn = net::DialTcp(ctx, host, port, d);
  try {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: " + hostPort + "\r\nToken: " + token +
                      "\r\nPluginId: " + pluginId +
                      "\r\nConnection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 0\r\n\r\n";
    CancelScope stop(ctx, [conn] { conn->Close(); });
    conn->Write(req);
    // The head, and whatever came with it.
    std::string buf;
    char chunk[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) throw Error("tunnel upgrade failed: response head too large");
      size_t n = conn->Read(chunk, sizeof chunk);
      if (n == 0) throw net::UnexpectedEofError();
      buf.append(chunk, n);
    }
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    int status = 0;
    size_t sp = head.find(' ');
    if (sp != std::string::npos) status = std::atoi(head.c_str() + sp + 1);
    if (status == 101) return std::make_shared<SshTunnelConn>(conn, std::move(rest), ctx);
    // Refused: the body says why (a result envelope).
    size_t len = std::string::npos;
    std::string lower = strutil::AsciiLower(head);
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    while (rest.size() < std::min(len, kMaxRefusalBody)) {
      size_t n = conn->Read(chunk, sizeof chunk);
      if (n == 0) break;
      rest.append(chunk, n);
    }
    if (len != std::string::npos && rest.size() > len) rest.resize(len);
    conn->Close();
    throw Error("tunnel upgrade failed: " + std::to_string(status) + " " + rest);
  } catch (...) {
    conn->Close();
    throw;
  }
}

}  // namespace tolvan::plugin
