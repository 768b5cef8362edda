// The value editors of the key detail view: hash, JSON document, list, set,
// sorted-set and stream requests. Values that may hold any bytes travel as
// base64; whole-collection reads refuse collections too large to load.
#pragma once

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::redis::core {

// The most elements a whole-collection read loads.
inline constexpr int64_t kMaxLoadedElements = 100000;

// Files the 41 editor methods in the method table's order.
void registerValueHandlers(const rpc::ConnPtr& conn);

}  // namespace tolvan::redis::core
