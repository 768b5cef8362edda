// The "sqlserver" driver over FreeTDS db-lib. Arguments ("?" or "@p1") are
// written into the text as T-SQL literals; quotes are doubled, which is the
// only escape T-SQL strings have. A statement whose context ends is
// cancelled through the library's interrupt hook, which db-lib asks once a
// second while it waits: the first answer sends the server an attention, a
// second one (the attention was not answered) closes the connection.
// The library's own time-out stays off: with Microsoft semantics any two
// time-outs in a connection's life cancel whatever runs, so a statement
// silent for two seconds would fail.
#define MSDBLIB 1
#include <sybdb.h>
#include <sybfront.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/common/runtime/fs.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqlserver_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx::detail {

namespace {

// Skips the rows of the current result. False when the library failed: on a
// dead connection every later call answers FAIL, never NO_MORE_ROWS.
bool SkipRows(DBPROCESS* p) {
  for (;;) {
    STATUS s = dbnextrow(p);
    if (s == NO_MORE_ROWS) return true;
    if (s == FAIL) return false;
  }
}

// What the handlers learn about one connection.
struct TdsState {
  std::atomic<bool> cancel{false};
  // A context ended during a call: the connection is not reused, since what
  // the server still sends after the attention may not be where db-lib
  // expects it (a reply it could not read stays unread).
  std::atomic<bool> cancelled{false};
  bool attentionSent = false;
  std::string lastMessage;
  int lastNumber = 0;
  bool dead = false;
};

// Handlers run in the thread that called into db-lib; errors raised while
// no DBPROCESS exists yet (during login) land here.
thread_local std::string tLoginError;

TdsState* StateOf(DBPROCESS* p) { return p ? reinterpret_cast<TdsState*>(dbgetuserdata(p)) : nullptr; }

int ErrHandler(DBPROCESS* p, int, int dberr, int, char* dberrstr, char* oserrstr) {
  TdsState* st = StateOf(p);
  // Only a cancel raises a time-out (the library's timer is off).
  // INT_TIMEOUT sends the server an attention and waits for its answer;
  // asked again, the attention went unanswered: INT_CANCEL closes.
  if (dberr == SYBETIME) {
    if (!st || !st->cancel) return INT_CONTINUE;
    if (!st->attentionSent) {
      st->attentionSent = true;
      return INT_TIMEOUT;
    }
    st->dead = true;
    st->lastMessage = "mssql: the server did not answer the cancel; connection closed";
    return INT_CANCEL;
  }
  std::string msg = dberrstr ? dberrstr : "db-lib error";
  if (oserrstr && *oserrstr && std::string_view(oserrstr) != "Success") msg += std::string(" (") + oserrstr + ")";
  if (st) {
    if (dbdead(p)) st->dead = true;
    // "Check messages from the server": the server's message is the error.
    if (dberr == SYBESMSG && !st->lastMessage.empty()) return INT_CANCEL;
    // Any other error of the library (a reply it could not read, results
    // left pending) leaves the connection in a state no later call trusts.
    if (dberr != SYBESMSG) st->dead = true;
    st->lastMessage = msg;
    st->lastNumber = dberr;
  } else if (tLoginError.empty()) {
    // The server's own reason (a failed login) comes first and says more.
    tLoginError = msg;
  }
  return INT_CANCEL;
}

int MsgHandler(DBPROCESS* p, DBINT msgno, int, int severity, char* msgtext, char*, char*, int) {
  // Severity 10 and below are informational (database changed, PRINT ...).
  if (severity <= 10) return 0;
  std::string msg = fmt::format("mssql: {}", msgtext ? msgtext : "");
  if (TdsState* st = StateOf(p)) {
    st->lastMessage = msg;
    st->lastNumber = msgno;
  } else {
    tLoginError = msg;
  }
  return 0;
}

// The library takes encryption and certificate checks only from its
// configuration file (its login setter for encryption refuses every value),
// so the driver keeps a file of its own, one section per server setting,
// and dials the section's name. The library reads the file at each login.
std::mutex gConfMu;
std::map<std::string, std::string> gSections;

std::string ConfDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/tolvan/freetds";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/tolvan/freetds";
}

// The library finds the file through FREETDSCONF, which is set here while
// the program starts, before any thread could read the environment.
[[maybe_unused]] const bool kConfNamed = [] {
  if (const char* set = std::getenv("FREETDSCONF"); !set || !*set)
    ::setenv("FREETDSCONF", (ConfDir() + "/freetds.conf").c_str(), 1);
  return true;
}();

