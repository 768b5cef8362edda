// The grid's transactions on a server that rolls a transaction back at a lock
// wait time-out (the editor binary's server): the backend must notice that
// the transaction is gone.
#include <gtest/gtest.h>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/editor_testing.h"

namespace tolvan::mysql {
namespace {

TEST(MysqlGridTxTimeoutPeerTest, AnEditAfterTheServerEndedTheTransactionChangesNothing) {
  editortest::StartBackend();
  auto& db = editortest::Server();
  auto args = editortest::Args();
  args["rootUser"] = db.rootUser();
  args["rootPassword"] = db.rootPassword();
  args["client"] = testpeer::FindProgram({"mariadb", "mysql"});
  auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "mysql-grid", "lockTimeout", args.dump());
  EXPECT_TRUE(r.ok) << r.output;
}

}  // namespace
}  // namespace tolvan::mysql
