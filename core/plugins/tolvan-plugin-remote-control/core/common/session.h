// Per-connection plumbing that every terminal socket of the plugin shares:
// the close list and the channel refuser.
#pragma once

#include <exception>
#include <functional>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::remotecontrol::common {

using CloseAction = std::function<void(const rpc::ConnPtr& conn, std::exception_ptr err)>;

// A connection has one close callback; the plugin's callback runs a list of
// actions in the order they were added. Each step of a session's set-up adds
// its own (the SSH client's release, the pseudo-terminal's close ...). An
// action added after the connection closed runs at once. A failing action is
// logged and the next one still runs.
void AddCloseAction(const rpc::ConnPtr& conn, CloseAction action);

// Closes the connection with the text as its error; nothing when it is
// closed already.
void CloseWithError(const rpc::ConnPtr& conn, const std::string& text);

// Starts the task that refuses every channel the page opens on a terminal
// session: each is closed at once with code 1 "illegal channel". An opening
// that does not decode is logged and skipped; the task ends when the
// connection closes.
void StartChannelRefuser(const rpc::ConnPtr& conn);

}  // namespace tolvan::remotecontrol::common
