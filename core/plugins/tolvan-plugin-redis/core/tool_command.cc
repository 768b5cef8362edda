/*
 * Reports live figures of a server from its INFO text and runs single command lines for an
 * assistant. A line is split into words and sorted into those that may run at once and those that
 * need the user's approval. The latter are answered with a confirmation id, kept in a table in the
 * session, and run when the same line comes back with that id for the same database. Output is
 * collected in bounded buffers and answered as one record, also when the time limit ends the run.
 * Each line gets its own client, closed when the request ends.
 */
#include "core/plugins/tolvan-plugin-redis/core/tool_command.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <set>
#include <sstream>

#include "core/common/runtime/log.h"
#include "core/common/util/confirmation_table.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/plugins/tolvan-plugin-redis/core/console/console.h"
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"

namespace tolvan::redis::core {

namespace {

// True when the whole text is one number: "12" passes, while "12ms", " 12" and "" do not. For
// "12ms" the 12 is already written to out when the result is false, so the callers below parse
// into a local variable first.
template <typename T>
bool ParseWhole(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

void Integer(std::string_view s, int64_t& out) {
  // A malformed value leaves out as it was, so the field keeps its default and the rest of the
  // INFO text still counts.
  int64_t v = 0;
  if (ParseWhole(s, v)) out = v;
}

// Kilobytes per second as whole bytes per second.
void KbpsAsBytes(std::string_view s, int64_t& out) {
  // 1.5 becomes 1536; what is left of a byte is cut off, so 0.03 gives 30.
  double v = 0;
  if (ParseWhole(s, v)) out = int64_t(v * 1024);
}

// ---- approvals of lines that change something ----

constexpr const char* kConfirmationsKey = "toolCommandConfirmations";
constexpr auto kConfirmationLife = std::chrono::minutes(5);
constexpr size_t kMaxConfirmations = 256;

// The lines the user approved, each for one run on this tab, in one
// database, within five minutes.
using Confirmations = util::ConfirmationTable<int>;

std::shared_ptr<Confirmations> SessionConfirmations(const rpc::ConnPtr& conn) {
  // If two requests come at once, both get the table that was stored first and the spare one is
  // dropped. The session holds a shared pointer, so the copy taken out by the cast still refers to
  // the same table.
  auto [v, stored] = conn->Session().LoadOrStore(kConfirmationsKey, std::make_shared<Confirmations>(kMaxConfirmations, kConfirmationLife));
  return std::any_cast<std::shared_ptr<Confirmations>>(v);
}

// Commands that only read. Configuration, client and ACL commands are left
// out: their replies can carry passwords.
const std::set<std::string>& ReadOnlyCommands() {
  // Names are in upper case, and lookups must convert to it first. A name added here lets its
  // lines run without approval unless the server flags the command as writing, so it must not
  // change data in any of its forms.
  static const std::set<std::string> s = {
      "GET",       "MGET",      "STRLEN",     "GETRANGE",      "EXISTS",      "TYPE",        "TTL",
      "PTTL",      "SCAN",      "DBSIZE",     "HGET",          "HMGET",       "HGETALL",     "HKEYS",
      "HVALS",     "HLEN",      "HEXISTS",    "HSTRLEN",       "HSCAN",       "LRANGE",      "LLEN",
      "LINDEX",    "SMEMBERS",  "SCARD",      "SISMEMBER",     "SSCAN",       "ZRANGE",      "ZRANGEBYSCORE",
      "ZREVRANGE", "ZSCORE",    "ZCARD",      "ZCOUNT",        "ZRANK",       "ZSCAN",       "XRANGE",
      "XREVRANGE", "XLEN",      "JSON.GET",   "JSON.TYPE",     "JSON.STRLEN", "JSON.OBJLEN", "JSON.ARRLEN",
      "PING",      "ECHO",      "INFO",       "TIME",          "ROLE"};
  return s;
}

const std::map<std::string, std::set<std::string>>& ReadOnlySubcommands() {
  // For commands where it depends on the second word. SLOWLOG GET reads but SLOWLOG RESET clears
  // the log, so a second word that is not listed here needs approval.
  static const std::map<std::string, std::set<std::string>> m = {
      {"XINFO", {"STREAM", "GROUPS"}}, {"MEMORY", {"USAGE"}},  {"OBJECT", {"ENCODING"}},
      {"SLOWLOG", {"GET"}},            {"CLUSTER", {"INFO", "NODES", "SLOTS"}}};
  return m;
}

// Lines the terminal answers itself, or that end at once for the assistant.
bool IsLocalLine(const std::string& name) {
  // These skip both the approval and the question to the server. SELECT is harmless here because
  // the client that runs the line is closed at the end of the request.
  return name == "SELECT" || name == "HELP" || name == "CLS" || name == "CLEAR" || name == "SUBSCRIBE" ||
         name == "PSUBSCRIBE" || name == "SSUBSCRIBE";
}

// Whether the server flags the command as one that writes. A server that
// cannot say is taken to write.
bool IsFlaggedWrite(const Context& ctx, RedisCli& cli, const std::string& name) {
  redisclient::Value info;
  try {
    // Errors other than nil pass through to the caller, which then leaves the line in need of
    // approval.
    info = cli.Do(ctx, {"COMMAND", "INFO", name});
  } catch (const redisclient::NilError&) {
    return false;
  }
  // An entry starts with name, arity and flags, so index 2 holds the flags; shorter entries have
  // none to check. GET carries "readonly" and gives false, SET carries "write" and gives true.
  for (const auto& entry : info.elems) {
    if (entry.elems.size() < 3) continue;
    for (const auto& flag : entry.elems[2].elems)
      if (flag.IsText() && strutil::AsciiLower(flag.str) == "write") return true;
  }
  return false;
}

// Every answer about a run has these five fields, even where they are empty, so the receiver can
// rely on them. The request for approval adds two more.
nlohmann::ordered_json Record(const std::string& output, bool truncated, bool timedOut, bool subscribed, int64_t ms) {
  return {{"output", output}, {"truncated", truncated}, {"timed_out", timedOut}, {"subscribed", subscribed},
          {"duration_ms", ms}};
}

int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

RealtimeInfo ParseRealtimeInfo(const std::string& info, int db) {
  RealtimeInfo r;
  std::istringstream in(info);
  // INFO is a flat text, so the current section has to be remembered from line to line; a field
  // counts only under its own header. The database is compared by its full name, so db1 does not
  // pick up the line of db10.
  std::string section, dbName = "db" + std::to_string(db);
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == '#') {
      // "# Keyspace" becomes "Keyspace": the mark goes, then one space if there is one.
      line.remove_prefix(1);
      if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
      section = line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (section == "Keyspace" && name == dbName) {
      // Walks the items between commas. For "keys=25,expires=0" the first comma is at 7, the item
      // is "keys=25" and the next starts at 8. After the last item the end of the text stands in
      // for a comma, which moves the position past the end and stops the loop.
      for (size_t at = 0; at <= value.size();) {
        size_t comma = std::min(value.find(',', at), value.size());
        std::string_view item = value.substr(at, comma - at);
        int64_t n = 0;
        if (item.size() > 4 && item.substr(0, 5) == "keys=" && ParseWhole(item.substr(5), n)) r.keys += n;
        at = comma + 1;
      }
    } else if (section == "CPU" && (name == "used_cpu_sys" || name == "used_cpu_user")) {
      double v = 0;
      // Adds system and user time, so 1.5 and 2.5 give 4. These are seconds used since the server
      // started and not a percentage; a load needs two readings.
      if (ParseWhole(value, v)) r.cpu += v;
    } else if (section == "Memory" && name == "used_memory") {
      Integer(value, r.mem);
    } else if (section == "Stats" && name == "instantaneous_ops_per_sec") {
      Integer(value, r.ops);
    } else if (section == "Stats" && name == "instantaneous_input_kbps") {
      KbpsAsBytes(value, r.netRx);
    } else if (section == "Stats" && name == "instantaneous_output_kbps") {
      KbpsAsBytes(value, r.netTx);
    } else if (section == "Clients" && name == "connected_clients") {
      Integer(value, r.connections);
    } else if (section == "Server" && name == "redis_version") {
      r.version = value;
    } else if (section == "Server" && name == "uptime_in_seconds") {
      Integer(value, r.uptime);
    }
  }
  return r;
}

void getRealtimeInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = DecodeDbReq(req.Bytes());
    RedisCliPtr cli = getRedisCli(conn, db);
    // In a cluster the defaults are answered, so the page gets the same fields as from a single
    // server.
    RealtimeInfo r;
    // A cluster has no one server to describe.
    if (!cli->IsCluster()) r = ParseRealtimeInfo(cli->Cmd().Info(conn->Ctx()), db);
    nlohmann::ordered_json out = {{"keys", r.keys},       {"cpu", r.cpu},     {"mem", r.mem},
                                  {"ops", r.ops},         {"connections", r.connections},
                                  {"netRx", r.netRx},     {"netTx", r.netTx}, {"version", r.version},
                                  {"uptime", r.uptime}};
    Success(conn, req, out);
  });
}

