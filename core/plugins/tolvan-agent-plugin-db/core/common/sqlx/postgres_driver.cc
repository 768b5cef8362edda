// The "postgres" driver over libpq. The connection string is a URL,
// postgres://user:password@host:port/dbname?params: libpq's own keywords
// pass as they are, any other parameter is a run-time setting of the session
// (timezone, search_path ...). The whole protocol runs non-blocking, so a
// context that ends wakes the wait; the statement is then stopped with a
// cancel request. Rows come one at a time (single-row mode).
#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx::detail {

namespace {

constexpr auto kCancelGrace = std::chrono::seconds(5);

struct PgConfig {
  std::vector<std::pair<std::string, std::string>> keywords;
  std::string password;
  std::string host;
  std::optional<std::chrono::milliseconds> connectTimeout;
};

const std::set<std::string>& LibpqKeywords() {
  static const std::set<std::string> k = {
      "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "channel_binding", "connect_timeout",
      "client_encoding", "options", "application_name", "fallback_application_name", "keepalives",
      "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "gssencmode", "sslmode",
      "requiressl", "sslcompression", "sslcert", "sslkey", "sslpassword", "sslrootcert", "sslcrl", "sslcrldir",
      "sslsni", "requirepeer", "ssl_min_protocol_version", "ssl_max_protocol_version", "krbsrvname", "gsslib",
      "service", "target_session_attrs"};
  return k;
}

// One "-c name=value" of the options keyword; blanks and backslashes escaped.
std::string RuntimeOption(const std::string& k, const std::string& v) {
  std::string out = "-c " + k + "=";
  for (char c : v) {
    if (c == ' ' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

PgConfig ParsePgDsn(const std::string& dsn) {
  PgConfig c;
  std::string_view s = dsn;
  if (s.substr(0, 11) == "postgres://")
    s.remove_prefix(11);
  else if (s.substr(0, 13) == "postgresql://")
    s.remove_prefix(13);
  else
    throw Error("invalid connection string: expected postgres://");
  std::string_view query;
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  std::string db;
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    db = PercentDecode(s.substr(slash + 1), false);
    s = s.substr(0, slash);
  }
  std::string user;
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = s.substr(0, at);
    size_t colon = ui.find(':');
    user = PercentDecode(ui.substr(0, colon), false);
    if (colon != std::string_view::npos) c.password = PercentDecode(ui.substr(colon + 1), false);
    s = s.substr(at + 1);
  }
  std::string host(s), port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) throw Error("invalid connection string: bad IPv6 address");
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  host = PercentDecode(host, false);
  c.host = host;
  if (!host.empty()) c.keywords.emplace_back("host", host);
  if (!port.empty()) c.keywords.emplace_back("port", port);
  if (!db.empty()) c.keywords.emplace_back("dbname", db);
  if (!user.empty()) c.keywords.emplace_back("user", user);
  if (!c.password.empty()) c.keywords.emplace_back("password", c.password);
  std::string options;
  bool encodingGiven = false;
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == "password") c.password = v;
    if (k == "client_encoding") encodingGiven = true;
    if (k == "connect_timeout") {
      try {
        c.connectTimeout = std::chrono::seconds(std::stoi(v));
      } catch (...) {
        throw Error("invalid connect_timeout: " + v);
      }
      if (*c.connectTimeout <= std::chrono::milliseconds(0)) c.connectTimeout.reset();
    }
    if (k == "options") {
      options += (options.empty() ? "" : " ") + v;
    } else if (LibpqKeywords().count(k)) {
      c.keywords.emplace_back(k, v);
    } else if (k == "binary_parameters" || k == "disable_prepared_binary_result" || k == "sslinline") {
      log::Info("postgres: parameter {} has no effect", k);
    } else {
      for (char ch : k)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.')
          throw Error("invalid connection string: parameter name " + k);
      options += (options.empty() ? "" : " ") + RuntimeOption(k, v);
    }
  }
  if (!encodingGiven) c.keywords.emplace_back("client_encoding", "UTF8");
  if (!options.empty()) c.keywords.emplace_back("options", options);
  return c;
}

