// What every plugin's tab does with its connection the same way: serving the
// channels the page opens (one name-to-job table per tab) and answering a
// request with its value or with "error".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::rpc {

// One channel's job; it runs in a task of its own (under GoSafe), reads its
// request from the opening's nested packet and closes the channel when done.
using ChannelJob = std::function<void(const ChannelPtr& ch, const packet::Packet& request)>;
// The job of a kind (the nested packet's exact method name), with what it
// needs of the session read now; an empty function for a kind the tab does
// not serve.
using ChannelLookup = std::function<ChannelJob(const std::string& kind)>;

// Accepts channels until the connection ends (returns then). A kind without
// a job, or an opening whose nested packet does not decode, is refused at
// once with (1, "illegal channel"); an opening the RPC layer could not read
// gets no channel. The loop goes on in every case.
void ServeChannels(const ConnPtr& conn, const ChannelLookup& lookup);
// The same, with its own text for a kind without a job (an opening that
// does not decode still gets "illegal channel").
void ServeChannels(const ConnPtr& conn, const ChannelLookup& lookup, std::string_view unknownKindText);

// Replies to the request under its own method with the value; a reply that
// cannot be sent (the tab has gone) is logged.
void ReplyOk(const ConnPtr& conn, const packet::Packet& request, const packet::Value& value);
// Logs the failure and replies "error" with its text; a reply that cannot be
// sent is logged.
void ReplyError(const ConnPtr& conn, const packet::Packet& request, std::string_view text);

}  // namespace tolvan::rpc
