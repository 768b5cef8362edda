// One-line progress bars drawn into a terminal stream: each draw goes back to
// the start of the line and erases it, so the user sees one line that changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::termutil {

// The bar's size texts: 1536 -> "1.5KB" (short units: "1.5K"), with at most
// precision digits after the point and no trailing zeros.
std::string FileSizeConvert(bool shortUnit, int precision, double size);

class ProgressBar {
 public:
  ProgressBar(int64_t total, std::string filename, std::shared_ptr<myioutil::Writer> writer);
  // Ends the bar's context, and with it the signal watch.
  virtual ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The two greeting lines, then the bar at its current value.
  void Start();
  virtual void Update(int64_t current);
  // Draws the bar at 100 %, the completion line, and ends the bar's context.
  void Finish();
  void SetWriter(std::shared_ptr<myioutil::Writer> writer);
  std::shared_ptr<myioutil::Writer> GetWriter() const;
  // The bar's life: ended by Finish, by SIGINT or SIGTERM, or by destruction.
  const Context& context() const;

 protected:
  static constexpr int width = 50;
  std::string Cells() const;
  double Percent() const;
  // Writes the text to the writer; a terminal that has gone away is ignored.
  void Draw(const std::string& text);
  void render();

  int64_t total;
  int64_t current = 0;
  std::string filename;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  uint64_t watch_ = 0;
};

class EnhancedProgressBar : public ProgressBar {
 public:
  using NowFunc = std::function<TimePoint()>;
  EnhancedProgressBar(int64_t total, std::string filename, std::shared_ptr<myioutil::Writer> writer,
                      NowFunc now = {});

  // Measures the speed since the previous update and draws the line with the
  // speed and the time left.
  void Update(int64_t current) override;

 private:
  void renderEnhanced();

  NowFunc now_;
  TimePoint lastUpdate;
  int64_t lastBytes = 0;
  double speed = 0;  // bytes per second
};

std::unique_ptr<ProgressBar> NewProgressBarWithWriter(int64_t total, const std::string& filename,
                                                      std::shared_ptr<myioutil::Writer> writer);
// now gives the time for speed measurement; empty: the steady clock.
std::unique_ptr<EnhancedProgressBar> NewEnhancedProgressBarWithWriter(int64_t total, const std::string& filename,
                                                                      std::shared_ptr<myioutil::Writer> writer,
                                                                      EnhancedProgressBar::NowFunc now = {});

}  // namespace tolvan::termutil
