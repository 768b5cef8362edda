// The "sqlite3" driver over libsqlite3. The connection string is
// "file:<path>?<params>": parameters starting with "_" are this driver's own
// settings (busy timeout, foreign keys, journal mode, transaction lock ...),
// the others go to SQLite's URI parser (mode, cache, vfs, immutable ...).
#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"

namespace tolvan::sqlx::detail {

namespace {

constexpr int kMaxAttached = 10;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsWord(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// The driver's own settings, read from the "_" parameters.
struct SqliteSettings {
  std::string uri;
  int busyTimeoutMs = 5000;
  std::string txLock = "deferred";
  std::vector<std::string> pragmas;
};

SqliteSettings ParseSqliteDsn(const std::string& dsn) {
  SqliteSettings s;
  std::string_view rest = dsn;
  if (rest.substr(0, 5) == "file:") rest.remove_prefix(5);
  // Parameters are query-escaped and never hold a raw '?': the last one
  // separates them from a path that may.
  std::string path(rest), query;
  size_t q = rest.rfind('?');
  if (q != std::string_view::npos) {
    path = std::string(rest.substr(0, q));
    query = std::string(rest.substr(q + 1));
  }
  std::string uriParams;
  // Pragmas take one word (a number, on/off, a journal mode): nothing that
  // could change the statement they are written into.
  auto pragma = [&](const std::string& name, const std::string& key, const std::string& v) {
    if (!IsWord(v)) throw Error(fmt::format("invalid {}: {}", key, v));
    s.pragmas.push_back(fmt::format("PRAGMA {} = {}", name, v));
  };
  static const std::map<std::string, std::string> kPragmaKeys = {
      {"_foreign_keys", "foreign_keys"},         {"_fk", "foreign_keys"},
      {"_journal_mode", "journal_mode"},         {"_journal", "journal_mode"},
      {"_synchronous", "synchronous"},           {"_sync", "synchronous"},
      {"_locking_mode", "locking_mode"},         {"_locking", "locking_mode"},
      {"_recursive_triggers", "recursive_triggers"}, {"_rt", "recursive_triggers"},
      {"_secure_delete", "secure_delete"},       {"_case_sensitive_like", "case_sensitive_like"},
      {"_cslike", "case_sensitive_like"},        {"_defer_foreign_keys", "defer_foreign_keys"},
      {"_defer_fk", "defer_foreign_keys"},       {"_ignore_check_constraints", "ignore_check_constraints"},
      {"_query_only", "query_only"},             {"_cache_size", "cache_size"},
      {"_auto_vacuum", "auto_vacuum"},           {"_vacuum", "auto_vacuum"},
      {"_writable_schema", "writable_schema"},
  };
  bool authAsked = false;
  for (auto& [k, v] : ParseQuery(query)) {
    if (k.empty()) continue;
    if (k[0] != '_') {
      uriParams += (uriParams.empty() ? "" : "&") + PercentEncode(k, "-_.~") + "=" + PercentEncode(v, "-_.~");
      continue;
    }
    if (k == "_busy_timeout" || k == "_timeout") {
      try {
        s.busyTimeoutMs = std::stoi(v);
      } catch (...) {
        throw Error("invalid " + k + ": " + v);
      }
    } else if (k == "_txlock") {
      if (v != "deferred" && v != "immediate" && v != "exclusive") throw Error("invalid _txlock: " + v);
      s.txLock = v;
    } else if (auto it = kPragmaKeys.find(k); it != kPragmaKeys.end()) {
      pragma(it->second, k, v);
    } else if (k == "_auth" || k == "_auth_user" || k == "_auth_pass" || k == "_auth_crypt" || k == "_auth_salt") {
      authAsked = authAsked || k != "_auth" || !v.empty();
    } else if (k == "_loc" || k == "_mutex") {
      // Cells come as SQLite's own storage classes and each connection is
      // used by one task at a time: neither setting changes anything here.
      log::Info("sqlite3: parameter {} has no effect", k);
    } else {
      throw Error("sqlite3: unknown parameter " + k);
    }
  }
  if (authAsked)
    log::Warn("sqlite3: this SQLite library has no user authentication; the user and password are not checked");
  // The path goes into SQLite's URI form escaped, so that '?', '#' and '%'
  // in a file name stay part of it.
  s.uri = "file:" + PercentEncode(path, "-_.~/:") + (uriParams.empty() ? "" : "?" + uriParams);
  return s;
}

DbError SqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return DbError(msg ? msg : sqlite3_errstr(rc), db ? sqlite3_extended_errcode(db) : rc);
}

// Length, precision and scale written in a declared type: VARCHAR(20), DECIMAL(10,2).
void TypeArgs(const std::string& decl, ColumnType& c) {
  size_t open = decl.find('('), close = decl.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return;
  std::string inner = decl.substr(open + 1, close - open - 1);
  size_t comma = inner.find(',');
  try {
    int64_t a = std::stoll(inner.substr(0, comma));
    std::string base = Upper(decl.substr(0, open));
    if (base.find("DEC") != std::string::npos || base.find("NUM") != std::string::npos) {
      c.precision = a;
      c.scale = comma == std::string::npos ? 0 : std::stoll(inner.substr(comma + 1));
    } else {
      c.length = a;
    }
  } catch (const std::logic_error&) {
    // A size that is no number is left out.
  }
}

class SqliteConn;

class SqliteRows : public DriverRows {
 public:
  SqliteRows(SqliteConn* conn, const Context& ctx, std::string sql, const Args& args);
  ~SqliteRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context& ctx) override;
  void KeepBinaryHeads(size_t n) override { head_ = n; }
  std::optional<std::string_view> WholeBytes(size_t i) override;
  void Close() override;
  // Runs the statements up to the next one that returns columns. False when none is left.
  bool Advance(const Context& ctx, bool wantColumns);