std::string joinToolCommandOutput(std::string_view out, std::string_view err) {
  // Trimming comes first so that text of nothing but blanks counts as empty and adds no stray
  // newline.
  out = strutil::TrimSpace(out);
  err = strutil::TrimSpace(err);
  if (out.empty()) return std::string(err);
  if (!err.empty()) return std::string(out) + "\n" + std::string(err);
  return std::string(out);
}

bool IsReadOnlyLine(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  // Case does not matter: "memory usage k" is accepted like "MEMORY USAGE k". "MEMORY" alone or
  // with another second word is not, nor is an empty line.
  std::string name = strutil::AsciiUpper(words[0]);
  if (ReadOnlyCommands().count(name)) return true;
  auto it = ReadOnlySubcommands().find(name);
  return it != ReadOnlySubcommands().end() && words.size() > 1 && it->second.count(strutil::AsciiUpper(words[1]));
}

void toolCommandExecHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Answer(conn, req, [&] {
    int db = 0;
    std::string command, confirmationId;
    int64_t timeoutMs = 0, maxChars = 0;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Text("command", command);
      f.Int("timeout", timeoutMs);
      f.Int("max_output_chars", maxChars);
      f.Text("confirmation_id", confirmationId);
    }
    std::string line(strutil::TrimSpace(command));
    if (line.empty()) throw Error("command is required");
    // Zero or less means 20 seconds, and the most is five minutes.
    if (timeoutMs < 1) timeoutMs = 20000;
    timeoutMs = std::min<int64_t>(timeoutMs, 300000);
    // A value outside 1 to 30000 becomes the maximum, so 0 and 50000 both give 30000.
    if (maxChars < 1 || maxChars > 30000) maxChars = 30000;
    const auto limit = std::chrono::milliseconds(timeoutMs);

    // One limit for the ping, the question to the server and the command together, so slow early
    // steps leave less time for the line itself.
    auto [ctx, cancel] = WithTimeout(conn->Ctx(), limit);
    // Closes the client and then cancels the context on every way out, by return or by exception.
    // It exists before the client is made, so the context is cancelled even if that step throws.
    struct Ending {
      CancelFunc cancel;
      RedisCliPtr cli;
      ~Ending() {
        if (cli) cli->Close();
        cancel();
      }
    } ending{cancel, nullptr};
    ending.cli = getTempRedisCli(conn, db, true);
    RedisCli& cli = *ending.cli;
    // For a limit reached before the line ran: there is no output, and the full limit is reported
    // as the duration.
    auto timedOut = [&] { Success(conn, req, Record("", false, true, false, timeoutMs)); };
    try {
      // Separates a server that does not answer from a command that fails. An expired limit is a
      // normal answer with timed_out set; other failures become an error reply.
      cli.Cmd().Ping(ctx);
    } catch (const std::exception&) {
      if (ctx.Done()) return timedOut();
      throw;
    }

    std::vector<std::string> words = console::ParseCommand(line);
    std::string name = words.empty() ? "" : strutil::AsciiUpper(words[0]);
    bool runsAtOnce = IsLocalLine(name);
    if (!runsAtOnce && IsReadOnlyLine(words)) {
      try {
        // If the server cannot be asked, runsAtOnce stays false and the line needs approval like
        // any other.
        runsAtOnce = !IsFlaggedWrite(ctx, cli, words[0]);
      } catch (const std::exception& e) {
        if (ctx.Done()) return timedOut();
        log::Info("redis: COMMAND INFO {}: {}", words[0], e.what());
      }
    }
    if (!runsAtOnce) {
      auto confirmations = SessionConfirmations(conn);
      // The id must fit both the database and the trimmed line: an approval of "DEL a" for
      // database 0 does not let it run in database 1. A wrong or expired id is no error; the
      // answer simply carries a new one. The id is taken before the run, so repeating a failed
      // line needs a new approval.
      if (confirmationId.empty() || !confirmations->Take(confirmationId, db, line)) {
        nlohmann::ordered_json r = Record("", false, false, false, 0);
        r["needs_confirmation"] = true;
        r["confirmation_id"] = confirmations->Issue(db, line);
        return Success(conn, req, r);
      }
    }

    limitedRuneBuffer out(maxChars), err(maxChars);
    auto start = Clock::now();
    // Tries the database on a second client and leaves the first where it is, so a missing
    // database shows as an error of the ping. In a cluster only database 0 exists, and choosing it
    // does nothing.
    console::SelectFunc selectDb = [&](int n) {
      if (cli.IsCluster()) {
        if (n != 0) throw Error("SELECT is not allowed in cluster mode");
        return;
      }
      RedisCliPtr probe = getTempRedisCli(conn, n, true);
      try {
        probe->Cmd().Ping(ctx);
      } catch (const std::exception&) {
        probe->Close();
        throw;
      }
      probe->Close();
    };
    console::ExecOptions opt;
    // At least one second, so a configured 0 does not end the wait at once.
    opt.confirmWait = std::chrono::seconds(std::max<int64_t>(SessionConfig(conn).timeout, 1));
    console::SubscriptionPtr sub;
    // Kept for later, because the subscription has to be closed and the time limit checked before
    // the error may leave the function.
    std::exception_ptr failure;
    try {
      sub = console::ExecWithSubscribe(
          ctx, cli, line, selectDb, [&](std::string_view s) { out.Write(s); }, [&](std::string_view s) { err.Write(s); },
          opt);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    int64_t ms = Millis(Clock::now() - start);
    // The assistant sees the confirmation lines, never a message.
    if (sub) sub->Close();
    // Applies when this run's limit ended it, not when the whole tab was closed. It comes before
    // the failure check because an expired limit usually shows up as an exception too, and the
    // output gathered so far is worth more than that text.
    if (ctx.Done() && !conn->Ctx().Done()) {
      std::string kept(strutil::TrimSpace(out.String()));
      return Success(conn, req, Record(kept, out.Truncated() || err.Truncated(), true, sub != nullptr, ms));
    }
    // A real failure goes to Answer and becomes an error reply; output written before it is
    // dropped.
    if (failure) std::rethrow_exception(failure);
    Success(conn, req, Record(joinToolCommandOutput(out.String(), err.String()), out.Truncated() || err.Truncated(),
                              false, sub != nullptr, ms));
  });
}

}  // namespace tolvan::redis::core
