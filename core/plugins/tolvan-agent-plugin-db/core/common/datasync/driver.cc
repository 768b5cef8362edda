#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <future>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/datasync.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/pending.h"

namespace tolvan::datasync {

namespace {

constexpr size_t kWindow = 2 * BatchSize;
constexpr size_t kFlushRows = 100;
std::atomic<size_t> spillLimit{64u << 20};

void AppendMatchingKey(std::string& out, const Texts& keys) {
  for (const auto& k : keys) {
    if (!k) {
      out += "0;";
      continue;
    }
    // Valid UTF-8 (nearly every key) goes in as it is; only a text with
    // bad bytes is rewritten.
    std::string rewritten;
    const std::string* text = &*k;
    for (size_t i = 0; i < k->size();) {
      char32_t cp;
      const size_t n = strutil::DecodeRune(*k, i, cp);
      if (n == 0) {
        rewritten.reserve(k->size() + 2);
        strutil::ForEachRune(*k, [&rewritten](char32_t c) { strutil::AppendRune(rewritten, c); });
        text = &rewritten;
        break;
      }
      i += n;
    }
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, text->size());
    out += '1';
    out.append(digits, end);
    out += ':';
    out += *text;
  }
}

// A failure already handed to the error callback: the table step does not
// report it again.
class ReportedError : public Error {
 public:
  using Error::Error;
};

// The apply step's stop, in its own text.
CanceledError Canceled() { return CanceledError("canceled"); }

// A list of texts as bytes: per entry 0 for NULL, else 1, the length
// (7 bits a byte, low first) and the text. Two lists are equal exactly when
// their bytes are.
void AppendPacked(std::string& out, const Texts& texts) {
  for (const auto& t : texts) {
    if (!t) {
      out += '\0';
      continue;
    }
    out += '\1';
    for (size_t n = t->size();; n >>= 7) {
      if (n < 0x80) {
        out += char(n);
        break;
      }
      out += char(0x80 | (n & 0x7F));
    }
    out += *t;
  }
}

Texts Unpacked(std::string_view bytes) {
  Texts out;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i++] == '\0') {
      out.emplace_back();
      continue;
    }
    size_t n = 0;
    for (int shift = 0; i < bytes.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes[i++]);
      n |= size_t(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    out.emplace_back(std::string(bytes.substr(i, n)));
    i += n;
  }
  return out;
}

// One reader batch: each row's key text (MatchingKey), key list and value
// list packed back to back in one buffer, at the offsets of its Row. The
// reader does the work of the key texts, and a batch costs a few
// allocations, not a few per row.
struct Batch {
  struct Row {
    size_t match, keys, values, end;
  };
  std::string bytes;
  std::vector<Row> rows;
};

// A row of a window, as views into a batch that the window holds.
struct streamRecord {
  std::string_view match, keys, values;
};

// A window of one side: whole batches and their rows in order.
struct Window {
  std::deque<Batch> batches;
  std::vector<streamRecord> rows;
  void Add(Batch b) {
    // The views are taken once the batch has its place: a moved string
    // may move its bytes.
    const Batch& kept = batches.emplace_back(std::move(b));
    const std::string_view all = kept.bytes;
    for (const auto& r : kept.rows)
      rows.push_back({all.substr(r.match, r.keys - r.match), all.substr(r.keys, r.values - r.keys),
                      all.substr(r.values, r.end - r.values)});
  }
  void Clear() {
    rows.clear();
    batches.clear();
  }
};

// A row found by a lookup on the other side.
struct foundRow {
  Texts keys, values;
};

// One side's reader: a task that streams the table into the data queue
// (10 batches) and hands a failure to the error queue (1).
struct Side {
  Chan<Batch> data{10};
  Chan<std::exception_ptr> err{1};
  bool ended = false;
  std::thread task;

  void Start(const Context& ctx, const ProviderPtr& p, const std::string& table) {
    task = std::thread([this, ctx, p, table] {
      try {
        size_t bytes = 0;  // the last batch's size, to reserve for the next
        p->ForEach(ctx, table, BatchSize, [&](int64_t, const TextsList& keys, const TextsList& values) {
          if (ctx.Done()) throw Error(ctx.Err());
          Batch b;
          b.bytes.reserve(bytes + bytes / 8);
          b.rows.reserve(keys.size());
          for (size_t i = 0; i < keys.size(); i++) {
            Batch::Row r;
            r.match = b.bytes.size();
            AppendMatchingKey(b.bytes, keys[i]);
            r.keys = b.bytes.size();
            AppendPacked(b.bytes, keys[i]);
            r.values = b.bytes.size();
            AppendPacked(b.bytes, values[i]);
            r.end = b.bytes.size();
            b.rows.push_back(r);
          }
          bytes = b.bytes.size();
          if (!data.Send(std::move(b), ctx)) throw Error(ctx.Done() ? ctx.Err() : "reader stopped");
        });
      } catch (...) {
        err.TrySend(std::current_exception());
      }
      err.Close();
      data.Close();
    });
  }
  void Join() {
    if (task.joinable()) task.join();
  }
};

