// The process logger: one logger, levels Debug, Info, Warn and Error, one line
// per call. Debug lines are dropped unless SetDebug(true) was called. Tokens,
// keys and passwords are never passed to it.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace tolvan::log {

enum class Level { Debug, Info, Warn, Error };

void Write(Level level, std::string_view line);
// Sends the log to a file as well as standard error (the shell keeps its own file).
void SetFile(const std::string& path);
void Flush();
// Whether Debug lines are written.
void SetDebug(bool on);

template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  Write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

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
