// The key browser's requests: "getData" (one page of keys with their
// details, as the protobuf ScanResult) and "scan" (one SCAN's names).
#pragma once

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::redis::core {

// Names per pipeline of key details.
inline constexpr int kKeyInfoBatch = 5000;

void getDataHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void scanHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

}  // namespace tolvan::redis::core
