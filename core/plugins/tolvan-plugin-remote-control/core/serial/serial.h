// The serial terminal: "/serial" connects a page tab to a serial port of this
// machine, converting between the device's charset and UTF-8, answering
// prompts by auto-fill rules and keeping an optional session log;
// "/serial/list-ports" lists the serial devices. The auto-fill rules and the
// session log serve the telnet terminal too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::remotecontrol::serial {

struct AutoFillConfig {
  std::string listenContent;
  std::string fillContent;
  bool onlyOnce = false;
  bool appendEnter = false;
  // Session state, not part of the record.
  bool fired = false;
  size_t searchFrom = 0;  // where in the window the last match ended
};
void from_json(const nlohmann::json& j, AutoFillConfig& c);
std::vector<AutoFillConfig> DecodeAutoFills(const nlohmann::json& obj);

struct SerialConfig {
  std::string port;
  int baudRate = 0;
  int dataBits = 0;
  int stopBits = 0;
  std::string parity;
  std::string charset;
  std::vector<AutoFillConfig> autoFills;
  std::string logPath;
};
void from_json(const nlohmann::json& j, SerialConfig& c);

// The auto-fill window and rules of one session. Rules are matched in order
// against the received text; a rule without "onlyOnce" answers each new
// appearance of its text once. Used by the one reading task of a session.
class AutoFill {
 public:
  // write sends a fill (UTF-8) to the peer; it runs in a task of its own.
  AutoFill(std::vector<AutoFillConfig> rules, std::function<void(const std::string&)> write);
  void Process(std::string_view received);
  size_t WindowSize() const { return window_.size(); }

 private:
  std::vector<AutoFillConfig> rules_;
  std::function<void(const std::string&)> write_;
  std::string window_;
};
// Applies the rules to one read's text (already UTF-8).
void processAutoFill(std::string_view received, AutoFill& fill);

// A session log: the file of the path with the session's date, opened for
// appending (0600, folders 0700); text is written with terminal escape
// sequences removed.
class SessionLog {
 public:
  // Opens the file and writes "<time> <opening>\n". Throws the error.
  SessionLog(const std::string& path, std::chrono::system_clock::time_point start, const std::string& opening);
  ~SessionLog();
  void Write(std::string_view text);
  // Writes "<time> <closing>\n" and closes the file; later calls do nothing.
  void Close(const std::string& closing);

 private:
  std::mutex mu_;
  int fd_ = -1;
};
std::string StripEscapes(std::string_view text);
// A log file opened for appending, created 0600 in folders made 0700; throws.
int OpenLogFile(const std::string& file);
// Writes all of s; throws the write error.
void WriteAll(int fd, std::string_view s);
// "2026-04-23 09:05:01" in local time.
std::string LogTime(std::chrono::system_clock::time_point t);

// The line settings of a record, checked before any device is touched:
// throws "Unrecognized baud rate", "unsupported serial data size" or
// "unsupported parity setting" (mark and space).
struct LineSettings {
  unsigned speed = 0;     // the termios speed constant
  unsigned charSize = 0;  // CS5 .. CS8
  unsigned parity = 0;    // 0, PARENB or PARENB | PARODD
  bool twoStopBits = false;
};
LineSettings ParseLineSettings(const SerialConfig& conf);
// The "shell" request of a serial or telnet session: the payload, converted
// from UTF-8 to the charset (unchanged when it is empty) and passed through
// escape when given, is written to the peer; a write error closes the session.
void WriteInput(const rpc::ConnPtr& conn, const packet::Packet& req, const net::ConnPtr& peer,
                const std::string& charset, std::string (*escape)(std::string_view));

// What a serial or telnet reader does with each decoded piece of output: the
// auto-fill rules see it, the session log (when there is one) keeps it, and
// the page gets it as "shell" unless it is empty (half a character, whose
// rest comes with the next read). False once the page's connection is gone.
bool DeliverOutput(const std::weak_ptr<rpc::Conn>& page, const std::string& text, AutoFill& fill,
                   SessionLog* log);

// Opens and sets up a serial device; the texts of its errors reach the page.
net::ConnPtr OpenPort(const SerialConfig& conf);

// The serial devices of a device folder (/dev), by the five patterns in order,
// names in byte order, kept when their target exists.
std::vector<std::string> ListPorts(const std::string& devDir);

void WsHandle(http::ResponseWriter& w, http::Request& r);
void ListPortsHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::remotecontrol::serial
