// The "clickhouse" driver over the server's HTTP interface. Each statement
// is one POST of its text; results come as Native blocks, decoded one at a
// time while the body streams in. A driver connection is a server session
// (USE, SET and temporary tables last as on a native connection). The user
// and password travel only in headers, never in the URL. A statement whose
// context ends is stopped with KILL QUERY on a side request.
#include <cctype>

#include <fmt/format.h>

#include "core/common/http/client.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_native.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"

namespace tolvan::sqlx::clickhouse {

namespace {

constexpr auto kKillTimeout = std::chrono::seconds(3);
constexpr size_t kErrorLimit = 1u << 20;
constexpr size_t kDescribeLimit = 1u << 20;

std::string QueryEscape(std::string_view s) { return strutil::PercentEncode(s, "-_.~"); }

// The server's error text: "Code: 47, e.displayText() = DB::Exception: ...".
DbError ServerError(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int code = 0;
  if (text.starts_with("Code: ")) {
    for (size_t i = 6; i < text.size() && text[i] >= '0' && text[i] <= '9' && code < 100000; i++)
      code = code * 10 + (text[i] - '0');
  }
  return DbError(text, code);
}

int64_t WrittenRows(const http::Headers& h) {
  std::string s = h.Get("X-ClickHouse-Summary");
  size_t at = s.find("\"written_rows\":");
  if (at == std::string::npos) return 0;
  at += 15;
  while (at < s.size() && (s[at] == '"' || s[at] == ' ')) at++;
  int64_t n = 0;
  for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++) n = n * 10 + (s[at] - '0');
  return n;
}

// Whether a statement's text begins as a query does (SELECT or WITH, after
// spaces, comments and opening parentheses).
bool StartsAsQuery(std::string_view s) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(')) i++;
    if (s.substr(i, 2) == "--") {
      size_t e = s.find('\n', i);
      if (e == std::string_view::npos) return false;
      i = e + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
    } else {
      break;
    }
  }
  auto word = [&](std::string_view w) {
    if (s.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); k++)
      if (std::toupper(static_cast<unsigned char>(s[i + k])) != w[k]) return false;
    return i + w.size() == s.size() || !(std::isalnum(static_cast<unsigned char>(s[i + w.size()])) || s[i + w.size()] == '_');
  };
  return word("SELECT") || word("WITH");
}

// Top-level columns that the Native output names a plain DateTime while
// the statement's own description gives their zone.
using ZonedColumns = std::vector<std::shared_ptr<const Type>>;

class HttpConn;

class HttpRows : public DriverRows {
 public:
  HttpRows(HttpConn* conn, http::ClientResponse resp, std::string queryId, std::unique_ptr<CallWatch> watch,
           ZonedColumns zoned)
      : conn_(conn),
        resp_(std::move(resp)),
        queryId_(std::move(queryId)),
        watch_(std::move(watch)),
        in_([body = resp_.body](void* p, size_t n) { return body->Read(p, n); }),
        zoned_(std::move(zoned)) {}
  ~HttpRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context&) override { return false; }
  void Close() override;
  // Reads up to the first block, which names the columns.
  void Start(const Context& ctx);

 private:
  bool NextBlock(const Context& ctx);
  [[noreturn]] void Fail(const Context& ctx);

  HttpConn* conn_;
  http::ClientResponse resp_;
  std::string queryId_;
  std::unique_ptr<CallWatch> watch_;
  Reader in_;
  NativeDecoder decoder_;
  ZonedColumns zoned_;
  Block block_;
  size_t row_ = 0;
  std::vector<ColumnType> cols_;
  bool done_ = false;
  bool closed_ = false;
};

class HttpConn : public NoTxConn {
 public:
  explicit HttpConn(std::shared_ptr<const Config> cfg) : cfg_(std::move(cfg)), session_(util::NewUUID()) {}

  const Config& cfg() const { return *cfg_; }
  const CellOptions& cells() const { return cells_; }
  void MarkBroken() { broken_ = true; }

  http::Client MakeClient() const {
    http::Client c;
    auto cfg = cfg_;
    c.timeout = Duration::zero();  // a long statement answers late; the read time-out bounds silence
    c.dial = [cfg](const Context& ctx, const std::string&, uint16_t) {
      Config plain = *cfg;
      plain.tls = false;
      return Dial(ctx, plain);
    };
    c.tls = [cfg](const Context& ctx, net::ConnPtr raw, const std::string&) {
      raw->SetDeadline(Clock::now() + cfg->dialTimeout);
      auto t = WrapTls(ctx, raw, *cfg);
      raw->SetDeadline(std::nullopt);
      return t;
    };
    return c;
  }

