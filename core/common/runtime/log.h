// The process logger: one logger, levels Info, Warn and Error, one line per
// call. Tokens, keys and passwords are never passed to it.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace tolvan::log {

enum class Level { Info, Warn, Error };

void Write(Level level, std::string_view line);
// Sends the log to a file as well as standard error (the shell keeps its own file).
void SetFile(const std::string& path);
void Flush();

template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tolvan::log
