/*
 * Runs one background update job at a time, from a version id to an installed runtime, and serves
 * the HTTP requests that start it, poll it and ask for the restart. Start claims the job under the
 * mutex and launches run as a task, which fetches the release record, picks a package, downloads
 * it, compares its MD5 and hands it to the installer. Progress passes through setStatus into the
 * shared status that polling reads. A restart is accepted only while that status says the update
 * is ready.
 */
#include "core/plugins/tolvan-agent-plugin/plugin/master/hotupdate.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/common/http/client.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/routes.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::master {

// Initialisation of a local static is thread-safe, so requests arriving together at first use get
// the same manager.
hotUpdateManager& globalHotUpdateManager() {
  // Never destroyed: its job task may still publish while the process exits.
  static auto* manager = new hotUpdateManager();
  return *manager;
}


namespace {

constexpr const char* kDetailPath = "client/version/detail";

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

std::string Lower(const std::string& s) { return strutil::AsciiLower(s); }

bool HasHttpsScheme(const std::string& url) { return Lower(Trim(url)).rfind("https://", 0) == 0; }

// An unknown total of 0 or less gives 0 instead of a division by zero; 50 of 200 gives 25.
double Percent(int64_t current, int64_t total) { return total > 0 ? double(current) / double(total) * 100 : 0; }

// A JSON number as the page's decoders print it: whole values without a fraction.
nlohmann::ordered_json Number(double v) {
  // Below 1e15 a double holds whole numbers exactly and the cast to int64_t cannot overflow. 50.0
  // is written as 50, while 33.5 stays a fraction.
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return int64_t(v);
  return v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const HotUpdateStatus& s) {
  j = nlohmann::ordered_json::object();
  j["state"] = s.state;
  if (!s.versionId.empty()) j["versionId"] = s.versionId;
  if (!s.versionName.empty()) j["versionName"] = s.versionName;
  if (!s.message.empty()) j["message"] = s.message;
  // The byte counts and progress are written even when 0, unlike the optional texts around them.
  j["currentBytes"] = s.currentBytes;
  j["totalBytes"] = s.totalBytes;
  j["progress"] = Number(s.progress);
  if (!s.error.empty()) j["error"] = s.error;
}

bool decodeReleaseVersionDetail(const nlohmann::json& data, clientReleaseVersionDetail& out) {
  if (data.is_null()) return false;
  using Object = jsonrecord::BasicObject<nlohmann::json>;
  Object d(data, "clientReleaseVersionDetail");
  // Old contents are cleared only once the record is known to be an object or at least not null; a
  // null record leaves out untouched.
  out = {};
  if (const nlohmann::json* v = d.Find("version")) {
    Object o(*v, d.FieldName("version"));
    out.version = {o.Get<std::string>("id"),          o.Get<int64_t>("version"), o.Get<std::string>("versionName"),
                   o.Get<std::string>("description"), o.Get<std::string>("env"), o.Get<bool>("hotUpdate")};
  }
  // A missing or null list is accepted as empty and shows up later as "No update package for this
  // platform"; any other non-array is an error here.
  if (const nlohmann::json* list = d.Find("packages"); list && !list->is_null()) {
    if (!list->is_array())
      jsonrecord::ThrowUnmarshal(*list, d.FieldName("packages"), "[]clientReleaseVersionPackage");
    for (auto& item : *list) {
      Object p(item, d.FieldName("packages"));
      out.packages.push_back({p.Get<std::string>("id"), p.Get<std::string>("downloadUrl"), p.Get<std::string>("os"),
                              p.Get<std::string>("arch"), p.Get<std::string>("channel"), p.Get<std::string>("md5"),
                              p.Get<std::string>("fileSize")});
    }
  }
  return true;
}

// The vendor API call of the plugin environment, over verified TLS: the
// record names the package and its digest, so it must not come from a
// stranger on the way.
std::optional<clientReleaseVersionDetail> fetchHotUpdateDetail(const std::string& versionId,
                                                               const httputil::DownloadOptions& opt) {
  if (plugin::Env().ApiEndpoint.empty()) throw Error("the update service address is not set in this build");
  if (!HasHttpsScheme(plugin::Env().ApiEndpoint)) throw Error("the update service address must use https");
  nlohmann::json data;
  plugin::ApiGet(kDetailPath, {{"id", versionId}}, &data, opt.caPem);
  clientReleaseVersionDetail detail;
  if (!decodeReleaseVersionDetail(data, detail)) return std::nullopt;
  return detail;
}

bool isVisibleReleaseEnv(const std::string& current, const std::string& target) {
  std::string c = normalizeReleaseEnv(current), t = normalizeReleaseEnv(target);
  // A beta build may move to beta or production, while any other environment accepts only its own.
  if (c == "beta") return t == "beta" || t == "production";
  return c == t;
}

clientReleaseVersionPackage resolveHotUpdatePackage(const clientReleaseVersionDetail* detail,
                                                    const std::string& clientOS, const std::string& clientArch) {
  if (!detail) throw Error("empty update detail");
  std::string current = plugin::GetReleaseEnv();
  if (!isVisibleReleaseEnv(current, detail->version.env))
    throw Error("Update env mismatch: target=" + normalizeReleaseEnv(detail->version.env) + " current=" + current);
  if (!detail->version.hotUpdate) throw Error("Target version does not support hot update");
  for (auto& p : detail->packages) {
    std::string channel = Trim(p.channel);
    // An empty channel counts as "default". The first package that fits decides: if its URL or
    // checksum is unusable the job fails, and later packages are not tried.
    if (p.os != clientOS || p.arch != clientArch || !(channel.empty() || channel == "default")) continue;
    if (Trim(p.downloadUrl).empty()) throw Error("Update package URL is empty");
    if (Trim(p.md5).empty()) throw Error("Update package checksum is empty");
    // Downloaded code is installed: only over TLS with a verified certificate.
    if (!HasHttpsScheme(p.downloadUrl)) throw Error("Update package URL must use https");
    auto copy = p;
    copy.channel = "default";
    return copy;
  }
  throw Error("No update package for this platform");
}

HotUpdateStatus hotUpdateManager::Start(const std::string& versionId) {
  std::string id = Trim(versionId);
  if (id.empty()) throw Error("versionId is required");
  std::lock_guard lock(mu);
  if (active) {
    // Asking again for the running version returns its present status, so a repeated request does
    // not launch a second job.
    if (status.versionId != id) throw Error("another hot update task is running");
    return status;
  }
  // Without a service address there is nothing to ask: the last status stays.
  if (plugin::Env().ApiEndpoint.empty()) throw Error("the update service address is not set in this build");
  // The claim is made under the same lock as the check above, so two simultaneous calls cannot
  // both launch a task.
  active = true;
  status = {};
  status.state = HotUpdateState::Fetching;
  status.versionId = id;
  status.message = "Checking for update";
  HotUpdateStatus started = status;
  try {
    // run begins by taking mu in Options, so the new task waits until Start has released the lock
    // and cannot publish ahead of it.
    Go("hot-update", [this, id] { run(id); });
  } catch (...) {
    // Without this reset a failed launch would leave the manager busy, and no later job could
    // start.
    active = false;
    throw;
  }
  return started;
}

HotUpdateStatus hotUpdateManager::GetStatus() {
  std::lock_guard lock(mu);
  return status;
}

void hotUpdateManager::CanPrepareRestart() {
  std::lock_guard lock(mu);
  if (status.state != HotUpdateState::ReadyToRestart) throw Error("hot update is not ready to restart");
}

void hotUpdateManager::SetOptions(const hotUpdateOptions& opt) {
  std::lock_guard lock(mu);
  // run copies the options once at its beginning, so a new client, limit or platform applies to
  // the next job. The observer is read at every publish, so a new one takes effect at once.
  options = opt;
}

hotUpdateOptions hotUpdateManager::Options() {
  std::lock_guard lock(mu);
  return options;
}

void hotUpdateManager::setStatus(const HotUpdateStatus& s, bool final) {
  std::function<void(const HotUpdateStatus&)> observer;
  {
    std::lock_guard lock(mu);
    status = s;
    // The final status and the end of the job change under one lock, so whoever sees the final
    // status can already start another job.
    if (final) active = false;
    observer = options.observer;
  }
  // mu is not recursive, so an observer called while it was held would deadlock on calling
  // GetStatus or Start.
  if (observer) observer(s);
}

void hotUpdateManager::run(const std::string& versionId) {
  hotUpdateOptions opt = Options();
  std::string archive;
  // The final status is published first, then the download is removed.
  struct Cleanup {
    // A reference, because the path is still empty here and is filled in only when the download
    // returns. If it stays empty there is nothing to remove.
    std::string& path;
    ~Cleanup() {
      if (path.empty()) return;
      try {
        // An exception leaving a destructor would end the process, so a failed removal is only
        // logged.
        removeAllRetried(path);
      } catch (const std::exception& e) {
        log::Warn("remove hot update package failed: {}", e.what());
      }
    }
  } cleanup{archive};
  // Prefix for the error text, set around calls whose own message lacks context and cleared after
  // them. A download failing with "timeout" reads "Failed to download update: timeout", while a
  // checksum mismatch stands alone.
  std::string step = "Failed to get update info: ";
  try {
    auto fetched = fetchHotUpdateDetail(versionId, opt.client);
    step.clear();
    // An absent record is passed as a null pointer and makes this call throw, so the dereference
    // below is reached only with a record present.
    auto pkg = resolveHotUpdatePackage(fetched ? &*fetched : nullptr, opt.clientOS, opt.clientArch);
    auto& detail = *fetched;
    HotUpdateStatus s;
    s.versionId = detail.version.id;
    s.versionName = detail.version.versionName;
    s.state = HotUpdateState::Downloading;
    s.message = "Downloading update";
    setStatus(s);
    log::Info("hot update download started, versionId={}", s.versionId);

    step = "Failed to download update: ";
    archive = httputil::DownloadFile(
        Trim(pkg.downloadUrl), 3,
        [&](int64_t total, int64_t current) {
          s.totalBytes = total;
          s.currentBytes = current;
          s.progress = Percent(current, total);
          setStatus(s);
        },
        opt.client);
    step.clear();

    s.state = HotUpdateState::Verifying;
    s.message = "Verifying package";
    setStatus(s);
    step = "Failed to hash package: ";
    std::string digest = computeFileMD5(archive);
    step.clear();
    // The comparison comes before the installer is called, so a package with a different digest is
    // never unpacked. The expected value is trimmed and lowercased to match regardless of how the
    // service writes it.
    if (digest != Lower(Trim(pkg.md5))) throw Error("Package checksum mismatch");

    s.state = HotUpdateState::Extracting;
    s.message = "Installing update";
    setStatus(s);
    installHotUpdateRuntime(digest, archive, detail.version, opt.limits);

    s.state = HotUpdateState::ReadyToRestart;
    s.message = "Update ready to restart";
    // Set outright, since a download of unknown total size would have left the progress at 0.
    s.progress = 100;
    s.error.clear();
    setStatus(s, true);
    log::Info("hot update ready to restart, versionId={} versionName={}", s.versionId, s.versionName);
  } catch (...) {
    // Every exception ends up here and leads to a final status, which frees the manager for
    // another try.
    std::string err = step + CurrentExceptionMessage();
    log::Warn("hot update failed, versionId={} err={}", versionId, err);
    // The id, name and byte counts of the moment stay.
    HotUpdateStatus s = GetStatus();
    s.state = HotUpdateState::Failed;
    s.message = "Update failed";
    s.error = err;
    setStatus(s, true);
  }
}

void HotUpdateStartHandle(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  HotUpdateStatus s;
  try {
    nlohmann::json body;
    httputil::ReadJsonBody(r, body);
    // An unreadable body, a missing version id and a busy manager all throw and reach the client
    // through the same error answer.
    s = globalHotUpdateManager().Start(
        jsonrecord::BasicObject<nlohmann::json>(body, "hotUpdateStartRequest").Get<std::string>("versionId"));
  } catch (...) {
    httputil::OutError(w, CurrentExceptionMessage());
    return;
  }
  httputil::OutOk(w, s);
}

void HotUpdateStatusHandle(http::ResponseWriter& w, http::Request&) {
  httputil::OutOk(w, globalHotUpdateManager().GetStatus());
}

void HotUpdatePrepareRestartHandle(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  try {
    // A throw here leaves through the catch, so the shutdown below is requested only after an
    // update has been installed.
    globalHotUpdateManager().CanPrepareRestart();
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  log::Info("hot update restart requested");
  TriggerShutdownAsync("hot-update-restart");
  httputil::OutOk(w, "ok");
}

}  // namespace tolvan::master
