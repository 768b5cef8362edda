// File operations of the hot update.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace tolvan::master {

// Writes the value as compact JSON to a temporary file beside path and
// renames it over path, so readers see the old or the new file whole.
void writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value);
// Runs op (which throws on failure) up to 6 times, waiting 100, 200, 400,
// 800 and 1600 ms between tries; rethrows the last failure.
void retryFileOp(const std::function<void()>& op);
// Removes a file or a folder with everything in it; a missing one is fine.
void removeAllRetried(const std::string& path);
std::string computeFileMD5(const std::string& path);

}  // namespace tolvan::master