// The file's folder, made 0700 at the first login.
std::string ConfPath() {
  const char* set = std::getenv("FREETDSCONF");
  if (!set || !*set) throw Error("sqlserver: FREETDSCONF is not set");
  std::string path = set;
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) ::mkdir(dir.substr(0, at).c_str(), 0700);
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid()) ::chmod(dir.c_str(), 0700);
  }
  return path;
}

std::string ConfValue(const std::string& v) {
  // A value ends at the line's end; a setting must not start another.
  for (char c : v)
    if (c == '\n' || c == '\r' || c == ';' || c == '#' || c == '[' || c == ']')
      throw Error("sqlserver: invalid character in a connection setting");
  return v;
}

// The section that holds c's server settings, written to the file if new.
std::string SectionFor(const SqlServerConfig& c) {
  std::string body = "\thost = " + ConfValue(c.host) + "\n";
  if (!c.instance.empty()) body += "\tinstance = " + ConfValue(c.instance) + "\n";
  else body += "\tport = " + std::to_string(c.port) + "\n";
  body += "\ttds version = 7.4\n";
  const char* enc = !c.encrypt ? "request" : *c.encrypt ? "require" : "off";
  body += std::string("\tencryption = ") + enc + "\n";
  if (c.encrypt != false) {
    if (c.trustServerCertificate) {
      log::Info("sqlserver: the certificate of {} is not checked (TrustServerCertificate)", c.host);
    } else {
      body += "\tca file = " + (c.caFile.empty() ? std::string("system") : ConfValue(c.caFile)) + "\n";
      body += "\tcheck certificate hostname = yes\n";
    }
  }
  std::lock_guard l(gConfMu);
  for (auto& [name, b] : gSections)
    if (b == body) return name;
  std::string name = "tolvan" + std::to_string(gSections.size() + 1);
  gSections[name] = body;
  std::string path = ConfPath();
  std::string all;
  for (auto& [n, b] : gSections) all += "[" + n + "]\n" + b;
  try {
    localfs::WriteFileAtomic(path, all, 0600);
  } catch (const std::exception&) {
    gSections.erase(name);
    throw WrappedError("sqlserver: cannot write " + path, std::current_exception());
  }
  return name;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (dbinit() == FAIL) throw Error("sqlserver: db-lib initialisation failed");
    dberrhandle(ErrHandler);
    dbmsghandle(MsgHandler);
    dbsettime(0);
  });
}

// Asked by db-lib once a second while a call waits on the server.
int CheckInterrupt(void* p) {
  TdsState* st = StateOf(static_cast<DBPROCESS*>(p));
  return st && st->cancel ? TRUE : FALSE;
}
// INT_CANCEL here makes the wait a time-out, which the error handler turns
// into an attention.
int HandleInterrupt(void*) { return INT_CANCEL; }

std::string Literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return v.IsNullBinary() ? "CAST(NULL AS VARBINARY(MAX))" : "NULL";
    case Value::Kind::Int:
    case Value::Kind::UInt: return v.ToString();
    case Value::Kind::Bool: return v.AsBool() ? "1" : "0";
    case Value::Kind::Float: {
      if (!std::isfinite(v.AsFloat())) throw Error("sqlserver: cannot write a non-finite float");
      return fmt::format("{}", v.AsFloat());
    }
    case Value::Kind::Text: {
      std::string out = "N'";
      for (char c : v.Str()) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
      }
      return out + "'";
    }
    case Value::Kind::Bytes: {
      return "0x" + HexUpper(v.Str());
    }
    case Value::Kind::Time:
    case Value::Kind::List:
    case Value::Kind::Map:
      case Value::Kind::Out: CheckBindable(v); break;
  }
  return "NULL";
}

// uniqueidentifier's type code, which the library's header leaves out; its
// cells are the 16 bytes as the server sent them.
constexpr int kTdsGuid = 0x24;
constexpr int kTdsVariant = 0x62;

