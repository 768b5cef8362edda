/*
 * Matches a page's message by name, checks the address of the asking frame, and then carries the
 * request out. Edit commands, loads, restarts, file dialogs and an agreed close have branches of
 * their own; other known names go to RunWindowRequest, which may fill in an answer. That answer
 * returns to the asking frame under the request's name plus "Response". LaunchArgsJson stands
 * apart and turns a command line into JSON text.
 */
#include "native/tolvan/app/bridge_dispatcher.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "native/tolvan/app/file_dialog.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/app/shell_window.h"
#include "native/tolvan/shell/desktop.h"
#include "native/tolvan/shell/supervisor.h"
#include "native/tolvan/webext/bridge_protocol.h"

namespace tolvan::shell {
namespace {

const std::map<std::string, std::string>& EditCommands() {
  static const std::map<std::string, std::string> m = {{"copy", "Copy"}, {"cut", "Cut"},   {"paste", "Paste"},
                                                       {"undo", "Undo"}, {"redo", "Redo"}, {"selectAll", "SelectAll"}};
  return m;
}

// Only these names get a reply from the dispatcher; an answer set for another name is not sent.
bool IsQuestion(const std::string& name) {
  static const std::set<std::string> q = {"getZoom",     "isAlwaysOnTop", "isFullscreen", "isMaximized",
                                          "isMinimized", "isVisible",     "isClosed"};
  return q.count(name) > 0;
}

}  // namespace

std::string LaunchArgsJson(const CommandLine& cl) {
  // Starting from an explicit object makes a command line without switches give {} and not null.
  nlohmann::json switches = nlohmann::json::object();
  for (const auto& [k, v] : cl.GetSwitches()) switches[k] = v;
  return nlohmann::json{{"commandLine", cl.GetCommandLineString()}, {"argv", cl.GetArguments()},
                        {"switches", switches}}
      .dump();
}

bool DispatchBridgeMessage(ShellClient& client, const std::shared_ptr<browser::Browser>& b,
                           const std::shared_ptr<browser::Frame>& frame, const browser::ProcessMessage& msg) {
  static const std::set<std::string> kOthers = {"selectFile", "startNativeFileDrag", "loadApp", "openBrowser",
                                                "restartBackend", "setup"};
  const std::string& name = msg.name;
  std::optional<browser::Value> answer;
  // Names are tested before the frame, so an unknown name returns false wherever it came from. A
  // new branch below also needs its name in one of these sets, or it is never reached.
  bool known = kOthers.count(name) || EditCommands().count(name);
  if (!known) {
    // Window requests are checked by name first, without running them.
    static const std::set<std::string> kWindow = {
        "show",     "onload",   "hide",          "minimize",      "maximize",     "restore",       "focus",
        "close",    "exit",     "setAlwaysOnTop", "setFullscreen", "setSize",      "setPoint",      "setBounds",
        "setDragRegion", "setZoom", "getZoom",   "showDevTools",  "isAlwaysOnTop", "isFullscreen", "isMaximized",
        "isMinimized", "isVisible", "isClosed"};
    known = kWindow.count(name) > 0;
  }
  if (!known) return false;
  std::string url = frame ? frame->GetURL() : "";
  bool appFrame = IsAppOrigin(url);
  // All parts must hold: a data: page in a subframe gets nothing, and in the main frame only the
  // names AllowedOnErrorPage accepts.
  bool errorPage = frame && frame->IsMain() && url.starts_with("data:") && webext::AllowedOnErrorPage(name);
  if (!appFrame && !errorPage) {
    std::fprintf(stderr, "tolvan: dropped the bridge request \"%s\" of a frame outside the app\n", name.c_str());
    return true;
  }
  // A missing argument reads as a default Value, so a short list is never indexed past its end.
  auto arg = [&](size_t i) { return i < msg.args.size() ? msg.args[i] : browser::Value(); };
  if (auto e = EditCommands().find(name); e != EditCommands().end()) {
    b->GetHost()->ExecuteEditingCommand(e->second);
  } else if (name == "openBrowser") {
    OpenExternalUrl(arg(0).GetString());
  } else if (name == "loadApp") {
    client.LoadApp(b, arg(0).GetString());
  } else if (name == "restartBackend") {
    RestartRequest req{b, arg(0).GetString(), arg(1).GetInt(), arg(2).GetString()};
    // The request is captured by value because the detached thread outlives this call and its
    // locals.
    std::thread([req] { RunRestartRequest(req); }).detach();
  } else if (name == "setup") {
    b->GetHost()->GrantAppPermissions(webext::OriginOf(url));
  } else if (name == "selectFile") {
    RunSelectFile(b, frame, msg.args);
  } else if (name == "close" && client.TakeBeforeUnloadAnswer(b)) {
    // The page was asked before this close and agreed: asking again would loop.
    b->GetHost()->CloseBrowser(true);
  } else if (name == "startNativeFileDrag") {
    // Accepted and nothing more: a drag of files out of the page is the drag marker's (file_drag.h).
  } else {
    // A "close" without a pending before-unload answer ends up here as well.
    RunWindowRequest(b, name, msg.args, answer);
  }
  if (IsQuestion(name) && answer && frame) {
    // The zoom goes out as a floating-point value; other answers keep the kind they have.
    frame->SendProcessMessage({name + "Response", {name == "getZoom" ? browser::Value(answer->GetDouble()) : *answer}});
  }
  return true;
}

}  // namespace tolvan::shell
