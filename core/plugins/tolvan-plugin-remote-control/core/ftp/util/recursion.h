// The walker bound to the local disk and to any file client, and the copy
// of one file inside one client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/util/fileiterator/fileiterator.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"

namespace tolvan::remotecontrol::ftputil {

using common_file_browser::FileClient;
using common_file_browser::FileInfo;

// A local entry's status as the local walk sees it (links not followed
// below the roots).
struct LocalStat {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode
  std::chrono::system_clock::time_point modTime;
  bool isDir = false;
};

using LocalIterator = fileiterator::FileIterator<LocalStat>;
using CommonIterator = fileiterator::FileIterator<FileInfo>;

// Listing in byte order of the names, entries read without following links
// (so a link to a folder is not entered); a root's status follows links.
void RecursionLocal(const Context& ctx, const std::vector<std::string>& roots, bool isDeep, bool errorContinue,
                    LocalIterator::Callback callback, LocalIterator::ErrCallback errCallback);

// The same through a file client. Clients that report links to folders as
// folders have them entered, except a link whose real path is the folder
// being listed, a folder above it, or a folder the walk came through to
// reach it: that one is reported as "symbolic link loop: <path>" (which
// ends a walk without errorContinue), so a walk always ends. A listing's
// names that are no child of the folder (ReadDirWithRefused) are not walked:
// each goes to errCallback as "refused name in the listing of <folder>:
// <name>", with the folder's path, and ends nothing.
void RecursionCommon(const Context& ctx, FileClient& client, const std::vector<std::string>& roots, bool isDeep,
                     bool errorContinue, CommonIterator::Callback callback, CommonIterator::ErrCallback errCallback);

// Copies one file within one client in blocks of 65,535 bytes, the context
// checked before each write. The target is truncated first: source and
// target must be different files. A cancelled copy leaves the bytes written
// so far.
void CopyFileCommon(const Context& ctx, FileClient& client, const std::string& src, const std::string& target);

}  // namespace tolvan::remotecontrol::ftputil
