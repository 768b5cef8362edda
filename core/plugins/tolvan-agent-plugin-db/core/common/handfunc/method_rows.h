// A dialect's method table as one ordered list: each row files one request
// method of the dialect, or registers a group of shared handlers. The order
// is the table's: a later registration of a name replaces the earlier one.
#pragma once

#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::handfunc {

using Method = void (*)(const rpc::ConnPtr& conn, const packet::Packet& p);

// A method of the dialect, or (fn null) a step that registers a group of
// shared handlers.
struct MethodRow {
  const char* name;
  Method fn;
  void (*group)(const rpc::ConnPtr& conn) = nullptr;
};

// Files every row in order, each method as an asynchronous handler.
inline void RegisterMethodRows(const rpc::ConnPtr& conn, const std::vector<MethodRow>& rows) {
  for (const MethodRow& r : rows) {
    if (r.fn)
      conn->HandleFuncAsync(r.name, r.fn);
    else if (r.group)
      r.group(conn);
  }
}

}  // namespace tolvan::handfunc
