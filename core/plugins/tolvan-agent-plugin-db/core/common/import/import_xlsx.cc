// The workbook import: each sheet's rows, after its header row, into the
// table the sheet is named after.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/runtime/chan.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/import.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/pending_jobs.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/import/xlsx_reader.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::imports {

namespace {

// Rows per INSERT: 500 when batching, fewer where the dialect caps the rows
// of one VALUES list; 0 values: no cap on the values of one statement.
struct BatchLimits {
  size_t rows = 1;
  size_t values = 0;
};

BatchLimits Limits(bool batch, DBType type) {
  if (!batch) return {};
  auto util = sqlutil::GetInstance(type);
  BatchLimits l;
  l.rows = kSheetBatchRows;
  if (int rows = util->Dialect().MaxValuesRows(); rows > 0) l.rows = std::min(l.rows, size_t(rows));
  if (int values = util->Dialect().MaxBindValues(); values > 0) l.values = size_t(values);
  return l;
}

// The inserts of a sheet without background groups: run in the sheet's
// order on the provider's one connection, by a thread of their own, while a
// second thread builds the next batch's INSERT and the reading goes on, so
// that reading, building and the server's work overlap (otherwise each
// waits on the others). At most one batch waits at each step, so memory
// stays that of a few batches.
class InsertsInOrder {
 public:
  InsertsInOrder(const Context& ctx, ImportProvider& provider, bool insertOrUpdate, bool continueOnError,
                 const ErrorFunc& errFn)
      : ctx_(ctx), provider_(provider), insertOrUpdate_(insertOrUpdate), continueOnError_(continueOnError),
        errFn_(errFn), runner_([this] { Run(); }), builder_([this] { Build(); }) {}
  // Runs what was handed over before, then ends.
  ~InsertsInOrder() { Finish(); }
  InsertsInOrder(const InsertsInOrder&) = delete;
  InsertsInOrder& operator=(const InsertsInOrder&) = delete;

  // Hands the batch over; false once a failure ended the sheet (nothing
  // handed over after it runs).
  bool Push(std::vector<TextRow> rows) { return rows_.Send(std::move(rows)); }
  // Waits for the batches handed over; false when one failed and ended the
  // sheet.
  bool Finish() {
    rows_.Close();
    if (builder_.joinable()) builder_.join();
    if (runner_.joinable()) runner_.join();
    return !failed_;
  }

 private:
  void Build() {
    while (auto rows = rows_.Recv()) {
      // The batches that ran are freed here, off the threads that read and
      // wait on the server.
      std::vector<Batch> spent;
      {
        std::lock_guard l(spentMu_);
        spent.swap(spent_);
      }
      spent.clear();
      Batch b;
      try {
        b.insert = provider_.PrepareInsert(std::move(*rows), insertOrUpdate_);
      } catch (...) {
        // Reported in its turn, after the batches before it.
        b.failure = std::current_exception();
      }
      if (!batches_.Send(std::move(b))) break;
    }
    batches_.Close();
  }
  void Run() {
    while (auto b = batches_.Recv()) {
      // A cancelled import runs nothing more (the reading reports it). The
      // batches still handed over are taken and dropped: leaving here would
      // leave a reader that had not yet seen the cancel waiting for room.
      if (ctx_.Done()) continue;
      try {
        if (b->failure) std::rethrow_exception(b->failure);
        provider_.RunInsert(ctx_, b->insert, insertOrUpdate_);
      } catch (const std::exception& e) {
        errFn_(e);
        if (!continueOnError_) {
          failed_ = true;
          rows_.Close();
          batches_.Close();
          return;
        }
      }
      std::lock_guard l(spentMu_);
      spent_.push_back(std::move(*b));
    }
  }

