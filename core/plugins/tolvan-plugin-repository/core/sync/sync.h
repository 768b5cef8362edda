// Merging the page's saved assets with the list in the repository file.
//
// A record moves only towards the side with the strictly newer "updated";
// nothing is ever removed from the file; times later than now are written
// as now. Syncs of one source (its settings as JSON) run one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/model/model.h"

namespace tolvan::repository::sync {

inline constexpr const char* kRepositoryFile = "tolvan-repository-v2.json";

using TimePoint = std::chrono::system_clock::time_point;


// Sets the NTP server ("host" or "host:port", port 123 by default) once at
// start; empty means the local clock.
void SetNTPServer(std::string server);
// The server's transmit time of one SNTP v4 query (5 s), or the local clock
// when there is no server or the query fails.
TimePoint GetNTPTime();
// One SNTP v4 query to server; nullopt on any failure or silence past timeout.
std::optional<TimePoint> QueryNTP(const std::string& server, std::chrono::milliseconds timeout);

// The stored records the page must take over (empty, never absent). The
// file is opened with the source's "encryptKey", else with each of
// readKeys in turn (keys of older installations); it is written under
// "encryptKey", except when the merge changed nothing and the file already
// is in that form: then it is left as it is (no new bytes, no git commit).
model::AssetList Sync(const model::MemberAssetSyncRequest& req, const std::vector<std::string>& readKeys = {});

// What a sync runs on: the merge's clock and the backend factory; tests give
// their own.
struct SyncOptions {
  std::function<TimePoint()> nowFunc = GetNTPTime;
  std::function<repository::RepositoryPtr(const repository::RepositorySource&)> newRepository =
      repository::NewRepository;
};
model::AssetList Sync(const model::MemberAssetSyncRequest& req, const std::vector<std::string>& readKeys,
                      const SyncOptions& options);

}  // namespace tolvan::repository::sync
