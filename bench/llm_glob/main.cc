// Times "**/*" over a tree of 100,000 files, ordered newest first as the glob
// tool orders it, beside `find T -type f -printf '%T@ %p\n' | sort -rn` in the
// same run. Goal: within 2x of find.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/local_files.h"

using namespace tolvan;
using namespace tolvan::repository::tools;

int main() {
  testpeer::TempDir dir("glob-bench-");
  for (int d = 0; d < 100; d++) {
    std::string sub = dir.path() + "/d" + std::to_string(d);
    ::mkdir(sub.c_str(), 0755);
    for (int f = 0; f < 1000; f++) {
      int fd = ::open((sub + "/f" + std::to_string(f) + ".txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  auto files = NewLocalFileManager();
  auto t0 = std::chrono::steady_clock::now();
  auto matches = files->Glob(Context(), dir.path(), "**/*");
  auto sorted = sortGlobMatchesByModTime(Context(), files, matches);
  auto t1 = std::chrono::steady_clock::now();
  std::string cmd = "find " + dir.path() + " -type f -printf '%T@ %p\\n' | sort -rn > /dev/null";
  int rc = std::system(cmd.c_str());
  auto t2 = std::chrono::steady_clock::now();
  double glob = std::chrono::duration<double>(t1 - t0).count();
  double find = std::chrono::duration<double>(t2 - t1).count();
  std::printf("glob **/* newest first: %zu paths in %.3f s; find | sort: %.3f s (rc %d); ratio %.2f\n",
              sorted.size(), glob, find, rc, glob / find);
  return 0;
}
