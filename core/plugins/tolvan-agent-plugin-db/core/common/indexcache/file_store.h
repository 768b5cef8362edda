// Catalogue lists kept on disk so that a new session with the same
// connection settings shows its tree at once: one file per identity text
// (connection settings and object name), named by the lower-case hex MD5 of
// that text, in the folder "indexes" of the database plugin's data folder.
// Files are private to the user (0600 in a 0700 folder) and replaced whole:
// a reader sees the old or the new content, never a torn one. Nothing here
// throws: a file that cannot be read is simply absent, and a failed write
// only costs a later server read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvan::indexcache {

// The folder of the files (created on the first write).
std::string Dir();
// The file of an identity text.
std::string PathOf(std::string_view identity);
// The whole file, or nullopt when it is missing or unreadable.
std::optional<std::string> Read(std::string_view identity);
// Writes a temporary file beside the target and renames it over the target;
// false when that failed (nothing is left behind).
bool Write(std::string_view identity, std::string_view content);
// Removes the file; a missing file is no failure.
void Remove(std::string_view identity);

}  // namespace tolvan::indexcache