std::string TrimMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

DbError ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string text = msg ? fmt::format("pq: {}", msg) : TrimMessage(PQresultErrorMessage(r));
  (void)sev;
  return DbError(text, 0, state ? state : "");
}

// Built-in type names by OID, upper-case as the catalogue spells them.
const char* OidName(Oid oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 23: return "INT4";
    case 24: return "REGPROC";
    case 25: return "TEXT";
    case 26: return "OID";
    case 27: return "TID";
    case 28: return "XID";
    case 29: return "CID";
    case 114: return "JSON";
    case 142: return "XML";
    case 194: return "PG_NODE_TREE";
    case 199: return "_JSON";
    case 600: return "POINT";
    case 601: return "LSEG";
    case 602: return "PATH";
    case 603: return "BOX";
    case 604: return "POLYGON";
    case 628: return "LINE";
    case 650: return "CIDR";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 705: return "UNKNOWN";
    case 718: return "CIRCLE";
    case 774: return "MACADDR8";
    case 790: return "MONEY";
    case 829: return "MACADDR";
    case 869: return "INET";
    case 1000: return "_BOOL";
    case 1001: return "_BYTEA";
    case 1002: return "_CHAR";
    case 1003: return "_NAME";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1009: return "_TEXT";
    case 1014: return "_BPCHAR";
    case 1015: return "_VARCHAR";
    case 1016: return "_INT8";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1028: return "_OID";
    case 1033: return "ACLITEM";
    case 1034: return "_ACLITEM";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1115: return "_TIMESTAMP";
    case 1182: return "_DATE";
    case 1183: return "_TIME";
    case 1184: return "TIMESTAMPTZ";
    case 1185: return "_TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1231: return "_NUMERIC";
    case 1266: return "TIMETZ";
    case 1560: return "BIT";
    case 1562: return "VARBIT";
    case 1700: return "NUMERIC";
    case 2205: return "REGCLASS";
    case 2206: return "REGTYPE";
    case 2249: return "RECORD";
    case 2275: return "CSTRING";
    case 2278: return "VOID";
    case 2950: return "UUID";
    case 2951: return "_UUID";
    case 3220: return "PG_LSN";
    case 3614: return "TSVECTOR";
    case 3615: return "TSQUERY";
    case 3802: return "JSONB";
    case 3807: return "_JSONB";
    case 3904: return "INT4RANGE";
    case 3906: return "NUMRANGE";
    case 3908: return "TSRANGE";
    case 3910: return "TSTZRANGE";
    case 3912: return "DATERANGE";
    case 3926: return "INT8RANGE";
    case 4072: return "JSONPATH";
    default: return "";
  }
}

void Describe(const PGresult* r, std::vector<ColumnType>& cols) {
  cols.clear();
  int n = PQnfields(r);
  for (int i = 0; i < n; i++) {
    ColumnType c;
    c.name = PQfname(r, i);
    Oid t = PQftype(r, i);
    c.databaseTypeName = OidName(t);
    int mod = PQfmod(r, i);
    switch (t) {
      case 1042:
      case 1043:
        if (mod >= 4) c.length = mod - 4;
        break;
      case 25:
      case 17: c.length = INT64_MAX; break;
      case 1560:
      case 1562:
        if (mod >= 0) c.length = mod;
        break;
      case 1700:
        if (mod >= 4) {
          c.precision = ((mod - 4) >> 16) & 0xffff;
          c.scale = (mod - 4) & 0xffff;
        }
        break;
      case 1083:
      case 1114:
      case 1184:
      case 1266:
        c.precision = mod >= 0 ? mod : 6;
        c.scale = c.precision;
        break;
      default: break;
    }
    c.binary = t == 17;
    cols.push_back(std::move(c));
  }
}

