#include "core/plugins/tolvan-agent-plugin-db/core/common/export/insert_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/common/runtime/worker_pool.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/export/row_reader.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::exports {

namespace {

constexpr size_t kBlockOverhead = 16;
// A buffer that grew beyond this for one large value is not kept for the
// next chunk or row: it would stay held for the rest of the job.
constexpr size_t kKeptBuffer = 4 * 1048576;
constexpr size_t kKeptCellCapacity = 64 * 1024;

// The tag of a packed cell. A text or bytes cell is followed by its length
// (7 bits a byte, low first) and its bytes; a cell of another kind (a
// number, a time point, a list) keeps its value in the chunk's others.
enum Tag : char { kNull, kText, kBytes, kOther };

void PutLength(std::string& out, size_t n) {
  while (n >= 0x80) {
    out.push_back(char((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(char(n));
}

size_t GetLength(const std::string& in, size_t& at) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(in[at++]);
    n |= size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return n;
  }
}

// The heap a value outside the packed bytes holds.
size_t OtherFootprint(const sqlx::Value& v) {
  size_t n = sizeof(sqlx::Value);
  if (v.Str().capacity() > std::string().capacity()) n += v.Str().capacity() + 1 + kBlockOverhead;
  if (!v.Items().empty()) n += v.Items().size() * (sizeof(sqlx::Value) + kBlockOverhead) + kBlockOverhead;
  return n;
}

size_t TextSize(const CellTexts& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t ? t->size() + 4 : 6;
  return n;
}

// What a chunk's rows became, in their order: the short statements and the
// messages back to back in one text, which keeps its storage from chunk to
// chunk (hundreds of single-row statements are not as many allocations that
// live until their turn comes); a batch keeps its own text, not a copy.
struct Output {
  enum class Kind { Statement, RowError, Failure };
  struct Piece {
    Kind kind;
    size_t at, size;  // in text, unless own holds it
    int64_t from, to;
    std::string own;
  };
  static constexpr size_t kOwnText = 64 * 1024;
  std::string text;
  std::vector<Piece> pieces;

  void Add(Kind kind, std::string s, int64_t from, int64_t to) {
    if (s.size() >= kOwnText) {
      pieces.push_back({kind, 0, 0, from, to, std::move(s)});
      return;
    }
    pieces.push_back({kind, text.size(), s.size(), from, to, {}});
    text.append(s);
  }
  void Clear() {
    pieces.clear();
    text.clear();
    if (text.capacity() > kKeptBuffer) std::string().swap(text);
  }
};

// Rows handed to a worker at once, packed: a row of short cells takes
// little more than its bytes, so the queue holds enough rows to keep the
// workers busy in little memory, and no cell is an allocation of its own.
struct Chunk {
  uint64_t seq = 0;
  int64_t first = 0;
  size_t rows = 0;
  size_t othersHeap = 0;
  std::string packed;
  std::vector<sqlx::Value> others;

  size_t Footprint() const {
    return sizeof(Chunk) + packed.capacity() + others.capacity() * sizeof(sqlx::Value) + othersHeap +
           2 * kBlockOverhead;
  }
  // Emptied for the next rows; a buffer that grew for a large value goes.
  void Reset() {
    rows = othersHeap = 0;
    packed.clear();
    if (packed.capacity() > kKeptBuffer) std::string().swap(packed);
    others.clear();
  }
};

// A worker's reusable state: the holders the mapper reads the values from,
// and the rendered rows of the statement being made (their strings keep
// their storage from one statement to the next).
struct Renderer {
  std::vector<std::any> holders;
  sqlx::Value scratch;  // for a holder of another type than sqlx::Value
  sqlutil::Rows rows;
  std::vector<CellTexts> spare;
  Output out;
  std::string statement;  // the one being written

  CellTexts& NewRow(size_t columns) {
    if (spare.empty()) {
      rows.emplace_back(columns);
    } else {
      rows.push_back(std::move(spare.back()));
      spare.pop_back();
      rows.back().resize(columns);
    }
    return rows.back();
  }
  void DropLast() {
    spare.push_back(std::move(rows.back()));
    rows.pop_back();
  }
  void Recycle() {
    for (auto& r : rows) {
      for (auto& cell : r)
        if (cell && cell->capacity() > kKeptCellCapacity) cell.reset();
      spare.push_back(std::move(r));
    }
    rows.clear();
  }
};

}  // namespace

struct InsertWriter::State {
  State(const InsertWriting& h, const StatementFunc& f, const ErrorFunc& e)
      : how(h), fn(f), errFn(e), handAt(h.batch ? h.rowsCap : kRowsPerTask), pool(Workers()) {
    for (const auto& c : how.columns) base64.push_back(c->GetFormatType() == mapper::FieldFormatType::Binary);
    pending = std::make_unique<Chunk>();
  }

  static size_t Workers() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp<size_t>(n > 1 ? n - 1 : 1, 1, kMaxRenderWorkers);
  }

  bool Ended() const { return stopped.load(std::memory_order_relaxed) || ending.load(std::memory_order_relaxed); }

  // The row's cells onto the pending chunk; the text it will about become.
  size_t Pack(const std::vector<sqlx::Value>& row) {
    if (row.size() != how.columns.size())
      throw Error(fmt::format("{} values read for {} columns", row.size(), how.columns.size()));
    Chunk& c = *pending;
    size_t text = 0;
    for (size_t j = 0; j < row.size(); j++) {
      const auto& v = row[j];
      if (v.IsNull()) {
        c.packed.push_back(kNull);
        text += 6;
      } else if (v.IsText() || v.IsBytes()) {
        const std::string& s = v.Str();
        c.packed.push_back(v.IsText() ? kText : kBytes);
        PutLength(c.packed, s.size());
        c.packed.append(s);
        text += (base64[j] ? (s.size() + 2) / 3 * 4 : s.size()) + 4;
      } else {
        c.packed.push_back(kOther);
        c.others.push_back(v);
        c.othersHeap += OtherFootprint(v) - sizeof(sqlx::Value);
        text += 24;
      }
    }
    c.rows++;
    return text;
  }

  // A chunk to pack the next rows into: a used one when there is one.
  std::unique_ptr<Chunk> NewChunk() {
    if (stash.empty()) {
      std::lock_guard l(mu);
      stash.swap(used);
    }
    if (stash.empty()) return std::make_unique<Chunk>();
    auto c = std::move(stash.back());
    stash.pop_back();
    return c;
  }

  void Hand() {
    std::shared_ptr<Chunk> chunk(pending.release());
    pending = NewChunk();
    estimate = 0;
    const size_t bytes = chunk->Footprint();
    {
      std::lock_guard l(mu);
      chunk->seq = submitted++;
      held += bytes;
    }
    pool.Submit([this, chunk, bytes] { Run(chunk, bytes); });
    // Slow workers (a slow download behind them) hold the reading back.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held <= kQueuedRowBytes; });
  }

  std::unique_ptr<Renderer> TakeRenderer() {
    {
      std::lock_guard l(mu);
      if (!renderers.empty()) {
        auto r = std::move(renderers.back());
        renderers.pop_back();
        return r;
      }
    }
    auto r = std::make_unique<Renderer>();
    for (const auto& t : how.types) r->holders.push_back(how.mapper.ValueTypeProvider(t));
    return r;
  }

  // One packed row into its texts, through the holders: every cell is set
  // anew, so no holder keeps what an earlier row left.
  void RenderRow(Renderer& r, Chunk& c, size_t& at, size_t& other, CellTexts& texts) {
    for (size_t j = 0; j < texts.size(); j++) {
      std::any& holder = r.holders.at(j);
      auto* held = std::any_cast<sqlx::Value>(&holder);
      sqlx::Value& value = held ? *held : r.scratch;
      const Tag tag = static_cast<Tag>(c.packed[at++]);
      if (tag == kText || tag == kBytes) {
        const size_t n = GetLength(c.packed, at);
        if (tag == kText)
          value.SetText(c.packed.data() + at, n);
        else
          value.SetBytes(c.packed.data() + at, n);
        at += n;
      } else if (tag == kOther) {
        value = std::move(c.others[other++]);
      } else {
        value.SetNull();
      }
      if (!held) holder = value;
      Cell& text = texts[j];
      if (!text) text.emplace();
      if (!how.mapper.ToStrInto(*how.columns[j], holder, false, *text)) text.reset();
    }
  }

  void Statement(Renderer& r, int64_t from, int64_t to) {
    try {
      r.out.Add(Output::Kind::Statement,
                how.util.Dialect().GetInsertSQL(how.schema, how.table, how.insertOrUpdate, how.columns, r.rows), from,
                to);
    } catch (const std::exception& e) {
      r.out.Add(Output::Kind::Failure, e.what(), from, to);
    }
    r.Recycle();
  }

  // Where the next row of a chunk starts, after one that failed to render
  // part of the way.
  static void SkipRow(const Chunk& c, size_t columns, size_t& at, size_t& other, size_t done) {
    for (size_t j = done; j < columns; j++) {
      const Tag tag = static_cast<Tag>(c.packed[at++]);
      if (tag == kText || tag == kBytes) at += GetLength(c.packed, at);
      if (tag == kOther) other++;
    }
  }

  // The chunk's rows into statements, cut by their texts; true when a row
  // failed and the rows after it must not be written.
  bool Render(Renderer& r, Chunk& c) {
    const size_t columns = how.columns.size();
    size_t text = 0, at = 0, other = 0;
    int64_t from = -1, to = -1;
    for (size_t k = 0; k < c.rows; k++) {
      const int64_t i = c.first + int64_t(k);
      CellTexts& texts = r.NewRow(columns);
      const size_t rowAt = at, rowOther = other;
      try {
        RenderRow(r, c, at, other, texts);
      } catch (const std::exception& e) {
        r.DropLast();
        r.out.Add(Output::Kind::RowError, fmt::format("{}: {}", RowsText(i, i), e.what()), i, i);
        if (!how.continueOnError) {
          if (from >= 0) Statement(r, from, to);
          return true;
        }
        at = rowAt;
        other = rowOther;
        SkipRow(c, columns, at, other, 0);
        continue;
      }
      if (from < 0) from = i;
      to = i;
      text += TextSize(texts);
      if (!how.batch || text >= kBatchTextLimit || (handAt && r.rows.size() >= handAt)) {
        Statement(r, from, to);
        text = 0;
        from = -1;
      }
    }
    if (from >= 0) Statement(r, from, to);
    return false;
  }

  void Run(const std::shared_ptr<Chunk>& c, size_t bytes) {
    // The worker keeps its renderer until its output is written.
    auto r = TakeRenderer();
    bool stop = false;
    try {
      // Set only by the chunks before this one (in their order), unlike
      // ending: a later chunk's failed row must not drop these rows.
      if (!stopped) stop = Render(*r, *c);
    } catch (const std::exception& e) {
      r->out.Add(Output::Kind::Failure, e.what(), c->first, c->first + int64_t(c->rows) - 1);
    }
    // The reading may end at once; the rows before are still written.
    if (stop) ending = true;
    // The packed rows go back to the reader before the turn comes: they are
    // rendered, and the reader may go on.
    const uint64_t seq = c->seq;
    c->Reset();
    auto back = std::make_unique<Chunk>(std::move(*c));
    {
      std::unique_lock l(mu);
      used.push_back(std::move(back));
      held -= bytes;
      cv.notify_all();
      cv.wait(l, [&] { return committed == seq; });
    }
    // In the order of the rows: one chunk at a time comes here.
    if (!stopped) {
      try {
        Commit(*r, stop);
      } catch (...) {
        // A report that could not be made (the page gone): nothing more is
        // written, and the turn still passes on, or the workers after this
        // one and the reader would wait for it for ever.
        thrown = std::current_exception();
        stopped = true;
      }
    }
    r->out.Clear();
    std::lock_guard l(mu);
    renderers.push_back(std::move(r));
    committed++;
    cv.notify_all();
  }

  void Commit(Renderer& r, bool stop) {
    for (const auto& p : r.out.pieces) {
      const std::string_view text =
          p.own.empty() ? std::string_view(r.out.text).substr(p.at, p.size) : std::string_view(p.own);
      if (p.kind == Output::Kind::RowError) {
        errFn(Error(std::string(text)));
        continue;
      }
      std::string what;
      if (p.kind == Output::Kind::Statement) {
        try {
          if (!p.own.empty()) {
            fn(p.own);
            continue;
          }
          r.statement.assign(text);
          fn(r.statement);
          continue;
        } catch (const std::exception& e) {
          what = e.what();
        }
      } else {
        what = text;
      }
      failure = fmt::format("{}: {}", RowsText(p.from, p.to), what);
      stopped = true;
      return;
    }
    if (stop) stopped = true;
  }

  void Drain() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return committed == submitted; });
  }

  const InsertWriting how;
  const StatementFunc& fn;
  const ErrorFunc& errFn;
  const size_t handAt;
  std::vector<bool> base64;

  // The reader's: the rows not yet handed on, and used chunks taken back.
  std::unique_ptr<Chunk> pending;
  size_t estimate = 0;
  std::vector<std::unique_ptr<Chunk>> stash;

  std::mutex mu;
  std::condition_variable cv;
  size_t held = 0;  // the footprint of the chunks handed on and not yet rendered
  uint64_t submitted = 0, committed = 0;
  std::vector<std::unique_ptr<Chunk>> used;
  std::vector<std::unique_ptr<Renderer>> renderers;

  // Set in the order of the rows (only the committing worker writes them).
  std::atomic<bool> stopped{false};
  std::string failure;
  std::exception_ptr thrown;  // what a report threw; the reader's again in Finish
  bool reported = false;
  // A row failed to render: the reader stops soon.
  std::atomic<bool> ending{false};

  // Last: its workers stop before the rest goes.
  WorkerPool pool;
};