// One table of the run, and what apply-later keeps of it.
struct TableRun {
  explicit TableRun(const std::shared_ptr<SpillBudget>& b)
      : updateData(b), deleteData(b), insertData(b) {}
  DataSyncProgress p;
  // An update is its key list followed by its value list.
  PendingList updateData, deleteData, insertData;
  size_t keyCount = 0;
  bool Pending() const { return updateData.Size() || deleteData.Size() || insertData.Size(); }
};

// The comparison of one table.
class Compare {
 public:
  Compare(const Context& ctx, const std::string& table, const ProviderPtr& source, const ProviderPtr& target,
          TableRun& run, const DataSyncProperty& property, const ProgressFunc& progress, const ErrorFunc& errFn,
          int64_t sourceRows, int64_t targetRows)
      : ctx_(ctx),
        table_(table),
        source_(source),
        target_(target),
        run_(run),
        p_(run.p),
        property_(property),
        progress_(progress),
        errFn_(errFn),
        sourceRows_(sourceRows),
        targetRows_(targetRows) {}

  void Run() {
    auto [tctx, cancel] = WithCancel(ctx_);
    src_.Start(tctx, source_, table_);
    tgt_.Start(tctx, target_, table_);
    try {
      windows();
    } catch (...) {
      cancel();
      src_.Join();
      tgt_.Join();
      throw;
    }
    cancel();
    src_.Join();
    tgt_.Join();
  }

 private:
  void report() {
    if (progress_) progress_(p_);
  }
  void checkCtx() {
    if (ctx_.Done()) throw Error(ctx_.Err());
  }
  // A reader's failure: reported here once, with the table's progress.
  [[noreturn]] void readerFailed(std::exception_ptr e) {
    Error err(ExceptionMessage(e));
    errFn_(table_, err);
    p_.Error++;
    report();
    throw ReportedError(err.what());
  }
  void peekErrors(Side& s) {
    if (auto e = s.err.TryRecv(); e && *e) readerFailed(*e);
  }
  // The next batch of a side, or nothing once it has ended.
  std::optional<Batch> take(Side& s) {
    if (s.ended) return std::nullopt;
    auto b = s.data.Recv(ctx_);
    if (b) return b;
    checkCtx();
    if (auto e = s.err.TryRecv(); e && *e) readerFailed(*e);
    s.ended = true;
    return std::nullopt;
  }
  void fill(Window& window, Side& s) {
    while (window.rows.size() < kWindow) {
      auto b = take(s);
      if (!b) return;
      window.Add(std::move(*b));
    }
  }