bool IsBinaryType(int t) { return t == SYBBINARY || t == SYBVARBINARY || t == SYBIMAGE || t == kTdsGuid; }
bool IsCharType(int t) {
  return t == SYBCHAR || t == SYBVARCHAR || t == SYBTEXT || t == SYBNTEXT || t == SYBNVARCHAR;
}
bool IsDateType(int t) {
  return t == SYBDATETIME || t == SYBDATETIME4 || t == SYBDATETIMN || t == SYBMSDATE || t == SYBMSTIME ||
         t == SYBMSDATETIME2 || t == SYBMSDATETIMEOFFSET || t == SYBDATE || t == SYBTIME || t == SYBBIGDATETIME ||
         t == SYBBIGTIME;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class TdsConn;

class TdsRows : public DriverRows {
 public:
  TdsRows(TdsConn* c) : c_(c) {}
  ~TdsRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context& ctx) override;
  void Close() override;
  std::optional<int64_t> RowsAffected() const override { return affected_; }
  // Moves to the next result; false when none is left.
  bool Advance(const Context& ctx);

 private:
  void Describe();
  TdsConn* c_;
  std::vector<ColumnType> cols_;
  bool inRows_ = false;
  bool done_ = false;
  std::optional<int64_t> affected_;
};

class TdsConn : public DriverConn {
 public:
  TdsConn(DBPROCESS* p, std::unique_ptr<TdsState> st) : p_(p), st_(std::move(st)) {}
  ~TdsConn() override { dbclose(p_); }
  DBPROCESS* p() const { return p_; }

  // Arms the time-out hook for the context of one call.
  std::unique_ptr<CancelScope> Watch(const Context& ctx) {
    st_->cancel = false;
    st_->attentionSent = false;
    TdsState* st = st_.get();
    return std::make_unique<CancelScope>(ctx, [st] {
      st->cancelled = true;
      st->cancel = true;
    });
  }

  [[noreturn]] void Fail(const Context& ctx) {
    if (ctx.Done()) ctx.ThrowIfDone();
    std::string msg = st_->lastMessage.empty() ? "mssql: statement failed" : st_->lastMessage;
    int number = st_->lastNumber;
    if (inTx_) ReadTxState();
    throw DbError(msg, number);
  }

  void Send(const Context& ctx, const std::string& sql, const Args& args) {
    ctx.ThrowIfDone();
    std::string text = args.empty() ? sql
                                    : Interpolate(sql, SqlSyntax::SqlServer(), kQuestion | kAtP, args,
                                                  [](const Value& v) { return Literal(v); });
    st_->lastMessage.clear();
    st_->lastNumber = 0;
    if (dbcmd(p_, text.c_str()) == FAIL || dbsqlexec(p_) == FAIL) Fail(ctx);
  }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    auto w = Watch(ctx);
    Send(ctx, sql, args);
    Result r;
    RETCODE rc;
    while ((rc = dbresults(p_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) Fail(ctx);
      if (!SkipRows(p_)) Fail(ctx);
      if (DBCOUNT(p_) >= 0) r.rowsAffected = DBCOUNT(p_);
    }
    if (ctx.Done()) ctx.ThrowIfDone();
    return r;
  }

  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    watch_ = Watch(ctx);
    Send(ctx, sql, args);
    auto rows = std::make_unique<TdsRows>(this);
    rows->Advance(ctx);
    return rows;
  }
  void EndWatch() { watch_.reset(); }

  void Ping(const Context& ctx) override { Exec(ctx, "SELECT 1", {}); }
  void Begin(const Context& ctx, const TxOptions& o) override {
    const char* level = o.isolation == IsolationLevel::Snapshot ? "SNAPSHOT" : IsolationSql(o.isolation);
    if (!level && o.isolation != IsolationLevel::Default) throw Error("mssql: isolation level not supported");
    if (o.readOnly) throw Error("mssql: read-only transactions are not supported");
    if (level) Exec(ctx, std::string("SET TRANSACTION ISOLATION LEVEL ") + level, {});
    Exec(ctx, "BEGIN TRANSACTION", {});
    inTx_ = true;
    txFailed_ = false;
  }
  void Commit(const Context& ctx) override {
    Exec(ctx, "COMMIT TRANSACTION", {});
    inTx_ = txFailed_ = false;
  }
  void Rollback(const Context& ctx) override {
    Exec(ctx, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", {});
    inTx_ = txFailed_ = false;
  }
  bool Healthy() const override { return !st_->dead && !st_->cancelled && !dbdead(p_); }
  // db-lib does not pass the server's transaction notices on, so the state
  // is the driver's own: open from Begin to Commit or Rollback, and read
  // from the server after an error inside it (an error may end it, or leave
  // it only fit to be rolled back).
  bool InTransaction() const override { return inTx_; }
  bool TransactionFailed() const override { return txFailed_; }

 private:
  // After a failed statement in a transaction: what the server still holds.
  // What it cannot tell counts as no transaction, so that nothing later
  // runs outside one unseen.
  void ReadTxState() {
    inTx_ = txFailed_ = false;
    if (st_->dead || dbdead(p_)) return;
    std::string keepMessage = st_->lastMessage;
    int keepNumber = st_->lastNumber;
    // What the failed batch still sends goes first.
    dbcancel(p_);
    DBINT count = 0, state = 0;
    bool read = false;
    if (dbcmd(p_, "SELECT @@TRANCOUNT, XACT_STATE()") == SUCCEED && dbsqlexec(p_) == SUCCEED) {
      RETCODE rc;
      while ((rc = dbresults(p_)) == SUCCEED) {
        while (dbnextrow(p_) == REG_ROW) {
          if (dbnumcols(p_) < 2) continue;
          read = dbconvert(p_, dbcoltype(p_, 1), dbdata(p_, 1), dbdatlen(p_, 1), SYBINT4,
                           reinterpret_cast<BYTE*>(&count), sizeof count) > 0 &&
                 dbconvert(p_, dbcoltype(p_, 2), dbdata(p_, 2), dbdatlen(p_, 2), SYBINT4,
                           reinterpret_cast<BYTE*>(&state), sizeof state) > 0;
        }
      }
      read = read && rc == NO_MORE_RESULTS;
    }
    if (read) {
      inTx_ = count > 0;
      txFailed_ = inTx_ && state == -1;
    } else {
      log::Warn("sqlserver: the transaction's state after an error is unknown; taken as ended");
    }
    st_->lastMessage = keepMessage;
    st_->lastNumber = keepNumber;
  }

  DBPROCESS* p_;
  std::unique_ptr<TdsState> st_;
  std::unique_ptr<CancelScope> watch_;
  bool inTx_ = false;
  bool txFailed_ = false;
};

