#include "core/plugins/tolvan-agent-plugin-db/core/common/sessiontls/session_tls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/tls/testcert.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::sessiontls {
namespace {

namespace fs = std::filesystem;

// The ClickHouse tab's files and the other dialects' folders are made side by
// side in one root: each session has a folder of its own, and one session's
// end takes only its own.
TEST(SessionTls, SessionsOfEveryDialectGetFoldersOfTheirOwn) {
  testpeer::TempDir root("sessiontls");
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = root.path(); });
  testpeer::TempDir certs("sessiontls-certs");
  auto set = tls::testcert::Make(certs.path());

  common::ConnConf conf;
  conf.sslConfig.mode = common::SSLMode::VerifyChain;
  conf.sslConfig.ca = util::Base64StdEncode(set.caPem);
  auto [first, endFirst] = WithCancel(Context::Background());
  Files a = Write(first, conf);

  common::SessionTlsFolder other;
  std::string mine = other.Write("ca.pem", set.caPem);
  auto [second, endSecond] = WithCancel(Context::Background());
  other.Keep(second);

  ASSERT_TRUE(fs::exists(a.caFile));
  EXPECT_NE(fs::path(a.caFile).parent_path(), fs::path(mine).parent_path());
  endFirst();
  EXPECT_FALSE(fs::exists(a.caFile));
  EXPECT_TRUE(fs::exists(mine)) << "the other session's CA went with the first session";
  endSecond();
  EXPECT_FALSE(fs::exists(mine));
}

TEST(SessionTls, RefusalsLeaveNothingBehind) {
  testpeer::TempDir root("sessiontls");
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = root.path(); });
  common::ConnConf conf;
  conf.sslConfig.mode = common::SSLMode::VerifyChain;
  conf.sslConfig.ca = util::Base64StdEncode("not a certificate");
  EXPECT_THROW(
      {
        try {
          Write(Context::Background(), conf);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "failed to append CA cert");
          throw;
        }
      },
      std::exception);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(common::SessionTlsRoot()) || fs::is_empty(common::SessionTlsRoot(), ec));
}

}  // namespace
}  // namespace tolvan::sessiontls