  // Each row's partner on the other side, looked up by key: one query for
  // all, then one per key the batch left open (keys that the database
  // calls equal but whose texts differ, such as "ABC" and "abc").
  std::vector<std::optional<foundRow>> lookup(DataSyncProvider& other, const std::vector<const streamRecord*>& rows) {
    std::vector<std::optional<foundRow>> found(rows.size());
    if (rows.empty()) return found;
    TextsList keys;
    keys.reserve(rows.size());
    for (const auto* r : rows) keys.push_back(Unpacked(r->keys));
    TextsList outKeys, outValues;
    other.Query(ctx_, table_, keys, outKeys, outValues);
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < outKeys.size(); i++) byKey[MatchingKey(outKeys[i])] = i;
    std::vector<bool> claimed(outKeys.size());
    size_t open = 0;
    for (size_t i = 0; i < rows.size(); i++) {
      auto it = byKey.find(std::string(rows[i]->match));
      if (it == byKey.end()) {
        open++;
        continue;
      }
      claimed[it->second] = true;
      found[i] = foundRow{outKeys[it->second], outValues[it->second]};
    }
    const bool unclaimed = std::find(claimed.begin(), claimed.end(), false) != claimed.end();
    if (!open || !unclaimed) return found;
    for (size_t i = 0; i < rows.size(); i++) {
      if (found[i]) continue;
      TextsList k, v;
      other.Query(ctx_, table_, {keys[i]}, k, v);
      if (!k.empty()) found[i] = foundRow{std::move(k[0]), std::move(v[0])};
    }
    return found;
  }

  void update(const Texts& keys, const Texts& values) {
    p_.Update++;
    if (!property_.Stream) {
      run_.keyCount = keys.size();
      Texts both = keys;
      both.insert(both.end(), values.begin(), values.end());
      run_.updateData.Add(std::move(both));
      return;
    }
    try {
      target_->Update(ctx_, table_, keys, values);
      p_.Updated++;
    } catch (const std::exception& e) {
      checkCtx();
      errFn_(table_, e);
      p_.Error++;
    }
  }

  // Rows seen on one side only in their window: a partner found on the
  // other side means the row is on both, and only the target row's finding
  // counts (an update once, when the values differ).
  void resolve(const std::vector<const streamRecord*>& sourceOnly, const std::vector<const streamRecord*>& targetOnly) {
    if (targetRows_ == 0) {
      for (const auto* r : sourceOnly) insert(Unpacked(r->values));
    } else {
      auto found = lookup(*target_, sourceOnly);
      for (size_t i = 0; i < sourceOnly.size(); i++)
        if (!found[i]) insert(Unpacked(sourceOnly[i]->values));
    }
    if (sourceRows_ == 0) {
      for (const auto* r : targetOnly) remove(*r);
    } else {
      auto found = lookup(*source_, targetOnly);
      for (size_t i = 0; i < targetOnly.size(); i++) {
        if (!found[i]) {
          remove(*targetOnly[i]);
        } else {
          std::string values;
          AppendPacked(values, found[i]->values);
          if (values != targetOnly[i]->values) update(Unpacked(targetOnly[i]->keys), found[i]->values);
        }
      }
    }
    if (inserts_.size() >= kFlushRows || deletes_.size() >= kFlushRows) flush();
  }

  void insert(Texts values) {
    p_.Insert++;
    inserts_.push_back(std::move(values));
  }
  void remove(const streamRecord& r) {
    p_.Delete++;
    deletes_.push_back(Unpacked(r.keys));
    if (!property_.Stream && keepDeleted_) {
      Texts values = Unpacked(r.values);
      const size_t bytes = TextsBytes(values);
      if (deletedBytes_ + bytes > spillLimit.load() / 4) {
        keepDeleted_ = false;
        deleted_.clear();
      } else {
        deletedBytes_ += bytes;
        deleted_.push_back(std::move(values));
      }
    }
  }

  // Deletes go before inserts, each in statements of 100 rows.
  void flush() {
    flushList(deletes_, true);
    flushList(inserts_, false);
  }
  void flushList(TextsList& rows, bool deletes) {
    if (rows.empty()) return;
    if (!property_.Stream) {
      for (auto& r : rows) (deletes ? run_.deleteData : run_.insertData).Add(std::move(r));
      rows.clear();
      return;
    }
    for (size_t from = 0; from < rows.size(); from += kFlushRows) {
      TextsList chunk(rows.begin() + from, rows.begin() + std::min(rows.size(), from + kFlushRows));
      try {
        if (deletes)
          target_->Delete(ctx_, table_, chunk);
        else
          target_->Insert(ctx_, table_, chunk);
        (deletes ? p_.Deleted : p_.Inserted) += int64_t(chunk.size());
      } catch (const std::exception& e) {
        checkCtx();
        errFn_(table_, e);
        p_.Error += int64_t(chunk.size());
        report();
        throw ReportedError(e.what());
      }
      report();
    }
    rows.clear();
  }

  void windows() {
    Window sourceWindow, targetWindow;
    auto& sw = sourceWindow.rows;
    auto& tw = targetWindow.rows;
    // The window's target rows by key text; the texts live in its batches.
    std::unordered_map<std::string_view, size_t> index;
    fill(sourceWindow, src_);
    fill(targetWindow, tgt_);
    for (;;) {
      checkCtx();
      peekErrors(src_);
      peekErrors(tgt_);
      if (sw.empty() && tw.empty() && src_.ended && tgt_.ended) break;
      // Where both sides list the same keys in the same order (tables that
      // agree, or the stretch before a difference) the rows pair off in
      // step; the rest of the window is matched by key text.
      const size_t both = std::min(sw.size(), tw.size());
      size_t inStep = 0;
      for (; inStep < both && sw[inStep].match == tw[inStep].match; inStep++)
        if (sw[inStep].values != tw[inStep].values) update(Unpacked(sw[inStep].keys), Unpacked(sw[inStep].values));
      index.clear();
      index.reserve(tw.size() - inStep);
      for (size_t i = inStep; i < tw.size(); i++) index[tw[i].match] = i;
      std::vector<const streamRecord*> sourceOnly, targetOnly;
      std::vector<bool> matched(tw.size());
      for (size_t j = inStep; j < sw.size(); j++) {
        const auto& s = sw[j];
        auto it = index.find(s.match);
        if (it == index.end()) {
          sourceOnly.push_back(&s);
          continue;
        }
        const auto& t = tw[it->second];
        if (s.values != t.values) update(Unpacked(s.keys), Unpacked(s.values));
        matched[it->second] = true;
        index.erase(it);
      }
      // A row whose key text repeats in the window takes part only as its
      // last occurrence.
      for (const auto& [key, i] : index)
        if (!matched[i]) targetOnly.push_back(&tw[i]);
      std::sort(targetOnly.begin(), targetOnly.end());
      resolve(sourceOnly, targetOnly);
      p_.Current += int64_t(sw.size() + tw.size());
      report();
      index.clear();
      sourceWindow.Clear();
      targetWindow.Clear();
      fill(sourceWindow, src_);
      fill(targetWindow, tgt_);
    }
    flush();
    if (!property_.Stream && keepDeleted_) optimizeInsertDelete();
    report();
  }

  // Cancels an insert and a delete of equal rows (apply-later, in memory).
  void optimizeInsertDelete() {
    auto& inserts = run_.insertData;
    if (!inserts.Size() || deleted_.empty() || inserts.Spilled() || run_.deleteData.Spilled()) return;
    std::unordered_map<std::string, size_t> byValues;
    for (size_t i = 0; i < deleted_.size(); i++) byValues[getValuesKey(deleted_[i])] = i;
    std::vector<bool> cancelled(deleted_.size());
    TextsList kept;
    for (auto& v : inserts.Memory()) {
      auto it = byValues.find(getValuesKey(v));
      if (it != byValues.end() && !cancelled[it->second]) {
        cancelled[it->second] = true;
        p_.Insert--;
        p_.Delete--;
        continue;
      }
      kept.push_back(std::move(v));
    }
    inserts.Memory() = std::move(kept);
    // The deletes of this table are its own tail of the list.
    auto& dels = run_.deleteData.Memory();
    const size_t first = dels.size() - deleted_.size();
    TextsList keptDeletes(dels.begin(), dels.begin() + first);
    for (size_t i = 0; i < deleted_.size(); i++)
      if (!cancelled[i]) keptDeletes.push_back(std::move(dels[first + i]));
    dels = std::move(keptDeletes);
  }

  const Context& ctx_;
  const std::string& table_;
  ProviderPtr source_, target_;
  TableRun& run_;
  DataSyncProgress& p_;
  const DataSyncProperty& property_;
  const ProgressFunc& progress_;
  const ErrorFunc& errFn_;
  const int64_t sourceRows_, targetRows_;
  Side src_, tgt_;
  TextsList inserts_, deletes_;
  TextsList deleted_;
  size_t deletedBytes_ = 0;
  bool keepDeleted_ = true;
};

