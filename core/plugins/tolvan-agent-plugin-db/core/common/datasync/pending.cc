/*
 * Keeps rows of texts in memory while a byte budget lasts, then writes further rows to a temporary
 * file. Once the file exists, each later row goes there too, so rows in memory are older than
 * those on disk and replaying memory first keeps the order of Add. The file holds raw native
 * integers, so WriteTexts and ReadTexts must change together.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/datasync/pending.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/common/runtime/error.h"

namespace tolvan::datasync {

namespace {

void WriteAll(std::FILE* f, const void* p, size_t n) {
  if (n && std::fwrite(p, 1, n, f) != n) throw Error(fmt::format("spill file: {}", ErrnoText(errno)));
}

void ReadAll(std::FILE* f, void* p, size_t n) {
  if (n && std::fread(p, 1, n, f) != n) throw Error("spill file: short read");
}

// count, then per entry a flag (0 NULL, 1 text), its length and bytes.
void WriteTexts(std::FILE* f, const Texts& t) {
  uint32_t n = uint32_t(t.size());
  WriteAll(f, &n, sizeof n);
  for (const auto& v : t) {
    uint8_t flag = v ? 1 : 0;
    WriteAll(f, &flag, 1);
    if (!v) continue;
    uint64_t len = v->size();
    WriteAll(f, &len, sizeof len);
    WriteAll(f, v->data(), v->size());
  }
}

Texts ReadTexts(std::FILE* f) {
  uint32_t n = 0;
  ReadAll(f, &n, sizeof n);
  // Entries start out as nullopt, so a zero flag needs no further work.
  Texts t(n);
  for (auto& v : t) {
    uint8_t flag = 0;
    ReadAll(f, &flag, 1);
    if (!flag) continue;
    uint64_t len = 0;
    ReadAll(f, &len, sizeof len);
    std::string s(len, '\0');
    ReadAll(f, s.data(), len);
    v = std::move(s);
  }
  return t;
}

}  // namespace

// An estimate that treats texts of up to 15 bytes as stored inside the string object. A 16-byte
// text adds 17.
size_t TextsBytes(const Texts& t) {
  size_t n = sizeof(Texts) + t.size() * sizeof(Texts::value_type);
  for (const auto& v : t)
    if (v && v->size() > 15) n += v->size() + 1;
  return n;
}

PendingList::~PendingList() {
  if (file_) std::fclose(file_);
  for (const auto& t : memory_) budget_->left += int64_t(TextsBytes(t));
}

void PendingList::Add(Texts t) {
  if (!file_) {
    const int64_t bytes = int64_t(TextsBytes(t));
    // Subtracts first and checks the earlier value, so two users of the budget cannot claim the
    // same bytes. With 100 left, a row of 120 fails and its 120 are given back.
    if (budget_->left.fetch_sub(bytes) >= bytes) {
      memory_.push_back(std::move(t));
      return;
    }
    budget_->left += bytes;
    // tmpfile: mode 0600 and no name left in the folder.
    file_ = std::tmpfile();
    if (!file_) throw Error(fmt::format("spill file: {}", ErrnoText(errno)));
  }
  WriteTexts(file_, t);
  spilled_++;
}

void PendingList::ForEachBatch(size_t n, const std::function<void(TextsList& batch)>& fn) const {
  // A batch size of zero would keep the loop below from advancing.
  n = std::max<size_t>(n, 1);
  TextsList batch;
  for (size_t i = 0; i < memory_.size(); i += n) {
    // Copies the rows, so the callback may change its batch without altering the list.
    batch.assign(memory_.begin() + i, memory_.begin() + std::min(memory_.size(), i + n));
    fn(batch);
  }
  if (!file_) return;
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
    throw Error(fmt::format("spill file: {}", ErrnoText(errno)));
  batch.clear();
  for (size_t i = 0; i < spilled_; i++) {
    batch.push_back(ReadTexts(file_));
    if (batch.size() == n) {
      fn(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) fn(batch);
  // Returns to the end so that a later Add appends instead of overwriting.
  std::fseek(file_, 0, SEEK_END);
}

}  // namespace tolvan::datasync
