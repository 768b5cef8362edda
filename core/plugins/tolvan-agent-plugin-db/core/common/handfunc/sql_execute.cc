#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/sql_execute.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/channel.h"
#include "core/plugins/tolvan-agent-plugin/rpc/errors.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/flate.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/pinned.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "table_data.pb.h"

namespace tolvan::handfunc {

namespace {

using OJson = nlohmann::ordered_json;

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PutU32(std::string& b, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  b.append(bytes, 4);
}

// v big-endian over the four bytes at p.
void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Sends while the channel is open; once it is closed, messages are dropped.
void SendMessage(const rpc::ChannelPtr& ch, std::string_view kind, const packet::Value& v) {
  if (ch->IsClosed()) return;
  try {
    ch->Send(packet::CreatePacket(kind, 0, v));
  } catch (const rpc::ChannelClosedError&) {
    // Closed by the page meanwhile: nothing more reaches it.
  }
}

void CloseChannel(const rpc::ChannelPtr& ch, int code, const std::string& reason) {
  try {
    ch->Close(code, reason);
  } catch (const std::exception& e) {
    log::Warn("sql execute: close channel: {}", e.what());
  }
}

// Asks the page about one destructive statement; only the exact consent
// text goes ahead, anything else (another text, a read error, a closed
// channel) refuses.
bool Confirm(const rpc::ChannelPtr& ch, const std::string& sql) {
  if (ch->IsClosed()) return false;
  SendMessage(ch, "sqlExecuteConfirm", sql);
  try {
    return ch->Read().Bytes() == kSqlExecuteConfirm;
  } catch (const std::exception& e) {
    log::Info("sql execute: confirmation not given: {}", e.what());
    return false;
  }
}

struct Summary {
  std::string sql;
  bool status = true;
  bool isQuery = false;
  std::optional<std::string> tableName;
  std::string error;
  std::string lastId;
  int64_t rowsAffected = 0;
  int64_t time = 0;
  int index = 0;
  std::optional<std::vector<::proto_model::ResultCol>> cols;

  OJson ToJson() const {
    OJson j = OJson::object();
    j["sql"] = sql;
    j["status"] = status;
    j["isQuery"] = isQuery;
    j["tableName"] = tableName ? OJson(*tableName) : OJson(nullptr);
    j["error"] = error;
    j["lastId"] = lastId;
    j["rowsAffected"] = rowsAffected;
    j["time"] = time;
    j["index"] = index;
    if (cols) {
      OJson list = OJson::array();
      for (const auto& c : *cols) list.push_back(proto_model::ToJson(c));
      j["cols"] = std::move(list);
    } else {
      j["cols"] = nullptr;
    }
    return j;
  }
};

// A value worked out on a task of its own while the caller goes on; Get
// waits for it and throws what the work threw. The work holds what it uses
// by value, and every path of the caller waits for it before the channel
// closes, so no task outlives the run.
template <typename T>
class Beside {
 public:
  Beside() = default;
  explicit Beside(std::string name, std::function<T()> work) {
    auto done = std::make_shared<std::promise<T>>();
    value_ = done->get_future().share();
    auto run = [done, work = std::move(work)] {
      try {
        done->set_value(work());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    };
    try {
      Go(std::move(name), run);
    } catch (const std::exception& e) {
      // No task to be had: the work runs here, as it did before.
      log::Warn("sql execute: {}", e.what());
      run();
    }
  }
  // A value known at once.
  static Beside Ready(T v) {
    std::promise<T> done;
    done.set_value(std::move(v));
    Beside b;
    b.value_ = done.get_future().share();
    return b;
  }
  bool Started() const { return value_.valid(); }
  T Get() const { return value_.get(); }
  // Waits without the value (a failure is the caller's no more).
  void Wait() const {
    if (value_.valid()) value_.wait();
  }

 private:
  std::shared_future<T> value_;
};

// The editable-table check of one query on a task of its own, on the pool's
// handle once it is had; a failing check (or handle) leaves the table name
// out, as the check's own failure always did.
Beside<std::string> StartKeyCheck(std::function<std::shared_ptr<sqlx::DB>()> handle, std::string schema,
                                  std::string sql, sqlutil::TableCheck keyCheck) {
  // Most statements are told apart by their text alone ("SELECT 1", joins):
  // those ask the server nothing and need no task.
  bool asks = false;
  try {
    sqlutil::IsSingleTableQuery(nullptr, schema, sql, [&](auto&&...) { return asks = true, false; });
  } catch (const std::exception& e) {
    log::Info("sql execute: editable table check: {}", e.what());
    return Beside<std::string>::Ready("");
  }
  if (!asks) return Beside<std::string>::Ready("");
  return Beside<std::string>("sql execute key check", [handle = std::move(handle), schema = std::move(schema),
                                                       sql = std::move(sql), keyCheck = std::move(keyCheck)] {
    try {
      auto ex = sqlx::NewExecutor(handle());
      return sqlutil::IsSingleTableQuery(ex.get(), schema, sql, keyCheck);
    } catch (const std::exception& e) {
      log::Info("sql execute: editable table check: {}", e.what());
      return std::string();
    }
  });
}

// Reports a statement that failed.
void Failed(const rpc::ChannelPtr& ch, Summary& s, const std::exception& e) {
  s.status = false;
  s.error = e.what();
  SendMessage(ch, "sqlExecuteResponse", s.ToJson());
}

// A statement's rows in the page's batch layout, written cell by cell into
// the batch's buffer: index, elapsed ms, row count and column count (u32
// big-endian each, the first three set when the batch is done), then every
// cell as its u32 length and bytes, NULL as FFFFFFFF alone.
class BatchWriter {
 public:
  BatchWriter(int index, size_t columns) : index_(index), columns_(columns) {}

