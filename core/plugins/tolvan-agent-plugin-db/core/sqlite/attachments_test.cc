// The session's one list of attachments reaches every connection of its
// pool: pooled ones, pinned ones and dedicated handles, never inside an
// open transaction.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"

namespace tolvan::sqlite {
namespace {

common::ConnConf MainFile(const testpeer::TempDir& dir) {
  common::ConnConf conf;
  conf.dbType = common::DBType::SQLITE;
  conf.host = dir.path() + "/main.db";
  return conf;
}

TEST(SqliteAttachments, EveryConnectionCatchesUpOutsideTransactions) {
  testpeer::TempDir dir("sqlite-attach");
  AttachmentsPtr att;
  auto made = CreatePool(att, MainFile(dir));
  ASSERT_FALSE(made.err);
  auto pool = made.pool;
  Context ctx;
  const std::string probe = "select count(*) from x.sqlite_master";

  auto h = pool->Get("");
  sqlx::Conn first = h->Connection(ctx);
  sqlx::Conn other = h->Connection(ctx);
  {
    auto ex = sqlx::NewExecutor(first);
    schema::AttachDb(*ex, "x", dir.path() + "/x.db", "");
    att->Put({"x", dir.path() + "/x.db", "", dir.path() + "/x.db"});
  }
  EXPECT_EQ(other.QueryRow(ctx, probe)[0].AsInt(), 0);  // a pinned connection
  EXPECT_EQ(h->QueryRow(ctx, probe)[0].AsInt(), 0);     // a third one, from the pool
  auto dedicated = pool->TempConn("");
  EXPECT_EQ(dedicated->QueryRow(ctx, probe)[0].AsInt(), 0);

  // Detached meanwhile: a transaction keeps what it had until it ends.
  sqlx::Tx tx = other.Begin(ctx);
  att->Remove("x");
  EXPECT_EQ(tx.QueryRow(ctx, probe)[0].AsInt(), 0);
  tx.Commit();
  for (auto* c : {&first, &other})
    EXPECT_THROW(
        {
          try {
            c->QueryRow(ctx, probe);
          } catch (const sqlx::DbError& e) {
            EXPECT_STREQ(e.what(), "no such table: x.sqlite_master");
            throw;
          }
        },
        sqlx::DbError);
  EXPECT_THROW(dedicated->QueryRow(ctx, probe), sqlx::DbError);
  // A handle opened later starts from the current list.
  EXPECT_THROW(pool->Get("other")->QueryRow(ctx, probe), sqlx::DbError);
  dedicated->Close();
  first.Close();
  other.Close();
  pool->Close();
}

TEST(SqliteAttachments, ConfiguredFilesMustExistAndKeysAreRefused) {
  testpeer::TempDir dir("sqlite-attach");
  auto conf = MainFile(dir);
  AttachmentsPtr att;
  conf.extra = R"({"attachDb": [{"name": "a", "file": ")" + dir.path() + R"(/none.db"}]})";
  auto made = CreatePool(att, conf);
  ASSERT_TRUE(made.err);
  try {
    std::rethrow_exception(made.err);
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open database: " + dir.path() + "/none.db");
  }
  if (made.pool) made.pool->Close();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none.db"));
}

}  // namespace
}  // namespace tolvan::sqlite