// bytea arrives as hex ("\x4142") or, on servers set to it, in the escape format.
void DecodeBytea(const char* p, size_t n, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  if (n >= 2 && p[0] == '\\' && p[1] == 'x') {
    out.reserve((n - 2) / 2);
    for (size_t i = 2; i + 1 < n; i += 2) out.push_back(static_cast<char>(hex(p[i]) * 16 + hex(p[i + 1])));
    return;
  }
  for (size_t i = 0; i < n; i++) {
    if (p[i] == '\\' && i + 1 < n && p[i + 1] == '\\') {
      out.push_back('\\');
      i++;
    } else if (p[i] == '\\' && i + 3 < n) {
      out.push_back(static_cast<char>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 + (p[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(p[i]);
    }
  }
}

using CancelPtr = std::shared_ptr<PGcancel>;

class PgConn;

// One statement batch in flight on the connection: its context watch, its
// wake-up and its cancel request.
class PgCall {
 public:
  PgCall(PgConn* conn, const Context& ctx);
  ~PgCall() { End(); }
  // The next result; nullptr when the batch is over.
  PGresult* Get();
  // Reads and drops the rest of the batch.
  void Drain();
  // Reads and drops what of the batch has already arrived, without waiting;
  // true when that was all of it.
  bool DrainArrived();
  void End();
  const Context& ctx() const { return ctx_; }
  PgConn* conn() const { return conn_; }

 private:
  PgConn* conn_;
  Context ctx_;
  Waker waker_;
  std::unique_ptr<WakeScope> wake_;
  std::unique_ptr<CallWatch> watch_;
  std::optional<TimePoint> grace_;
  bool ended_ = false;
};

class PgRows : public DriverRows {
 public:
  PgRows(std::unique_ptr<PgCall> call) : call_(std::move(call)) {}
  ~PgRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context& ctx) override;
  void Close() override;
  // Reads up to the first result of the next statement; false at the end of the batch.
  bool Start();

 private:
  void Clear() {
    if (cur_) PQclear(cur_);
    cur_ = nullptr;
  }
  std::unique_ptr<PgCall> call_;
  PGresult* cur_ = nullptr;
  int idx_ = 0;
  bool stmtDone_ = true;
  bool batchDone_ = false;
  std::vector<ColumnType> cols_;
  friend class PgConn;
};

class PgConn : public DriverConn {
 public:
  PgConn(PGconn* pg) : pg_(pg), cancel_(PQgetCancel(pg), PQfreeCancel) {}
  ~PgConn() override { PQfinish(pg_); }

  PGconn* pg() const { return pg_; }
  const CancelPtr& cancel() const { return cancel_; }
  void MarkBroken() { broken_ = true; }

  [[noreturn]] void FailConn(const Context& ctx) {
    broken_ = true;
    if (ctx.Done()) ctx.ThrowIfDone();
    throw DbError(TrimMessage(PQerrorMessage(pg_)));
  }

  std::unique_ptr<PgCall> Send(const Context& ctx, const std::string& sql, const Args& args) {
    ctx.ThrowIfDone();
    int ok;
    if (args.empty()) {
      ok = PQsendQuery(pg_, sql.c_str());
    } else {
      std::vector<std::string> text(args.size());
      std::vector<const char*> values(args.size());
      std::vector<int> lengths(args.size()), formats(args.size());
      for (size_t i = 0; i < args.size(); i++) {
        const Value& v = args[i];
        CheckBindable(v);
        if (v.IsNull()) continue;
        if (v.kind() == Value::Kind::Bool)
          text[i] = v.AsBool() ? "true" : "false";
        else if (v.kind() == Value::Kind::Float)
          text[i] = std::isfinite(v.AsFloat()) ? fmt::format("{}", v.AsFloat())
                                                : (std::isnan(v.AsFloat()) ? "NaN" : (v.AsFloat() > 0 ? "Infinity" : "-Infinity"));
        else if (v.IsText() || v.IsBytes())
          text[i] = v.Str();
        else
          text[i] = v.ToString();
        values[i] = text[i].data();
        lengths[i] = static_cast<int>(text[i].size());
        formats[i] = v.IsBytes() ? 1 : 0;
      }
      ok = PQsendQueryParams(pg_, sql.c_str(), static_cast<int>(args.size()), nullptr, values.data(), lengths.data(),
                             formats.data(), 0);
    }
    if (!ok) FailConn(ctx);
    PQsetSingleRowMode(pg_);
    auto call = std::make_unique<PgCall>(this, ctx);
    Flush(ctx);
    return call;
  }

  void Flush(const Context& ctx) {
    Waker w;
    WakeScope scope(ctx, w);
    for (;;) {
      int r = PQflush(pg_);
      if (r == 0) return;
      if (r < 0) FailConn(ctx);
      if (WaitFd(PQsocket(pg_), true, true, &w, std::nullopt) == WaitResult::Woken) {
        broken_ = true;
        ctx.ThrowIfDone();
      }
      if (!PQconsumeInput(pg_)) FailConn(ctx);
    }
  }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    auto call = Send(ctx, sql, args);
    Result res;
    std::optional<DbError> err;
    while (PGresult* r = call->Get()) {
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK: res.rowsAffected = std::atoll(PQcmdTuples(r)); break;
        case PGRES_FATAL_ERROR:
          if (!err) err = ResultError(r);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          EndCopy();
          if (!err) err = DbError("pq: COPY is not supported");
          break;
        default: break;
      }
      PQclear(r);
    }
    call->End();
    if (ctx.Done()) ctx.ThrowIfDone();
    if (err) throw *err;
    return res;
  }

  // Leaves the COPY state: the copy is refused from our side.
  void EndCopy() {
    PQputCopyEnd(pg_, "COPY is not supported by this client");
    char* buf = nullptr;
    while (PQgetCopyData(pg_, &buf, 0) > 0) PQfreemem(buf);
  }

  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    auto rows = std::make_unique<PgRows>(Send(ctx, sql, args));
    rows->Start();
    return rows;
  }

  void Ping(const Context& ctx) override { Exec(ctx, ";", {}); }

  void Begin(const Context& ctx, const TxOptions& o) override {
    std::string q = "BEGIN";
    const char* level = IsolationSql(o.isolation);
    if (!level && o.isolation != IsolationLevel::Default) throw Error("pq: isolation level not supported");
    if (level) q += std::string(" ISOLATION LEVEL ") + level;
    if (o.readOnly) q += " READ ONLY";
    Exec(ctx, q, {});
  }
  void Commit(const Context& ctx) override { Exec(ctx, "COMMIT", {}); }
  void Rollback(const Context& ctx) override { Exec(ctx, "ROLLBACK", {}); }

  // Idle is outside a transaction; a failed one still needs its ROLLBACK.
  bool InTransaction() const override { return PQtransactionStatus(pg_) != PQTRANS_IDLE; }
  bool TransactionFailed() const override { return PQtransactionStatus(pg_) == PQTRANS_INERROR; }
  bool Healthy() const override {
    if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
    auto ts = PQtransactionStatus(pg_);
    return ts != PQTRANS_ACTIVE && ts != PQTRANS_UNKNOWN;
  }
  bool Alive() override {
    if (!Healthy()) return false;
    pollfd p{PQsocket(pg_), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    // Notices and parameter changes may come unasked; a closed socket fails here.
    if (!PQconsumeInput(pg_)) return false;
    while (PGnotify* n = PQnotifies(pg_)) PQfreemem(n);
    return PQstatus(pg_) == CONNECTION_OK;
  }

 private:
  PGconn* pg_;
  CancelPtr cancel_;
  std::atomic<bool> broken_{false};
};