  const Context& ctx_;
  ImportProvider& provider_;
  const bool insertOrUpdate_, continueOnError_;
  const ErrorFunc& errFn_;
  struct Batch {
    PreparedInsert insert;
    std::exception_ptr failure;
  };
  Chan<std::vector<TextRow>> rows_{1};
  Chan<Batch> batches_{1};
  std::mutex spentMu_;
  std::vector<Batch> spent_;
  std::atomic<bool> failed_{false};
  std::thread runner_, builder_;
};

// One sheet; false when it ended at a failure (reported).
bool ImportSheet(const Context& ctx, bool insertOrUpdate, bool batch, bool asyncInsert, xlsx::Workbook& book,
                 ImportProvider& provider, bool continueOnError, const std::function<void(int64_t)>& sheetProgress,
                 const ErrorFunc& errFn) {
  std::unique_ptr<xlsx::SheetRows> rows;
  try {
    rows = book.Rows(provider.GetName());
  } catch (const std::exception& e) {
    errFn(e);
    return false;
  }
  PendingJobs batches;
  std::optional<InsertsInOrder> inOrder;
  if (!asyncInsert) inOrder.emplace(ctx, provider, insertOrUpdate, continueOnError, errFn);
  std::vector<TextRow> pending;
  // Rows differ in length (a row ends at its last cell), so the values of a
  // batch are counted row by row rather than guessed from its first row.
  const BatchLimits limits = Limits(batch, provider.GetDBType());
  size_t pendingValues = 0;
  // Sends the pending rows; false when the sheet must end.
  auto send = [&]() -> bool {
    if (pending.empty()) return true;
    std::vector<TextRow> taken = std::move(pending);
    pending = {};
    pendingValues = 0;
    if (asyncInsert) {
      batches.Started();
      provider.InsertAsync(
          ctx, std::move(taken), insertOrUpdate,
          [&](const std::exception& e) {
            errFn(e);
            if (!continueOnError) batches.Fail();
          },
          [&] { batches.Ended(); });
      return true;
    }
    return inOrder->Push(std::move(taken));
  };
  bool whole = true;
  try {
    for (int64_t r = 0;; r++) {
      if (ctx.Done()) {
        errFn(exports::CanceledExport());
        whole = false;
        break;
      }
      if (batches.Failed()) {
        whole = false;
        break;
      }
      bool more;
      try {
        more = rows->Next();
      } catch (const std::exception& e) {
        // A damaged part cannot be read further.
        errFn(e);
        whole = false;
        break;
      }
      if (!more) break;
      sheetProgress(rows->PackedRead());
      // The header row names the columns for the user; cells go to the
      // table's columns by position.
      if (r == 0) continue;
      // A row without cells inserts nothing.
      if (rows->Cells().empty()) continue;
      if (limits.values && pendingValues + rows->Cells().size() > limits.values && !send()) {
        whole = false;
        break;
      }
      pending.push_back(rows->TakeCells());
      pendingValues += pending.back().size();
      if (pending.size() >= limits.rows && !send()) {
        whole = false;
        break;
      }
    }
    if (whole && !send()) whole = false;
  } catch (...) {
    batches.WaitAll();
    throw;
  }
  batches.WaitAll();
  if (inOrder && !inOrder->Finish()) whole = false;
  return whole && !batches.Failed();
}

}  // namespace

void ImportXlsx(const Context& ctx, bool insertOrUpdate, bool batch, bool asyncInsert, int64_t size,
                const std::shared_ptr<myioutil::Reader>& reader, const SheetFactory& factory, bool continueOnError,
                const ProgressFunc& progress, const ErrorFunc& errFn) {
  std::unique_ptr<xlsx::Workbook> book;
  try {
    book = xlsx::Workbook::Open(*reader);
  } catch (const std::exception& e) {
    return errFn(Error(std::string("file format error:") + e.what()));
  }
  std::vector<ImportProviderPtr> providers;
  try {
    providers = factory(book->SheetNames());
  } catch (const std::exception& e) {
    return errFn(e);
  }
  // Packed bytes of the parts read so far; never reported above the size.
  int64_t processed = book->PackedOpened();
  const int64_t n = int64_t(providers.size());
  for (int64_t i = 0; i < n; i++) {
    auto& p = *providers[i];
    if (ctx.Done()) return errFn(exports::CanceledExport());
    try {
      p.Init();
    } catch (const std::exception& e) {
      errFn(e);
      if (continueOnError) continue;
      return;
    }
    const std::string name = p.GetName();
    int64_t sheetRead = 0;
    bool ok = false;
    try {
      ok = ImportSheet(
          ctx, insertOrUpdate, batch, asyncInsert, *book, p, continueOnError,
          [&](int64_t packed) {
            sheetRead = packed;
            if (progress) progress(n, i, name, size, std::min(size, processed + packed));
          },
          errFn);
    } catch (const std::exception& e) {
      errFn(e);
    }
    processed += sheetRead;
    p.Close();
    if (!ok && !continueOnError) return;
  }
}

}  // namespace tolvan::imports
