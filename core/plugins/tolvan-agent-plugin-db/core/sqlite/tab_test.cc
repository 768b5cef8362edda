// The SQLite tab driven by the page client through the backend's pipeline,
// on files the sqlite3 client makes and reads back.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/bootstrap/bootstrap.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::sqlite {
namespace {

std::optional<common::Version>& probedVersion() {
  static std::optional<common::Version> v;
  return v;
}
std::mutex probeMu;

class SqliteTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& be = pageclient::Backend::Shared();
    be.Register("database", bootstrap::RegisterInProcessRoutes);
    // The tab's own start, with a look at the version it stores.
    be.Register("sqliteprobe", [](const http::RegisterFunc& reg) {
      reg("/sqlite/ws", [](http::ResponseWriter& w, http::Request& r) {
        auto att = std::make_shared<AttachmentsPtr>();
        handfunc::InitRpc(
            w, r, [att](const Context&, common::ConnConf c) { return CreatePool(*att, std::move(c)); },
            [att](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
              connectCallback(*att, pool, conn);
              std::lock_guard l(probeMu);
              probedVersion() =
                  std::any_cast<common::Version>(*conn->Session().Load(std::string(handfunc::kVersionKey)));
            });
      });
    });
  }

  void SetUp() override { dir_ = std::make_unique<testpeer::TempDir>("sqlite-tab"); }

  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  // Runs SQL with the sqlite3 client on a file of the test folder; its output.
  std::string Sql(const std::string& file, const std::string& sql) const {
    static const std::string sqlite3 = testpeer::FindProgram({"sqlite3"});
    return testpeer::Run({sqlite3, "-batch", Path(file), sql}, {});
  }
  void Run(const std::string& scenario, nlohmann::json args = {}) {
    args["dir"] = dir_->path();
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "sqlite", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }

  std::unique_ptr<testpeer::TempDir> dir_;
};

TEST_F(SqliteTabTest, OpensTheFileWithItsAttachmentsAndListsThem) {
  Sql("main.db", "create table t(id integer primary key, v text);");
  Sql("aux.db", "create table at(id integer primary key, v text);");
  Run("attached");
}

TEST_F(SqliteTabTest, FailedStartsCloseWithTheirErrorAndCreateNoFile) {
  Sql("main.db", "create table t(id integer primary key);");
  Sql("aux.db", "create table a(id integer primary key);");
  Run("refusals");
  EXPECT_FALSE(std::filesystem::exists(Path("missing.db")));
}

TEST_F(SqliteTabTest, AttachesAndDetachesDatabasesWithViews) {
  Sql("main.db", "create table t(id integer primary key);");
  Sql("viewed.db", "create view fromfile as select 1;");
  Run("databases");
  // The view saved in "a b" lives in its file.
  EXPECT_EQ(Sql("o'b.db", "select name from sqlite_master where type = 'view';"), "v1\n");
  EXPECT_FALSE(std::filesystem::exists(Path("no")));
}

TEST_F(SqliteTabTest, SavesViewsInOneStepAndReadsTheirSelect) {
  Sql("main.db",
      "create table t(temperature real);\n"
      "create view v as select 1 as a;\n"
      "create view lv as\nselect temperature from t;\n"
      "create view \"quoted\" (\"as\") /* as */ AS select 'as' -- as\n;");
  Run("views");
  EXPECT_EQ(Sql("main.db", "select name from sqlite_master where type = 'view' order by name;"), "quoted\nw\n");
}

TEST_F(SqliteTabTest, ListsUserTablesAndCachesSummaries) {
  Sql("main.db",
      "create table t(id integer primary key autoincrement); insert into t default values;\n"
      "create table sqlite1x(a); create view lv as select 1;");
  Sql("q.db", "create table \"a\"\"b\\c\"(x);");
  Run("tables");
}

TEST_F(SqliteTabTest, StoresTheEngineVersion) {
  Sql("main.db", "create table t(a);");
  std::string want = Sql("main.db", "select sqlite_version();");
  want.pop_back();
  Run("opens", {{"path", "/sqliteprobe/sqlite/ws"}});
  std::lock_guard l(probeMu);
  ASSERT_TRUE(probedVersion().has_value());
  EXPECT_EQ(probedVersion()->String(), want);
}

}  // namespace
}  // namespace tolvan::sqlite
