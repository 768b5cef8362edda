/*
 * Draws transfer progress as text lines and ends a bar's context on completion, signal or
 * destruction. An update stores the byte count, builds one line from the percentage, cells, sizes
 * and shortened name, and sends it through Shared::Write, which holds the lock. The signal task
 * writes through the same Shared, which it reaches by a weak pointer, so it never touches the bar
 * object itself. The counters and the speed have no lock; only the writer does.
 */
#include "core/common/util/termutil/termutil.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "core/common/util/termutil/signals.h"

namespace tolvan::termutil {

namespace {

constexpr const char* kEraseLine = "\r\33[K";
constexpr const char* kFullBlock = "\u2588";
constexpr const char* kLightShade = "\u2591";

// The name's end within max bytes, behind "..."; the cut never falls inside
// a UTF-8 character.
std::string Shorten(const std::string& name, size_t max) {
  // max counts bytes and must be at least 3, or the subtraction below wraps. With max 30, a name
  // of 31 bytes is cut at byte 4: 27 bytes remain behind the three dots. Skipping continuation
  // bytes can make the result shorter than max, never longer.
  if (name.size() <= max) return name;
  size_t from = name.size() - (max - 3);
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) from++;
  return "..." + name.substr(from);
}

// Whole seconds in the h/m/s form: 0s, 45s, 2m5s, 1h0m3s.
std::string DurationText(int64_t secs) {
  std::string sign = secs < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing.
  uint64_t s = secs < 0 ? uint64_t(-(secs + 1)) + 1 : uint64_t(secs);
  char buf[64];
  if (s >= 3600) {
    // The minutes are taken modulo 60: 3603 s gives 1 h, 60 % 60 = 0 min and 3 s, so "1h0m3s".
    std::snprintf(buf, sizeof buf, "%" PRIu64 "h%" PRIu64 "m%" PRIu64 "s", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "m%" PRIu64 "s", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 "s", s);
  }
  return sign + buf;
}

}  // namespace

