#include "native/tolvan/app/downloads.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/util/util.h"
#include "native/tolvan/app/shell_client.h"
#include "native/tolvan/shell/loopback_download.h"
#include "native/tolvan/shell/paths.h"

namespace tolvan::shell {

std::string DownloadDirectory() {
  std::vector<std::string> candidates;
  std::string xdg = browser::CurrentPlatform().GetUserDownloadDirectory();
  if (!xdg.empty()) candidates.push_back(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) candidates.push_back(JoinPath(home, "Downloads"));
  std::string shellHome = ShellHomeDir();
  if (!shellHome.empty()) candidates.push_back(JoinPath(shellHome, "Downloads"));
  for (const auto& dir : candidates) {
    if (util::IsDir(dir)) return dir;
    try {
      util::MakeDirs(dir, 0700);
      return dir;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolvan: download folder: %s\n", e.what());
    }
  }
  return "";
}

std::string DownloadTargetPath(const std::string& dir, const std::string& suggestedName) {
  size_t cut = suggestedName.find_last_of("/\\");
  std::string base = cut == std::string::npos ? suggestedName : suggestedName.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") base = "download";
  return dir.empty() ? base : JoinPath(dir, base);
}

browser::DictionaryValue DownloadProgressRecord(const browser::DownloadItem& item) {
  return {
      {"name", item.suggestedName},
      {"path", item.fullPath},
      {"url", item.originalUrl},
      {"id", item.id},
      {"totalBytes", double(item.totalBytes)},
      {"currentBytes", double(item.receivedBytes)},
      {"code", item.interruptReason},
      {"isInProgress", item.inProgress},
      {"isComplete", item.complete},
      {"isCanceled", item.canceled},
      {"isInterrupted", item.interrupted},
  };
}

bool ShellClient::CanDownload(const std::shared_ptr<browser::Browser>&, const std::string&, const std::string&) {
  return true;
}

bool ShellClient::OnBeforeDownload(const std::shared_ptr<browser::Browser>&, const browser::DownloadItem&,
                                   const std::string& suggestedName,
                                   const std::shared_ptr<browser::BeforeDownloadCallback>& callback) {
  callback->Continue(DownloadTargetPath(DownloadDirectory(), suggestedName), true);
  return true;
}

// The backend's exports and terminal downloads run to gigabytes; the engine
// moves a download 8 KiB at a time through its processes, the shell's own
// loopback transfer in large pieces.
bool ShellClient::FetchesDownloadItself(const std::shared_ptr<browser::Browser>& b, const std::string& url) {
  return IsBackendDownloadRoute(url) && CanDownload(b, url, "GET");
}

void ShellClient::OnDownloadUpdated(const std::shared_ptr<browser::Browser>& b, const browser::DownloadItem& item) {
  auto frame = b ? b->GetMainFrame() : nullptr;
  if (frame) frame->SendProcessMessage({"onDownloadUpdated", {DownloadProgressRecord(item)}});
}

}  // namespace tolvan::shell
