// The plain HTTP routes that serve the page as a whole: the round trip to an
// SSH server, file paths on the desktop clipboard, native file dialogs.
#pragma once

#include <string>
#include <vector>

#include "core/common/http/http.h"

namespace tolvan::remotecontrol::common {

// "/net-ping": {"host", "port", "timeout" (s), "proxy"}; the body is half the
// time from the identification line written to the server's first answer, ms.
void NetPingHandle(http::ResponseWriter& w, http::Request& r);
// "/write-clipboard-paths" {"paths"} and "/read-clipboard-paths".
void WriteClipboardPathsHandle(http::ResponseWriter& w, http::Request& r);
void ReadClipboardPathsHandle(http::ResponseWriter& w, http::Request& r);

struct FileFilter {
  std::string Name;
  std::vector<std::string> Patterns;
  bool CaseFold = false;
};
struct OpenFileDialogReq {
  std::string title;
  std::string filename;  // read, without effect
  std::string defaultPath;
  std::vector<FileFilter> filter;
  std::string type;
  bool confirmOverwrite = false;
  bool confirmCreate = false;
  bool showHidden = false;
};
// The dialog program's arguments for a request (defaultPath already filled
// in); throws "invalid" for an unknown type.
std::vector<std::string> FileDialogArgs(const OpenFileDialogReq& req);
// Shows the dialog (zenity; defaultPath empty: the download folder) and
// returns the chosen paths. Throws "dialog canceled", "no dialog program
// available", "invalid" or the program's failure.
std::vector<std::string> RunFileDialog(OpenFileDialogReq req);
// "/open-file-dialog": shows the dialog (zenity) and answers the chosen paths.
void OpenFileDialogHandle(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvan::remotecontrol::common
