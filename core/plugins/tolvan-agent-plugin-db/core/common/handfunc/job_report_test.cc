#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/job_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/data_sync_channel.h"

namespace tolvan::handfunc {
namespace {

struct Sent {
  std::vector<std::pair<std::string, std::string>> messages;
  int64_t now = 1000000;
  JobReport Report(bool cut = false) {
    return JobReport([this](std::string_view m, const std::string& t) { messages.emplace_back(std::string(m), t); },
                     "exportProcess", cut, [this] { return now; });
  }
};

// A call every 100 ms for one name goes out about every fourth time; a new
// name goes out at once; the last values once more at the end.
TEST(JobReportTest, ProgressIsThrottledPerName) {
  Sent s;
  auto r = s.Report();
  for (int i = 0; i <= 10; i++, s.now += 100) r.Progress(3, 0, "orders", 10, i);
  r.Progress(3, 1, "items", 5, 0);
  r.Progress(3, 1, "items", 5, 1);
  r.Final();
  std::vector<int64_t> currents;
  for (auto& [m, t] : s.messages) {
    EXPECT_EQ(m, "exportProcess");
    currents.push_back(nlohmann::json::parse(t)["current"]);
  }
  EXPECT_EQ(currents, (std::vector<int64_t>{0, 4, 8, 0, 1}));
  EXPECT_EQ(s.messages.back().second, R"({"name":"items","length":3,"index":1,"total":5,"current":1})");
  EXPECT_FALSE(r.Failed());
}

TEST(JobReportTest, ErrorsAreSentAndImportErrorsCut) {
  Sent s;
  auto whole = s.Report(false);
  auto cut = s.Report(true);
  whole.Error(Error(std::string(3000, 'a')));
  cut.Error(Error(std::string(512, 'b') + std::string(1976, 'x') + std::string(512, 'c')));
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].first, "error");
  EXPECT_EQ(s.messages[0].second.size(), 3000u);
  EXPECT_EQ(s.messages[1].second, std::string(512, 'b') + " ... " + std::string(512, 'c'));
  EXPECT_TRUE(whole.Failed() && cut.Failed());
  // Nothing reported: the last record is all zeros.
  Sent quiet;
  auto r = quiet.Report();
  r.Final();
  EXPECT_EQ(quiet.messages.back().second, R"({"name":"","length":0,"index":0,"total":0,"current":0})");
}

}  // namespace
}  // namespace tolvan::handfunc

namespace tolvan::handfunc {
namespace {

// Three tables within 200 ms: each table's first record, and its last one
// when the next table begins (the third's after the run); within one table
// at most one record per 500 ms.
TEST(DataSyncReportTest, OneRecordPerTableChangeAndPer500Ms) {
  int64_t now = 1000;
  std::vector<std::string> sent;
  DataSyncReport report([&](const datasync::DataSyncProgress& p) { sent.push_back(p.Table + std::to_string(p.Current)); },
                        [&] { return now; });
  for (const std::string t : {"a", "b", "c"}) {
    for (int i = 0; i < 3; i++) {
      datasync::DataSyncProgress p;
      p.Table = t;
      p.Current = i;
      report.Progress(p);
      now += 20;
    }
  }
  report.Final();
  EXPECT_EQ(sent, (std::vector<std::string>{"a0", "a2", "b0", "b2", "c0", "c2"}));
  sent.clear();
  for (int i = 0; i < 12; i++) {
    datasync::DataSyncProgress p;
    p.Table = "c";
    p.Current = 10 + i;
    report.Progress(p);
    now += 100;
  }
  // More than 500 ms must have passed since the last record sent.
  EXPECT_EQ(sent, (std::vector<std::string>{"c15", "c21"}));
}

}  // namespace
}  // namespace tolvan::handfunc
