/*
 * Turns a websocket connection into a Redis session and answers its database requests. The first
 * packet carries the configuration; the server is pinged with it, the method table is filled, the
 * version is stored and "init" is answered, and only then does a reader task start to take
 * requests. Handlers share the connection's session, which holds the configuration, the version
 * and the cached clients. When the connection closes, the session's context is cancelled first and
 * the cached clients are closed after it.
 */
#include "core/plugins/tolvan-plugin-redis/core/session.h"

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <sstream>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"
#include "core/plugins/tolvan-plugin-redis/core/console_handle.h"
#include "core/plugins/tolvan-plugin-redis/core/keys_handle.h"
#include "core/plugins/tolvan-plugin-redis/core/scan_handle.h"
#include "core/plugins/tolvan-plugin-redis/core/tool_command.h"
#include "core/plugins/tolvan-plugin-redis/core/values_handle.h"

namespace tolvan::redis::core {

namespace {

// 5 * 1024 * 1024, handed to Accept for every connection.
constexpr int64_t kReadLimit = 5242880;

using redisclient::Args;

// Closes the client when the request that made it ends.
struct ClientCloser {
  // Meant for a client made for one request. A client cached in the session must not go in here,
  // as other requests would find it closed.
  RedisCliPtr c;
  ~ClientCloser() {
    if (c) c->Close();
  }
};

// Falls back to 3.0.0 while no version is stored, and the stored one is 3.0.0 too when INFO gave
// none. That is below 5.0.0, so an unknown server is treated as an old one by getDBListHandle. The
// cast needs exactly the type that WsHandle stored.
Version SessionVersion(const rpc::ConnPtr& conn) {
  auto v = conn->Session().Load(kVersionKey);
  return v ? std::any_cast<Version>(*v) : Version{};
}

// Closes and forgets every cached database client of the session.
void CloseCachedClients(const rpc::ConnPtr& conn) {
  // The names are collected first and removed afterwards, so the session is not changed while
  // Range walks it. LoadAndDelete gives each client to one caller, so a second call finds nothing
  // left to close. Whatever is stored under this prefix must be a RedisCliPtr, or the cast throws.
  std::vector<std::string> keys;
  conn->Session().Range([&](const std::string& k, const std::any&) {
    if (k.rfind(kRedisConnPrefix, 0) == 0) keys.push_back(k);
    return true;
  });
  for (const auto& k : keys)
    if (auto v = conn->Session().LoadAndDelete(k)) std::any_cast<RedisCliPtr>(*v)->Close();
}

template <typename F>
void Async(const rpc::ConnPtr& conn, const char* method, F f) {
  conn->HandleFuncAsync(method, [f](const rpc::ConnPtr& c, const packet::Packet& req) { f(c, req); });
}

// The tab's one kind of channel, "console".
void ChannelLoop(const rpc::ConnPtr& conn) {
  // The connection is captured by value and so stays alive as long as a job may need it. For any
  // other kind of channel the result is an empty job.
  rpc::ServeChannels(conn, [conn](const std::string& kind) -> rpc::ChannelJob {
    if (kind != "console") return {};
    return [conn](const rpc::ChannelPtr& ch, const packet::Packet& request) {
      channelConsoleHandle(request.Method(), request.Id(), request.Bytes(), ch, conn);
    };
  });
}

}  // namespace

std::optional<Version> ParseInfoVersion(const std::string& info) {
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    // INFO ends its lines with CR LF and getline removes just the LF; trimming takes off the CR.
    std::string_view l = strutil::TrimSpace(line);
    if (l.rfind("redis_version:", 0) != 0) continue;
    // 14 is the length of "redis_version:".
    std::string v(l.substr(14));
    Version out;
    char dot1 = 0, dot2 = 0;
    std::istringstream vs(v);
    // "7.0.15" is read as 7, dot, 0, dot, 15. "7.0" fails at the second dot and gives nullopt,
    // while text after the third number is ignored. The first version line decides; no later one
    // is tried.
    if (vs >> out.major >> dot1 >> out.minor >> dot2 >> out.patch && dot1 == '.' && dot2 == '.') return out;
    return std::nullopt;
  }
  return std::nullopt;
}

void Fail(const rpc::ConnPtr& conn, const packet::Packet& req, const std::exception& err) {
  rpc::ReplyError(conn, req, err.what());
}

void Success(const rpc::ConnPtr& conn, const packet::Packet& req, const packet::Value& v) { rpc::ReplyOk(conn, req, v); }