std::vector<std::string> TableList(const DataSyncProperty& property, DataSyncProvider& source,
                                   DataSyncProvider& target) {
  if (!property.AllTable) return property.Tables;
  auto sourceTables = source.GetTables();
  std::set<std::string> inSource(sourceTables.begin(), sourceTables.end()), seen;
  std::vector<std::string> out;
  for (const auto& t : target.GetTables())
    if (inSource.count(t) && seen.insert(t).second) out.push_back(t);
  return out;
}

void CloseBoth(const ProviderPtr& a, const ProviderPtr& b) {
  for (const auto& p : {a, b}) {
    try {
      p->Close();
    } catch (const std::exception& e) {
      log::Error("data sync: close provider: {}", e.what());
    }
  }
}

}  // namespace

void SetSpillLimitForTesting(size_t bytes) { spillLimit.store(bytes); }

std::string MatchingKey(const Texts& keys) {
  std::string out;
  AppendMatchingKey(out, keys);
  return out;
}

std::string getValuesKey(const Texts& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out += '\0';
    if (values[i])
      out += *values[i];
    else
      out += "\x01NULL\x01";
  }
  return out;
}

std::string DataSyncProgressJson(const DataSyncProgress& p) {
  nlohmann::ordered_json j;
  j["table"] = p.Table;
  j["length"] = p.Length;
  j["index"] = p.Index;
  j["total"] = p.Total;
  j["current"] = p.Current;
  j["update"] = p.Update;
  j["delete"] = p.Delete;
  j["insert"] = p.Insert;
  j["updated"] = p.Updated;
  j["deleted"] = p.Deleted;
  j["inserted"] = p.Inserted;
  j["error"] = p.Error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApplyStep DataSync(const Context& ctx, const DataSyncProperty& property, const ProgressFunc& progress,
                   const ProviderPtr& source, const ProviderPtr& target, const ErrorFunc& errFn) {
  auto budget = std::make_shared<SpillBudget>(spillLimit.load());
  auto runs = std::make_shared<std::map<std::string, std::unique_ptr<TableRun>>>();
  const auto tables = TableList(property, *source, *target);
  const int64_t n = int64_t(tables.size());
  bool pending = false;
  auto fail = [&](TableRun& run, const std::string& table, const std::exception& e) {
    errFn(table, e);
    run.p.Error++;
    if (progress) progress(run.p);
    return property.ContinueOnError;
  };
  auto discard = [&]() -> ApplyStep {
    if (!property.Stream) CloseBoth(source, target);
    return nullptr;
  };
  for (int64_t j = 0; j < n; j++) {
    const std::string& table = tables[size_t(j)];
    if (ctx.Done()) {
      errFn(table, Error(ctx.Err()));
      return discard();
    }
    auto& slot = (*runs)[table];
    slot = std::make_unique<TableRun>(budget);
    TableRun& run = *slot;
    run.p.Table = table;
    run.p.Length = n;
    run.p.Index = j;
    int64_t sourceRows = 0, targetRows = 0;
    try {
      source->Init(table);
      target->Init(table);
      source->IsSame(table, *target);
      // Both counts at once: each is a scan of its table. The future waits
      // for its count when it goes, a failure of the source's too.
      auto targetCount = std::async(std::launch::async, [&] { return target->Length(ctx, table); });
      sourceRows = source->Length(ctx, table);
      targetRows = targetCount.get();
    } catch (const std::exception& e) {
      if (!fail(run, table, e)) return discard();
      continue;
    }
    run.p.Total = sourceRows + targetRows;
    if (progress) progress(run.p);
    try {
      Compare(ctx, table, source, target, run, property, progress, errFn, sourceRows, targetRows).Run();
    } catch (const ReportedError&) {
      if (!property.ContinueOnError) return discard();
      continue;
    } catch (const std::exception& e) {
      if (!fail(run, table, e)) return discard();
      continue;
    }
    if (run.Pending()) pending = true;
  }
  if (property.Stream || !pending) return discard();
  CloseBoth(source, target);
  const int64_t length = n;
  return [ctx, property, progress, errFn, source, target, runs, length](
             const std::vector<DataSyncTableOptions>& choices) {
    // Each batch and row looks at the context first: a closed channel stops
    // the apply step, and what ran stays.
    struct Stop {};
    try {
      for (size_t i = 0; i < choices.size(); i++) {
        const auto& choice = choices[i];
        auto it = runs->find(choice.Table);
        if (it == runs->end()) continue;
        TableRun& run = *it->second;
        auto& p = run.p;
        p.Length = length;
        p.Index = int64_t(i);
        if (progress) progress(p);
        auto report = [&] {
          if (progress) progress(p);
        };
        auto attempt = [&](const std::function<void()>& op, int64_t& done, int64_t count) {
          if (ctx.Done()) {
            errFn(choice.Table, Canceled());
            throw Stop{};
          }
          try {
            op();
            done += count;
            report();
          } catch (const std::exception& e) {
            errFn(choice.Table, ctx.Done() ? static_cast<const std::exception&>(Canceled()) : e);
            p.Error++;
            report();
            if (ctx.Done() || !property.ContinueOnError) throw Stop{};
          }
        };
        if (choice.ExecDelete)
          run.deleteData.ForEachBatch(UpdateSize, [&](TextsList& keys) {
            attempt([&] { target->Delete(ctx, choice.Table, keys); }, p.Deleted, int64_t(keys.size()));
          });
        if (choice.ExecInsert)
          run.insertData.ForEachBatch(UpdateSize, [&](TextsList& values) {
            attempt([&] { target->Insert(ctx, choice.Table, values); }, p.Inserted, int64_t(values.size()));
          });
        if (choice.ExecUpdate)
          run.updateData.ForEachBatch(UpdateSize, [&](TextsList& rows) {
            for (const auto& both : rows) {
              const auto split = both.begin() + std::ptrdiff_t(std::min(run.keyCount, both.size()));
              Texts keys(both.begin(), split), values(split, both.end());
              attempt([&] { target->Update(ctx, choice.Table, keys, values); }, p.Updated, 1);
            }
          });
      }
    } catch (const Stop&) {
      // Stopped at a failure or a cancellation, reported already.
    } catch (const std::exception& e) {
      log::Error("data sync: apply: {}", e.what());
    }
    CloseBoth(source, target);
  };
}

}  // namespace tolvan::datasync
