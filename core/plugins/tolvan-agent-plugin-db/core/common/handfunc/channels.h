// The channel dispatcher of a database tab: one task per session accepts
// every channel the page opens and starts the job of its kind.
#pragma once

#include <functional>
#include <string>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::handfunc {

// One channel's job; it runs in a task of its own (under GoSafe), reads its
// request from the opening's nested packet and closes the channel when done.
using ChannelJob = std::function<void(const rpc::ChannelPtr& ch, const packet::Packet& request)>;
// The job of a kind (exact method name), with what it needs of the session
// read now; an empty function for a kind the dialect does not serve.
using ChannelLookup = std::function<ChannelJob(const std::string& kind)>;

// Accepts channels until the connection ends. A kind without a job is
// refused at once with (1, "illegal channel"); a malformed opening is logged and
// refused; the dispatcher goes on in both cases.
void AcceptChannels(const rpc::ConnPtr& conn, const ChannelLookup& lookup);

}  // namespace tolvan::handfunc
