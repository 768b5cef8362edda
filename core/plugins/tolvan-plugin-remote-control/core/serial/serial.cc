/*
 * Runs a serial terminal session between a page and a device. WsHandle decodes the settings,
 * stores them in the connection's session and has initSerial open the port and start the reading
 * task. Output flows from ReadLoop through the charset decoder to DeliverOutput; input flows from
 * "shell" requests through shellHandle to WriteInput. Both directions share the port, which the
 * session keeps for input and the reading task captures for output.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/session.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/terminal.h"

namespace tolvan::remotecontrol::serial {

using jsonrecord::Field;

namespace {

constexpr const char* kSerialConfKey = "serialConfKey";
constexpr const char* kSerialPortKey = "serialPortKey";

// Holds the connection only weakly while it blocks in Read, so the reading task does not keep a
// finished page's connection alive. A read error or the end of input closes the session with its
// text; a page that is gone just ends the loop.
void ReadLoop(std::weak_ptr<rpc::Conn> weak, net::ConnPtr port, std::string charset,
              std::shared_ptr<AutoFill> fill, std::shared_ptr<SessionLog> logFile) {
  // One decoder serves the whole loop, because a character split between two reads needs the bytes
  // kept from the first.
  charsetutil::StreamDecoder decoder(charset);
  char buf[1024];
  std::string err;
  for (;;) {
    size_t n = 0;
    try {
      n = port->Read(buf, sizeof(buf));
      // Thrown so that the end of input takes the same way out as a read error, with "EOF" as its
      // text.
      if (n == 0) throw Error("EOF");
    } catch (const std::exception& e) {
      err = e.what();
      break;
    }
    if (!DeliverOutput(weak, decoder.Decode(std::string_view(buf, n)), *fill, logFile.get())) return;
  }
  if (auto c = weak.lock()) common::CloseWithError(c, err);
}

void initSerial(const rpc::ConnPtr& conn, SerialConfig conf) {
  auto port = OpenPort(conf);
  conn->Session().Store(kSerialPortKey, port);
  std::shared_ptr<SessionLog> logFile;
  // Registered before the log is opened, so the port already has its close action if the
  // SessionLog constructor throws.
  common::AddCloseAction(conn, [port](const rpc::ConnPtr&, std::exception_ptr) { port->Close(); });
  std::string charset = conf.charset.empty() ? "UTF-8" : conf.charset;
  if (!conf.logPath.empty()) {
    logFile = std::make_shared<SessionLog>(conf.logPath, std::chrono::system_clock::now(),
                                           "Serial connection opened: " + conf.port);
    common::AddCloseAction(conn, [logFile](const rpc::ConnPtr&, std::exception_ptr) {
      logFile->Close("Serial connection closed");
    });
  }
  // Fill texts are UTF-8 and are converted to the device's charset here. The captured port keeps
  // the connection object alive for a fill task that runs late.
  auto fill = std::make_shared<AutoFill>(std::move(conf.autoFills), [port, charset](const std::string& text) {
    auto bytes = charsetutil::ConvertCharsetBytes(text, "UTF-8", charset);
    port->Write(bytes.data(), bytes.size());
  });
  std::weak_ptr<rpc::Conn> weak = conn;
  Go("serial-read", [weak, port, charset, fill, logFile] { ReadLoop(weak, port, charset, fill, logFile); });
}

void shellHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  auto port = common::SessionGet<net::ConnPtr>(conn, kSerialPortKey);
  auto conf = common::SessionGet<SerialConfig>(conn, kSerialConfKey);
  if (!port || !conf) {
    common::CloseWithError(conn, "serial port not open");
    return;
  }
  WriteInput(conn, req, *port, conf->charset, nullptr);
}

}  // namespace

bool DeliverOutput(const std::weak_ptr<rpc::Conn>& page, const std::string& text, AutoFill& fill,
                   SessionLog* log) {
  // The rules and the log come before the check of the page, so they get this text even when the
  // page has just gone.
  processAutoFill(text, fill);
  if (log) log->Write(text);
  if (text.empty()) return true;
  auto c = page.lock();
  if (!c) return false;
  try {
    c->Send("shell", text);
  } catch (const rpc::ConnClosedError&) {
    return false;
  }
  return true;
}

void WriteInput(const rpc::ConnPtr& conn, const packet::Packet& req, const net::ConnPtr& peer,
                const std::string& charset, std::string (*escape)(std::string_view)) {
  try {
    std::string data(req.Bytes());
    if (!charset.empty()) data = charsetutil::ConvertCharsetBytes(data, "UTF-8", charset);
    // Escaping follows conversion, so escape works on the very bytes that go to the peer.
    if (escape) data = escape(data);
    peer->Write(data.data(), data.size());
  } catch (const std::exception& e) {
    common::CloseWithError(conn, e.what());
    return;
  }
  // Reached only when the write did not throw, so failed input closes the session without a reply.
  conn->Reply("shell", "", req);
}

void from_json(const nlohmann::json& j, SerialConfig& c) {
  c.port = Field<std::string>(j, "port");
  c.baudRate = Field<int>(j, "baudRate");
  c.dataBits = Field<int>(j, "dataBits");
  c.stopBits = Field<int>(j, "stopBits");
  c.parity = Field<std::string>(j, "parity");
  c.charset = Field<std::string>(j, "charset");
  c.autoFills = DecodeAutoFills(j);
  c.logPath = Field<std::string>(j, "logPath");
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  common::TerminalSetup setup;
  setup.name = "serial";
  setup.init = [](const rpc::ConnPtr& conn, const packet::Packet& p) {
    SerialConfig conf = jsonrecord::DecodeObject(p.Bytes()).get<SerialConfig>();
    // shellHandle takes the charset from this stored record; initSerial works on a copy of its
    // own, from which it moves the rules away.
    conn->Session().Store(kSerialConfKey, conf);
    initSerial(conn, conf);
  };
  setup.ready = [](const rpc::ConnPtr& conn) { conn->HandleFunc("shell", shellHandle); };
  common::ServeTerminal(w, r, setup);
}

void ListPortsHandle(http::ResponseWriter& w, http::Request&) {
  auto ports = ListPorts("/dev");
  // An empty list is sent as JSON null rather than [], so a client has to accept both.
  httputil::OutOk(w, ports.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(ports));
}

}  // namespace tolvan::remotecontrol::serial