  void Start(std::string buf) {
    buf_ = std::move(buf);
    buf_.clear();
    buf_.append(16, '\0');
    rows_ = 0;
  }
  // Each cell is rendered in place behind room for its length, which is
  // filled in after it. A cell that fails takes its row's cells out again,
  // so a batch holds whole rows only.
  void Add(const sqlresult::RowCells& row) {
    const size_t rowStart = buf_.size();
    try {
      for (size_t i = 0; i < row.Size(); i++) {
        const size_t at = buf_.size();
        buf_.append(4, '\0');
        const bool present = row.AppendTo(i, buf_);
        PutU32(buf_.data() + at, present ? static_cast<uint32_t>(buf_.size() - at - 4) : 0xFFFFFFFFu);
      }
    } catch (...) {
      buf_.resize(rowStart);
      throw;
    }
    rows_++;
  }
  size_t Rows() const { return rows_; }
  size_t Bytes() const { return buf_.size(); }
  // The buffer of a batch that will not be sent.
  std::string Release() {
    rows_ = 0;
    return std::move(buf_);
  }
  // The finished batch.
  std::string Finish(int64_t elapsed) {
    std::string head;
    PutU32(head, static_cast<uint32_t>(index_));
    PutU32(head, static_cast<uint32_t>(elapsed));
    PutU32(head, static_cast<uint32_t>(rows_));
    PutU32(head, static_cast<uint32_t>(columns_));
    buf_.replace(0, head.size(), head);
    rows_ = 0;
    return std::move(buf_);
  }

