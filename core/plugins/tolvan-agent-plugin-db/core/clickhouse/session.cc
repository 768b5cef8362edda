/*
 * Opens ClickHouse connections for an RPC session: finds out whether a port speaks HTTP or the
 * native protocol, builds the connection string and prepares the session. ConnHandle passes
 * CreatePool and connectCallback to InitRpc, and the pool comes back to BuildConnectionString for
 * each database name it needs a source for. That calls DetectProtocol, whose conclusive answers
 * are kept for the life of the process in a cache shared by all sessions. Async inserts use a
 * small pool of their own, which exists only for native connections.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/common/http/client.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/clickhouse.h"
#include "core/plugins/tolvan-agent-plugin-db/core/clickhouse/asyncinsert/asyncinsert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin/rpc/serve.h"

namespace tolvan::clickhouse {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);

// Guards the map below: lookups share the lock, a store takes it alone. Entries do not expire, so
// a server that changes its protocol on the same port keeps the old answer until the process ends.
std::shared_mutex protocolCacheLock;
std::map<std::string, std::string>& protocolCache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

// The same host and port under another sshId gets its own entry, as does the TLS variant:
// "7:db:8443:tls" and "7:db:8443" are separate answers.
std::string CacheKey(const std::string& sshId, const std::string& host, uint16_t port, bool tls) {
  return fmt::format("{}:{}:{}{}", sshId, host, port, tls ? ":tls" : "");
}

// A value outside the known modes ends in the strictest check instead of the loosest.
int TlsMode(common::SSLMode m) {
  switch (m) {
    case common::SSLMode::Encrypt: return 0;
    case common::SSLMode::VerifyChain: return 1;
    default: return 2;  // mode 2 and every other value: chain and name
  }
}

// The TLS keys of the driver's connection string.
void AddTlsParams(std::map<std::string, std::string>& params, const sessiontls::Files& tls, bool native) {
  // The native scheme is "clickhouse" with or without TLS, so a parameter has to say it; for HTTP
  // the https scheme does.
  if (native) params["secure"] = "true";
  params["tls_mode"] = std::to_string(TlsMode(tls.mode));
  if (!tls.caFile.empty()) params["tls_ca"] = tls.caFile;
  // The key is passed only together with a certificate.
  if (!tls.certFile.empty()) {
    params["tls_cert"] = tls.certFile;
    params["tls_key"] = tls.keyFile;
  }
}

}  // namespace

std::optional<std::string> GetCachedProtocol(const std::string& sshId, const std::string& host, uint16_t port,
                                             bool tls) {
  std::shared_lock lock(protocolCacheLock);
  auto it = protocolCache().find(CacheKey(sshId, host, port, tls));
  if (it == protocolCache().end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing of the map once the lock is released.
  return it->second;
}

void SetCachedProtocol(const std::string& sshId, const std::string& host, uint16_t port, const std::string& protocol,
                       bool tls) {
  std::unique_lock lock(protocolCacheLock);
  protocolCache()[CacheKey(sshId, host, port, tls)] = protocol;
}

// Asks the port for a plain HTTP page and sorts the outcome three ways, so that a server which was
// merely down is not mistaken for a native one.
ProbeAnswer tryHTTPProtocol(const common::ConnConf& conf, const sessiontls::Files* tls) {
  http::Client client;
  client.timeout = kProbeTimeout;
  // Shared by the two callbacks below and read in the handler: it tells a server that answered
  // oddly from one that was not reached.
  bool connected = false;
  client.dial = [&connected](const Context& ctx, const std::string& host, uint16_t port) {
    auto c = net::DialTcp(ctx, host, port, net::DialOptions{kProbeTimeout, true, true});
    // Runs only when the dial did not throw, so a refused connection leaves the flag false.
    connected = true;
    return c;
  };
  if (tls) {
    // The probe checks the server as the connections will.
    std::map<std::string, std::string> params;
    AddTlsParams(params, *tls, false);
    // This string is never dialled. It exists so that the driver's own parser turns the TLS
    // parameters into the settings WrapTls expects.
    std::string dsn = "https://x@" + net::JoinHostPort(conf.host, conf.port) + "/?" + strutil::MapToURLParams(params);
    auto cfg = sqlx::clickhouse::ParseDsn(dsn);
    client.tls = [cfg, &connected](const Context& ctx, net::ConnPtr raw, const std::string&) {
      // Reached but refused in the handshake (a certificate the checks turn
      // down, or no TLS there) says nothing of the protocol behind it.
      connected = false;
      auto c = sqlx::clickhouse::WrapTls(ctx, std::move(raw), cfg);
      connected = true;
      return c;
    };
  }
  http::ClientRequest req;
  req.url = std::string(tls ? "https://" : "http://") + net::JoinHostPort(conf.host, conf.port);
  // One limit spans dialling, handshake and reply together, on top of the limit for the dial
  // alone.
  auto [ctx, cancel] = WithTimeout(Context(), kProbeTimeout);
  try {
    auto resp = client.Do(ctx, req);
    resp.Close();
    cancel();
    // ClickHouse answers its HTTP root with 200; any other status is counted as native.
    return resp.status == 200 ? ProbeAnswer::Http : ProbeAnswer::Native;
  } catch (const std::exception& e) {
    // Must be read before cancel, because cancelling also ends the context and every failure would
    // then look like a timeout.
    bool timedOut = ctx.Done();
    cancel();
    // Connected and answered with something that is no HTTP (or closed):
    // conclusive. Refused, unreachable or silent: no answer.
    if (connected && !timedOut) return ProbeAnswer::Native;
    log::Info("clickhouse: protocol probe of {}:{} got no answer: {}", conf.host, conf.port, e.what());
    return ProbeAnswer::NoAnswer;
  }
}

// Only conclusive answers are stored. Without an answer the result is "native" for this call, and
// the next call probes again.
std::string DetectProtocol(const common::ConnConf& conf, const sessiontls::Files* tls) {
  bool t = tls != nullptr;
  if (auto cached = GetCachedProtocol(conf.sshId, conf.host, conf.port, t)) return *cached;
  switch (tryHTTPProtocol(conf, tls)) {
    case ProbeAnswer::Http: SetCachedProtocol(conf.sshId, conf.host, conf.port, "http", t); return "http";
    case ProbeAnswer::Native: SetCachedProtocol(conf.sshId, conf.host, conf.port, "native", t); return "native";
    case ProbeAnswer::NoAnswer: break;
  }
  return "native";
}

std::pair<std::string, std::string> BuildConnectionString(const std::string& dbName, const common::ConnConf& conf,
                                                          const sessiontls::Files* tls) {
  std::string protocol = DetectProtocol(conf, tls);
  // Works on a copy, so the record's own parameters stay as they were entered.
  std::map<std::string, std::string> params = conf.params;
  if (auto it = params.find("timezone"); it != params.end() && !it->second.empty()) params.erase(it);
  // Overrides a dial_timeout among the parameters: the record's timeout of 30 is written as "30s".
  params["dial_timeout"] = std::to_string(conf.timeout) + "s";
  // A limit given by the user stays; a missing or empty one becomes 60.
  if (auto it = params.find("max_execution_time"); it == params.end() || it->second.empty())
    params["max_execution_time"] = "60";
  if (tls) AddTlsParams(params, *tls, protocol != "http");
  // Colon, at sign and slash are missing from this set, so they are encoded and cannot end the
  // user part early: "p@s:1" becomes "p%40s%3A1". The database name stands in the path, where
  // colon and at sign are harmless, and its set allows them.
  const char* userSafe = "-_.~$&+,;=";
  std::string userinfo = sqlx::PercentEncode(conf.user, userSafe) + ":" + sqlx::PercentEncode(conf.password, userSafe);
  std::string db = sqlx::PercentEncode(dbName, "-_.~$&+,;=:@");
  const char* scheme = protocol != "http" ? "clickhouse" : tls ? "https" : "http";
  return {"clickhouse", fmt::format("{}://{}@{}/{}?{}", scheme, userinfo,
                                    net::JoinHostPort(conf.host, conf.port), db, strutil::MapToURLParams(params))};
}

// Returns null when the server speaks HTTP, so callers have to test the result before using it.
std::shared_ptr<sqlx::DB> OpenNativeConnection(const std::string& dbName, const common::ConnConf& conf,
                                               const sessiontls::Files* tls) {
  if (DetectProtocol(conf, tls) == "http") return nullptr;
  auto [driver, dsn] = BuildConnectionString(dbName, conf, tls);
  auto db = sqlx::DB::Open(driver, dsn);
  db->SetMaxOpenConns(2);
  db->SetMaxIdleConns(1);
  db->SetConnMaxLifetime(std::chrono::hours(24));
  return db;
}

namespace {

std::mutex settingsReaderMu;
ServerSettingsReader& TestSettingsReader() {
  static ServerSettingsReader r;
  return r;
}

}  // namespace

std::vector<std::string> ServerSettings(sqlx::DB& db, const Context& ctx, const std::vector<std::string>& names) {
  // An empty list would produce "IN ()", so it is answered without a query.
  if (names.empty()) return {};
  std::string marks;
  sqlx::Args args;
  for (const auto& n : names) {
    // One mark per name, with the names passed as arguments: two names give "?, ?".
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(n);
  }
  // Holds only the names the server knows, in the order it returns them, so callers look names up
  // instead of relying on positions.
  std::vector<std::string> found;
  auto rows = db.Query(ctx, "SELECT name FROM system.settings WHERE name IN (" + marks + ")", args);
  while (rows.Next()) found.push_back(rows.Values()[0].ToString());
  return found;
}

// Passing an empty reader brings back the real query.
void SetServerSettingsReaderForTesting(ServerSettingsReader reader) {
  std::lock_guard l(settingsReaderMu);
  TestSettingsReader() = std::move(reader);
}

bool SupportsAsyncInsert(sqlx::DB& db, const Context& ctx) {
  const std::vector<std::string> wanted{"async_insert", "wait_for_async_insert"};
  ServerSettingsReader reader;
  {
    std::lock_guard l(settingsReaderMu);
    // Copies the reader under the lock and calls it after the block, so the lock is not held
    // during a query.
    reader = TestSettingsReader();
  }
  const auto found = reader ? reader(db, ctx, wanted) : ServerSettings(db, ctx, wanted);
  // Both settings must be known; a server that has only async_insert does not count.
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& w) { return std::find(found.begin(), found.end(), w) != found.end(); });
}

// Null means that async insert is not available here, either because the server speaks HTTP or
// because it lacks the settings.
std::shared_ptr<sqlx::DB> OpenAsyncInsertConnection(const Context& ctx, const std::string& dbName,
                                                    const common::ConnConf& conf, const sessiontls::Files* tls) {
  auto db = OpenNativeConnection(dbName, conf, tls);
  if (!db) return nullptr;
  if (!SupportsAsyncInsert(*db, ctx)) {
    // The pool was opened just for this check and nobody else holds it, so it is closed before
    // giving up.
    db->Close();
    return nullptr;
  }
  return db;
}

void AsyncInsert(sqlx::DB& db, const Context& ctx, const std::string& sql, const std::vector<sqlx::Value>& args) {
  asyncinsert::Insert(db, ctx, sql, args);
}

handfunc::PoolResult CreatePool(const Context& ctx, common::ConnConf conf) {
  // Stays null without TLS, and BuildConnectionString takes a null pointer to mean a plain
  // connection.
  std::shared_ptr<const sessiontls::Files> tls;
  if (conf.ssl) {
    tls = std::make_shared<const sessiontls::Files>(sessiontls::Write(ctx, conf));
    if (tls->mode == common::SSLMode::Encrypt)
      log::Warn("clickhouse: TLS to {}:{} without certificate checks (mode 0)", conf.host, conf.port);
  }
  auto pool = pool::NewDBPool(conf);
  // The callback keeps its own copy of the record and a share of the TLS files, so both last as
  // long as the pool can still ask for connection strings.
  pool->RegisterSourceFormat([record = conf, tls](const std::string& dbName) {
    return BuildConnectionString(dbName, record, tls.get());
  });
  return handfunc::PingedPool(std::move(pool));
}

// Fills the session with the server's version, its system columns and the dialect, and registers
// the handlers last, so that no method can run before these values are there.
void connectCallback(const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->Get("");
  std::string text = h->QueryRow(conn->Ctx(), "SELECT version()")[0].ToString();
  common::Version version = common::Version::Parse(text);
  conn->Session().Store(std::string(handfunc::kVersionKey), version);
  auto ex = sqlx::NewExecutor(h, conn->Ctx());
  // Read once per connection and stored as shared constant data, which methods can use without
  // asking the server again.
  conn->Session().Store(std::string(kSystemColumnsKey),
                        std::make_shared<const schema::SystemColumns>(schema::SystemColumns::Read(*ex)));
  // Doris records are served as ClickHouse.
  conn->Session().Store(std::string(handfunc::kDialectKey), common::DBType::Clickhouse);
  registerHandle(conn);
}

void registerHandle(const rpc::ConnPtr& conn) {
  registerMethods(conn);
  registerGrid(conn);
  // Accepting channels runs in the background so that registration can return; the lambda holds
  // its own copy of the connection pointer.
  rpc::GoSafe(conn, [conn] { acceptChannels(conn); });
}

void ConnHandle(http::ResponseWriter& w, http::Request& r) { handfunc::InitRpc(w, r, CreatePool, connectCallback); }

}  // namespace tolvan::clickhouse