  // Sends one statement; another status than 200 throws the server's text.
  http::ClientResponse Send(const Context& ctx, const std::string& sql, const std::string& queryId, bool inSession) const {
    const Config& c = *cfg_;
    std::string url = std::string(c.tls ? "https" : "http") + "://" + net::JoinHostPort(c.host, c.port) + "/?";
    if (!c.database.empty()) url += "database=" + QueryEscape(c.database) + "&";
    url += "query_id=" + QueryEscape(queryId);
    if (inSession) url += "&session_id=" + session_ + "&session_timeout=3600";
    url += "&default_format=Native";
    for (auto& [k, v] : StatementSettings::Merged(c.settings)) url += "&" + QueryEscape(k) + "=" + QueryEscape(v);
    http::ClientRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.header.Set("X-ClickHouse-User", c.user);
    if (!c.password.empty()) req.header.Set("X-ClickHouse-Key", c.password);
    req.header.Set("Content-Type", "text/plain; charset=utf-8");
    req.body = sql;
    http::ClientResponse resp;
    try {
      resp = MakeClient().Do(ctx, req);
    } catch (const std::exception& e) {
      if (ctx.Done()) ctx.ThrowIfDone();
      // Leave the URL out: it is long and says nothing the caller did not send.
      std::string what = e.what();
      size_t cut = what.find("\": ");
      throw Error("clickhouse: " + (cut == std::string::npos ? what : what.substr(cut + 3)));
    }
    if (resp.status != 200) {
      std::string text;
      try {
        text = resp.ReadAll(kErrorLimit);
      } catch (const std::exception& e) {
        text = resp.statusText;
      }
      resp.Close();
      if (text.empty()) text = "clickhouse: " + resp.statusText;
      throw ServerError(text);
    }
    return resp;
  }

  // Stops a statement from a side request, outside the session (which the
  // statement holds).
  void Kill(const std::string& queryId, bool sync) const {
    auto [kctx, cancel] = WithTimeout(Context(), kKillTimeout);
    try {
      auto r = Send(kctx, "KILL QUERY WHERE query_id = '" + queryId + "'" + (sync ? " SYNC" : ""),
                    util::NewUUID(), false);
      r.ReadAll(1u << 20);
      r.Close();
    } catch (const std::exception& e) {
      log::Warn("clickhouse: kill query {} failed: {}", queryId, e.what());
    }
    cancel();
  }

  std::unique_ptr<CallWatch> Watch(const Context& ctx, const std::string& queryId) {
    auto cfg = cfg_;
    // The interrupt runs in its own task; it copies what it needs.
    return std::make_unique<CallWatch>(ctx, [cfg, queryId](CallWatch::State&) {
      HttpConn(cfg).Kill(queryId, false);
    });
  }

  void EndWatch(std::unique_ptr<CallWatch>& w) {
    if (w && !w->End(kKillTimeout * 2)) broken_ = true;
    w.reset();
  }

  std::unique_ptr<HttpRows> Start(const Context& ctx, const std::string& sql, const Args& args) {
    if (broken_) throw ConnDoneError();
    ctx.ThrowIfDone();
    std::string text = WriteArgs(sql, args);
    ZonedColumns zoned;
    // A statement of megabytes (literal data) is not sent twice.
    if (plainDateTimes_ && text.size() <= kDescribeLimit && StartsAsQuery(text)) {
      zoned = ZonesOf(ctx, text);
      // A description cut mid-stream leaves the session of unknown state.
      if (broken_) throw ConnDoneError();
    }
    std::string queryId = util::NewUUID();
    auto w = Watch(ctx, queryId);
    http::ClientResponse resp;
    try {
      resp = Send(ctx, text, queryId, true);
    } catch (...) {
      EndWatch(w);
      throw;
    }
    auto rows = std::make_unique<HttpRows>(this, std::move(resp), queryId, std::move(w), std::move(zoned));
    rows->Start(ctx);
    return rows;
  }

