#include "native/tolvan/webext/bridge_protocol.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace tolvan::webext {

using browser::ListValue;
using browser::ProcessMessage;
using browser::Value;

namespace {

enum class Shape { None, Bool, TwoInts, FourInts, Double, String, SelectFile };

const std::map<std::string, Shape>& Requests() {
  static const std::map<std::string, Shape> m = {
      {"show", Shape::None},          {"hide", Shape::None},          {"minimize", Shape::None},
      {"maximize", Shape::None},      {"restore", Shape::None},       {"focus", Shape::None},
      {"close", Shape::None},         {"exit", Shape::None},          {"onload", Shape::None},
      {"setup", Shape::None},         {"showDevTools", Shape::None},  {"getZoom", Shape::None},
      {"isClosed", Shape::None},      {"isVisible", Shape::None},     {"isMinimized", Shape::None},
      {"isMaximized", Shape::None},   {"isFullscreen", Shape::None},  {"isAlwaysOnTop", Shape::None},
      {"copy", Shape::None},          {"cut", Shape::None},           {"paste", Shape::None},
      {"undo", Shape::None},          {"redo", Shape::None},          {"selectAll", Shape::None},
      {"setAlwaysOnTop", Shape::Bool}, {"setFullscreen", Shape::Bool}, {"setSize", Shape::TwoInts},
      {"setPoint", Shape::TwoInts},   {"setBounds", Shape::FourInts}, {"setDragRegion", Shape::FourInts},
      {"setZoom", Shape::Double},     {"openBrowser", Shape::String}, {"loadApp", Shape::String},
      {"selectFile", Shape::SelectFile},
  };
  return m;
}

std::string Bool(const Value& v) { return v.GetBool() ? "true" : "false"; }

std::string Double(double d) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", d);
  return buf;
}

nlohmann::json ToJson(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.v)) return *b;
  if (auto* i = std::get_if<int>(&v.v)) return *i;
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* l = std::get_if<browser::ListValue>(&v.v)) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : *l) a.push_back(ToJson(e));
    return a;
  }
  if (auto* m = std::get_if<browser::DictionaryValue>(&v.v)) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, e] : *m) o[k] = ToJson(e);
    return o;
  }
  return nullptr;
}

// JSON with every non-ASCII character escaped: also a valid script literal.
std::string JsonLiteral(const nlohmann::json& v) {
  return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

NativeResult CallNative(const std::string& name, const std::vector<JsArg>& args, const PageFacts& facts) {
  NativeResult r;
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : JsArg{}; };
  if (name == "version") {
    r.known = true;
    r.value = facts.version ? facts.version() : 0;
  } else if (name == "launchArgs") {
    r.known = true;
    r.value = facts.launchArgs;
  } else if (name == "arch") {
    r.known = true;
    r.value = "amd64";
  } else if (name == "os") {
    r.known = true;
    r.value = "linux";
  } else if (name == "hostname") {
    r.known = true;
    r.value = HostName();
  } else if (name == "getConf") {
    // No preference of the engine is exposed to pages.
    r.known = true;
    r.value = "";
  } else if (name == "setConf") {
    r.known = true;
  } else if (name == "startNativeFileDrag") {
    r.known = true;
    bool ok = !args.empty() && args[0].isString;
    if (ok) r.message = ProcessMessage{name, {args[0].s}};
    r.value = ok;
  } else if (name == "restartBackend") {
    r.known = true;
    r.message = ProcessMessage{
        name, {args.empty() ? std::string() : args[0].s, args.size() >= 2 && args[1].isNumber ? args[1].i : 0,
               args.size() >= 3 ? args[2].s : std::string()}};
  } else if (auto it = Requests().find(name); it != Requests().end()) {
    r.known = true;
    ListValue a;
    switch (it->second) {
      case Shape::None:
        break;
      case Shape::Bool:
        a = {arg(0).b};
        break;
      case Shape::TwoInts:
        a = {arg(0).i, arg(1).i};
        break;
      case Shape::FourInts:
        a = {arg(0).i, arg(1).i, arg(2).i, arg(3).i};
        break;
      case Shape::Double:
        a = {arg(0).d};
        break;
      case Shape::String:
        a = {arg(0).s};
        break;
      case Shape::SelectFile:
        a = {arg(0).i, arg(1).s, arg(2).s, arg(3).s};
        break;
    }
    r.message = ProcessMessage{name, std::move(a)};
  }
  return r;
}

std::string ReplyScript(const ProcessMessage& msg) {
  static const std::set<std::string> kStates = {"isClosed",     "isVisible",    "isMinimized",
                                                "isMaximized",  "isFullscreen", "isAlwaysOnTop"};
  auto arg = [&](size_t i) { return i < msg.args.size() ? msg.args[i] : Value(); };
  const std::string& n = msg.name;
  if (n == "onDownloadUpdated") return "tolvan.onDownloadUpdated(" + JsonLiteral(ToJson(arg(0).GetDictionary())) + ")";
  if (n == "onBeforeUnload") return "tolvan.onBeforeUnload(" + Bool(arg(0)) + ")";
  if (n == "getZoomResponse") {
    return "if(tolvan.zoomResolve){tolvan.zoomResolve(" + Double(arg(0).GetDouble()) + ");tolvan.zoomResolve=null}";
  }
  if (n.size() > 8 && n.ends_with("Response") && kStates.count(n.substr(0, n.size() - 8))) {
    std::string slot = "tolvan." + n.substr(0, n.size() - 8) + "Resolve";
    return "if(" + slot + "){" + slot + "(" + Bool(arg(0)) + ");" + slot + "=null}";
  }
  if (n == "onDragFile") {
    // The shell sends JSON array text; anything else becomes an empty array.
    nlohmann::json v = nlohmann::json::parse(arg(0).GetString(), nullptr, false);
    return "tolvan.dragFiles = " + (v.is_array() ? JsonLiteral(v) : "[]") + ";";
  }
  if (n == "restartBackendResponse") {
    std::string s = "if(tolvan.restartBackendResolve||tolvan.restartBackendReject){";
    if (arg(0).GetBool()) {
      s += "if(tolvan.restartBackendResolve){tolvan.restartBackendResolve();}";
    } else {
      s += "if(tolvan.restartBackendReject){tolvan.restartBackendReject(new Error(" + JsonLiteral(arg(1).GetString()) +
           "));}";
    }
    return s + "tolvan.restartBackendResolve=null;tolvan.restartBackendReject=null;}";
  }
  return "";
}

bool AllowedOnErrorPage(const std::string& name) {
  static const std::set<std::string> kNames = {"show", "onload", "loadApp", "exit", "close", "setDragRegion",
                                                "setBounds"};
  return kNames.count(name) > 0;
}

std::string OriginOf(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos) {
    return "";
  }
  for (char& c : authority) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + authority;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, 255) != 0) return "";
  return buf;
}

}  // namespace tolvan::webext