std::pair<int, bool> getAvailableDatabases(const rpc::ConnPtr& conn, RedisCli& cli) {
  if (cli.IsCluster()) return {1, true};
  // The list holds one entry per database: a count past this bound, which no
  // real server is set up with, is a number the server chose for us, and is
  // treated as unknown rather than followed.
  constexpr int kMaxDatabases = 1024;
  // Gives 0 for anything unusable: empty text, a sign, letters, or a count above the bound such as
  // 2000. At most nine digits are let through, so the largest value, 999,999,999, still fits an
  // int and stoi cannot overflow.
  auto asCount = [](const std::string& v) -> int {
    std::string_view t = strutil::TrimSpace(v);
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    int n = std::stoi(std::string(t));
    return n <= kMaxDatabases ? n : 0;
  };
  try {
    // The exact name goes first. A longer name that contains the word is accepted only when the
    // exact one gave no usable count.
    auto params = cli.Cmd().ConfigGet(conn->Ctx(), "databases");
    for (auto& [name, value] : params)
      if (name == "databases" && asCount(value) > 0) return {asCount(value), true};
    for (auto& [name, value] : params)
      if (name.find("databases") != std::string::npos && asCount(value) > 0) return {asCount(value), true};
  } catch (const std::exception& e) {
    log::Info("redis: CONFIG GET databases: {}", e.what());
  }
  // 16 is the default of a stock server. The false keeps the caller from asking for key counts, as
  // some of these databases may not exist.
  return {16, false};
}

void getDBListHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    // SELECT below changes the database of the connection itself, so the work is done on a client
    // of its own and not on one that other requests use.
    ClientCloser temp{getTempRedisCli(conn, 0, true)};
    RedisCli& cli = *temp.c;
    auto [count, known] = getAvailableDatabases(conn, cli);
    Version version = SessionVersion(conn);
    const Context& ctx = conn->Ctx();
    std::vector<DbSummary> list(static_cast<size_t>(count));
    // -1 stands for an unknown count and stays in the whole list when the number of databases is
    // only assumed.
    for (int i = 0; i < count; i++) list[size_t(i)] = {i, "db" + std::to_string(i), -1};
    // Below 5.0.0 the commands go out one at a time, two round trips per database. A DBSIZE that
    // fails sets just its own entry to 0.
    if (known && version < Version{5, 0, 0}) {
      for (int i = 0; i < count; i++) {
        try {
          cli.Do(ctx, {"SELECT", std::to_string(i)});
        } catch (const std::exception&) {
          // its outcome is not what the count depends on
        }
        try {
          list[size_t(i)].keys = cli.Cmd().DBSize(ctx);
        } catch (const std::exception&) {
          list[size_t(i)].keys = 0;
        }
      }
    } else if (known) {
      // One pipeline carries SELECT and DBSIZE in pairs. The order matters, because each DBSIZE
      // counts the database chosen by the SELECT right before it.
      std::vector<Args> cmds;
      for (int i = 0; i < count; i++) {
        if (!cli.IsCluster()) cmds.push_back({"SELECT", std::to_string(i)});
        cmds.push_back({"DBSIZE"});
      }
      try {
        auto res = cli.Pipeline(ctx, cmds);
        size_t step = cli.IsCluster() ? 1 : 2;
        for (int i = 0; i < count; i++) {
          // Picks the DBSIZE reply of each pair: for database 3 the index is 3 * 2 + 1 = 7. In a
          // cluster there is no SELECT, the step is 1 and the index is i itself.
          const auto& r = res[size_t(i) * step + step - 1];
          list[size_t(i)].keys = r.ok() ? r.value.Int() : 0;
        }
      } catch (const std::exception&) {
        // When the pipeline fails as a whole no count can be relied on, so every entry is set back
        // to unknown. A single failed reply shows as 0 instead.
        for (auto& d : list) d.keys = -1;
      }
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& d : list) out.push_back({{"db", d.db}, {"name", d.name}, {"keys", d.keys}});
    Success(conn, req, out);
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

void clearDbHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    int db = DecodeDbReq(req.Bytes());
    RedisCliPtr cli = getRedisCli(conn, db);
    if (auto* cluster = cli->Cluster()) {
      // Every master, or the database is not empty.
      std::mutex mu;
      std::vector<std::pair<std::string, std::string>> failed;
      cluster->ForEachMaster(conn->Ctx(), [&](redisclient::Client& c, const redisclient::NodeInfo& n) {
        try {
          // The error is caught for each node so that one failing master does not keep the rest
          // from being flushed. The lock guards the list in case nodes are visited in parallel.
          c.FlushDB(conn->Ctx());
        } catch (const std::exception& e) {
          std::lock_guard l(mu);
          failed.emplace_back(n.addr, e.what());
        }
      });
      // Names one failed node even if there were several. An error here does not mean that nothing
      // was deleted: the other masters may be empty by now.
      if (!failed.empty()) throw Error(failed.front().first + ": " + failed.front().second);
    } else {
      cli->Cmd().FlushDB(conn->Ctx());
    }
    Success(conn, req, "success");
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