void TdsRows::Describe() {
  cols_.clear();
  DBPROCESS* p = c_->p();
  int n = dbnumcols(p);
  for (int i = 1; i <= n; i++) {
    ColumnType c;
    const char* name = dbcolname(p, i);
    c.name = name ? name : "";
    DBCOL2 info{};
    info.SizeOfStruct = sizeof info;
    int type = dbcoltype(p, i);
    if (dbcolinfo(p, CI_REGULAR, i, 0, reinterpret_cast<DBCOL*>(&info)) == SUCCEED) {
      const char* tn = dbprtype(info.ServerType ? info.ServerType : type);
      c.databaseTypeName = Upper(tn ? tn : "");
      c.nullable = info.Null != 0;
      if (info.Precision || info.Scale) {
        c.precision = info.Precision;
        c.scale = info.Scale;
      }
      if (info.VarLength) c.length = info.ServerMaxLength > 0 ? info.ServerMaxLength : info.MaxLength;
    } else {
      const char* tn = dbprtype(type);
      c.databaseTypeName = Upper(tn ? tn : "");
    }
    c.binary = IsBinaryType(type);
    cols_.push_back(std::move(c));
  }
}

bool TdsRows::Advance(const Context& ctx) {
  DBPROCESS* p = c_->p();
  for (;;) {
    RETCODE rc = dbresults(p);
    if (rc == NO_MORE_RESULTS) {
      done_ = true;
      inRows_ = false;
      cols_.clear();
      return false;
    }
    if (rc == FAIL) {
      done_ = true;
      c_->Fail(ctx);
    }
    if (dbnumcols(p) > 0) {
      Describe();
      inRows_ = true;
      return true;
    }
    if (!SkipRows(p)) {
      done_ = true;
      c_->Fail(ctx);
    }
    if (DBCOUNT(p) >= 0) affected_ = DBCOUNT(p);
  }
}

