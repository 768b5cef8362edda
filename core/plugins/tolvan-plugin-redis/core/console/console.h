// The command line of a Redis tab's terminal: one line split into words, the
// few commands the terminal answers itself (CLS/CLEAR, HELP, SELECT, the
// subscriptions), everything else sent as one command with its reply
// formatted while it is read. Output goes to two writers, one for normal
// output and one for errors; each call is one piece of the text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"
#include "core/plugins/tolvan-plugin-redis/redisclient/resp.h"

namespace tolvan::redis::console {

using Writer = std::function<void(std::string_view)>;
// Switches the caller's database; throws why it could not.
using SelectFunc = std::function<void(int db)>;

// A subscription the line started, with what its messages look like.
struct Subscription {
  std::unique_ptr<redisclient::PubSub> sub;
  bool pattern = false;
  bool shard = false;
  void Close() {
    if (sub) sub->Close();
  }
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

struct ExecOptions {
  // How long the first confirmation of a subscription may take.
  Duration confirmWait = std::chrono::seconds(30);
  // The caller's record of a MULTI open on its connection (lines that keep
  // one connection): set by MULTI, cleared by EXEC and DISCARD. While it is
  // set, SELECT is refused, since it would move the console to another
  // connection and lose the transaction. Null: not kept.
  bool* inMulti = nullptr;
};

// Runs one line. Returns the subscription it started, else null; throws the
// line's error after writing it to err ("(error) " and its text). Commands
// that would change the connection under the console's feet (MONITOR, RESET,
// HELLO, AUTH, CLIENT REPLY OFF/SKIP) are refused with an error line.
SubscriptionPtr ExecWithSubscribe(const Context& ctx, core::RedisCli& cli, const std::string& line,
                                  const SelectFunc& selectDb, const Writer& out, const Writer& err,
                                  const ExecOptions& opt = {});

// Words of a line: blanks and tabs separate, single or double quotes group
// (with \" \' \\ \n \r \t inside), an unclosed quote runs to the end.
std::vector<std::string> ParseCommand(const std::string& line);

void handleSelectCommand(const std::vector<std::string>& words, const SelectFunc& selectDb, const Writer& out,
                         const Writer& err);
SubscriptionPtr handleSubscribeCommand(const Context& ctx, core::RedisCli& cli, const std::vector<std::string>& words,
                                       bool pattern, bool shard, const Writer& out, const Writer& err,
                                       Duration confirmWait);
// Writes each published message until the context ends or the subscription
// closes; it does not close the subscription.
void ListenSubscription(const Context& ctx, Subscription& sub, const Writer& out, const Writer& err);

// A reply or its failure as the terminal shows it: the value formatted, a
// nil as "(nil)", an error as "(error) " and its text on err (then thrown).
void printResult(const redisclient::Value* reply, std::exception_ptr error, const Writer& out, const Writer& err);
void formatOutput(const redisclient::Value& reply, int depth, const Writer& out, const Writer& err);

// Formats a reply as it arrives (the same text formatOutput writes).
std::unique_ptr<redisclient::Visitor> NewReplyFormatter(const Writer& out, int depth = 0);

// A double as the terminal shows it: the shortest text that reads back as
// the same number, exponent form below 1e-4 and from 1e6 on ("1e+06").
std::string FormatDouble(double d);

// The terminal's help text.
const std::string& HelpText();

}  // namespace tolvan::redis::console
