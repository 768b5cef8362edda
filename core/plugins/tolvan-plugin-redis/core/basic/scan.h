// The key browser's pages: the names of one page (all keys, or those that
// match a pattern, on a single server or over a cluster's masters), each
// key's type, time to live, memory and string value, and the tree of
// directories the names fold into at a separator.
//
// A filtered page continues exactly where the last one stopped: names found
// beyond the page's limit wait in the session for the next page, which asks
// with the cursor handed out. Cluster scans keep one cursor per node (by node
// id) in the session; a node that reached its end is not scanned again until
// a scan starts from 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"
#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"
#include "proto_model/redis_scan.pb.h"

namespace tolvan::redis::basic {

using core::RedisCli;

// One page. A limit below 1 gives an empty page at once; an empty pattern
// is "*"; a batchSize below 1 means 10000.
proto_model::ScanResult ScanTopLevelKeysWithInfo(const Context& ctx, rpc::SessionMap& session, RedisCli& cli, int db,
                                                 uint64_t cursor, int64_t limit, std::string pattern, int batchSize,
                                                 const std::string& separator, bool showValue);

// A glob that matches the text literally ("*" as "[*]", "?" as "[?]", "["
// as "[[]", "]" as "[]]").
std::string EscapeRedisPattern(std::string_view text);

// The inner steps, open for tests.

struct ScanBatch {
  uint64_t cursor = 0;
  std::vector<std::string> keys;
};

// The reply of the scan script: {cursor as integer or decimal text, list of
// names}; "invalid lua script result format", "invalid cursor type in lua
// script result", "invalid keys format in lua script result".
ScanBatch parseLuaScanResult(const redisclient::Value& v);

// SCANs run on the server by one EVAL: at most iterations SCANs of count,
// ending early at cursor 0 or once limit (when above 0) names are found; all
// names of the last SCAN are returned. Throws what EVAL threw.
ScanBatch scanWithLuaInternal(const Context& ctx, redisclient::Cmdable& node, uint64_t cursor, const std::string& pattern,
                              int64_t count, int64_t limit, int64_t iterations);

// How many SCANs one EVAL may run: about 200,000 slots in all, so that one
// script never holds the server long.
int64_t ScanIterations(int64_t count);

// Type, time to live, memory and (showValue) the string values of the names,
// in batches of batchSize; entries in the order of names.
std::vector<proto_model::KeyInfo> batchGetRegularKeyInfo(const Context& ctx, RedisCli& cli,
                                                         const std::vector<std::string>& names, int batchSize,
                                                         bool showValue);

// Folds the entries (names sorted) at the separator into directories; the
// top-level entries in order of first appearance.
void FoldKeyTree(std::vector<proto_model::KeyInfo>& entries, const std::string& separator,
                 google::protobuf::RepeatedPtrField<proto_model::KeyInfo>& top);

// The "keys=" count of "db<n>" in INFO's Keyspace section, or -1.
int64_t KeyspaceCount(const std::string& info, int db);

}  // namespace tolvan::redis::basic
