// The page-process half of the bridge, apart from the engine: what a native
// function call of the bridge script answers or sends to the shell, and the
// script that runs in the page for each message of the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/tolvan/browser/browser.h"

namespace tolvan::webext {

// One argument of a native call, already converted the ways JavaScript would.
struct JsArg {
  bool isString = false, isNumber = false, isInt = false;
  bool b = false;  // ToBoolean
  int32_t i = 0;   // ToInt32
  double d = 0;    // ToNumber
  std::string s;   // ToString
};

// What the page's process knows without asking the shell.
struct PageFacts {
  std::string launchArgs;  // JSON text of the shell's command line
  std::function<int()> version;
};

struct NativeResult {
  bool known = false;                              // the name is one of the bridge's natives
  std::optional<browser::ProcessMessage> message;  // to send to the shell
  std::optional<browser::Value> value;             // what the call returns to the script
};

NativeResult CallNative(const std::string& name, const std::vector<JsArg>& args, const PageFacts& facts);

// The script a message of the shell runs in the page; "" for other names.
std::string ReplyScript(const browser::ProcessMessage& msg);

// The natives a data: page of the shell's own (the error page) may use.
bool AllowedOnErrorPage(const std::string& name);

// "http://127.0.0.1:35580" of a URL, lower-cased; "" when it has no plain
// scheme://host[:port] authority (user info, no host, not a URL).
std::string OriginOf(const std::string& url);

// The machine's host name, or "".
std::string HostName();

}  // namespace tolvan::webext
