// The guard against unexpected failures with which every handler and every
// task of a connection runs: the page is told ("error" with "panic：..."), and
// the connection is closed.
#include <functional>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::rpc {

namespace {

// Failures of the answer or the close other than the connection being gone.
void Attempt(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ConnClosedError&) {
    // Nobody is left to answer: nothing to report.
  } catch (...) {
    log::Error("rpc {}: {}", what, CurrentExceptionMessage());
  }
}

// A handler or task that fails because the page has gone (its Reply or Send
// met a closed connection) has met the normal end of the tab, not a fault.
bool EndedWithTheConnection(const ConnPtr& conn, std::exception_ptr failure) {
  if (conn->IsClosed()) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const ConnClosedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Error PanicError(std::exception_ptr failure) {
  std::string text = "unknown failure";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      text = CurrentExceptionMessage();
    }
  }
  return Error("panic\xef\xbc\x9a" + text);  // U+FF1A FULLWIDTH COLON
}

void ReplyPanicAndClose(const ConnPtr& conn, const packet::Packet& request, std::exception_ptr failure) {
  Error err = PanicError(failure);
  if (EndedWithTheConnection(conn, failure)) {
    log::Debug("rpc handler of {} (id {}) ended with its connection: {}", request.Method(), request.Id(), err.what());
    return;
  }
  log::Error("rpc handler panic: {}\nwhile handling {} (id {})", err.what(), request.Method(), request.Id());
  Attempt("panic reply", [&] { conn->Reply("error", std::string_view(err.what()), request); });
  Attempt("panic close", [&] { conn->Close(std::make_exception_ptr(err)); });
}

void SendPanicAndClose(const ConnPtr& conn, std::exception_ptr failure) {
  Error err = PanicError(failure);
  if (EndedWithTheConnection(conn, failure)) {
    log::Debug("rpc task ended with its connection: {}", err.what());
    return;
  }
  log::Error("rpc task panic: {}", err.what());
  Attempt("panic push", [&] { conn->Send("error", std::string_view(err.what())); });
  Attempt("panic close", [&] { conn->Close(std::make_exception_ptr(err)); });
}

void GoSafe(const ConnPtr& conn, std::function<void()> fn) {
  Go("rpc task", [conn, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      SendPanicAndClose(conn, std::current_exception());
    }
  });
}

}  // namespace tolvan::rpc