 private:
  const int index_;
  const size_t columns_;
  std::string buf_;
  size_t rows_ = 0;
};

// Compresses and sends a statement's batches on tasks of their own while the
// next rows are read and encoded: compressing costs more than reading, so a
// few batches are compressed at once and sent in the order they were
// encoded. The buffers are a fixed set, reused, so memory stays the same
// whatever the size of the result.
class BatchSender {
 public:
  explicit BatchSender(rpc::ChannelPtr ch) : s_(std::make_shared<State>(std::move(ch))) {
    for (size_t i = 0; i < kQueued + Workers() + 1; i++) s_->spare.Send(NewSpare());
  }
  ~BatchSender() {
    try {
      Finish();
    } catch (...) {
      // Reported by Finish where it matters; here it only waits.
    }
  }
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // A free buffer to encode the next batch into; throws the first failure
  // of an earlier batch (a closed channel stops the stream with it).
  std::string Take(const Context& ctx) {
    s_->ThrowIfFailed();
    auto b = s_->spare.Recv(ctx);
    if (!b) {
      ctx.ThrowIfDone();
      throw Error("sql execute: no batch buffer");
    }
    s_->ThrowIfFailed();
    return std::move(*b);
  }
  void Submit(std::string encoded, const Context& ctx) {
    if (!started_) Start();
    if (!s_->work.Send(Job{next_++, std::move(encoded)}, ctx)) {
      ctx.ThrowIfDone();
      throw Error("sql execute: batch not queued");
    }
  }
  // Compresses and sends a statement's only batch on the caller's task,
  // after what is pending: a small result wakes no other task.
  void SendNow(std::string encoded) {
    Drain();
    std::string compressed = compressFlate(encoded);
    s_->Recycle(std::move(encoded));
    if (s_->ch->IsClosed()) throw rpc::ChannelClosedError();
    s_->ch->Send(packet::CreatePacket("sqlExecuteProgressiveData", 0, compressed));
  }

 private:
  // The compressing tasks, started by the first result of several batches.
  void Start() {
    started_ = true;
    for (size_t i = 0; i < Workers(); i++) {
      {
        std::lock_guard l(s_->mu);
        s_->running++;
      }
      try {
        Go("sql execute batches", [s = s_] { s->Run(); });
      } catch (...) {
        std::lock_guard l(s_->mu);
        s_->running--;
        if (s_->running == 0) throw;
        break;  // the workers that started serve alone
      }
    }
  }

 public:
  // Hands back a buffer from Take that carried no batch.
  void Give(std::string buf) { s_->Recycle(std::move(buf)); }
  // Waits until every batch submitted so far was sent; throws the first
  // failure since the last wait (the next statement's batches start afresh).
  void Drain() {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->nextToSend == next_ || s_->running == 0; });
    if (s_->failure) std::rethrow_exception(std::exchange(s_->failure, nullptr));
  }
  // Waits until every submitted batch was sent; throws the first failure.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    s_->work.Close();
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->running == 0; });
    if (s_->failure) std::rethrow_exception(s_->failure);
  }

 private:
  static constexpr size_t kQueued = 2;
  static constexpr size_t kSpareBufferMax = 2 * kSqlExecuteBatchBytes;

  static std::string NewSpare() {
    std::string b;
    b.reserve(512 * 1024);
    return b;
  }

  static size_t Workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cores > 1 ? cores - 1 : 1, 1, 3);
  }

  struct Job {
    uint64_t seq;
    std::string raw;
  };

  struct State {
    explicit State(rpc::ChannelPtr c) : ch(std::move(c)) {}
    rpc::ChannelPtr ch;
    Chan<Job> work{kQueued};
    Chan<std::string> spare{64};
    std::mutex mu;
    std::condition_variable cv;
    uint64_t nextToSend = 0;
    size_t running = 0;
    std::exception_ptr failure;

    // A buffer back to the spares; one that grew for a batch of huge cells
    // goes, and a small one takes its place.
    void Recycle(std::string raw) {
      if (raw.capacity() > kSpareBufferMax) raw = NewSpare();
      spare.TrySend(std::move(raw));
    }
    void ThrowIfFailed() {
      std::lock_guard l(mu);
      if (failure) std::rethrow_exception(failure);
    }
    bool Failed() {
      std::lock_guard l(mu);
      return failure != nullptr;
    }
    void Run() {
      while (auto job = work.Recv()) {
        std::string compressed;
        std::exception_ptr err;
        if (!Failed()) {
          try {
            compressed = compressFlate(job->raw);
          } catch (...) {
            err = std::current_exception();
          }
        }
        Recycle(std::move(job->raw));
        // Sends one at a time, in the order of the batches.
        std::unique_lock l(mu);
        cv.wait(l, [&] { return nextToSend == job->seq; });
        if (err && !failure) failure = err;
        if (!failure) {
          l.unlock();
          try {
            if (ch->IsClosed()) throw rpc::ChannelClosedError();
            ch->Send(packet::CreatePacket("sqlExecuteProgressiveData", 0, compressed));
            l.lock();
          } catch (...) {
            l.lock();
            if (!failure) failure = std::current_exception();
          }
        }
        nextToSend++;
        cv.notify_all();
      }
      std::lock_guard l(mu);
      running--;
      cv.notify_all();
    }
  };

  std::shared_ptr<State> s_;
  uint64_t next_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace

