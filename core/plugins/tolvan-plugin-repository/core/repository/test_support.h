// Small helpers of the repository plugin's tests (header-only).
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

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

}  // namespace tolvan::repository::test_support
