// The "clickhouse" driver over the server's native protocol, our own over
// net::Conn (TLS through the tls stream). The client speaks a fixed
// revision below the one that brought LowCardinality to the wire, so servers
// old and new send such columns as plain ones, and settings in the binary
// form of that revision. Blocks go through the Native codec without
// compression. INSERT rows go as a block of the server's sample block's
// types. A statement whose context ends gets a Cancel packet, and the
// connection is read to the end of that statement so it can serve the next.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/common/runtime/log.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_native.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/interrupt.h"

namespace tolvan::sqlx::clickhouse {

namespace {

constexpr uint64_t kRevision = 54401;
constexpr uint64_t kWithServerTimezone = 54058;
constexpr uint64_t kWithQuotaKey = 54060;
constexpr uint64_t kWithDisplayName = 54372;
constexpr uint64_t kWithVersionPatch = 54401;
constexpr size_t kInsertRowsPerBlock = 65536;
constexpr size_t kInsertBytesPerBlock = 16u << 20;

enum ServerPacket : uint64_t {
  kHello = 0, kData = 1, kException = 2, kProgress = 3, kPong = 4, kEndOfStream = 5, kProfileInfo = 6,
  kTotals = 7, kExtremes = 8,
};
enum ClientPacket : uint64_t { kClientHello = 0, kQuery = 1, kClientData = 2, kCancel = 3, kPing = 4 };

void PutVar(std::string& out, uint64_t v) { AppendVarUInt(out, v); }
void PutString(std::string& out, std::string_view s) { AppendBinaryString(out, s); }

// Settings whose binary form at this revision is text although their values
// may look like numbers.
bool TextSetting(std::string_view name) {
  static const char* names[] = {"totals_auto_threshold", "max_streams_to_max_threads_ratio",
                                "memory_tracker_fault_probability", "timezone", "format_csv_delimiter",
                                "log_comment", "load_balancing", "totals_mode", "distributed_product_mode",
                                "date_time_input_format", "send_logs_level", "join_default_strictness",
                                "network_compression_method", "format_schema", "count_distinct_implementation"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

bool IsUnsigned(std::string_view v) {
  return !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The server's exception, nested ones after it, as the HTTP interface writes it.
DbError ReadException(Reader& in) {
  int32_t code = in.Fixed<int32_t>();
  std::string name = in.String(1u << 20);
  std::string message = in.String(1u << 20);
  in.String(1u << 22);  // stack trace
  std::string text = fmt::format("Code: {}, e.displayText() = {}", code, message);
  int nested = 0;
  while (in.Fixed<uint8_t>() && nested++ < 16) {
    in.Fixed<int32_t>();
    in.String(1u << 20);
    std::string m = in.String(1u << 20);
    in.String(1u << 22);
    text += "\n" + m;
  }
  (void)name;
  return DbError(text, code);
}

class TcpConn;

class TcpRows : public DriverRows {
 public:
  TcpRows(TcpConn* conn, std::unique_ptr<CallWatch> watch) : conn_(conn), watch_(std::move(watch)) {}
  ~TcpRows() override { Close(); }
  const std::vector<ColumnType>& Columns() const override { return cols_; }
  bool Next(const Context& ctx, std::vector<Value>& row) override;
  bool NextResultSet(const Context&) override { return false; }
  void Close() override;
  void Start(const Context& ctx);

 private:
  bool NextBlock(const Context& ctx);
  TcpConn* conn_;
  std::unique_ptr<CallWatch> watch_;
  Block block_;
  size_t row_ = 0;
  std::vector<ColumnType> cols_;
  bool done_ = false;
  bool closed_ = false;
};

class TcpConn : public NoTxConn {
 public:
  explicit TcpConn(std::shared_ptr<const Config> cfg)
      : cfg_(std::move(cfg)), in_([this](void* p, size_t n) { return conn_->Read(p, n); }) {}
  ~TcpConn() override {
    if (conn_) conn_->Close();
  }

  void Open(const Context& ctx) {
    conn_ = Dial(ctx, *cfg_);
    CancelScope closeOnEnd(ctx, [c = conn_] { c->Close(); });
    // The whole exchange is part of connecting.
    conn_->SetDeadline(Clock::now() + cfg_->dialTimeout);
    std::string out;
    PutVar(out, kClientHello);
    PutString(out, "tolvan");
    PutVar(out, 1);
    PutVar(out, 0);
    PutVar(out, kRevision);
    PutString(out, cfg_->database);
    PutString(out, cfg_->user);
    PutString(out, cfg_->password);
    try {
      conn_->Write(out);
      uint64_t packet = in_.VarUInt();
      if (packet == kException) throw ReadException(in_);
      if (packet != kHello) throw Error(fmt::format("clickhouse: unexpected packet {} from server", packet));
      serverName_ = in_.String(1024);
      uint64_t major = in_.VarUInt(), minor = in_.VarUInt();
      uint64_t rev = in_.VarUInt();
      revision_ = std::min(rev, kRevision);
      if (revision_ >= kWithServerTimezone) cells_.serverZone = in_.String(256);
      if (revision_ >= kWithDisplayName) in_.String(1024);
      uint64_t patch = revision_ >= kWithVersionPatch ? in_.VarUInt() : 0;
      version_ = fmt::format("{}.{}.{}", major, minor, patch);
      cells_.SetServerVersion(version_);
    } catch (const DbError&) {
      throw;
    } catch (const net::TimeoutError&) {
      throw Error(fmt::format("clickhouse: no answer to the handshake within dial_timeout ({}ms)",
                              cfg_->dialTimeout.count()));
    } catch (const MalformedError&) {
      if (ctx.Done()) ctx.ThrowIfDone();
      throw Error("clickhouse: the server closed the connection during the handshake");
    } catch (const Error& e) {
      if (ctx.Done()) ctx.ThrowIfDone();
      if (std::string_view(e.what()).starts_with("clickhouse:")) throw;
      throw Error(std::string("clickhouse: handshake: ") + e.what());
    }
    conn_->SetDeadline(std::nullopt);
  }

  void Write(const std::string& bytes) {
    std::lock_guard lock(writeMu_);
    conn_->Write(bytes);
  }

  void SendQuery(const std::string& sql, const std::string& queryId) {
    std::string out;
    PutVar(out, kQuery);
    PutString(out, queryId);
    // Client info: an initial query over TCP.
    out.push_back(1);
    PutString(out, "");
    PutString(out, "");
    PutString(out, "0.0.0.0:0");
    out.push_back(1);
    PutString(out, "");
    PutString(out, "");
    PutString(out, "tolvan");
    PutVar(out, 1);
    PutVar(out, 0);
    PutVar(out, kRevision);
    if (revision_ >= kWithQuotaKey) PutString(out, "");
    if (revision_ >= kWithVersionPatch) PutVar(out, 0);
    for (auto& [k, v] : StatementSettings::Merged(cfg_->settings)) {
      PutString(out, k);
      if (!TextSetting(k) && IsUnsigned(v)) PutVar(out, std::stoull(v));
      else if (!TextSetting(k) && (v == "true" || v == "false")) PutVar(out, v == "true" ? 1 : 0);
      else PutString(out, v);
    }
    PutString(out, "");
    PutVar(out, 2);  // stage: complete
    PutVar(out, 0);  // no compression
    PutString(out, sql);
    // The end of the (empty) external tables.
    AppendData(out, Block{}, nullptr);
    Write(out);
  }

  // A Data packet; rows null: an empty block.
  void AppendData(std::string& out, const Block& sample, const InsertRows* rows, size_t from = 0, size_t to = 0) {
    PutVar(out, kClientData);
    PutString(out, "");
    if (!rows) {
      EncodeBlock(out, Block{}, {}, 0, 0, cells_);
      return;
    }
    EncodeBlock(out, sample, rows->rows, from, to, cells_);
  }

  // Reads packets up to the next block, EndOfStream (false) or an exception (thrown).
  bool ReadPacket(Block& block) {
    for (;;) {
      uint64_t packet = in_.VarUInt();
      switch (packet) {
        case kData:
        case kTotals:
        case kExtremes: {
          in_.String(1u << 20);  // table name
          if (packet == kData) {
            decoder_.ReadBlock(in_, block, true);
            return true;
          }
          Block skipped;
          decoder_.ReadBlock(in_, skipped, true);
          break;
        }
        case kException: {
          DbError e = ReadException(in_);
          busy_ = false;
          Resync();
          throw e;
        }
        case kProgress:
          in_.VarUInt();
          in_.VarUInt();
          in_.VarUInt();
          break;
        case kProfileInfo:
          in_.VarUInt();
          in_.VarUInt();
          in_.VarUInt();
          in_.Fixed<uint8_t>();
          in_.VarUInt();
          in_.Fixed<uint8_t>();
          break;
        case kEndOfStream: busy_ = false; return false;
        default: throw Error(fmt::format("clickhouse: unexpected packet {} from server", packet));
      }
    }
  }

  // A statement the server refused early may leave the empty block that
  // followed it unread, which the server then takes for the next packet. A
  // ping after every exception finds the stream's end: what the server says
  // before its Pong is the remains of the failed statement.
  void Resync() {
    try {
      std::string out;
      PutVar(out, kPing);
      Write(out);
      for (int packets = 0; packets < 64; packets++) {
        uint64_t p = in_.VarUInt();
        switch (p) {
          case kPong: return;
          case kException: ReadException(in_); break;
          case kEndOfStream: break;
          case kProgress:
            in_.VarUInt();
            in_.VarUInt();
            in_.VarUInt();
            break;
          case kData:
          case kTotals:
          case kExtremes: {
            in_.String(1u << 20);
            Block skipped;
            decoder_.ReadBlock(in_, skipped, true);
            break;
          }
          default: throw Error(fmt::format("clickhouse: unexpected packet {} from server", p));
        }
      }
      throw Error("clickhouse: no pong after a failed statement");
    } catch (const std::exception& e) {
      log::Warn("clickhouse: connection retired: {}", e.what());
      broken_ = true;
      conn_->Close();
    }
  }

  std::unique_ptr<CallWatch> Watch(const Context& ctx) {
    return std::make_unique<CallWatch>(
        ctx,
        [this](CallWatch::State&) {
          try {
            std::string out;
            PutVar(out, kCancel);
            Write(out);
          } catch (const std::exception& e) {
            log::Warn("clickhouse: cancel failed: {}", e.what());
            broken_ = true;
            conn_->Close();
          }
        });
  }

  void EndWatch(std::unique_ptr<CallWatch>& w) {
    if (w && !w->End(std::chrono::seconds(5))) broken_ = true;
    w.reset();
  }

  // After a failure or a cancel: the statement read to its end (bounded by the
  // read time-out, which the stream applies), else the connection is retired.
  void Drain() {
    if (!busy_ || broken_) return;
    try {
      Block b;
      while (ReadPacket(b)) {
      }
    } catch (const DbError&) {
      // The statement ended with the server's error: the stream is at its end.
    } catch (const std::exception& e) {
      log::Warn("clickhouse: connection retired after a statement did not end: {}", e.what());
      broken_ = true;
    }
  }

  // Runs f; a failure of the stream leaves the connection unusable, a server
  // exception leaves it ready; the context's end is the error when it came first.
  template <typename F>
  auto Guard(const Context& ctx, F f) -> decltype(f()) {
    try {
      return f();
    } catch (const DbError&) {
      busy_ = false;
      if (ctx.Done()) ctx.ThrowIfDone();
      throw;
    } catch (const std::exception&) {
      broken_ = true;
      conn_->Close();
      if (ctx.Done()) ctx.ThrowIfDone();
      throw;
    }
  }

  std::unique_ptr<TcpRows> Start(const Context& ctx, const std::string& sql, const Args& args) {
    if (broken_) throw ConnDoneError();
    ctx.ThrowIfDone();
    auto rows = std::make_unique<TcpRows>(this, Watch(ctx));
    Guard(ctx, [&] {
      busy_ = true;
      SendQuery(WriteArgs(sql, args), util::NewUUID());
    });
    rows->Start(ctx);
    return rows;
  }

  Result Exec(const Context& ctx, const std::string& sql, const Args& args) override {
    if (broken_) throw ConnDoneError();
    ctx.ThrowIfDone();
    auto ins = ParseInsert(sql, args);
    if (!ins) {
      auto rows = Start(ctx, sql, args);
      rows->Close();
      if (ctx.Done()) ctx.ThrowIfDone();
      return {};
    }
    auto w = Watch(ctx);
    Result r;
    try {
      Guard(ctx, [&] {
        busy_ = true;
        SendQuery(ins->head, util::NewUUID());
        Block sample;
        // The server answers with the table's sample block, then waits for rows.
        if (!ReadPacket(sample)) throw Error("clickhouse: the server ended the INSERT before its rows");
        // Every block is written before the first is sent: a value the
        // columns cannot take inserts nothing (an empty block ends the
        // statement without rows).
        std::vector<std::string> blocks;
        try {
          for (size_t from = 0; from < ins->rows.size();) {
            size_t to = std::min(ins->rows.size(), from + kInsertRowsPerBlock);
            std::string out;
            AppendData(out, sample, &*ins, from, to);
            if (out.size() > kInsertBytesPerBlock && to - from > 1) {
              to = from + std::max<size_t>(1, (to - from) * kInsertBytesPerBlock / out.size());
              out.clear();
              AppendData(out, sample, &*ins, from, to);
            }
            blocks.push_back(std::move(out));
            from = to;
          }
        } catch (const std::exception& e) {
          std::string end;
          AppendData(end, sample, nullptr);
          Write(end);
          Drain();
          throw DbError(e.what());
        }
        for (auto& b : blocks) {
          Write(b);
          b = std::string();
        }
        std::string out;
        AppendData(out, sample, nullptr);
        Write(out);
        Block b;
        while (ReadPacket(b)) {
        }
        r.rowsAffected = static_cast<int64_t>(ins->rows.size());
      });
      if (ctx.Done()) {
        Drain();
        ctx.ThrowIfDone();
      }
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

  void Ping(const Context& ctx) override {
    if (broken_) throw ConnDoneError();
    ctx.ThrowIfDone();
    Guard(ctx, [&] {
      CancelScope closeOnEnd(ctx, [c = conn_] { c->Close(); });
      std::string out;
      PutVar(out, kPing);
      Write(out);
      for (;;) {
        uint64_t p = in_.VarUInt();
        if (p == kPong) return;
        if (p == kProgress) {
          in_.VarUInt();
          in_.VarUInt();
          in_.VarUInt();
          continue;
        }
        throw Error(fmt::format("clickhouse: unexpected packet {} from server", p));
      }
    });
  }

  bool Healthy() const override { return !broken_; }

  const CellOptions& cells() const { return cells_; }
  bool busy() const { return busy_; }
  void MarkBroken() {
    broken_ = true;
    conn_->Close();
  }

 private:
  friend class TcpRows;
  std::shared_ptr<const Config> cfg_;
  net::ConnPtr conn_;
  Reader in_;
  NativeDecoder decoder_;
  std::mutex writeMu_;
  CellOptions cells_;
  std::string serverName_, version_;
  uint64_t revision_ = 0;
  std::atomic<bool> broken_{false};
  bool busy_ = false;
};

bool TcpRows::NextBlock(const Context& ctx) {
  return conn_->Guard(ctx, [&] {
    for (;;) {
      if (!conn_->ReadPacket(block_)) return false;
      if (cols_.empty() && !block_.types.empty())
        for (size_t i = 0; i < block_.types.size(); i++)
          cols_.push_back(DescribeColumn(block_.names[i], *block_.types[i]));
      row_ = 0;
      // Blocks without rows (the header, the end of the data) may carry no columns.
      if (block_.rows == 0) continue;
      if (block_.types.size() != cols_.size()) throw MalformedError();
      return true;
    }
  });
}

void TcpRows::Start(const Context& ctx) {
  // The first block names the columns (it has no rows).
  if (!NextBlock(ctx)) {
    done_ = true;
    // A statement stopped by its context ends without error on the wire.
    if (ctx.Done()) ctx.ThrowIfDone();
  }
}

bool TcpRows::Next(const Context& ctx, std::vector<Value>& row) {
  if (done_ || closed_) return false;
  if (ctx.Done()) {
    conn_->Drain();
    done_ = true;
    ctx.ThrowIfDone();
  }
  if (row_ >= block_.rows && !NextBlock(ctx)) {
    done_ = true;
    if (ctx.Done()) ctx.ThrowIfDone();
    return false;
  }
  // A cancelled statement may still send what it had: it is not a result.
  if (ctx.Done()) {
    conn_->Drain();
    done_ = true;
    ctx.ThrowIfDone();
  }
  row.resize(cols_.size());
  try {
    for (size_t i = 0; i < cols_.size(); i++) CellOf(block_.columns[i], row_, row[i], conn_->cells());
  } catch (const std::exception&) {
    conn_->MarkBroken();
    throw;
  }
  row_++;
  return true;
}

void TcpRows::Close() {
  if (closed_) return;
  closed_ = true;
  if (conn_->busy()) {
    // Rows left unread: the server stops sending on Cancel.
    try {
      std::string out;
      PutVar(out, kCancel);
      conn_->Write(out);
    } catch (const std::exception&) {
      conn_->MarkBroken();
    }
    conn_->Drain();
  }
  conn_->EndWatch(watch_);
}

}  // namespace

std::unique_ptr<Connector> NewNativeConnector(Config cfg) { return std::make_unique<ConnectorOf<TcpConn>>(std::move(cfg)); }

}  // namespace tolvan::sqlx::clickhouse