bool TdsRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (!inRows_) return false;
  DBPROCESS* p = c_->p();
  STATUS s = dbnextrow(p);
  if (s == NO_MORE_ROWS) {
    inRows_ = false;
    return false;
  }
  if (s == FAIL) {
    inRows_ = false;
    c_->Fail(ctx);
  }
  size_t n = cols_.size();
  row.resize(n);
  for (size_t i = 0; i < n; i++) {
    int col = static_cast<int>(i + 1);
    BYTE* data = dbdata(p, col);
    DBINT len = dbdatlen(p, col);
    int type = dbcoltype(p, col);
    if (!data && len == 0) {
      row[i].SetNull();
    } else if (IsBinaryType(type)) {
      row[i].SetBytes(reinterpret_cast<const char*>(data), len);
    } else if (IsCharType(type)) {
      row[i].SetText(reinterpret_cast<const char*>(data), len);
    } else if (IsDateType(type)) {
      DBDATEREC2 d{};
      dbanydatecrack(p, &d, type, data);
      std::string text;
      if (type == SYBMSTIME || type == SYBTIME || type == SYBBIGTIME)
        text = fmt::format("{:02}:{:02}:{:02}.{:07}", d.hour, d.minute, d.second, d.nanosecond / 100);
      else if (type == SYBMSDATE || type == SYBDATE)
        text = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
      else
        text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", d.year, d.month, d.day, d.hour, d.minute,
                           d.second, d.nanosecond / 100);
      if (type == SYBMSDATETIMEOFFSET && static_cast<size_t>(len) >= sizeof(DBDATETIMEALL)) {
        // The cracked time is the local one; its offset stays beside it.
        DBDATETIMEALL all;
        std::memcpy(&all, data, sizeof all);
        int off = all.offset;
        text += fmt::format(" {}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
      }
      row[i].SetText(text.data(), text.size());
    } else if (type == kTdsVariant) {
      // db-lib hands out a sql_variant's value without its base type and
      // cannot convert it: text (an extended property's usual value) is
      // taken as text, anything else as the bytes that came.
      std::string_view v(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      if (v.find('\0') == std::string_view::npos && strutil::IsValidUtf8(v)) row[i].SetText(v.data(), v.size());
      else row[i].SetBytes(v.data(), v.size());
    } else {
      // Room for the whole text of the cell (a sql_variant's string, a long
      // CLR value), not a fixed buffer that would cut it.
      std::string text(static_cast<size_t>(len) * 3 + 64, '\0');
      DBINT m = dbconvert(p, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                          static_cast<DBINT>(text.size() - 1));
      if (m < 0) m = 0;
      text.resize(static_cast<size_t>(m));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      row[i].SetText(text.data(), text.size());
    }
  }
  return true;
}

bool TdsRows::NextResultSet(const Context& ctx) {
  DBPROCESS* p = c_->p();
  if (inRows_ && !SkipRows(p)) {
    inRows_ = false;
    done_ = true;
    c_->Fail(ctx);
  }
  inRows_ = false;
  if (done_) return false;
  return Advance(ctx);
}

void TdsRows::Close() {
  if (!c_) return;
  // dbcancel drops the rest of the results, sending an attention if needed.
  if (!done_) dbcancel(c_->p());
  done_ = true;
  c_->EndWatch();
  c_ = nullptr;
}

class TdsConnector : public Connector {
 public:
  explicit TdsConnector(SqlServerConfig c) : c_(std::move(c)) {}
  std::vector<std::string> Secrets() const override { return {c_.password}; }

  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    InitLibrary();
    LOGINREC* login = dblogin();
    if (!login) throw Error("sqlserver: out of memory");
    if (!c_.integratedSecurity) {
      DBSETLUSER(login, c_.user.c_str());
      DBSETLPWD(login, c_.password.c_str());
    }
    DBSETLAPP(login, c_.appName.c_str());
    DBSETLCHARSET(login, "UTF-8");
    DBSETLVERSION(login, DBVERSION_74);
    if (!c_.database.empty()) DBSETLDBNAME(login, c_.database.c_str());
    if (c_.packetSize) DBSETLPACKET(login, static_cast<int>(c_.packetSize));
    unsigned timeout = c_.loginTimeoutSec ? c_.loginTimeoutSec : 15;
    if (auto left = ctx.Remaining()) {
      auto s = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(*left).count()) + 1;
      if (s < timeout) timeout = s;
    }
    std::string server = SectionFor(c_);
    DBPROCESS* p;
    {
      // The login time-out is a setting of the whole library.
      static std::mutex loginMu;
      std::lock_guard l(loginMu);
      dbsetlogintime(static_cast<int>(timeout));
      tLoginError.clear();
      p = dbopen(login, server.c_str());
    }
    dbloginfree(login);
    if (!p) throw DbError(tLoginError.empty() ? "mssql: login failed" : tLoginError);
    auto st = std::make_unique<TdsState>();
    dbsetuserdata(p, reinterpret_cast<BYTE*>(st.get()));
    dbsetinterrupt(p, CheckInterrupt, HandleInterrupt);
    return std::make_unique<TdsConn>(p, std::move(st));
  }

 private:
  SqlServerConfig c_;
};

class TdsDriver : public Driver {
 public:
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override {
    return std::make_unique<TdsConnector>(ParseSqlServerDsn(dsn));
  }
  BindType Bind() const override { return BindType::At; }
};

}  // namespace

std::shared_ptr<Driver> NewSqlServerDriver() { return std::make_shared<TdsDriver>(); }

}  // namespace tolvan::sqlx::detail
