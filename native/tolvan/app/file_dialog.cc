/*
 * Runs a file dialog for a page and returns the chosen paths as a script call. RunSelectFile
 * starts the dialog with a FileDialogCallback that holds the asking frame; when the dialog closes,
 * the callback builds the script from the paths and runs it in that frame.
 */
#include "native/tolvan/app/file_dialog.h"

#include "core/common/util/strutil/strutil.h"

namespace tolvan::shell {

std::vector<std::string> SplitAcceptFilters(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For ".csv,.txt" the loop adds ".csv" and the line after it adds ".txt", so a text without
  // commas still gives one piece.
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    out.push_back(text.substr(start, comma - start));
  }
  out.push_back(text.substr(start));
  return out;
}

std::string SingleQuotedScriptText(const std::string& path) {
  std::string s = strutil::ToUtf8(path);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // U+2028 and U+2029 end a line inside a script string for older engines.
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte character; the loop's own step passes the
      // first.
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string SelectFileCallbackScript(const std::vector<std::string>& paths) {
  std::string script = "tolvan.selectFileCallback([";
  for (size_t i = 0; i < paths.size(); i++) {
    if (i) script += ",";
    script += "'" + SingleQuotedScriptText(paths[i]) + "'";
  }
  // An empty list gives "[]", so the page hears of a dialog closed without a choice too.
  return script + "])";
}

void FileDialogCallback::OnFileDialogDismissed(const std::vector<std::string>& paths) {
  if (frame_) frame_->ExecuteJavaScript(SelectFileCallbackScript(paths), "", 0);
  // Letting go of the frame also makes a second call do nothing.
  frame_.reset();
}

void RunSelectFile(const std::shared_ptr<browser::Browser>& b, const std::shared_ptr<browser::Frame>& frame,
                   const browser::ListValue& args) {
  if (!b) return;
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : browser::Value(); };
  b->GetHost()->RunFileDialog(arg(0).GetInt(), arg(1).GetString(), arg(2).GetString(),
                              SplitAcceptFilters(arg(3).GetString()), std::make_shared<FileDialogCallback>(frame));
}

}  // namespace tolvan::shell
