/*
 * Bridges a page's connection and a telnet server over TCP. WsHandle gives ServeTerminal two
 * steps: init decodes and stores the configuration, dials and starts the read loop, and ready
 * registers the handlers for input and resizing. Server bytes pass through the command parser and
 * the charset decoder to the page, while typed input goes out with byte 255 doubled. The handlers
 * find the socket and the configuration in the connection's session, where init has to put them
 * first.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/telnet/telnet.h"

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/netproxy/netproxy.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/terminal.h"

namespace tolvan::remotecontrol::telnet {

using jsonrecord::Field;

namespace {

// Session keys; each must be read back as the type stored under it, TelnetConfig for the first and
// net::ConnPtr for the second.
constexpr const char* kTelnetConfKey = "telnetConfKey";
constexpr const char* kTelnetConnKey = "telnetConnKey";
constexpr int64_t kReadLimit = 131072;

TelnetConfig Decode(std::string_view payload) {
  auto j = jsonrecord::DecodeObject(payload);
  TelnetConfig c;
  c.host = Field<std::string>(j, "host");
  c.port = Field<int>(j, "port");
  c.timeout = Field<int>(j, "timeout");
  c.charset = Field<std::string>(j, "charset");
  c.autoFills = serial::DecodeAutoFills(j);
  c.logPath = Field<std::string>(j, "logPath");
  return c;
}

// Runs until a read ends or fails, or DeliverOutput returns false. Parser and decoder are created
// once, outside the loop, because a command may be cut between two reads.
void ReadLoop(std::weak_ptr<rpc::Conn> weak, net::ConnPtr tcp, std::string charset,
              std::shared_ptr<serial::AutoFill> fill, std::shared_ptr<serial::SessionLog> logFile) {
  TelnetParser parser;
  charsetutil::StreamDecoder decoder(charset);
  auto answer = [&tcp](std::string_view a) {
    try {
      tcp->Write(a.data(), a.size());
    } catch (...) {
      // A lost answer shows in the next read.
    }
  };
  char buf[4096];
  std::string err;
  for (;;) {
    size_t n = 0;
    try {
      n = tcp->Read(buf, sizeof(buf));
      if (n == 0) {
        err = "telnet connection closed";
        break;
      }
    } catch (const std::exception& e) {
      err = e.what();
      break;
    }
    // Commands are removed before decoding, since their bytes are protocol and not text in the
    // session's charset.
    std::string data = processTelnetProtocol(std::string_view(buf, n), parser, answer);
    if (!serial::DeliverOutput(weak, decoder.Decode(data), *fill, logFile.get())) return;
  }
  // Reached only when reading ended or failed; the return above skips this error close.
  if (auto c = weak.lock()) common::CloseWithError(c, err);
}

// The defaults below go into this by-value copy only; the configuration WsHandle stored in the
// session keeps the values as the page sent them.
void initTelnet(const rpc::ConnPtr& conn, TelnetConfig conf) {
  if (conf.timeout <= 0) conf.timeout = 10;
  if (conf.port <= 0) conf.port = 23;
  // A host containing a colon is taken as an IPv6 literal and bracketed, so "::1" with port 23
  // gives "[::1]:23" and the port stays separable.
  std::string address =
      (conf.host.find(':') != std::string::npos ? "[" + conf.host + "]" : conf.host) + ":" + std::to_string(conf.port);
  net::ConnPtr tcp;
  try {
    auto [ctx, cancel] = WithTimeout(conn->Ctx(), std::chrono::seconds(conf.timeout));
    // Calls the cancel function on both ways out of the block, including a dial that throws.
    struct Cancel {
      CancelFunc f;
      ~Cancel() { f(); }
    } guard{cancel};
    tcp = netproxy::NetDial(ctx, "tcp", address);
  } catch (const std::exception& e) {
    throw Error("failed to connect to " + address + ": " + e.what());
  }
  conn->Session().Store(kTelnetConnKey, tcp);
  // The action shares ownership of the socket and closes it together with the page's connection.
  common::AddCloseAction(conn, [tcp](const rpc::ConnPtr&, std::exception_ptr) { tcp->Close(); });
  std::string charset = conf.charset.empty() ? "UTF-8" : conf.charset;
  std::shared_ptr<serial::SessionLog> logFile;
  if (!conf.logPath.empty()) {
    logFile = std::make_shared<serial::SessionLog>(
        conf.logPath, std::chrono::system_clock::now(),
        "Telnet connection opened: " + conf.host + ":" + std::to_string(conf.port));
    common::AddCloseAction(conn, [logFile](const rpc::ConnPtr&, std::exception_ptr) {
      logFile->Close("Telnet connection closed");
    });
  }
  // Escaping has to follow the conversion, which can itself produce byte 255: "ÿ" in ISO-8859-1
  // becomes 255 and is sent as 255 255.
  auto fill = std::make_shared<serial::AutoFill>(std::move(conf.autoFills), [tcp, charset](const std::string& text) {
    auto bytes = EscapeIac(charsetutil::ConvertCharsetBytes(text, "UTF-8", charset));
    tcp->Write(bytes.data(), bytes.size());
  });
  // The loop gets a weak pointer so that a read waiting on a silent server does not keep the
  // page's connection alive.
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("telnet-read", [weak, tcp, charset, fill, logFile] { ReadLoop(weak, tcp, charset, fill, logFile); });
}

void shellHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto tcp = common::SessionGet<net::ConnPtr>(conn, kTelnetConnKey);
  auto conf = common::SessionGet<TelnetConfig>(conn, kTelnetConfKey);
  if (!tcp || !conf) {
    common::CloseWithError(conn, "telnet connection not open");
    return;
  }
  serial::WriteInput(conn, req, *tcp, conf->charset, EscapeIac);
}

// An unreadable payload is logged and gets no reply. Once the size is decoded the page is answered
// even if no socket is stored or the write fails.
void resizeHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  ResizeData size;
  try {
    auto j = jsonrecord::DecodeObject(req.Bytes());
    size.rows = Field<int>(j, "rows");
    size.cols = Field<int>(j, "cols");
  } catch (const std::exception& e) {
    log::Warn("telnet: resize payload: {}", e.what());
    return;
  }
  if (auto tcp = common::SessionGet<net::ConnPtr>(conn, kTelnetConnKey)) {
    try {
      auto naws = NawsBytes(size.cols, size.rows);
      (*tcp)->Write(naws.data(), naws.size());
    } catch (const std::exception& e) {
      log::Warn("telnet: window size not sent: {}", e.what());
    }
  }
  conn->Reply("resize", "", req);
}

}  // namespace

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  common::TerminalSetup setup;
  setup.name = "telnet";
  setup.readLimit = kReadLimit;
  setup.init = [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    TelnetConfig conf = Decode(p.Bytes());
    // Stored before dialing, because shellHandle later needs the charset from the session and
    // closes the connection if the configuration is absent.
    conn->Session().Store(kTelnetConfKey, conf);
    initTelnet(conn, conf);
  };
  setup.ready = [](const rpc::ConnPtr& conn) {
    conn->HandleFunc("shell", shellHandle);
    conn->HandleFunc("resize", resizeHandle);
  };
  common::ServeTerminal(w, r, setup);
}

}  // namespace tolvan::remotecontrol::telnet
