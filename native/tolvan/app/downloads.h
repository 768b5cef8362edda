// Downloads that pages of the shell start: every one may happen, its target
// is proposed in the user's download folder and confirmed in a save dialog,
// and each change of its state is reported to the page, which draws its own
// list from the reports.
#pragma once

#include <string>

#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {

// The folder targets are proposed in: the desktop's download folder, else
// $HOME/Downloads, else "Downloads" in the shell's home. A missing folder is
// made (0700); "" when none can be had.
std::string DownloadDirectory();
// The name a suggestion is saved under: its %XX escapes decoded when that
// gives valid UTF-8 (the backend escapes its attachment names so), then its
// base name (the text after the last "/" or "\"), so that a server cannot
// name a place outside the folder; "", "." and ".." become "download".
// Control characters, DEL, U+2028 and U+2029 become "_".
std::string DownloadFileName(const std::string& suggestedName);
// The folder and the file name of the suggestion. Without a folder, the name
// alone (the save dialog then opens on it).
std::string DownloadTargetPath(const std::string& dir, const std::string& suggestedName);
// The page's progress record. The byte counts are numbers exact up to 2^53
// (a download may pass 2 GiB).
browser::DictionaryValue DownloadProgressRecord(const browser::DownloadItem& item);

}  // namespace tolvan::shell