PgCall::PgCall(PgConn* conn, const Context& ctx) : conn_(conn), ctx_(ctx) {
  wake_ = std::make_unique<WakeScope>(ctx_, waker_);
  CancelPtr cancel = conn->cancel();
  watch_ = std::make_unique<CallWatch>(ctx_, [cancel](CallWatch::State&) {
    char err[256];
    if (cancel && !PQcancel(cancel.get(), err, sizeof err)) log::Warn("postgres: cancel request failed: {}", err);
  });
}

PGresult* PgCall::Get() {
  PGconn* pg = conn_->pg();
  for (;;) {
    if (!PQisBusy(pg)) return PQgetResult(pg);
    if (ctx_.Done() && !grace_) grace_ = Clock::now() + kCancelGrace;
    WaitResult r = WaitFd(PQsocket(pg), true, false, grace_ ? nullptr : &waker_, grace_);
    if (r == WaitResult::Timeout) {
      // The server did not stop in time: the connection is given up.
      conn_->MarkBroken();
      End();
      ctx_.ThrowIfDone();
      throw Error("pq: statement did not stop after its cancel request");
    }
    if (r == WaitResult::Woken) continue;
    if (!PQconsumeInput(pg)) conn_->FailConn(ctx_);
  }
}

void PgCall::Drain() {
  while (PGresult* r = Get()) {
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) conn_->EndCopy();
  }
}

