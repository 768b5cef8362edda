// Small helpers of the repository plugin's tests (header-only).
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::repository::test_support {

// The file's bytes; "" when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of what fn throws; "" when it throws nothing.
inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs the git command line (no user configuration) and returns its output
// without the final line end.
inline std::string Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testpeer::FindProgram({"git"})};
  argv.insert(argv.end(), args.begin(), args.end());
  testpeer::ProcessOptions o;
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@t"}, {"HOME", "/nonexistent"}};
  std::string out = testpeer::Run(argv, o);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tolvan::repository::test_support
