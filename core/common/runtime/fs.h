// Local files and folders: the one way to read a file whole, write bytes to a
// descriptor, replace a file so that readers see the old or the new one whole,
// make and remove folders, and join path parts. Every failure is an
// ErrnoError in the Go form ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::localfs {

// The whole content of the file: "open <path>: ..." or "read <path>: ...".
std::string ReadFile(const std::string& path);
// The same, nullopt when the file does not exist.
std::optional<std::string> ReadFileIfExists(const std::string& path);

// Writes all of data to fd (interrupted writes continue); a failure is
// "write <name>: ...", a write that takes nothing counts as EIO.
void WriteAll(int fd, std::string_view data, const std::string& name);

// Replaces path with data: a temporary file "<path>.tmp-XXXXXX" in the same
// folder gets the bytes and mode, is synced and renamed over path, then the
// folder is synced. A failure at any step removes the temporary file and
// leaves the old file as it was. The folder must exist (see MkdirAll).
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same, but never over an existing file: the complete temporary file is
// linked to path. False (and nothing changed) when path already exists.
bool CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A new file from a mkstemp pattern (its last six characters "XXXXXX"),
// opened for reading and writing, close-on-exec, mode 0600; the pattern
// becomes its name. Returns the descriptor: "open <pattern>: ..." on failure.
int CreateTemp(std::string& pattern);

// Makes dir and its missing parents with mode (before the umask); a part that
// is a file fails with "mkdir <part>: not a directory".
void MkdirAll(const std::string& dir, mode_t mode);
// Removes a file or a folder with everything in it; a missing one is fine.
// "unlinkat <path>: ..." on failure.
void RemoveAll(const std::string& path);

// a + "/" + b, with one separator between them; an empty part gives the other.
std::string Join(std::string_view a, std::string_view b);
// The folder part of path: "." for a bare name, "/" for a child of the root.
std::string Dir(const std::string& path);

namespace testing {
// Called by WriteFileAtomic and CreateFileAtomic with the temporary file's
// name once it is complete and synced, before it is put in place. Tests use
// it to stop the process at that point; empty clears it.
void SetBeforePublishHook(std::function<void(const std::string& tmp)> hook);
}  // namespace testing

}  // namespace tolvan::localfs
