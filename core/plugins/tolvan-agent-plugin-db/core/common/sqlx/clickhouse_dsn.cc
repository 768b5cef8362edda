#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_dsn.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/common/http/url.h"
#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/tls/tls.h"
#include "core/common/util/strutil/hex.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx::clickhouse {

namespace {

// A connection whose every read must see bytes within the read time-out.
class SilenceBoundConn : public net::Conn {
 public:
  SilenceBoundConn(net::ConnPtr inner, Duration limit) : inner_(std::move(inner)), limit_(limit) {}
  size_t Read(void* p, size_t n) override {
    inner_->SetReadDeadline(Clock::now() + limit_);
    return inner_->Read(p, n);
  }
  void Write(const void* p, size_t n) override {
    inner_->SetWriteDeadline(Clock::now() + limit_);
    inner_->Write(p, n);
  }
  void Close() override { inner_->Close(); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool IsTls() const override { return inner_->IsTls(); }

 private:
  net::ConnPtr inner_;
  Duration limit_;
};

const SqlSyntax kSyntax{true, true, false, false, false};

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\'');
}

}  // namespace

Config ParseDsn(const std::string& dsn) {
  auto u = http::ParseUrl(dsn);
  if (!u || u->host.empty()) throw Error("clickhouse: invalid connection string");
  Config c;
  if (u->scheme == "http") {
    c.protocol = Config::Protocol::Http;
  } else if (u->scheme == "https") {
    c.protocol = Config::Protocol::Http;
    c.tls = true;
  } else if (u->scheme == "clickhouse" || u->scheme == "tcp") {
    c.protocol = Config::Protocol::Native;
  } else {
    throw Error("clickhouse: unsupported scheme \"" + u->scheme + "\"");
  }
  c.host = u->host;
  if (c.host.size() > 2 && c.host.front() == '[' && c.host.back() == ']') c.host = c.host.substr(1, c.host.size() - 2);
  if (u->port.empty()) {
    c.port = c.protocol == Config::Protocol::Native ? 9000 : c.tls ? 8443 : 8123;
  } else {
    int p = 0;
    for (char ch : u->port) {
      if (ch < '0' || ch > '9' || p > 65535) throw Error("clickhouse: invalid port in connection string");
      p = p * 10 + (ch - '0');
    }
    if (p <= 0 || p > 65535) throw Error("clickhouse: invalid port in connection string");
    c.port = static_cast<uint16_t>(p);
  }
  if (u->hasUserinfo) {
    size_t colon = u->userinfo.find(':');
    c.user = PercentDecode(u->userinfo.substr(0, colon), false);
    if (colon != std::string::npos) c.password = PercentDecode(u->userinfo.substr(colon + 1), false);
    if (c.user.empty()) c.user = "default";
  }
  std::string path = u->path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  c.database = path;
  // Keys in their order; a repeated key's last value counts.
  for (std::string_view q = u->rawQuery; !q.empty();) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    if (key == "dial_timeout") {
      // Zero asks for no limit of its own: the default one still bounds connecting.
      if (auto d = ParseDuration(val); d.count() > 0) c.dialTimeout = d;
    } else if (key == "read_timeout") {
      c.readTimeout = ParseDuration(val);
    } else if (key == "compress") {
      log::Info("clickhouse: compress={} has no effect: data travels uncompressed", val);
    } else if (key == "secure") {
      c.tls = ParseBool(key, val);
    } else if (key == "tls_mode") {
      if (val != "0" && val != "1" && val != "2") throw Error("clickhouse: tls_mode must be 0, 1 or 2");
      c.tlsMode = val[0] - '0';
    } else if (key == "tls_ca") {
      c.caFile = val;
    } else if (key == "tls_cert") {
      c.certFile = val;
    } else if (key == "tls_key") {
      c.keyFile = val;
    } else {
      bool replaced = false;
      for (auto& [k, v] : c.settings)
        if (k == key) {
          v = val;
          replaced = true;
        }
      if (!replaced) c.settings.emplace_back(key, val);
    }
  }
  if (c.protocol == Config::Protocol::Http && u->scheme == "http" && c.tls)
    throw Error("clickhouse: use https:// for TLS over the HTTP interface");
  return c;
}

net::ConnPtr WrapTls(const Context& ctx, net::ConnPtr raw, const Config& cfg) {
  tls::ClientOptions o;
  o.serverName = cfg.host;
  if (cfg.tlsMode == 0) {
    o.insecureSkipVerify = true;
  } else {
    o.skipNameCheck = cfg.tlsMode == 1;
    if (!cfg.caFile.empty()) {
      o.caPem = localfs::ReadFile(cfg.caFile);
      o.systemRoots = false;
    }
  }
  if (!cfg.certFile.empty() && !cfg.keyFile.empty()) {
    o.certPem = localfs::ReadFile(cfg.certFile);
    o.keyPem = localfs::ReadFile(cfg.keyFile);
  }
  return tls::Client(ctx, std::move(raw), o);
}

net::ConnPtr Dial(const Context& ctx, const Config& cfg) {
  net::DialOptions opt;
  opt.timeout = cfg.dialTimeout;
  net::ConnPtr conn = net::DialTcp(ctx, cfg.host, cfg.port, opt);
  if (cfg.tls) {
    // The handshake is part of connecting.
    conn->SetDeadline(Clock::now() + cfg.dialTimeout);
    conn = WrapTls(ctx, conn, cfg);
    conn->SetDeadline(std::nullopt);
  }
  if (cfg.readTimeout.count() > 0) conn = std::make_shared<SilenceBoundConn>(conn, cfg.readTimeout);
  return conn;
}

void AppendLiteral(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "NULL"; return;
    case Value::Kind::Int:
    case Value::Kind::UInt: v.AppendTo(out); return;
    case Value::Kind::Bool: out += v.AsBool() ? "1" : "0"; return;
    case Value::Kind::Float: {
      double d = v.AsFloat();
      if (std::isnan(d)) out += "nan";
      else if (std::isinf(d)) out += d < 0 ? "-inf" : "inf";
      else fmt::format_to(std::back_inserter(out), "{}", d);
      return;
    }
    case Value::Kind::Text: AppendQuoted(out, v.Str()); return;
    case Value::Kind::Bytes:
      // A bare 0x... would be a number to the server; unhex gives the bytes.
      out += "unhex('";
      out += strutil::HexString(v.Str());
      out += "')";
      return;
    default: CheckBindable(v);
  }
  out += "NULL";
}

std::string WriteArgs(const std::string& sql, const Args& args) {
  if (args.empty()) return sql;
  return InterpolateAppending(sql, kSyntax, kQuestion, args, [](std::string& out, const Value& v) { AppendLiteral(out, v); });
}

}  // namespace tolvan::sqlx::clickhouse