 private:
  void Finalize();
  void Describe();

  SqliteConn* conn_;
  std::unique_ptr<CallWatch> watch_;
  std::string sql_;
  size_t offset_ = 0;
  const Args args_;
  size_t argPos_ = 0;
  sqlite3_stmt* stmt_ = nullptr;
  bool stmtIsRest_ = false;  // stmt_ was the whole rest of the text
  size_t stmtOffset_ = 0;    // where stmt_'s text began
  bool stepped_ = false;  // the first step of stmt_ already ran and gave a row
  bool done_ = false;
  std::vector<ColumnType> cols_;
  size_t head_ = SIZE_MAX;

 public:
  int64_t changes = 0;
};

class SqliteConn : public DriverConn {
 public:
  SqliteConn(sqlite3* db, const SqliteSettings& s) : db_(db), txLock_(s.txLock) {}
  ~SqliteConn() override {
    if (kept_) sqlite3_finalize(kept_);
    sqlite3_close_v2(db_);
  }

  // Prepares the first statement of text (tail: where it ended). The
  // statement kept from an earlier run of exactly this text is handed out
  // instead of compiling it again.
  int Prepare(std::string_view text, sqlite3_stmt** stmt, const char** tail) {
    if (kept_ && text == keptText_) {
      *stmt = kept_;
      *tail = text.data() + text.size();
      kept_ = nullptr;
      return SQLITE_OK;
    }
    return sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), stmt, tail);
  }
  // Ends a statement prepared from text. One with many parameters (the
  // multi-row INSERTs of a copy, sent batch after batch with the same text)
  // is reset and kept for the next run: SQLite compiles numbered markers
  // ("?1", "?2" ...) in time that grows with the square of their count, so
  // thousands of them cost more to compile than the INSERT costs to run.
  // rest says the statement was all of text (so text is its key).
  void Release(sqlite3_stmt* stmt, std::string_view text, bool rest) {
    if (!rest || sqlite3_bind_parameter_count(stmt) < kKeptParams) {
      sqlite3_finalize(stmt);
      return;
    }
    // Reset ends its reading (no lock stays held); the copies of the
    // arguments are freed.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (kept_) sqlite3_finalize(kept_);
    kept_ = stmt;
    keptText_.assign(text);
  }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    ctx.ThrowIfDone();
    SqliteRows rows(this, ctx, sql, args);
    while (rows.Advance(ctx, false)) {
    }
    rows.Close();
    return Result{rows.changes, sqlite3_last_insert_rowid(db_), {}};
  }
  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    ctx.ThrowIfDone();
    auto rows = std::make_unique<SqliteRows>(this, ctx, sql, args);
    rows->Advance(ctx, true);
    return rows;
  }
  void Ping(const Context& ctx) override {
    ctx.ThrowIfDone();
    if (!db_) throw Error("sqlite3: database is closed");
  }
  void Begin(const Context& ctx, const TxOptions&) override {
    // SQLite transactions are serializable, which serves every level asked for.
    Exec(ctx, "BEGIN " + txLock_, {});
  }
  void Commit(const Context& ctx) override { Exec(ctx, "COMMIT", {}); }
  void Rollback(const Context& ctx) override { Exec(ctx, "ROLLBACK", {}); }
  // A connection given back inside a transaction is closed (which rolls it
  // back): the next user would otherwise run inside someone else's.
  bool Healthy() const override { return healthy_ && sqlite3_get_autocommit(db_); }
  bool InTransaction() const override { return !sqlite3_get_autocommit(db_); }

  sqlite3* db() const { return db_; }
  bool healthy_ = true;

 private:
  static constexpr int kKeptParams = 256;

  sqlite3* db_;
  std::string txLock_;
  sqlite3_stmt* kept_ = nullptr;
  std::string keptText_;
};