bool PgCall::DrainArrived() {
  PGconn* pg = conn_->pg();
  if (!PQconsumeInput(pg)) return false;
  while (!PQisBusy(pg)) {
    PGresult* r = PQgetResult(pg);
    if (!r) return true;
    auto st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) conn_->EndCopy();
  }
  return false;
}

void PgCall::End() {
  if (ended_) return;
  ended_ = true;
  wake_.reset();
  if (watch_ && !watch_->End(kCancelGrace)) conn_->MarkBroken();
  watch_.reset();
}

bool PgRows::Start() {
  for (;;) {
    Clear();
    PGresult* r = call_->Get();
    if (!r) {
      batchDone_ = true;
      cols_.clear();
      return false;
    }
    cur_ = r;
    idx_ = 0;
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        Describe(r, cols_);
        stmtDone_ = false;
        return true;
      case PGRES_TUPLES_OK:
        Describe(r, cols_);
        stmtDone_ = true;
        return true;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        cols_.clear();
        stmtDone_ = true;
        Clear();
        return true;
      case PGRES_FATAL_ERROR: {
        DbError e = ResultError(r);
        Clear();
        call_->Drain();
        batchDone_ = true;
        if (call_->ctx().Done()) call_->ctx().ThrowIfDone();
        throw e;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        Clear();
        call_->Drain();
        batchDone_ = true;
        throw DbError("pq: COPY is not supported");
      default: Clear(); continue;
    }
  }
}

bool PgRows::Next(const Context&, std::vector<Value>& row) {
  for (;;) {
    if (cur_ && idx_ < PQntuples(cur_)) {
      int n = PQnfields(cur_);
      row.resize(n);
      for (int i = 0; i < n; i++) {
        if (PQgetisnull(cur_, idx_, i)) {
          row[i].SetNull();
          continue;
        }
        const char* p = PQgetvalue(cur_, idx_, i);
        size_t len = static_cast<size_t>(PQgetlength(cur_, idx_, i));
        if (cols_[i].binary)
          DecodeBytea(p, len, row[i].MutableStr(Value::Kind::Bytes));
        else
          row[i].SetText(p, len);
      }
      idx_++;
      return true;
    }
    Clear();
    if (stmtDone_ || batchDone_) return false;
    PGresult* r = call_->Get();
    if (!r) {
      batchDone_ = stmtDone_ = true;
      return false;
    }
    auto st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      cur_ = r;
      idx_ = 0;
      continue;
    }
    if (st == PGRES_TUPLES_OK) {
      PQclear(r);
      stmtDone_ = true;
      return false;
    }
    DbError e = st == PGRES_FATAL_ERROR ? ResultError(r) : DbError("pq: unexpected result");
    PQclear(r);
    stmtDone_ = true;
    call_->Drain();
    batchDone_ = true;
    if (call_->ctx().Done()) call_->ctx().ThrowIfDone();
    throw e;
  }
}

