// Unpacking an update package (7z) into a folder: every entry stays inside
// it, links are refused, and what it may write is capped.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan::master {

// What a package may unpack to at most, so a hostile archive cannot fill
// the disk: bytes written and entries in the archive.
struct extractLimits {
  uint64_t maxBytes = uint64_t(2) << 30;
  uint64_t maxEntries = 20000;
};

void extractSevenZipArchive(const std::string& archivePath, const std::string& destination,
                            const extractLimits& limits = {});
// The entry's safe relative path, "" for an entry to skip; throws for a
// name that could leave the destination.
std::string sanitizeArchiveEntryPath(const std::string& name);

}  // namespace tolvan::master
