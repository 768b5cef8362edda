/*
 * Answers database calls from parsed JSON scripts, with one process-wide Server holding the
 * scripts by host, the call log and the connection numbers. Opening a handle takes the host from
 * the connection string; its connections carry that name and look their rules up in the Server at
 * each call. A call is logged first, then matched to a rule, then held up by the rule's delay, and
 * ends as an exception, a Result or a set of rows. Where a fallback driver exists the script has
 * to be installed before the handle opens, otherwise before connecting.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/oracle_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqlserver_dsn.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx::scripted {

namespace {

using json = nlohmann::json;

struct Answer {
  std::vector<ColumnType> columns;
  std::vector<std::vector<Value>> rows;
  int64_t rowsAffected = 0;
  std::vector<Value> out;
  // Kept apart from the text, so a rule with "error": "" still fails.
  bool fails = false;
  std::string error;
  int code = 0;
  int64_t delayMs = 0;
};

// One parsed rule. The pattern is held by shared_ptr because an RE2 object cannot be copied, while
// rules live in a vector; it is set for Match::Regex alone.
struct Rule {
  enum class Match { Any, Exact, Prefix, Regex } match = Match::Any;
  std::string text;
  std::shared_ptr<RE2> re;
  std::string kind;  // "" for exec and query
  // Tells a rule without "args" (any arguments will do) from one with "args": [] (the call must
  // have none).
  bool checkArgs = false;
  Args args;
  Answer answer;
  int64_t times = -1;  // -1: no limit
};

struct Script {
  std::vector<Rule> rules;
};

// Turns one JSON value into a cell, an argument or an out value. Numbers go through the JSON
// library's own text, so 12.50 in a script becomes "12.5". Booleans, arrays and unknown objects
// are refused with the place they stood in.
Value CellOf(const json& j, const char* where) {
  if (j.is_null()) return Value();
  if (j.is_string()) return Value(j.get<std::string>());
  if (j.is_number()) return Value(j.dump());
  if (j.is_object() && j.contains("base64") && j["base64"].is_string())
    return Value::Binary(util::Base64StdDecode(j["base64"].get<std::string>()));
  // A negative or fractional size is not an unsigned number and ends in the error below.
  if (j.is_object() && j.contains("out") && j["out"].is_number_unsigned()) return Out(j["out"].get<uint64_t>());
  throw Error(std::string("scripted: bad value in ") + where + ": " + j.dump());
}

bool IsBinaryType(std::string_view t) { return t == "RAW" || t == "LONG RAW" || t == "BLOB" || t == "BFILE"; }

// Builds a rule from its JSON object. If several text keys are present, "sql" wins over "prefix"
// and "prefix" over "regex". A key of the wrong JSON type throws the library's exception, which
// SetScript turns into an Error.
Rule RuleOf(const json& j) {
  if (!j.is_object()) throw Error("scripted: a rule is not an object");
  Rule r;
  if (j.contains("sql")) {
    r.match = Rule::Match::Exact;
    r.text = j["sql"].get<std::string>();
  } else if (j.contains("prefix")) {
    r.match = Rule::Match::Prefix;
    r.text = j["prefix"].get<std::string>();
  } else if (j.contains("regex")) {
    r.match = Rule::Match::Regex;
    r.text = j["regex"].get<std::string>();
    RE2::Options quiet;
    // RE2 would also log a bad pattern by itself; the Error below already reports it.
    quiet.set_log_errors(false);
    r.re = std::make_shared<RE2>(r.text, quiet);
    if (!r.re->ok()) throw Error("scripted: bad regex " + r.text + ": " + r.re->error());
  }
  r.kind = j.value("kind", "");
  if (j.contains("args")) {
    r.checkArgs = true;
    for (const auto& a : j["args"]) r.args.push_back(CellOf(a, "args"));
  }
  Answer& a = r.answer;
  if (j.contains("columns")) {
    for (const auto& c : j["columns"]) {
      ColumnType t;
      t.name = c.value("name", "");
      t.databaseTypeName = c.value("type", "VARCHAR2");
      t.binary = IsBinaryType(t.databaseTypeName);
      a.columns.push_back(std::move(t));
    }
  }
  if (j.contains("rows")) {
    for (const auto& row : j["rows"]) {
      std::vector<Value> cells;
      for (const auto& c : row) cells.push_back(CellOf(c, "rows"));
      // The columns have been read by now, whatever the order of keys in the script, so a rule
      // with filled rows but no "columns" is refused here.
      if (cells.size() != a.columns.size()) throw Error("scripted: a row's cells do not match the columns: " + row.dump());
      a.rows.push_back(std::move(cells));
    }
  }
  a.rowsAffected = j.value("rowsAffected", int64_t{0});
  if (j.contains("out"))
    for (const auto& o : j["out"]) a.out.push_back(CellOf(o, "out"));
  if (j.contains("error")) {
    a.fails = true;
    const json& e = j["error"];
    // The plain text form leaves the code at 0, which Fail takes as "no number".
    if (e.is_string()) {
      a.error = e.get<std::string>();
    } else {
      a.error = e.value("message", "");
      a.code = e.value("code", 0);
    }
  }
  a.delayMs = j.value("delayMs", int64_t{0});
  r.times = j.value("times", int64_t{-1});
  return r;
}

// Numbers given as arguments compare with the script's texts of them.
bool SameArg(const Value& want, const Value& got) {
  if (want == got) return true;
  // CellOf stored a script's 7 as the text "7", so an integer argument 7 matches through its text.
  // A text argument "7" already matched above: a script cannot tell the two apart.
  if (want.IsText() && (got.kind() == Value::Kind::Int || got.kind() == Value::Kind::UInt ||
                        got.kind() == Value::Kind::Float))
    return want.Str() == got.ToString();
  return false;
}

// The state shared by all scripted connections of the process. Each method that touches the
// scripts or the log takes the mutex itself, and the mutex is not recursive, so none of them may
// call another while holding it.
class Server {
 public:
  static Server& Get() {
    static Server s;
    return s;
  }

  // Parses and builds the whole script before touching the shared map, so a malformed text leaves
  // the host's earlier script in force. A text without "rules" installs an empty script: the host
  // then counts as scripted, but its statements find no rule.
  void SetScript(const std::string& host, const std::string& text) {
    json j;
    try {
      j = json::parse(text);
    } catch (const json::exception& e) {
      throw Error(std::string("scripted: bad script: ") + e.what());
    }
    Script s;
    try {
      if (j.contains("rules"))
        for (const auto& r : j["rules"]) s.rules.push_back(RuleOf(r));
    } catch (const json::exception& e) {
      throw Error(std::string("scripted: bad script: ") + e.what());
    }
    std::lock_guard lk(mu_);
    scripts_[host] = std::make_shared<Script>(std::move(s));
  }
  // Open connections hold the host name, not the script, so their next statement already finds no
  // rule.
  void RemoveScript(const std::string& host) {
    std::lock_guard lk(mu_);
    scripts_.erase(host);
  }
  void Record(LogEntry e) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(e));
  }
  std::vector<LogEntry> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lk(mu_);
    log_.clear();
  }
  int NextConnection() { return ++connections_; }

  // The answer of the first matching rule, its use counted; nullopt when
  // none matches.
  std::optional<Answer> Find(const std::string& host, const std::string& kind, const std::string& sql,
                             const Args& args) {
    std::lock_guard lk(mu_);
    auto it = scripts_.find(host);
    if (it == scripts_.end()) return std::nullopt;
    // A rule without a kind answers exec and query but not the other calls: a catch-all error rule
    // fails statements and leaves ping, begin and commit alone.
    bool statement = kind == "exec" || kind == "query";
    for (Rule& r : it->second->rules) {
      // A used-up rule is passed over rather than removed, which lets a later rule with the same
      // text take over.
      if (r.times == 0) continue;
      if (statement ? !(r.kind.empty() || r.kind == kind) : r.kind != kind) continue;
      bool hit = false;
      switch (r.match) {
        case Rule::Match::Any: hit = true; break;
        case Rule::Match::Exact: hit = sql == r.text; break;
        // A statement shorter than the prefix compares unequal, so "ALTER" does not match "ALTER
        // SESSION SET ".
        case Rule::Match::Prefix: hit = sql.compare(0, r.text.size(), r.text) == 0; break;
        case Rule::Match::Regex: hit = RE2::PartialMatch(sql, *r.re); break;
      }
      if (!hit) continue;
      // Differing arguments are no error here; the search goes on, so several rules may share a
      // text and differ by arguments.
      if (r.checkArgs) {
        if (r.args.size() != args.size()) continue;
        bool same = true;
        for (size_t i = 0; i < args.size() && same; i++) same = SameArg(r.args[i], args[i]);
        if (!same) continue;
      }
      // Counted after every check has passed, and under the lock, so a near miss uses nothing up
      // and two threads cannot both take the last use. A negative count stays as it is.
      if (r.times > 0) r.times--;
      return r.answer;
    }
    return std::nullopt;
  }

  bool HasScript(const std::string& host) {
    std::lock_guard lk(mu_);
    return scripts_.count(host) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Script>> scripts_;
  std::vector<LogEntry> log_;
  // Atomic because NextConnection runs without the mutex. ClearLog does not reset it, so numbers
  // are not reused between tests of one process.
  std::atomic<int> connections_{0};
};

// Waits out a rule's delay; the call's context ends the wait.
void Delay(const Context& ctx, int64_t ms) {
  if (ms <= 0) return;
  ctx.WaitFor(std::chrono::milliseconds(ms));
  // Without this check a wait cut short by the context would go on to give the rule's answer.
  ctx.ThrowIfDone();
}

[[noreturn]] void Fail(const Answer& a) {
  if (a.code != 0) throw DbError(a.error, a.code);
  throw DbError(a.error);
}

// Owns its copy of the answer's rows, so replacing or removing the script during a read does not
// change them.
class ScriptedRows : public DriverRows {
 public:
  ScriptedRows(std::vector<ColumnType> columns, std::vector<std::vector<Value>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<ColumnType>& Columns() const override { return columns_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override {
    // Checked for each row, so a cancelled context stops the reading although the rows are already
    // in memory.
    ctx.ThrowIfDone();
    if (next_ >= rows_.size()) return false;
    row = rows_[next_++];
    return true;
  }
  bool NextResultSet(const Context&) override { return false; }
  // Moves to the end, so a Next after Close reports no more rows.
  void Close() override { next_ = rows_.size(); }

 private:
  std::vector<ColumnType> columns_;
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;
};

// One connection to a scripted host. It keeps no rules, just its number for the log, its marker
// style and whether a transaction is open.
class ScriptedConn : public DriverConn {
 public:
  ScriptedConn(std::string host, int id, BindType bind) : host_(std::move(host)), id_(id), bind_(bind) {}
  ~ScriptedConn() override { Server::Get().Record({id_, host_, "close", "", {}}); }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    Answer a = Statement(ctx, "exec", sql, args);
    Result r;
    r.rowsAffected = a.rowsAffected;
    for (const auto& v : args) {
      if (!v.IsOut()) continue;
      // Counts the out arguments filled so far, not the position among all arguments: with {1,
      // Out(100)} the second argument takes the script's first out value. Where the script gives
      // too few, the rest come back as NULL.
      size_t k = r.out.size();
      Value o = k < a.out.size() ? a.out[k] : Value();
      // The size limits text alone, and 0 means no limit. A 25-character text for Out(4) fails
      // with 6502.
      if (o.IsText() && v.OutSize() > 0 && o.Str().size() > v.OutSize())
        throw DbError("ORA-06502: PL/SQL: numeric or value error: character string buffer too small", 6502);
      r.out.push_back(std::move(o));
    }
    return r;
  }
  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    Answer a = Statement(ctx, "query", sql, args);
    return std::make_unique<ScriptedRows>(std::move(a.columns), std::move(a.rows));
  }
  void Ping(const Context& ctx) override { Simple(ctx, "ping"); }
  void Begin(const Context& ctx, const TxOptions&) override {
    Simple(ctx, "begin");
    // Set after the call has succeeded, so a begin that a rule makes fail leaves no transaction
    // open.
    inTx_ = true;
  }
  void Commit(const Context& ctx) override {
    // Cleared before the rule is asked, so the connection counts as out of the transaction even
    // when the commit fails; Rollback does the same.
    inTx_ = false;
    Simple(ctx, "commit");
  }
  void Rollback(const Context& ctx) override {
    inTx_ = false;
    Simple(ctx, "rollback");
  }
  bool Healthy() const override { return true; }
  bool InTransaction() const override { return inTx_; }

 private:
  // Ping and the transaction calls: a rule of their kind, else success.
  void Simple(const Context& ctx, const char* kind) {
    ctx.ThrowIfDone();
    Server::Get().Record({id_, host_, kind, "", {}});
    if (auto a = Server::Get().Find(host_, kind, "", {})) {
      Delay(ctx, a->delayMs);
      if (a->fails) Fail(*a);
    }
  }

  // The common path of Exec and Query. The statement is logged before any check, so refused ones
  // show in the log too, while a call on a finished context leaves no entry. Markers are checked
  // before the rules, so a wrong argument count does not use up a rule.
  Answer Statement(const Context& ctx, const char* kind, const std::string& sql, const Args& args) {
    ctx.ThrowIfDone();
    Server::Get().Record({id_, host_, kind, sql, args});
    if (!args.empty()) {
      if (bind_ == BindType::At) {
        // SQL Server's markers: "?" in turn, or "@pN" by number.
        size_t want = 0, questions = 0;
        // The need is the highest position, not the number of markers: "?, ?" wants 2 arguments,
        // "@p1, @p2, @p1" also wants 2, and "@p3" alone wants 3.
        for (const auto& m : FindPlaceholders(sql, SqlSyntax::SqlServer(), kQuestion | kAtP))
          if (m.number == 0) want = std::max(want, ++questions);
          else want = std::max(want, static_cast<size_t>(m.number));
        if (want != args.size())
          throw DbError("The parameterized query expects " + std::to_string(want) + " arguments, " +
                            std::to_string(args.size()) + " were given.",
                        8178);
      } else {
        OracleBinds b = FindOracleBinds(sql);
        if (b.argCount != args.size()) throw DbError("ORA-01008: not all variables bound", 1008);
      }
    }
    auto a = Server::Get().Find(host_, kind, sql, args);
    if (!a) {
      // Reached when no rule matched. " commit " passes after trimming and upper-casing; "COMMIT;"
      // does not and fails below.
      std::string word = strutil::AsciiUpper(strutil::TrimSpace(sql));
      if (args.empty() && (word == "COMMIT" || word == "ROLLBACK")) {
        inTx_ = false;
        return Answer{};
      }
      throw Error("scripted: no rule for: " + sql);
    }
    Delay(ctx, a->delayMs);
    if (a->fails) Fail(*a);
    return std::move(*a);
  }

  std::string host_;
  int id_;
  BindType bind_;
  bool inTx_ = false;
};

class ScriptedConnector : public Connector {
 public:
  ScriptedConnector(std::string host, std::vector<std::string> secrets, BindType bind)
      : host_(std::move(host)), secrets_(std::move(secrets)), bind_(bind) {}
  // The attempt takes a number and is logged before anything can fail, so refused connects appear
  // in the log as well.
  std::unique_ptr<DriverConn> Connect(const Context& ctx) override {
    ctx.ThrowIfDone();
    int id = Server::Get().NextConnection();
    Server::Get().Record({id, host_, "connect", "", {}});
    if (auto a = Server::Get().Find(host_, "connect", "", {})) {
      Delay(ctx, a->delayMs);
      if (a->fails) Fail(*a);
    }
    // Asked again here because a driver without a fallback opens handles for any host, and a
    // script may have been removed since the handle opened.
    if (!Server::Get().HasScript(host_)) throw Error("scripted: no script for host " + host_);
    return std::make_unique<ScriptedConn>(host_, id, bind_);
  }
  std::vector<std::string> Secrets() const override { return secrets_; }

 private:
  std::string host_;
  std::vector<std::string> secrets_;
  BindType bind_;
};

// The host of an OCI connect text: HOST=... of a DESCRIPTION, the part before
// ":" of host:port/service, else the alias itself.
std::string OciHost(const std::string& connect) {
  // The upper-case copy serves the search, so "(host=" is found too; the name itself is cut from
  // the original text at the same offsets.
  std::string upper = strutil::AsciiUpper(connect);
  size_t at = upper.find("(HOST=");
  if (at != std::string::npos) {
    // Skips the six characters of "(HOST=": "(HOST=h3)(PORT=1521)" gives "h3". Without a closing
    // bracket the rest of the text is taken.
    size_t from = at + 6;
    size_t to = connect.find(')', from);
    return connect.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }
  size_t colon = connect.find(':');
  // "h2:1521/S" gives "h2"; with no slash the whole text is taken as an alias.
  if (colon != std::string::npos && connect.find('/') != std::string::npos) return connect.substr(0, colon);
  return connect;
}

}  // namespace

// The secrets of a connection string: what the driver of that name would
// keep out of messages.
static std::vector<std::string> SecretsOf(const std::string& dsn) {
  std::vector<std::string> out;
  try {
    if (dsn.rfind("oracle://", 0) == 0 || dsn.rfind("dm://", 0) == 0) {
      UrlDsn d = dsn[0] == 'o' ? ParseOracleThinDsn(dsn) : ParseDmDsn(dsn);
      if (!d.password.empty()) out.push_back(d.password);
      if (auto* w = d.Option("wallet password"); w && !w->empty()) out.push_back(*w);
    } else {
      OciDsn d = ParseOciDsn(dsn);
      if (!d.password.empty()) out.push_back(d.password);
    }
  } catch (const Error&) {
    // Not one of the Oracle or DM forms: a custom reader's text keeps no secret we know of.
    out.clear();
  }
  return out;
}

ScriptedDriver::ScriptedDriver(HostOf hostOf, BindType bind, std::shared_ptr<Driver> fallback)
    : hostOf_(std::move(hostOf)), bind_(bind), fallback_(std::move(fallback)) {}

std::unique_ptr<Connector> ScriptedDriver::OpenConnector(const std::string& dsn) {
  std::string host = hostOf_(dsn);
  // Decided once per handle: a script installed later does not reach a handle that the fallback
  // has opened.
  if (fallback_ && !Server::Get().HasScript(host)) return fallback_->OpenConnector(dsn);
  return std::make_unique<ScriptedConnector>(std::move(host), SecretsOf(dsn), bind_);
}

void ScriptedDriver::RegisterOracleAndDm() {
  static std::once_flag once;
  // Once per process, since a second run would fetch the scripted drivers themselves as fallbacks
  // and wrap them again.
  std::call_once(once, [] {
    auto add = [](const std::string& name, HostOf hostOf) {
      // GetDriver runs before the new driver is stored, so it returns the one registered until
      // now. It throws if the name is unknown.
      RegisterDriver(name, std::make_shared<ScriptedDriver>(std::move(hostOf), BindType::Oracle, GetDriver(name)));
    };
    add("oracle", [](const std::string& dsn) { return ParseOracleThinDsn(dsn).host; });
    add("oci", [](const std::string& dsn) { return OciHost(ParseOciDsn(dsn).connect); });
    add("dm", [](const std::string& dsn) { return ParseDmDsn(dsn).host; });
  });
}

void ScriptedDriver::RegisterSqlServer() {
  // No fallback is given, so a host without a script fails on connecting. To keep the earlier
  // driver in reach, store it under another name before this call.
  RegisterDriver("sqlserver", std::make_shared<ScriptedDriver>(
                                  [](const std::string& dsn) { return ParseSqlServerDsn(dsn).host; }, BindType::At));
}

void ScriptedDriver::SetScript(const std::string& host, const std::string& json) {
  Server::Get().SetScript(host, json);
}
void ScriptedDriver::RemoveScript(const std::string& host) { Server::Get().RemoveScript(host); }
std::vector<LogEntry> ScriptedDriver::Log() { return Server::Get().Log(); }
void ScriptedDriver::ClearLog() { Server::Get().ClearLog(); }

std::vector<LogEntry> LogOf(const std::string& host, const std::string& kind) {
  std::vector<LogEntry> out;
  // Log returns a copy, so moving entries out of it leaves the server's log whole.
  for (auto& e : Server::Get().Log())
    if (e.host == host && (kind.empty() || e.kind == kind)) out.push_back(std::move(e));
  return out;
}

}  // namespace tolvan::sqlx::scripted
