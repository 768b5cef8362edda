/*
 * Answers the page's two key-listing requests. Both handlers decode the request, take the
 * session's shared client for the database from getRedisCli and send one reply: getDataHandle a
 * page of top-level keys with their details, scanHandle the bare names of a single SCAN step.
 * Decoding, connecting and scanning all happen inside the try, so an exception from them becomes a
 * Fail reply to the same request.
 */
#include "core/plugins/tolvan-plugin-redis/core/scan_handle.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-plugin-redis/core/basic/scan.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/plugins/tolvan-plugin-redis/core/session.h"

namespace tolvan::redis::core {

void getDataHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    int db = 0, limit = 0;
    uint64_t offset = 0;
    std::string pattern, separator, prefix;
    bool showValue = false;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Uint("offset", offset);
      f.Int("limit", limit);
      f.Text("pattern", pattern);
      f.Text("separator", separator);
      f.Text("prefix", prefix);
      f.Bool("showValue", showValue);
    }
    RedisCliPtr cli = getRedisCli(conn, db);
    // Values of a page would need one MGET per slot of a cluster.
    if (cli->IsCluster()) showValue = false;
    proto_model::ScanResult page = basic::ScanTopLevelKeysWithInfo(conn->Ctx(), conn->Session(), *cli, db, offset, limit,
                                                                   pattern, kKeyInfoBatch, separator, showValue);
    auto* keys = page.mutable_keys();
    // SCAN returns keys in no useful order, so the page is sorted by key. This orders only the
    // keys within one page, not one page against the next.
    std::stable_sort(keys->begin(), keys->end(),
                     [](const proto_model::KeyInfo& a, const proto_model::KeyInfo& b) { return a.key() < b.key(); });
    Success(conn, req, page);
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

void scanHandle(const rpc::ConnPtr& conn, const packet::Packet& req) {
  try {
    int db = 0;
    uint64_t offset = 0;
    int64_t limit = 0;
    std::string pattern;
    {
      RequestFields f(req.Bytes());
      f.Int("db", db);
      f.Text("pattern", pattern);
      f.Uint("offset", offset);
      f.Int("limit", limit);
    }
    RedisCliPtr cli = getRedisCli(conn, db);
    redisclient::ScanPage p = cli->Cmd().Scan(conn->Ctx(), offset, pattern, limit);
    nlohmann::json names = nlohmann::json::array();
    // Redis keys may hold any bytes, while the JSON library throws on invalid UTF-8 when it writes
    // text out, so each name is converted first.
    for (auto& k : p.keys) names.push_back(strutil::ToUtf8Name(k));
    Success(conn, req, names);
  } catch (const std::exception& e) {
    Fail(conn, req, e);
  }
}

}  // namespace tolvan::redis::core
