// Local file operations shared by the plugins: free file names, names and
// sizes for display, content-type sniffing, whole-file reads and writes, file
// owners, the user's download directory, and a local editor whose saves are
// watched.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::fileutil {

// Editor kinds of OpenEditor.
inline constexpr int kEditorXdgOpen = 1;  // xdg-open <path>
inline constexpr int kEditorCustom = 2;   // sh -c <command> <path>: the command sees the path as $0
inline constexpr int kEditorVsCode = 3;   // code <path>
inline constexpr int kEditorSublime = 5;  // subl <path>

// Opens the file in a local editor and watches it in a task of its own: every
// second the modification time is read, and a change calls onChange (after a
// further 500 ms, so the save has finished). When the context ends, or at once
// when the file is missing, the kind is unknown or the editor cannot start,
// onExit is called, exactly once. The editor itself is never stopped here; it
// ends when it likes or with the backend.
void OpenEditor(const Context& ctx, const std::string& path, int editorType, const std::string& customCmd,
                std::function<void()> onChange, std::function<void()> onExit);

// A path like dir/name that does not exist yet: name, then name-1, name-2 ...
// before the extension (a name already ending in -N continues from N).
std::string GenNotExistPath(const std::string& dir, const std::string& name);
// The same with a test of one's own for "taken" (PathExists when empty).
std::string GenNotExistPathBy(const std::string& path, const std::function<bool(const std::string&)>& exists = {});

// The last element after trailing separators are removed; "" for a path
// without any "/" or "\".
std::string GetPathName(std::string_view path);

// True when the path's status can be read (a dangling link is not there).
bool PathExists(const std::string& path);
bool IsExist(const std::string& path);

// 1,536 -> "1.5KB"; counts below 1 KiB (negative ones too) in bytes.
std::string FileSizeConvert(int64_t size);

struct FileType {
  std::string mime;       // "image/png", "text/plain"; "application/octet-stream" when unknown
  std::string extension;  // without the dot: "png", "txt"; "" when unknown
  bool found = false;     // true whenever the sniffer answered
};
// Sniffs the whole content.
FileType DetectFileType(std::string_view data);
// A quick answer for plain text (text/plain or text/csv, as DetectFileType
// names them), in microseconds where DetectFileType takes milliseconds:
// the text checks without the database of formats. nullopt for anything
// else, and for text that begins with punctuation (markup, JSON and other
// formats told by their first characters): ask DetectFileType then. Text
// that merely begins like a format's signature (a mail header, a plotter
// command) is plain text here.
std::optional<FileType> DetectTextFileType(std::string_view data);
// Reads the stream to its end and sniffs it; a read error is thrown.
FileType DetectReaderFileType(myioutil::Reader& r);

std::string ReadFile(const std::string& path);
// Creates missing parent folders (0700) and the file (0600, or truncates it)
// and writes all bytes.
void WriteFile(const std::string& path, std::string_view data);

struct UserGroup {
  std::string uid, gid;
  std::string userName;   // the account's full-name field (may be empty); "" without an account
  std::string groupName;  // "" without a group entry
  bool hasUser = false;   // the owner id has an account entry
  bool hasGroup = false;  // the group id has a group entry
};
UserGroup GetUserGroup(const struct stat& st);

// The first folder of the home directory named download, downloads or 下载 (any
// case), else the home directory. Throws when HOME is unknown; when the home
// cannot be listed, *listErr gets the error and the home is returned.
std::string GetDownloadDir(std::string* listErr = nullptr);

// Replaces \ / : and the double quote with "_" in the name and its extension;
// an empty result, "." or ".." becomes "_".
std::string SanitizeFileName(std::string_view name);

// /var/log/ssh.log -> /var/log/ssh_20250305.log, the date in local time.
std::string AppendDateSuffix(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace tolvan::fileutil
