/*
 * Answers an HTTP request with a latency figure for a host and port. It connects, through the
 * given proxy settings if present, sends an SSH identification line and times the wait for the
 * first bytes back. Each failure is answered with its text and ends the handler.
 */
#include <nlohmann/json.hpp>

#include "core/common/util/httputil/httputil.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/desktop.h"
#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::remotecontrol::common {

using jsonrecord::DecodeObject;
using jsonrecord::Field;

namespace {

constexpr std::string_view kIdentification = "SSH-2.0-OpenSSH_8.9p1 Ubuntu-1\r\n";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void NetPingHandle(http::ResponseWriter& w, http::Request& r) {
  std::string host;
  int64_t port = 0, timeout = 0;
  netproxy::ProxyConf proxy;
  try {
    auto j = DecodeObject(r.ReadBody(1 << 20));
    host = Field<std::string>(j, "host");
    port = Field<int64_t>(j, "port");
    timeout = Field<int64_t>(j, "timeout");
    if (j.is_object() && j.contains("proxy")) j["proxy"].get_to(proxy);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  // A host with a colon is bracketed to keep it apart from the port: "::1" and 22 give "[::1]:22".
  std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

  net::ConnPtr conn;
  try {
    conn = netproxy::DialTimeout(proxy, "tcp", address, std::chrono::seconds(timeout));
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  // Closes the connection on every way out from here.
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};
  int64_t t0 = NowMs();
  // The timeout starts afresh after the dial, so 5 seconds allows about 10 in all.
  conn->SetDeadline(Clock::now() + std::chrono::seconds(timeout));
  try {
    conn->Write(kIdentification.data(), kIdentification.size());
  } catch (...) {
    // The read below reports what went wrong.
  }
  char buf[1024];
  try {
    if (conn->Read(buf, sizeof(buf)) == 0) throw Error("EOF");
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  // Half the elapsed time in whole milliseconds: 45 gives 22. Connecting is not counted, as t0 is
  // taken after the dial.
  httputil::OutOk(w, (NowMs() - t0) / 2);
}

}  // namespace tolvan::remotecontrol::common