// The strings are the method names the page sends, so renaming one breaks its callers. All of them
// have to be in place before the reader starts, or an early request would find no handler.
void registerHandle(const rpc::ConnPtr& conn) {
  Async(conn, "getDBList", getDBListHandle);
  Async(conn, "clearDb", clearDbHandle);
  Async(conn, "realtimeInfo", getRealtimeInfoHandle);
  Async(conn, "toolCommandExec", toolCommandExecHandle);
  Async(conn, "createKey", createKeyHandle);
  Async(conn, "getData", getDataHandle);
  Async(conn, "scan", scanHandle);
  Async(conn, "set", setHandle);
  Async(conn, "setTTL", setTTLHandle);
  Async(conn, "getKeyInfo", getKeyInfoHandle);
  Async(conn, "rename", renameHandle);
  Async(conn, "batchRenamePrefix", batchRenamePrefixHandle);
  Async(conn, "delete", delHandle);
  Async(conn, "batchDelete", batchDeleteHandle);
  Async(conn, "batchSet", batchSetHandle);
  registerValueHandlers(conn);
  // Runs as a task of its own so that the session start can go on while channels are served.
  rpc::GoSafe(conn, [conn] { ChannelLoop(conn); });
}

void initRedis(const rpc::ConnPtr& conn) {
  RedisCliPtr cli = getRedisCli(conn, 0);
  RedisConfig c = SessionConfig(conn);
  // The configured timeout is in seconds, and a negative value counts as 0. It limits this first
  // ping only.
  auto [ctx, cancel] = WithTimeout(conn->Ctx(), std::chrono::seconds(std::max<int64_t>(c.timeout, 0)));
  try {
    cli->Cmd().Ping(ctx);
  } catch (const std::exception&) {
    // Has to be read before cancel(), which ends the context as well; afterwards every failed ping
    // would look like a timeout.
    bool expired = ctx.Done();
    cancel();
    if (expired) throw rpc::TimeoutError();
    throw;
  }
  cancel();
  // Reached only after a successful ping, so a session whose server does not answer gets no
  // methods.
  registerHandle(conn);
}

void WsHandle(http::ResponseWriter& w, http::Request& r) {
  // This context spans the whole session and outlives the function: it is cancelled on a failed
  // start or when the connection closes.
  auto [sctx, cancel] = WithCancel(Context());
  rpc::ConnPtr conn;
  try {
    conn = rpc::Accept(w, r, sctx, kReadLimit);
  } catch (const std::exception& e) {
    log::Error("redis: upgrade failed: {}", e.what());
    cancel();
    return;
  }
  try {
    // Read directly, because the reader task does not run yet. The configuration has to be in the
    // session before initRedis asks for a client.
    packet::Packet first = conn->Read();
    conn->Session().Store(kRedisConfigKey, DecodeRedisConfig(first.Bytes()));
    initRedis(conn);
    RedisCliPtr cli = getRedisCli(conn, 0);
    // A cluster keeps the default 3.0.0, as INFO is not asked there. A failing INFO is logged and
    // does not stop the session, since a user may lack the right to run it.
    Version version;
    if (!cli->IsCluster()) {
      try {
        if (auto v = ParseInfoVersion(cli->Cmd().Info(conn->Ctx()))) version = *v;
      } catch (const std::exception& e) {
        log::Info("redis: INFO: {}", e.what());
      }
    }
    conn->Session().Store(kVersionKey, version);
    // Sent once methods and version are in place, so a page that waits for it can send any request
    // next.
    conn->Reply("init", std::string_view(""), first);
    CancelFunc end = cancel;
    conn->OnClose([end](const rpc::ConnPtr& c, std::exception_ptr err) {
      std::string why = "closed";
      if (err) {
        try {
          std::rethrow_exception(err);
        } catch (const std::exception& e) {
          why = e.what();
        } catch (...) {
          why = "unknown error";
        }
      }
      log::Info("redis: rpc closed: {}", why);
      // Cancelling comes first, so that commands still running are told to stop before their
      // clients are closed under them.
      end();
      CloseCachedClients(c);
    });
    // The task holds its own reference to the connection, as this function returns right after
    // starting it. An error that StartHandler returns is only logged; one that it throws also
    // leads to closing the connection here.
    Go("redis-reader", [conn] {
      try {
        if (auto err = conn->StartHandler()) {
          try {
            std::rethrow_exception(err);
          } catch (const std::exception& e) {
            log::Info("redis: connection ended: {}", e.what());
          }
        }
      } catch (const std::exception& e) {
        log::Error("redis: reader failed: {}", e.what());
        try {
          conn->Close(std::make_exception_ptr(Error("unknown error")));
        } catch (const std::exception& ce) {
          log::Warn("redis: close failed: {}", ce.what());
        }
      }
    });
  } catch (const std::exception& e) {
    log::Error("redis: session start failed: {}", e.what());
    // Needed here because the close callback may not have been set when the start failed. If it
    // was, the second round finds no clients and does no harm.
    CloseCachedClients(conn);
    try {
      conn->Close(std::make_exception_ptr(Error(e.what())));
    } catch (const std::exception& ce) {
      log::Warn("redis: close failed: {}", ce.what());
    }
    cancel();
  }
}

void registerRoutes(const http::RegisterFunc& reg) { reg("/ws", WsHandle); }

}  // namespace tolvan::redis::core
