// The key detail view's and the key browser's changes: one key's details,
// setting a string, expiry, rename, delete, the batches by prefix, and new keys.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"

namespace tolvan::redis::core {

// Strings above this are not read into "getKeyInfo": their base64 would not
// fit into one message from the page, which could then only save a cut value.
inline constexpr int64_t kMaxShownValue = 3 * 1024 * 1024;

void getKeyInfoHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void setHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void setTTLHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void renameHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void delHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void batchRenamePrefixHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void batchDeleteHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void batchSetHandle(const rpc::ConnPtr& conn, const packet::Packet& req);
void createKeyHandle(const rpc::ConnPtr& conn, const packet::Packet& req);

// The keys, then every name under each prefix (SCAN COUNT 1000; on a cluster
// every node with its own cursor), each name once in first-seen order.
std::vector<std::string> CollectPrefixed(const Context& ctx, RedisCli& cli, const std::vector<std::string>& keys,
                                         const std::vector<std::string>& prefixes);

}  // namespace tolvan::redis::core
