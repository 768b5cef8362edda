// Hot update: installs a newer backend version while this one keeps running.
// The page starts a job with a version id and polls its status; the job
// fetches the release record from the update service, downloads the package
// for this platform, checks its MD5, unpacks it into the runtime directory
// and makes it current. The shell then asks for the restart.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/util/httputil/download.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/runtime.h"

namespace tolvan::master {

// Values of HotUpdateStatus::state.
namespace HotUpdateState {
inline constexpr const char* Fetching = "fetching";
inline constexpr const char* Downloading = "downloading";
inline constexpr const char* Verifying = "verifying";
inline constexpr const char* Extracting = "extracting";
inline constexpr const char* ReadyToRestart = "ready_to_restart";
inline constexpr const char* Failed = "failed";
}  // namespace HotUpdateState

struct HotUpdateStatus {
  std::string state;
  std::string versionId;    // omitted when empty
  std::string versionName;  // omitted when empty
  std::string message;      // omitted when empty
  int64_t currentBytes = 0;
  int64_t totalBytes = 0;
  double progress = 0;
  std::string error;  // omitted when empty
};
void to_json(nlohmann::ordered_json& j, const HotUpdateStatus& s);

struct clientReleaseVersionPackage {
  std::string id;
  std::string downloadUrl;
  std::string os;
  std::string arch;
  std::string channel;
  std::string md5;
  std::string fileSize;
};

struct clientReleaseVersionDetail {
  clientReleaseVersionEntity version;
  std::vector<clientReleaseVersionPackage> packages;
};
// A null record gives false: the update service answered no data.
bool decodeReleaseVersionDetail(const nlohmann::json& data, clientReleaseVersionDetail& out);

// Where the job reaches out, how much a package may unpack to, and who
// watches its progress.
struct hotUpdateOptions {
  httputil::DownloadOptions client;
  extractLimits limits;
  // Sees every status the job task publishes after the one Start returns,
  // in order, outside the lock.
  std::function<void(const HotUpdateStatus&)> observer;
  // The running build's platform names, which a package must match.
  std::string clientOS = "linux";
  std::string clientArch = "amd64";
};

class hotUpdateManager {
 public:
  // The status after the call; throws "versionId is required" or "another
  // hot update task is running".
  HotUpdateStatus Start(const std::string& versionId);
  HotUpdateStatus GetStatus();
  // Throws "hot update is not ready to restart" unless the job is ready.
  void CanPrepareRestart();

  void SetOptions(const hotUpdateOptions& opt);
  hotUpdateOptions Options();

 private:
  void run(const std::string& versionId);
  // Publishes a status; the final one also ends the job.
  void setStatus(const HotUpdateStatus& s, bool final = false);

  std::mutex mu;
  bool active = false;
  HotUpdateStatus status;
  hotUpdateOptions options;
};

// The master's one hot-update job.
hotUpdateManager& globalHotUpdateManager();

// The release record; nullopt when the service answered no data.
std::optional<clientReleaseVersionDetail> fetchHotUpdateDetail(const std::string& versionId,
                                                               const httputil::DownloadOptions& opt);
// Throws for a record without a usable package for this platform.
clientReleaseVersionPackage resolveHotUpdatePackage(const clientReleaseVersionDetail* detail,
                                                    const std::string& clientOS, const std::string& clientArch);
bool isVisibleReleaseEnv(const std::string& current, const std::string& target);

}  // namespace tolvan::master
