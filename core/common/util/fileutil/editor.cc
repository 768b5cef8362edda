/*
 * Opens a file in an editor and watches it from a background task by polling its modification
 * time. The time is read before the editor starts, so the first save already counts as a change.
 * Each change seen calls onChange, and the loop runs until the context ends, whatever the editor
 * process does. onExit is called when the watch is over.
 */
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/fileutil/fileutil.h"

namespace tolvan::fileutil {
namespace {

using namespace std::chrono_literals;

int64_t ModTimeMs(const struct stat& st) {
  // Whole milliseconds, the rest cut off: 5 s and 1999999 ns give 5001.
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::vector<std::string> EditorCommand(int editorType, const std::string& customCmd, const std::string& path) {
  switch (editorType) {
    case kEditorXdgOpen:
      return {"xdg-open", path};
    case kEditorCustom:
      // The shell hands the first argument after the command text over as $0, so customCmd finds
      // the path there.
      return {"sh", "-c", customCmd, path};
    case kEditorVsCode:
      return {"code", path};
    case kEditorSublime:
      return {"subl", path};
    default:
      return {};
  }
}

bool StartEditor(const std::vector<std::string>& argv) {
  try {
    // Not waited for: the editor lives on its own and is reaped when it ends.
    executil::ExecProcess(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    return true;
  } catch (const std::exception& e) {
    log::Warn("start editor {} failed: {}", argv[0], e.what());
    return false;
  }
}

// Calls the exit function when the watch ends, whichever way it ends.
class ExitOnce {
 public:
  explicit ExitOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ExitOnce() {
    if (!fn_) return;
    // An exception that leaves a destructor ends the program, so a handler's failure is logged
    // here.
    try {
      fn_();
    } catch (const std::exception& e) {
      log::Warn("editor exit handler failed: {}", e.what());
    }
  }

 private:
  std::function<void()> fn_;
};

void WatchEditor(const Context& ctx, const std::string& path, int editorType, const std::string& customCmd,
                 const std::function<void()>& onChange, const std::function<void()>& onExit) {
  // Declared before the first return, so a missing file, an unknown editor type or a failed start
  // also leads to onExit.
  ExitOnce exit(onExit);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  int64_t last = ModTimeMs(st);
  auto argv = EditorCommand(editorType, customCmd, path);
  if (argv.empty() || !StartEditor(argv)) return;
  while (!ctx.Done()) {
    if (ctx.WaitFor(1s)) break;
    // A file that is gone for a moment, as when a save replaces it, does not end the watch.
    if (::stat(path.c_str(), &st) != 0) continue;
    int64_t now = ModTimeMs(st);
    if (now == last) continue;
    // Give the editor time to finish writing before the change is taken.
    std::this_thread::sleep_for(500ms);
    if (onChange) {
      try {
        onChange();
      } catch (const std::exception& e) {
        log::Warn("editor change handler failed: {}", e.what());
      }
    }
    // This is the time read before the pause, so a write during the pause or the handler is picked
    // up by the next poll.
    last = now;
  }
}

}  // namespace

void OpenEditor(const Context& ctx, const std::string& path, int editorType, const std::string& customCmd,
                std::function<void()> onChange, std::function<void()> onExit) {
  Go("open-editor", [=] { WatchEditor(ctx, path, editorType, customCmd, onChange, onExit); });
}

}  // namespace tolvan::fileutil