InsertWriter::InsertWriter(const InsertWriting& how, const StatementFunc& fn, const ErrorFunc& errFn)
    : s_(std::make_unique<State>(how, fn, errFn)) {}

InsertWriter::~InsertWriter() { s_->pool.StopWait(); }

bool InsertWriter::Add(int64_t index, const std::vector<sqlx::Value>& row) {
  auto& s = *s_;
  if (s.Ended()) return false;
  Chunk& c = *s.pending;
  if (c.rows == 0) c.first = index;
  const size_t mark = c.packed.size(), others = c.others.size(), heap = c.othersHeap;
  try {
    s.estimate += s.Pack(row);
  } catch (...) {
    // Not half a row: the chunk is read by whole rows, and its rows are
    // numbered from its first, so the rows after this one start another.
    c.packed.resize(mark);
    c.others.resize(others);
    c.othersHeap = heap;
    if (c.rows > 0) s.Hand();
    throw;
  }
  if (s.estimate >= kBatchTextLimit || (s.handAt && c.rows >= s.handAt)) s.Hand();
  return true;
}

void InsertWriter::Drain() { s_->Drain(); }

void InsertWriter::Finish() {
  auto& s = *s_;
  if (s.pending->rows > 0 && !s.Ended()) s.Hand();
  s.Drain();
  s.pool.StopWait();
  if (s.thrown) std::rethrow_exception(std::exchange(s.thrown, nullptr));
  if (!s.failure.empty() && !s.reported) {
    s.reported = true;
    s.errFn(Error(s.failure));
  }
}

}  // namespace tolvan::exports
