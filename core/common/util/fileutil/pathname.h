// Lexical path helpers of the package (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace tolvan::fileutil::internal {

// The shortest equivalent path: "//a/./b/../c/" -> "/a/c"; "" -> ".".
std::string Clean(std::string_view path);
// All but the last element, cleaned; "." for a bare name.
std::string Dir(std::string_view path);
// The last element after trailing slashes are removed.
std::string Base(std::string_view path);
// dir/name, or name alone when dir is "" or ".".
std::string JoinOptionalDir(const std::string& dir, const std::string& name);

}  // namespace tolvan::fileutil::internal
