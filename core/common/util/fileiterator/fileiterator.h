// One walker for every recursive file operation (delete, chmod, copy, the
// transfers of folders, zip downloads). It knows nothing of files: the
// caller gives it a lister, a finder, a directory test and a child-path
// builder, and does its work in a callback per visited entry.
//
// Errors are exceptions: a finder, lister or callback fails by throwing.
// The end of input (myioutil::EofError) counts as no error wherever it is
// thrown. The walk runs in the calling thread; only the context is shared,
// and cancelling it stops the walk at its next check.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/context.h"

namespace tolvan::fileiterator {

// True when the error is the end of input, which a walk treats as success.
bool IsEndOfInput(const std::exception_ptr& err);

// Runs fn and returns what it threw, or null; the end of input is null.
std::exception_ptr Capture(const std::function<void()>& fn);

template <typename T>
class FileIterator;

// One waiting entry of a breadth-first walk.
template <typename T>
struct dfItem {
  int idx = 0;
  int level = 0;
  std::string path;
  T value;
};

template <typename T>
class FileIterator {
 public:
  using ChildrenFunc = std::function<std::vector<T>(const std::string& path)>;
  using FindFunc = std::function<T(const std::string& path)>;
  using IsDirFunc = std::function<bool(const T&)>;
  using PathFunc = std::function<std::string(const std::string& parent, const T&)>;
  using Callback = std::function<void(FileIterator&, const std::string& path, const T&)>;
  using ErrCallback = std::function<void(FileIterator&, const std::string& path, const T&, std::exception_ptr)>;

  int CurrentRootIdx = 0;
  std::string CurrentRoot;
  int CurrentIdx = 0;
  int CurrentLevel = 0;

  std::vector<std::string> roots;
  bool isDeep = false;
  bool errorContinue = false;
  Context ctx;
  ChildrenFunc childrenFunc;
  FindFunc findFunc;
  IsDirFunc isDirFunc;
  PathFunc pathFunc;
  Callback callback;
  ErrCallback errCallback;

  // Walks every root in order. Throws the error that stopped the walk;
  // returns normally when every root was walked (with errorContinue, also
  // after a cancellation, which is then reported for each remaining root).
  void Start() {
    for (size_t i = 0; i < roots.size(); i++) {
      CurrentRootIdx = int(i);
      CurrentRoot = roots[i];
      CurrentLevel = 0;
      CurrentIdx = int(i);
      T entry{};
      if (auto err = Capture([&] { entry = findFunc(roots[i]); })) {
        report(roots[i], entry, err);
        if (!errorContinue) std::rethrow_exception(err);
        continue;
      }
      auto err = isDeep ? df(roots[i], entry, 0, 0) : bf(roots[i], entry);
      if (err) {
        report(roots[i], entry, err);
        if (!errorContinue) std::rethrow_exception(err);
      }
    }
  }

 private:
  void report(const std::string& path, const T& entry, const std::exception_ptr& err) {
    if (errCallback) errCallback(*this, path, entry, err);
  }

  std::exception_ptr cancelled() const {
    if (!ctx.Done()) return nullptr;
    return Capture([&] { ctx.ThrowIfDone(); });
  }

  // Lists path and reports a failure; null when the walk may go on.
  std::exception_ptr list(const std::string& path, const T& entry, std::vector<T>& out) {
    auto err = Capture([&] { out = childrenFunc(path); });
    if (!err) return nullptr;
    report(path, entry, err);
    return errorContinue ? nullptr : err;
  }

  std::exception_ptr visit(const std::string& path, const T& entry) {
    auto err = Capture([&] { callback(*this, path, entry); });
    if (!err) return nullptr;
    report(path, entry, err);
    return errorContinue ? nullptr : err;
  }

  // Every entry before its children, a level at a time.
  std::exception_ptr bf(const std::string& root, const T& entry) {
    std::deque<dfItem<T>> queue;
    queue.push_back(dfItem<T>{0, 0, root, entry});
    while (!queue.empty()) {
      if (auto err = cancelled()) return err;
      dfItem<T> item = std::move(queue.front());
      queue.pop_front();
      CurrentLevel = item.level;
      CurrentIdx = item.idx;
      if (auto err = visit(item.path, item.value)) return err;
      if (!isDirFunc(item.value)) continue;
      std::vector<T> children;
      if (auto err = list(item.path, item.value, children)) return err;
      for (size_t k = 0; k < children.size(); k++) {
        std::string childPath = pathFunc(item.path, children[k]);
        queue.push_back(dfItem<T>{int(k), item.level + 1, std::move(childPath), std::move(children[k])});
      }
    }
    return nullptr;
  }

  // Every directory after all its contents (post-order).
  std::exception_ptr df(const std::string& path, const T& entry, int level, int idx) {
    if (auto err = cancelled()) return err;
    CurrentLevel = level;
    CurrentIdx = idx;
    if (isDirFunc(entry)) {
      std::vector<T> children;
      if (auto err = list(path, entry, children)) return err;
      for (size_t k = 0; k < children.size(); k++) {
        if (auto err = cancelled()) return err;
        if (auto err = df(pathFunc(path, children[k]), children[k], level + 1, int(k))) return err;
      }
      CurrentLevel = level;
      CurrentIdx = idx;
    }
    return visit(path, entry);
  }
};

}  // namespace tolvan::fileiterator