std::string FileSizeConvert(bool shortUnit, int precision, double size) {
  if (size == 0) return "0B";
  constexpr double k = 1024;
  const char* unit = "B";
  double v = size;
  // Negative sizes also end here and stay in bytes, whatever their magnitude: -2048 gives
  // "-2048B". A speed is negative when an update reports fewer bytes than the one before.
  if (size < k) {
  } else if (size < k * k) {
    unit = shortUnit ? "K" : "KB";
    v = size / k;
  } else if (size < k * k * k) {
    unit = shortUnit ? "M" : "MB";
    v = size / (k * k);
  } else if (size < k * k * k * k) {
    unit = shortUnit ? "G" : "GB";
    v = size / (k * k * k);
  } else {
    unit = shortUnit ? "T" : "TB";
    v = size / (k * k * k * k);
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", std::max(precision, 0), v);
  std::string s = buf;
  // Zeros are stripped only behind a decimal point; otherwise "10" at precision 0 would turn into
  // "1". "1.0" loses the zero and then the point.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s + unit;
}

// The state that the bar and the signal task both use. It is held by shared_ptr, so a callback
// already running keeps it alive while the bar is destroyed.
struct ProgressBar::Shared {
  mutable std::mutex mu;  // guards writer and serialises the draws of both tasks
  std::shared_ptr<myioutil::Writer> writer;
  Context ctx;
  CancelFunc cancel;

  void Write(const std::string& text) {
    std::lock_guard l(mu);
    if (!writer) return;
    try {
      writer->Write(text);
    } catch (const std::exception&) {
      // The terminal is gone; the transfer finds that out on its own.
    }
  }
};

ProgressBar::ProgressBar(int64_t total, std::string filename, std::shared_ptr<myioutil::Writer> writer)
    : total(total), filename(std::move(filename)), shared_(std::make_shared<Shared>()) {
  shared_->writer = std::move(writer);
  std::tie(shared_->ctx, shared_->cancel) = WithCancel(Context::Background());
  // handleSignals: the first signal while the bar lives writes the notice
  // and ends the bar; the process handles the signal as it always does.
  std::weak_ptr<Shared> weak = shared_;
  // A weak pointer is captured so that the registered watcher does not keep Shared alive after the
  // bar is gone.
  watch_ = internal::WatchSignals([weak](int) {
    auto s = weak.lock();
    if (!s || s->ctx.Done()) return;
    // The notice goes out before the cancel, so whoever waits on the context finds it already
    // written.
    s->Write("\n\nReceived Ctrl+C. Canceling...\n");
    s->cancel();
  });
  uint64_t id = watch_;
  // The id is captured by value, so this callback does not depend on the bar object.
  shared_->ctx.OnCancel([id] { internal::UnwatchSignals(id); });
}

ProgressBar::~ProgressBar() { shared_->cancel(); }

void ProgressBar::Start() {
  Draw("Starting file transfer...\n");
  Draw("Press Ctrl+C to cancel\n\n");
  render();
}

void ProgressBar::Update(int64_t n) {
  current = n;
  render();
}

void ProgressBar::Finish() {
  current = total;
  render();
  Draw("\n\u2713 Transfer completed successfully!\n");
  // Ending the context also removes the signal watch, so a later signal prints no cancel notice
  // for a finished transfer.
  shared_->cancel();
}

void ProgressBar::SetWriter(std::shared_ptr<myioutil::Writer> writer) {
  std::lock_guard l(shared_->mu);
  shared_->writer = std::move(writer);
}

std::shared_ptr<myioutil::Writer> ProgressBar::GetWriter() const {
  std::lock_guard l(shared_->mu);
  return shared_->writer;
}

const Context& ProgressBar::context() const { return shared_->ctx; }

// A total of 0 would divide by zero; such a bar stays at 0 %, even after Finish.
double ProgressBar::Percent() const { return total == 0 ? 0 : double(current) / double(total) * 100; }

std::string ProgressBar::Cells() const {
  // The cast drops the fraction: 25 % of 50 cells is 12.5, so 12 are filled. The clamp keeps the
  // line at 50 cells when current is negative or above total.
  int filled = int(double(width) * Percent() / 100);
  filled = std::clamp(filled, 0, width);
  std::string s;
  for (int i = 0; i < filled; i++) s += kFullBlock;
  for (int i = filled; i < width; i++) s += kLightShade;
  return s;
}

void ProgressBar::Draw(const std::string& text) { shared_->Write(text); }

// Not virtual: Start and Finish draw this plain line for an EnhancedProgressBar too, without speed
// or time left.
void ProgressBar::render() {
  char pct[64];
  std::snprintf(pct, sizeof pct, "%.1f%%", Percent());
  Draw(std::string(kEraseLine) + "[" + Cells() + "] " + pct + " (" + FileSizeConvert(false, 1, double(current)) +
       " / " + FileSizeConvert(false, 1, double(total)) + ") " + Shorten(filename, 30));
}

// now_ is declared before lastUpdate and so is initialised first, which the call to now_() relies
// on. Creation time is the starting point for the first speed.
EnhancedProgressBar::EnhancedProgressBar(int64_t total, std::string filename,
                                         std::shared_ptr<myioutil::Writer> writer, NowFunc now)
    : ProgressBar(total, std::move(filename), std::move(writer)),
      now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      lastUpdate(now_()) {}

void EnhancedProgressBar::Update(int64_t n) {
  TimePoint t = now_();
  double elapsed = std::chrono::duration<double>(t - lastUpdate).count();
  // Two updates at the same instant would divide by zero, so the earlier speed is kept. The byte
  // count still moves on, and those bytes do not count towards the next speed.
  if (elapsed > 0) speed = double(n - lastBytes) / elapsed;
  lastUpdate = t;
  lastBytes = n;
  current = n;
  renderEnhanced();
}

void EnhancedProgressBar::renderEnhanced() {
  char pct[64];
  std::snprintf(pct, sizeof pct, "%.1f%%", Percent());
  std::string eta;
  // Without a positive speed there is no estimate and the text is left out. With 307200 bytes in
  // total, 1024 done and 1024 bytes/s, 299 s remain: "4m59s". The clamp keeps a tiny speed from
  // giving a value that int64_t cannot hold.
  if (speed > 0) {
    double left = std::clamp(double(total - current) / speed, -1e15, 1e15);
    eta = " ETA: " + DurationText(int64_t(left));
  }
  Draw(std::string(kEraseLine) + "[" + Cells() + "] " + pct + " (" + FileSizeConvert(false, 1, double(current)) +
       " / " + FileSizeConvert(false, 1, double(total)) + ") " + FileSizeConvert(false, 1, speed) + "/s " +
       Shorten(filename, 25) + eta);
}

std::unique_ptr<ProgressBar> NewProgressBarWithWriter(int64_t total, const std::string& filename,
                                                      std::shared_ptr<myioutil::Writer> writer) {
  return std::make_unique<ProgressBar>(total, filename, std::move(writer));
}

std::unique_ptr<EnhancedProgressBar> NewEnhancedProgressBarWithWriter(int64_t total, const std::string& filename,
                                                                      std::shared_ptr<myioutil::Writer> writer,
                                                                      EnhancedProgressBar::NowFunc now) {
  return std::make_unique<EnhancedProgressBar>(total, filename, std::move(writer), std::move(now));
}

}  // namespace tolvan::termutil