void ChannelSqlExecuteHandle(const rpc::ConnPtr& conn, const rpc::ChannelPtr& ch, const packet::Packet& request,
                             const SqlExecutePrepare& prepare, const sqlutil::TableCheck& keyCheck) {
  const Context ctx = ch->GetContext();
  SqlExecuteReq req;
  PinnedLease lease;
  std::shared_ptr<sqlx::DB> handle;
  std::vector<std::string> statements;
  common::DBType dialect;
  // The pool's handle and the first query's editable-table check need
  // nothing of the pinned connection: the handle is had while that is
  // opened, the check runs while it is readied, each on a connection of its
  // own. Their results are taken in
  // the run's order, so a failure is reported where it always was.
  Beside<std::shared_ptr<sqlx::DB>> handleTask;
  Beside<std::string> firstCheck;
  try {
    dialect = GetDialect(conn);
    auto util = sqlutil::GetInstance(dialect);
    req = DecodeSqlExecuteReq(request);
    auto pool = GetPool(conn);
    handleTask = Beside<std::shared_ptr<sqlx::DB>>("sql execute handle",
                                                   [pool, name = req.DbName()] { return pool->Get(name); });
    lease = AcquirePinnedExecutor(conn, ctx, req.SessionId, req.DbName());
    // With the lease held, nothing of this editor runs before the first
    // statement: its check reads what the statement itself will see (a
    // dangerous one waits for its answer, it may be refused).
    auto split = util->Split(req.Sql);
    if (!split.empty() && !util->IsNonQuery(split[0]) && !IsDangerousStatement(*util, split[0]))
      firstCheck = StartKeyCheck([handleTask] { return handleTask.Get(); }, req.Schema, split[0], keyCheck);
    handle = handleTask.Get();
    if (prepare) prepare(req.Db, req.Schema, req.Sql, req.SessionId, req.StopOnError, lease.Executor());
    statements = std::move(split);
    if (statements.empty()) throw Error("sql is empty");
  } catch (const std::exception& e) {
    firstCheck.Wait();
    handleTask.Wait();
    return CloseChannel(ch, 1, e.what());
  }
  auto util = sqlutil::GetInstance(dialect);
  auto& exec = lease.Executor();

  // Every question before anything runs, one at a time in script order.
  std::vector<bool> refused(statements.size(), false);
  OJson analyzed = OJson::array();
  for (size_t i = 0; i < statements.size(); i++) {
    if (IsDangerousStatement(*util, statements[i])) refused[i] = !Confirm(ch, statements[i]);
    analyzed.push_back({{"index", i}, {"isQuery", !util->IsNonQuery(statements[i])}, {"sql", statements[i]}});
  }
  SendMessage(ch, "sqlExecuteAnalyzed", analyzed);

  std::optional<BatchSender> sender;
  for (size_t j = 0; j < statements.size(); j++) {
    if (ctx.Done()) break;
    const std::string& sql = statements[j];
    Summary s;
    s.sql = sql;
    s.index = static_cast<int>(j);
    s.isQuery = !util->IsNonQuery(sql);
    const int64_t start = UnixMillis();
    if (refused[j]) {
      s.status = false;
      s.error = "rejected";
      SendMessage(ch, "sqlExecuteResponse", s.ToJson());
      continue;
    }
    SendMessage(ch, "sqlExecuteProgress",
                OJson{{"index", j}, {"length", statements.size()}, {"isQuery", s.isQuery}, {"time", start},
                      {"sql", sql}});
    if (!s.isQuery) {
      try {
        auto r = exec.ExecContext(ctx, sql, {});
        s.time = UnixMillis() - start;
        s.rowsAffected = r->RowsAffected();
        s.lastId = std::to_string(r->LastInsertId());
        SendMessage(ch, "sqlExecuteResponse", s.ToJson());
      } catch (const std::exception& e) {
        s.time = UnixMillis() - start;
        Failed(ch, s, e);
        if (req.StopOnError) break;
      }
      continue;
    }
    // The check runs on the pool's connection while the pinned one starts
    // the query; its answer goes into the statement's response either way.
    Beside<std::string> check;
    if (j == 0 && firstCheck.Started()) {
      check = firstCheck;
    } else {
      check = StartKeyCheck([handle] { return handle; }, req.Schema, sql, keyCheck);
    }
    auto takeCheck = [&] {
      if (auto table = check.Get(); !table.empty()) s.tableName = std::move(table);
    };
    std::unique_ptr<sqlx::Rows> rows;
    try {
      // Its rows are read in order to the end, or until the run stops.
      rows = exec.QueryStreamContext(ctx, sql);
      s.time = UnixMillis() - start;
    } catch (const std::exception& e) {
      s.time = UnixMillis() - start;
      takeCheck();
      Failed(ch, s, e);
      if (req.StopOnError) break;
      continue;
    }
    takeCheck();
    try {
      s.cols = sqlresult::GetCols(dialect, false, *rows);
    } catch (const std::exception& e) {
      rows->Close();
      Failed(ch, s, e);
      if (req.StopOnError) break;
      continue;
    }
    SendMessage(ch, "sqlExecuteResponse", s.ToJson());
    const auto streamStart = UnixMillis();
    const size_t columns = s.cols->size();
    bool streamFailed = false;
    try {
      // One sender serves every query of the run: its tasks and buffers are
      // made once, not per statement.
      if (!sender) sender.emplace(ch);
      BatchWriter batch(s.index, columns);
      auto submit = [&] {
        sender->Submit(batch.Finish(UnixMillis() - streamStart + s.time), ctx);
      };
      bool several = false;  // batches of this result went to the compressing tasks
      // The last batch goes when it holds rows; its buffer comes back either way.
      auto last = [&] {
        if (batch.Rows() == 0) {
          sender->Give(batch.Release());
        } else if (several) {
          submit();
        } else {
          sender->SendNow(batch.Finish(UnixMillis() - streamStart + s.time));
        }
      };
      try {
        batch.Start(sender->Take(ctx));
        sqlresult::QueryRows(dialect, ctx, *s.cols, *rows, [&](const sqlresult::RowCells& row) {
          batch.Add(row);
          if (batch.Rows() < kSqlExecuteBatchRows && batch.Bytes() < kSqlExecuteBatchBytes) return;
          several = true;
          submit();
          batch.Start(sender->Take(ctx));
        });
        last();
      } catch (...) {
        // The batches read before the failure reach the page before it.
        try {
          last();
          sender->Drain();
        } catch (const std::exception&) {
          // The first failure is the one reported.
        }
        throw;
      }
      sender->Drain();
    } catch (const std::exception& e) {
      streamFailed = true;
      SendMessage(ch, "sqlExecuteError", OJson{{"index", j}, {"error", e.what()}});
    }
    // A statement whose rows could not all be read failed too.
    if (streamFailed && req.StopOnError) break;
  }
  firstCheck.Wait();  // a run left before its first statement
  CloseChannel(ch, 0, "");
}

void CloseExecuteSessionHandle(const rpc::ConnPtr& conn, const packet::Packet& request) {
  SqlExecuteReq req;
  try {
    req = DecodeSqlExecuteReq(request);
  } catch (const std::exception& e) {
    return Fail(conn, request, e);
  }
  ClosePinnedExecutor(conn, req.SessionId);
  Success(conn, request, "");
}

}  // namespace tolvan::handfunc
