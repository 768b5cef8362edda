// Update packages for the hot update's tests: real ones made with Debian's
// 7zip from a staging folder, and hostile ones (names and entry types 7-Zip
// will not store) written entry by entry with libarchive's 7z writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/testpeer/testpeer.h"

namespace tolvan::master::testutil {

struct ArchiveFile {
  std::string name = "";
  std::string content = "";
  mode_t mode = 0644;
  std::string link = "";  // a symbolic link to this target instead of a file
};

// A 7z package of the files, made by 7zz in dir; returns its path.
inline std::string Make7z(const std::string& dir, const std::string& archiveName, const std::vector<ArchiveFile>& files) {
  namespace fs = std::filesystem;
  fs::path stage = fs::path(dir) / ("stage-" + archiveName);
  fs::remove_all(stage);
  fs::create_directories(stage);
  for (auto& f : files) {
    fs::path p = stage / f.name;
    fs::create_directories(p.parent_path());
    if (!f.link.empty()) {
      fs::create_symlink(f.link, p);
      continue;
    }
    std::ofstream(p, std::ios::binary) << f.content;
    fs::permissions(p, fs::perms(f.mode));
  }
  std::string out = (fs::path(dir) / archiveName).string();
  fs::remove(out);
  testpeer::ProcessOptions opt;
  opt.workDir = stage.string();
  testpeer::Run({testpeer::FindProgram({"7zz"}), "a", "-bso0", "-bsp0", "-snl", out, "."}, opt);
  fs::remove_all(stage);
  return out;
}

struct RawEntry {
  std::string name = "";
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content = "";
  std::string link = "";
};

inline std::string WriteRaw7z(const std::string& path, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw Error(archive_error_string(a));
  for (auto& r : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    archive_entry_set_filetype(e, r.type);
    archive_entry_set_perm(e, r.perm);
    if (!r.link.empty()) archive_entry_set_symlink(e, r.link.c_str());
    archive_entry_set_size(e, la_int64_t(r.content.size()));
    archive_write_header(a, e);
    if (!r.content.empty()) archive_write_data(a, r.content.data(), r.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return path;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tolvan::master::testutil
