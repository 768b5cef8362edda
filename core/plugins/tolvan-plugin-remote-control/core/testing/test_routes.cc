// "/test/transfers": adds synthetic transfers to the page's queue and sets
// per-connection limits, so the page protocol can be driven end to end
// without a file back-end. "/test/transfers/stats" reports how each task ran.
//
// Body of "/test/transfers" (the page id as for every route):
//   {"limits": {"<confId>": n, ...},
//    "tasks": [{"confId", "type", "name", "size", "rate" (bytes/s),
//               "outcomes": ["ok" | "eof" | "fail:<text>", ...] (run n takes
//               entry n, the last one repeats),
//               "lingerMs": time a run goes on after it saw a stop}]}
// Answers the new task ids.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/io.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"

namespace tolvan::remotecontrol {

namespace {

using namespace std::chrono_literals;
using jsonrecord::Field;
namespace tq = transferqueue;

struct RunStats {
  int runs = 0;
  int active = 0;
  int maxActive = 0;
};

std::mutex statsMu;
// By task name: ids repeat across the pages' queues.
std::map<std::string, RunStats>& Stats() {
  static auto* m = new std::map<std::string, RunStats>();
  return *m;
}

struct Synthetic {
  int64_t size = 0;
  int64_t rate = 0;
  int64_t lingerMs = 0;
  std::vector<std::string> outcomes;
};

void RunSynthetic(const Synthetic& s, tq::TransferTask& t) {
  int run;
  {
    std::lock_guard lock(statsMu);
    auto& st = Stats()[t.Name()];
    run = st.runs++;
    st.active++;
    st.maxActive = std::max(st.maxActive, st.active);
  }
  struct Leave {
    std::string name;
    ~Leave() {
      std::lock_guard lock(statsMu);
      Stats()[name].active--;
    }
  } leave{t.Name()};
  std::string outcome = s.outcomes.empty() ? "ok" : s.outcomes[std::min<size_t>(run, s.outcomes.size() - 1)];
  int64_t cur = t.Current();
  auto stopSeen = Clock::time_point::max();
  while (cur < s.size) {
    if (t.Status() != tq::StatusProcessing) {
      if (stopSeen == Clock::time_point::max()) stopSeen = Clock::now();
      if (Clock::now() - stopSeen >= std::chrono::milliseconds(s.lingerMs)) return;
    }
    std::this_thread::sleep_for(100ms);
    int64_t step = s.rate > 0 ? std::max<int64_t>(1, s.rate / 10) : s.size;
    cur = std::min(s.size, cur + step);
    t.UpdateCurrent(cur);
  }
  if (outcome == "eof") throw myioutil::EofError();
  if (outcome.rfind("fail:", 0) == 0) throw Error(outcome.substr(5));
}

void AddTransfers(http::ResponseWriter& w, http::Request& r) {
  try {
    auto pd = common::GetPageDataByReq(r);
    if (!pd) throw Error("no page data");
    auto body = jsonrecord::DecodeObject(r.ReadBody());
    if (body.contains("limits"))
      for (auto& [k, v] : body["limits"].items()) pd->FileQueue->SetMaxProcessingForConfId(k, v.get<int>());
    std::vector<int64_t> ids;
    for (auto& task : Field<nlohmann::json>(body, "tasks")) {
      Synthetic s{Field<int64_t>(task, "size"), Field<int64_t>(task, "rate"), Field<int64_t>(task, "lingerMs"),
                  Field<std::vector<std::string>>(task, "outcomes")};
      auto type = static_cast<tq::TaskType>(Field<int>(task, "type"));
      auto t = pd->FileQueue->AddTask(type, s.size, Field<std::string>(task, "name"), "src", "target", true,
                                      Field<std::string>(task, "confId"),
                                      [s](tq::TransferTask& t) { RunSynthetic(s, t); });
      ids.push_back(t->Id());
    }
    httputil::OutOk(w, ids);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
  }
}

void TransferStats(http::ResponseWriter& w, http::Request&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::lock_guard lock(statsMu);
  for (auto& [id, s] : Stats()) out[id] = {{"runs", s.runs}, {"maxActive", s.maxActive}};
  httputil::OutOk(w, out);
}

}  // namespace

void registerTestRoutes(const http::RegisterFunc& reg) {
  reg("/test/transfers", AddTransfers);
  reg("/test/transfers/stats", TransferStats);
}

}  // namespace tolvan::remotecontrol
