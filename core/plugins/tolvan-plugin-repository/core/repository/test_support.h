// Small helpers of the repository plugin's tests (header-only).
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <chrono>

#include <gtest/gtest.h>

#include "core/common/testpeer/stall_relay.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"
#include "core/plugins/tolvan-plugin-repository/core/sync/sync.h"

namespace tolvan::repository::test_support {

// The file's bytes; "" when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of what fn throws; "" when it throws nothing.
inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Runs the git command line (no user configuration) and returns its output
// without the final line end.
inline std::string Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testpeer::FindProgram({"git"})};
  argv.insert(argv.end(), args.begin(), args.end());
  testpeer::ProcessOptions o;
  o.env = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@t"}, {"HOME", "/nonexistent"}};
  std::string out = testpeer::Run(argv, o);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A sync through relay whose remote falls silent: the first sync (relay
// passing all) writes the file, the next one, stalled, fails within 10 s
// with want in its text and leaves what stored() reads as it was, and once
// the relay passes all again the source is free for the next sync. The
// silence limit is 1 s for the stalled sync only: a busy server may well
// take longer than that to answer the others.
inline void ExpectStalledSyncFails(model::MemberAssetSyncRequest req, testpeer::StallRelay& relay,
                                   const std::function<std::string()>& stored, const std::string& want) {
  model::AssetConfModel a;
  a.id = std::string(64, 'a');  // an answer longer than what the relay passes
  a.updated = 5;
  req.list = {a};
  relay.SetStalling(false);
  EXPECT_TRUE(sync::Sync(req).empty());
  const std::string before = stored();
  relay.SetStalling(true);
  req.list[0].id = "b";
  repository::SetTransferLimits({std::chrono::seconds(1), std::chrono::seconds(20)});
  auto t0 = std::chrono::steady_clock::now();
  std::string err = ErrorOf([&] { sync::Sync(req); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  repository::SetTransferLimits({});
  EXPECT_EQ(relay.Stalled(), 1);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(stored(), before);
  relay.SetStalling(false);
  EXPECT_EQ(sync::Sync(req).size(), 1u) << "the source is free again";
}

}  // namespace tolvan::repository::test_support
