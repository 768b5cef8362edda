// Native file and folder dialogs through zenity, the dialog program of the
// desktop here. The chosen paths come back one per line.
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/common/runtime/log.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/fileutil.h"
#include "core/common/util/fileutil/process.h"
#include "core/common/util/httputil/httputil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/desktop.h"
#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::remotecontrol::common {

using jsonrecord::DecodeObject;
using jsonrecord::Field;

namespace {

constexpr const char* kDialogProgram = "zenity";

// zenity's filters match with case; a letter becomes a class of both cases.
std::string CaseFoldPattern(const std::string& p) {
  // "*.jpg" becomes "*.[jJ][pP][gG]"; digits and punctuation pass through unchanged. The loop
  // variable is an unsigned char because std::isalpha is undefined for negative values, which
  // bytes of UTF-8 text could otherwise give.
  std::string out;
  for (unsigned char c : p) {
    if (std::isalpha(c)) {
      out += '[';
      out += char(std::tolower(c));
      out += char(std::toupper(c));
      out += ']';
    } else {
      out += char(c);
    }
  }
  return out;
}

OpenFileDialogReq Decode(const std::string& body) {
  auto j = DecodeObject(body);
  OpenFileDialogReq q;
  q.title = Field<std::string>(j, "title");
  q.filename = Field<std::string>(j, "filename");
  q.defaultPath = Field<std::string>(j, "defaultPath");
  q.type = Field<std::string>(j, "type");
  q.confirmOverwrite = Field<bool>(j, "confirmOverwrite");
  q.confirmCreate = Field<bool>(j, "confirmCreate");
  q.showHidden = Field<bool>(j, "showHidden");
  for (auto& f : Field<nlohmann::json>(j, "filter")) {
    FileFilter ff;
    ff.Name = Field<std::string>(f, "Name");
    ff.Patterns = Field<std::vector<std::string>>(f, "Patterns");
    ff.CaseFold = Field<bool>(f, "CaseFold");
    q.filter.push_back(std::move(ff));
  }
  return q;
}

// Decides both the separator asked of zenity and whether its output is split, so the two stay in
// step.
bool Multiple(const std::string& type) { return type == "multiple" || type == "multiple-dir"; }

}  // namespace

// Maps the request's type to zenity's flags: the three folder types add --directory, "save-file"
// adds --save, and "file" and "multiple" need no mode flag. An unknown type throws before a dialog
// is shown.
std::vector<std::string> FileDialogArgs(const OpenFileDialogReq& req) {
  std::vector<std::string> args{"--file-selection", "--modal"};
  const std::string& t = req.type;
  if (t == "dir" || t == "save-dir" || t == "multiple-dir") {
    args.push_back("--directory");
  } else if (t == "save-file") {
    args.push_back("--save");
  } else if (t != "file" && t != "multiple") {
    throw Error("invalid");
  }
  // zenity separates paths with '|' by default, which may occur in a file name; RunFileDialog
  // splits at the newline requested here.
  if (Multiple(t)) args.insert(args.end(), {"--multiple", "--separator=\n"});
  // A folder as the starting point opens inside it.
  std::string start = req.defaultPath;
  // For an existing folder "/home/docs" the argument becomes "/home/docs/"; without the slash
  // zenity would open the parent and select the folder.
  if (!start.empty() && start.back() != '/' && std::filesystem::is_directory(start)) start += '/';
  if (!start.empty()) args.push_back("--filename=" + start);
  if (!req.title.empty()) args.push_back("--title=" + req.title);
  for (auto& f : req.filter) {
    // zenity expects the name, a bar and then patterns separated by spaces, as in "Images |
    // *.[pP][nN][gG] *.[gG][iI][fF]".
    std::string filter = f.Name + " |";
    for (auto& p : f.Patterns) filter += " " + CaseFoldPattern(p);
    args.push_back("--file-filter=" + filter);
  }
  if (req.confirmOverwrite) args.push_back("--confirm-overwrite");
  if (req.confirmCreate) log::Debug("file dialog: confirmCreate is not offered by {}", kDialogProgram);
  if (req.showHidden) log::Debug("file dialog: showHidden is not offered by {}", kDialogProgram);
  return args;
}

// Works on its own copy of the request, so filling in the default folder doesn't reach the caller.
// The arguments are built before the program is looked up, so an invalid type is reported even
// where zenity is missing.
std::vector<std::string> RunFileDialog(OpenFileDialogReq req) {
  if (req.defaultPath.empty()) req.defaultPath = fileutil::GetDownloadDir();
  std::vector<std::string> args = FileDialogArgs(req);
  const char* path = std::getenv("PATH");
  try {
    // getenv gives null when PATH is unset, and a std::string can't be built from null, hence the
    // empty text.
    executil::LookPath(kDialogProgram, path ? path : "");
  } catch (...) {
    throw Error("no dialog program available");
  }
  fileutil::ChildSetup setup;
  setup.argv = {kDialogProgram};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  int status = 0;
  std::string out = fileutil::RunCapture(setup, false, &status);
  // zenity exits with 1 when the user cancels. This is tested before ExitText so that a cancel
  // gets its own message; WEXITSTATUS has a meaning only after a normal exit, which WIFEXITED
  // confirms.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) throw Error("dialog canceled");
  if (std::string err = fileutil::ExitText(status); !err.empty()) throw Error(err);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  std::vector<std::string> paths;
  // For "/a\n/b" the first round finds the newline at 2, takes "/a" and continues at 3; the second
  // finds none, takes "/b" and stops. Empty pieces are skipped.
  if (Multiple(req.type)) {
    size_t start = 0;
    while (start <= out.size()) {
      size_t nl = out.find('\n', start);
      std::string p = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!p.empty()) paths.push_back(p);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } else if (!out.empty()) {
    // A single choice is not split, so a newline inside the file name survives.
    paths.push_back(out);
  }
  // A successful exit without a path counts as a cancel, so callers that get a result have at
  // least one path.
  if (paths.empty()) throw Error("dialog canceled");
  return paths;
}

// The inner blocks answer expected failures with their text. The outer one catches what they let
// through, such as an exception not derived from std::exception or a failure while answering.
void OpenFileDialogHandle(http::ResponseWriter& w, http::Request& r) {
  try {
    OpenFileDialogReq req;
    try {
      req = Decode(r.ReadBody(1 << 20));
    } catch (const std::exception& e) {
      httputil::OutError(w, e.what());
      return;
    }
    std::vector<std::string> paths;
    try {
      paths = RunFileDialog(req);
    } catch (const std::exception& e) {
      httputil::OutError(w, e.what());
      return;
    }
    httputil::OutOk(w, paths);
  } catch (...) {
    log::Error("file dialog panic: {}", CurrentExceptionMessage());
    try {
      // This answer can fail too, for instance when the client has gone, so it is guarded and no
      // exception leaves the handler.
      httputil::OutError(w, "panic");
    } catch (...) {
      log::Error("file dialog: answer failed: {}", CurrentExceptionMessage());
    }
  }
}

}  // namespace tolvan::remotecontrol::common