void SqliteRows::Finalize() {
  if (stmt_) conn_->Release(stmt_, std::string_view(sql_).substr(stmtOffset_), stmtIsRest_);
  stmt_ = nullptr;
}

SqliteRows::SqliteRows(SqliteConn* conn, const Context& ctx, std::string sql, const Args& args)
    : conn_(conn), sql_(std::move(sql)), args_(args) {
  sqlite3* db = conn->db();
  watch_ = std::make_unique<CallWatch>(ctx, [db](CallWatch::State&) { sqlite3_interrupt(db); }, false);
}

void SqliteRows::Describe() {
  cols_.clear();
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; i++) {
    ColumnType c;
    const char* name = sqlite3_column_name(stmt_, i);
    c.name = name ? name : "";
    const char* decl = sqlite3_column_decltype(stmt_, i);
    std::string d = decl ? decl : "";
    std::string base = d.substr(0, d.find('('));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    c.databaseTypeName = Upper(base);
    TypeArgs(d, c);
    c.binary = c.databaseTypeName.find("BLOB") != std::string::npos;
    const char* table = sqlite3_column_table_name(stmt_, i);
    const char* origin = sqlite3_column_origin_name(stmt_, i);
    const char* dbname = sqlite3_column_database_name(stmt_, i);
    if (table && origin) {
      int notNull = 0, pk = 0, autoinc = 0;
      const char *type = nullptr, *coll = nullptr;
      if (sqlite3_table_column_metadata(conn_->db(), dbname, table, origin, &type, &coll, &notNull, &pk, &autoinc) ==
          SQLITE_OK)
        c.nullable = !notNull;
    }
    cols_.push_back(std::move(c));
  }
}

bool SqliteRows::Advance(const Context& ctx, bool wantColumns) {
  sqlite3* db = conn_->db();
  for (;;) {
    Finalize();
    stepped_ = false;
    if (offset_ >= sql_.size()) {
      if (argPos_ != args_.size())
        throw Error(fmt::format("sql: expected {} arguments, got {}", argPos_, args_.size()));
      done_ = true;
      return false;
    }
    const char* tail = nullptr;
    stmtOffset_ = offset_;
    int rc = conn_->Prepare(std::string_view(sql_).substr(offset_), &stmt_, &tail);
    offset_ = tail ? static_cast<size_t>(tail - sql_.c_str()) : sql_.size();
    stmtIsRest_ = offset_ >= sql_.size();
    if (rc != SQLITE_OK) {
      if (ctx.Done()) ctx.ThrowIfDone();
      throw SqliteError(db, rc);
    }
    if (!stmt_) continue;  // blank text or a comment
    int np = sqlite3_bind_parameter_count(stmt_);
    for (int i = 1; i <= np; i++) {
      if (argPos_ >= args_.size())
        throw Error(fmt::format("sql: expected {} arguments, got {}", argPos_ + np - i + 1, args_.size()));
      const Value& v = args_[argPos_++];
      switch (v.kind()) {
        case Value::Kind::Null: rc = sqlite3_bind_null(stmt_, i); break;
        case Value::Kind::Int:
        case Value::Kind::Bool: rc = sqlite3_bind_int64(stmt_, i, v.AsInt()); break;
        case Value::Kind::UInt:
          rc = v.AsUInt() > static_cast<uint64_t>(INT64_MAX)
                   ? sqlite3_bind_text(stmt_, i, v.ToString().c_str(), -1, SQLITE_TRANSIENT)
                   : sqlite3_bind_int64(stmt_, i, static_cast<int64_t>(v.AsUInt()));
          break;
        case Value::Kind::Float: rc = sqlite3_bind_double(stmt_, i, v.AsFloat()); break;
        case Value::Kind::Text:
          rc = sqlite3_bind_text64(stmt_, i, v.Str().data(), v.Str().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        case Value::Kind::Bytes:
          rc = sqlite3_bind_blob64(stmt_, i, v.Str().data(), v.Str().size(), SQLITE_TRANSIENT);
          break;
        case Value::Kind::Time:
        case Value::Kind::List:
        case Value::Kind::Map:
      case Value::Kind::Out: CheckBindable(v); break;
      }
      if (rc != SQLITE_OK) throw SqliteError(db, rc);
    }
    bool hasColumns = sqlite3_column_count(stmt_) > 0;
    rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      if (ctx.Done()) ctx.ThrowIfDone();
      throw SqliteError(db, rc);
    }
    if (!hasColumns) {
      changes = sqlite3_changes64(db);
      if (!wantColumns) return true;
      continue;
    }
    if (!wantColumns) {
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
      if (rc != SQLITE_DONE) {
        if (ctx.Done()) ctx.ThrowIfDone();
        throw SqliteError(db, rc);
      }
      return true;
    }
    Describe();
    stepped_ = rc == SQLITE_ROW;
    done_ = rc != SQLITE_ROW;
    return true;
  }
}

