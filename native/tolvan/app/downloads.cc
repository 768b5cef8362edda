/*
 * Chooses where a download is saved and under what name, and reports its progress to the page.
 * Before a download starts, OnBeforeDownload joins the folder from DownloadDirectory with the
 * cleaned name from DownloadFileName and hands the path to the callback. Later updates are turned
 * into a record and sent to the browser's main frame, whichever frame began the download.
 */
#include "native/tolvan/app/downloads.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/http/url.h"
#include "core/common/util/strutil/utf8.h"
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
  // The first folder that exists or can be made wins. A failure is printed and the next candidate
  // is tried, so one unusable folder does not stop the download.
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

std::string DownloadFileName(const std::string& suggestedName) {
  std::string name = suggestedName;
  // Decoding has to come before the cut below: "..%2F..%2Fa.csv" becomes "../../a.csv" and then
  // "a.csv". The other way round, the escaped separators would survive. A name that does not
  // decode to valid UTF-8 is kept as it was.
  if (auto decoded = http::PercentDecode(name); decoded && strutil::IsValidUtf8(*decoded)) name = *decoded;
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  // A suggestion that ends in a separator, such as "dir/", is empty after the cut and gets the
  // fixed name too.
  if (name.empty() || name == "." || name == "..") return "download";
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = strutil::DecodeRune(name, i, cp);
    if (n == 0) {
      out += name[i++];  // a byte of a name that is not UTF-8 stays
      continue;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    // The whole character is replaced, not each of its bytes, so U+2028 with its three bytes gives
    // a single "_".
    out += control ? std::string("_") : name.substr(i, n);
    i += n;
  }
  return out;
}

std::string DownloadTargetPath(const std::string& dir, const std::string& suggestedName) {
  std::string name = DownloadFileName(suggestedName);
  return dir.empty() ? name : JoinPath(dir, name);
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
  // The path is only a proposal: the true asks for the save dialog, where the user can change it.
  callback->Continue(DownloadTargetPath(DownloadDirectory(), suggestedName), true);
  return true;
}

// The backend's exports and terminal downloads run to gigabytes; the engine
// moves a download 8 KiB at a time through its processes, the shell's own
// loopback transfer in large pieces.
bool ShellClient::FetchesDownloadItself(const std::shared_ptr<browser::Browser>& b, const std::string& url) {
  // Other addresses return false here and stay with the engine.
  return IsBackendDownloadRoute(url) && CanDownload(b, url, "GET");
}

void ShellClient::OnDownloadUpdated(const std::shared_ptr<browser::Browser>& b, const browser::DownloadItem& item) {
  auto frame = b ? b->GetMainFrame() : nullptr;
  if (frame) frame->SendProcessMessage({"onDownloadUpdated", {DownloadProgressRecord(item)}});
}

}  // namespace tolvan::shell
