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
// The folder and the base name of the suggested name (the text after its last
// "/" or "\"), so that a server cannot name a place outside the folder; "",
// "." and ".." become "download". Without a folder, the name alone (the
// save dialog then opens on it).
std::string DownloadTargetPath(const std::string& dir, const std::string& suggestedName);
// The page's progress record. The byte counts are numbers exact up to 2^53
// (a download may pass 2 GiB).
browser::DictionaryValue DownloadProgressRecord(const browser::DownloadItem& item);

}  // namespace tolvan::shell