bool SqliteRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (done_ || !stmt_) return false;
  if (!stepped_) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      if (ctx.Done()) ctx.ThrowIfDone();
      throw SqliteError(conn_->db(), rc);
    }
  }
  stepped_ = false;
  int n = sqlite3_column_count(stmt_);
  row.resize(n);
  for (int i = 0; i < n; i++) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: row[i].SetInt(sqlite3_column_int64(stmt_, i)); break;
      case SQLITE_FLOAT: row[i].SetFloat(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_TEXT:
        row[i].SetText(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)), sqlite3_column_bytes(stmt_, i));
        break;
      case SQLITE_BLOB: {
        const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        size_t n = p ? static_cast<size_t>(sqlite3_column_bytes(stmt_, i)) : 0;
        if (n > head_) {
          row[i].SetBytesHead(p, head_, n);
        } else {
          row[i].SetBytes(p, n);
        }
        break;
      }
      default: row[i].SetNull();
    }
  }
  return true;
}

std::optional<std::string_view> SqliteRows::WholeBytes(size_t i) {
  if (done_ || !stmt_ || i >= static_cast<size_t>(sqlite3_column_count(stmt_)) ||
      sqlite3_column_type(stmt_, static_cast<int>(i)) != SQLITE_BLOB)
    return std::nullopt;
  // The cell's own memory, read by Next already: no conversion, no copy.
  const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, static_cast<int>(i)));
  return std::string_view(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(stmt_, static_cast<int>(i))) : 0);
}

bool SqliteRows::NextResultSet(const Context& ctx) {
  for (;;) {
    if (offset_ >= sql_.size()) return false;
    // Statements without columns between two result sets just run.
    if (!Advance(ctx, true)) return false;
    if (!cols_.empty()) return true;
  }
}

void SqliteRows::Close() {
  Finalize();
  done_ = true;
  if (watch_) {
    watch_->End(std::chrono::seconds(5));
    watch_.reset();
  }
}

class SqliteConnector : public Connector {
 public:
  explicit SqliteConnector(SqliteSettings s) : s_(std::move(s)) {}
  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    sqlite3* db = nullptr;
    // No mutex of SQLite's own per connection: the handle gives a connection
    // to one task at a time, and the only call from another thread,
    // sqlite3_interrupt, needs none. The lock would cost every step and
    // every cell read (a 10-column row takes some 30 of them).
    int rc = sqlite3_open_v2(s_.uri.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      DbError e = SqliteError(db, rc);
      sqlite3_close_v2(db);
      throw e;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, s_.busyTimeoutMs);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, kMaxAttached);
    auto conn = std::make_unique<SqliteConn>(db, s_);
    for (auto& p : s_.pragmas) conn->Exec(ctx, p, {});
    return conn;
  }

 private:
  SqliteSettings s_;
};

class SqliteDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    return std::make_unique<SqliteConnector>(ParseSqliteDsn(dsn));
  }
};

}  // namespace

std::shared_ptr<Driver> NewSqliteDriver() { return std::make_shared<SqliteDriver>(); }

}  // namespace tolvan::sqlx::detail