  // The zoned date-time columns of a query, from its description in the
  // session (so USE, SET and temporary tables count). A description the
  // server refuses (a FORMAT clause, a statement it cannot describe) leaves
  // the plain types.
  ZonedColumns ZonesOf(const Context& ctx, std::string text) {
    while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';')) text.pop_back();
    ZonedColumns out;
    bool any = false;
    try {
      auto rows = Start(ctx, "DESCRIBE TABLE (" + text + "\n)", {});
      std::vector<Value> row;
      while (rows->Next(ctx, row)) {
        std::shared_ptr<const Type> t;
        if (row.size() >= 2 && row[1].IsText()) {
          Type parsed;
          try {
            parsed = ParseType(row[1].Str());
          } catch (const std::exception&) {
            // a type this client does not read: the result's own name stands
          }
          if (parsed.kind == Type::Kind::DateTime && !parsed.zone.empty()) {
            t = std::make_shared<const Type>(std::move(parsed));
            any = true;
          }
        }
        out.push_back(std::move(t));
      }
      rows->Close();
    } catch (const std::exception& e) {
      if (ctx.Done()) ctx.ThrowIfDone();
      log::Debug("clickhouse: no description of the statement: {}", e.what());
      return {};
    }
    if (!any) return {};
    return out;
  }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    if (broken_) throw ConnDoneError();
    ctx.ThrowIfDone();
    std::string text = WriteArgs(sql, args);
    std::string queryId = util::NewUUID();
    auto w = Watch(ctx, queryId);
    Result r;
    try {
      auto resp = Send(ctx, text, queryId, true);
      r.rowsAffected = WrittenRows(resp.header);
      // Whatever the statement answers is read and dropped, so that the
      // session is free when the call returns.
      char buf[65536];
      try {
        while (resp.body->Read(buf, sizeof buf) > 0) {
        }
      } catch (...) {
        broken_ = true;
        if (ctx.Done()) ctx.ThrowIfDone();
        throw;
      }
      resp.Close();
    } catch (...) {
      EndWatch(w);
      throw;
    }
    EndWatch(w);
    return r;
  }

  std::unique_ptr<DriverRows> Query(const Context& ctx, const std::string& sql, const Args& args) override {
    return Start(ctx, sql, args);
  }

  // The server's own zone, for date-times whose type names none (18.16
  // names none in its Native output), and its version.
  // Whether the server's Native output names a zoned date-time plain
  // (18.x over HTTP does; the zone inside Nullable or Array stays).
  void Open(const Context& ctx) {
    auto rows = Start(ctx, "SELECT timezone(), version(), toDateTime(0, 'UTC')", {});
    std::vector<Value> row;
    if (rows->Next(ctx, row) && row.size() >= 2 && row[0].IsText() && row[1].IsText()) {
      cells_.serverZone = row[0].Str();
      cells_.SetServerVersion(row[1].Str());
      const auto& cols = rows->Columns();
      plainDateTimes_ = cols.size() == 3 && cols[2].databaseTypeName == "DateTime";
    }
    rows->Close();
  }

  void Ping(const Context& ctx) override {
    auto rows = Start(ctx, "SELECT 1", {});
    rows->Close();
  }

  bool Healthy() const override { return !broken_; }

  void EndRows(std::unique_ptr<CallWatch>& w) { EndWatch(w); }

 private:
  std::shared_ptr<const Config> cfg_;
  std::string session_;
  CellOptions cells_;
  bool plainDateTimes_ = false;
  bool broken_ = false;
};

void HttpRows::Fail(const Context& ctx) {
  // What failed mid-stream leaves the connection of unknown state.
  conn_->MarkBroken();
  resp_.Close();
  done_ = true;
  if (ctx.Done()) ctx.ThrowIfDone();
  throw;
}

bool HttpRows::NextBlock(const Context& ctx) {
  try {
    for (;;) {
      // A failure after the first bytes comes as the server's text in the body.
      if (in_.Peek(6) == "Code: ") {
        std::string text;
        in_.ReadAppend(text, in_.Peek(kErrorLimit).size());
        conn_->MarkBroken();
        done_ = true;
        throw ServerError(text);
      }
      if (!decoder_.ReadBlock(in_, block_)) return false;
      if (zoned_.size() == block_.types.size()) {
        for (size_t i = 0; i < zoned_.size(); i++) {
          if (!zoned_[i] || block_.types[i]->kind != Type::Kind::DateTime || !block_.types[i]->zone.empty()) continue;
          block_.types[i] = zoned_[i];
          block_.columns[i].type = zoned_[i].get();
        }
      }
      if (cols_.empty() && !block_.types.empty())
        for (size_t i = 0; i < block_.types.size(); i++) cols_.push_back(DescribeColumn(block_.names[i], *block_.types[i]));
      if (block_.types.size() != cols_.size()) throw MalformedError();
      row_ = 0;
      if (block_.rows > 0) return true;
    }
  } catch (const DbError&) {
    throw;
  } catch (...) {
    Fail(ctx);
  }
}

void HttpRows::Start(const Context& ctx) {
  if (NextBlock(ctx)) return;
  done_ = true;
}

bool HttpRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (done_ || closed_) return false;
  if (row_ >= block_.rows && !NextBlock(ctx)) {
    done_ = true;
    if (ctx.Done()) ctx.ThrowIfDone();
    return false;
  }
  row.resize(cols_.size());
  const CellOptions& opt = conn_->cells();
  try {
    for (size_t i = 0; i < cols_.size(); i++) CellOf(block_.columns[i], row_, row[i], opt);
  } catch (const std::exception&) {
    Fail(ctx);
  }
  row_++;
  return true;
}

void HttpRows::Close() {
  if (closed_) return;
  closed_ = true;
  bool finished = done_;
  if (!finished) {
    try {
      finished = in_.AtEnd();
    } catch (const std::exception&) {
      finished = false;
    }
  }
  resp_.Close();
  // A statement still sending holds the session: stop it before the next one.
  if (!finished) conn_->Kill(queryId_, true);
  conn_->EndRows(watch_);
}

}  // namespace

std::unique_ptr<Connector> NewHttpConnector(Config cfg) { return std::make_unique<ConnectorOf<HttpConn>>(std::move(cfg)); }

}  // namespace tolvan::sqlx::clickhouse