bool PgRows::NextResultSet(const Context& ctx) {
  std::vector<Value> scratch;
  while (!stmtDone_ && Next(ctx, scratch)) {
  }
  for (;;) {
    if (batchDone_) return false;
    if (!Start()) return false;
    if (!cols_.empty()) return true;
  }
}

void PgRows::Close() {
  if (!call_) return;
  Clear();
  try {
    if (!batchDone_) {
      // Rows left unread: ask the server to stop sending them rather than
      // reading them all, unless they are all here already (a short result
      // usually comes whole with its first row): a cancel costs a connection
      // to the server and a process there, for every such query.
      if (!stmtDone_ && !call_->DrainArrived()) {
        char err[256];
        PQcancel(call_->conn()->cancel().get(), err, sizeof err);
      }
      call_->Drain();
    }
  } catch (const std::exception&) {
    // The call ends below whatever the drain met.
  }
  call_->End();
  call_.reset();
}

class PgConnector : public Connector {
 public:
  explicit PgConnector(PgConfig c) : c_(std::move(c)) {}
  std::vector<std::string> Secrets() const override { return {c_.password}; }

  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    std::vector<const char*> kw, val;
    for (auto& [k, v] : c_.keywords) {
      kw.push_back(k.c_str());
      val.push_back(v.c_str());
    }
    kw.push_back(nullptr);
    val.push_back(nullptr);
    PGconn* pg = PQconnectStartParams(kw.data(), val.data(), 0);
    if (!pg) throw Error("pq: out of memory");
    auto fail = [&](const std::string& msg) {
      PQfinish(pg);
      return DbError(msg);
    };
    if (PQstatus(pg) == CONNECTION_BAD) throw fail(TrimMessage(PQerrorMessage(pg)));
    std::optional<TimePoint> until = ctx.Deadline();
    if (c_.connectTimeout) {
      auto t = Clock::now() + *c_.connectTimeout;
      if (!until || t < *until) until = t;
    }
    Waker waker;
    WakeScope wake(ctx, waker);
    PostgresPollingStatusType ps = PGRES_POLLING_WRITING;
    for (;;) {
      if (ps == PGRES_POLLING_OK) break;
      if (ps == PGRES_POLLING_FAILED) throw fail(TrimMessage(PQerrorMessage(pg)));
      WaitResult r = WaitFd(PQsocket(pg), ps == PGRES_POLLING_READING, ps == PGRES_POLLING_WRITING, &waker, until);
      if (r == WaitResult::Woken || ctx.Done()) {
        PQfinish(pg);
        ctx.ThrowIfDone();
      }
      if (r == WaitResult::Timeout) {
        if (ctx.Done()) {
          PQfinish(pg);
          ctx.ThrowIfDone();
        }
        throw fail(fmt::format("pq: connect to {}: timeout", c_.host));
      }
      ps = PQconnectPoll(pg);
    }
    PQsetNoticeProcessor(pg, [](void*, const char*) {}, nullptr);
    PQsetnonblocking(pg, 1);
    return std::make_unique<PgConn>(pg);
  }

 private:
  PgConfig c_;
};

class PgDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    return std::make_unique<PgConnector>(ParsePgDsn(dsn));
  }
  BindType Bind() const override { return BindType::Dollar; }
};

}  // namespace

std::shared_ptr<Driver> NewPostgresDriver() { return std::make_shared<PgDriver>(); }

}  // namespace tolvan::sqlx::detail
