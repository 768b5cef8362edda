// SOCKS5 client (RFC 1928) with username/password login (RFC 1929).
#include <arpa/inet.h>

#include "core/common/util/netproxy/dialers.h"

namespace tolvan::netproxy::detail {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
// Sent only by the server, when it turns down all the methods offered.
constexpr uint8_t kAuthNoAcceptable = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Code 0 means success and does not get here: Handshake calls this for other codes only.
std::string ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

uint8_t ReadByte(net::Conn& c) {
  uint8_t b;
  net::ReadFull(c, &b, 1);
  return b;
}

// Each string follows a length byte, hence the limit of 255. User "bob" with password "pw" goes
// out as 01 03 "bob" 02 "pw". An empty password is allowed, an empty user is not.
void Login(net::Conn& c, const ProxyConf& conf) {
  if (conf.User.empty() || conf.User.size() > 255 || conf.Password.size() > 255)
    throw Error("invalid username/password");
  std::string req;
  req += char(1);
  req += char(conf.User.size());
  req += conf.User;
  req += char(conf.Password.size());
  req += conf.Password;
  c.Write(req);
  uint8_t reply[2];
  net::ReadFull(c, reply, 2);
  // This is the version of the login exchange, which is 1, not the SOCKS version 5.
  if (reply[0] != 1) throw Error("invalid username/password version");
  if (reply[1] != 0) throw Error("username/password authentication failed");
}

// Literal addresses are sent as raw bytes, which inet_pton already gives in network order. Other
// hosts go as a name, so the proxy resolves them: "example.com" becomes 03 0b and the 11
// characters.
std::string AddressField(const std::string& host) {
  std::string out;
  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    out += char(kAtypIPv4);
    out.append(reinterpret_cast<char*>(ip), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    out += char(kAtypIPv6);
    out.append(reinterpret_cast<char*>(ip), 16);
  } else {
    if (host.empty() || host.size() > 255) throw Error("FQDN too long");
    out += char(kAtypDomain);
    out += char(host.size());
    out += host;
  }
  return out;
}

// Runs three exchanges in a fixed order: method choice, login if the server asks for it, then the
// connect request. On return the reply has been read to its last byte, so the next byte on the
// connection belongs to the target.
void Handshake(net::Conn& c, const ProxyConf& conf, const std::string& host, uint16_t port) {
  bool login = !conf.User.empty() || !conf.Password.empty();
  // Version, number of methods, methods: 05 01 00 without a login, 05 02 00 02 with one.
  std::string hello{char(kVersion), char(login ? 2 : 1), char(kAuthNone)};
  if (login) hello += char(kAuthPassword);
  c.Write(hello);
  uint8_t choice[2];
  net::ReadFull(c, choice, 2);
  if (choice[0] != kVersion) throw Error("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == kAuthNoAcceptable) throw Error("no acceptable authentication methods");
  // The server may choose no login even when one was offered; the credentials are then not sent.
  // Asking for a password that was not offered ends in the error below.
  if (choice[1] == kAuthPassword && login)
    Login(c, conf);
  else if (choice[1] != kAuthNone)
    throw Error("unsupported authentication method " + std::to_string(choice[1]));

  // The brace list keeps the reserved zero byte, at which a C string would end.
  std::string req{char(kVersion), char(kCmdConnect), 0};
  req += AddressField(host);
  // The port goes high byte first: 443 is sent as 01 bb.
  req += char(port >> 8);
  req += char(port & 0xff);
  c.Write(req);
  uint8_t head[4];
  net::ReadFull(c, head, 4);
  if (head[0] != kVersion) throw Error("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) throw Error(ReplyText(head[1]));
  // The length of the bound address depends on its type. It must be read exactly, or the rest
  // would look like data from the target. For IPv4 that is 4 bytes plus 2 for the port.
  size_t skip;
  switch (head[3]) {
    case kAtypIPv4:
      skip = 4;
      break;
    case kAtypIPv6:
      skip = 16;
      break;
    case kAtypDomain:
      skip = ReadByte(c);
      break;
    default:
      throw Error("unknown address type " + std::to_string(head[3]));
  }
  std::string bound(skip + 2, '\0');
  net::ReadFull(c, bound.data(), bound.size());  // the proxy's bound address: not needed
}

}  // namespace

// Errors from the address split and the handshake get the prefix op, which names the proxy and the
// target.
net::ConnPtr DialSocks5(const Context& ctx, const ProxyConf& conf, const std::string& network,
                        const std::string& address) {
  std::string proxyAddr = net::JoinHostPort(conf.Host, conf.Port);
  std::string op = "socks connect " + network + " " + proxyAddr + "->" + address + ": ";
  if (network != "tcp" && network != "tcp4" && network != "tcp6") throw Error(op + "network not implemented");
  std::pair<std::string, uint16_t> target;
  try {
    target = net::SplitHostPort(address);
  } catch (const std::exception& e) {
    throw Error(op + e.what());
  }
  net::DialOptions opt;
  opt.timeout = std::chrono::seconds(conf.Timeout > 0 ? conf.Timeout : 0);
  net::ConnPtr conn = net::DialTcp(ctx, conf.Host, conf.Port, opt);
  // The time-out covers the whole way to the proxy, so a proxy that accepts
  // and then stays silent does not hold the caller for ever.
  if (conf.Timeout > 0) conn->SetDeadline(Clock::now() + std::chrono::seconds(conf.Timeout));
  try {
    WithContext(ctx, conn, [&] {
      Handshake(*conn, conf, target.first, target.second);
      return 0;
    });
  } catch (const CanceledError&) {
    // Cancellation and an expired deadline are rethrown unchanged, so that callers can still catch
    // them by type; other failures become an Error.
    conn->Close();
    throw;
  } catch (const DeadlineExceededError&) {
    conn->Close();
    throw;
  } catch (const std::exception& e) {
    conn->Close();
    throw Error(op + e.what());
  }
  // The deadline was meant for the handshake only; left in place it would cut off later traffic
  // through the tunnel.
  conn->SetDeadline(std::nullopt);
  return conn;
}

}  // namespace tolvan::netproxy::detail
