/*
 * Turns exceptions into text and passes finished log lines to one shared spdlog logger. The logger
 * is built on first use, writes to standard error, and is reached through Logger() by writes and
 * settings alike.
 */
#include "core/common/runtime/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "core/common/runtime/error.h"

namespace tolvan {

// Rethrows the exception being handled to learn its type, so call it only inside a catch block;
// with none in flight, the bare throw ends the process.
std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string ExceptionMessage(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return CurrentExceptionMessage();
  }
}

namespace log {
namespace {

std::shared_ptr<spdlog::logger>& Logger() {
  // Never destroyed: detached tasks may still log while the process exits.
  static auto* logger = new std::shared_ptr<spdlog::logger>([] {
    auto l = std::make_shared<spdlog::logger>("tolvan", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%Y/%m/%d %H:%M:%S.%e %^%l%$ %v");
    l->set_level(spdlog::level::info);
    // Lines below warn may stay buffered until a warn or error line, or Flush, pushes them out.
    l->flush_on(spdlog::level::warn);
    return l;
  }());
  return *logger;
}

}  // namespace

void Write(Level level, std::string_view line) {
  switch (level) {
    case Level::Debug:
      Logger()->debug(line);
      break;
    case Level::Info:
      Logger()->info(line);
      break;
    case Level::Warn:
      Logger()->warn(line);
      break;
    case Level::Error:
      Logger()->error(line);
      break;
  }
}

void SetFile(const std::string& path) {
  // false means append: lines from earlier runs stay in the file.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  Logger()->sinks().push_back(sink);
}

void Flush() { Logger()->flush(); }

void SetDebug(bool on) { Logger()->set_level(on ? spdlog::level::debug : spdlog::level::info); }

}  // namespace log
}  // namespace tolvan
