// A table's CREATE text, the designer's ALTER script and its save, on the
// fixture testdata/tables.sql: requests through the page client
// (scenarios/postgresql-tables.js), copies run with psql, the save's
// transaction checked in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/methods.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/postgresql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/table_ddl.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using json = nlohmann::json;
using testing::Conf;
using testing::Peers;
using testing::Record;

// The tables of s1 in the order their copies can be made.
const std::vector<std::string> kCopied = {"ref", "st", "parent", "child", "grandchild", "pt", "q\"t"};

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

class PostgresTableDdlPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& pg = Peers::Shared().pg;
    testing::ServeDatabaseRoutes();
    pg.Sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'other') THEN CREATE ROLE other; END IF; "
           "END $$; GRANT other TO tolvan");
    pg.Sql(testing::ReadText(TOLVAN_PG_TESTDATA "/tables.sql"), pg.database());
  }
  void SetUp() override {
    auto made = CreatePool(ctx_.first, Conf(Record(Peers::Shared().pg.user())));
    if (made.err) std::rethrow_exception(made.err);
    pool_ = made.pool;
    ex_ = sqlx::NewExecutor(pool_->Get(""));
  }
  void TearDown() override {
    ex_.reset();
    pool_->Close();
    ctx_.second();
  }
  static std::string Sql(const std::string& sql) { return Peers::Shared().pg.Sql(sql, "tolvan"); }
  static void Run(const std::string& scenario, json args = json::object()) {
    args["record"] = Record(Peers::Shared().pg.user());
    args["db"] = Peers::Shared().pg.database();
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-tables", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context());
  handfunc::PoolPtr pool_;
  std::unique_ptr<sqlx::SqlxExecutor> ex_;
  const Version v15{"15.0"};
};

// Every table of s1, copied into s2 by its CREATE text with the schema's
// name replaced, reads back as the source (compared by the scenario), and
// its own CREATE text is the source's with s2.
TEST_F(PostgresTableDdlPeerTest, CopiesMadeFromTheCreateTextReadBackTheSame) {
  testpeer::TempDir dir("tolvan-pg-copies-");
  const std::string out = dir.path() + "/texts.json";
  Run("createTexts", {{"tables", kCopied}, {"out", out}});
  json texts = json::parse(testing::ReadText(out));
  ASSERT_EQ(texts.size(), kCopied.size());
  for (const auto& t : kCopied) {
    const std::string text = texts[t];
    ASSERT_FALSE(text.empty()) << t;
    try {
      Sql("SET ROLE tolvan;\n" + ReplaceAll(text, "s1", "s2"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << t << ": " << e.what() << "\n" << text;
    }
  }
  Run("compareCopies", {{"tables", kCopied}, {"texts", texts}});
  // The copies' defaults draw from s2's sequences, set as the sources are.
  EXPECT_EQ(Sql("SELECT increment_by, min_value, max_value, start_value, cache_size FROM pg_sequences WHERE "
                "schemaname = 's2' AND sequencename = 'MixSeq'"),
            "5|10|100000|20|2\n");
  Sql("INSERT INTO s2.st (c, h) VALUES (5, 1)");
  EXPECT_EQ(Sql("SELECT id, m FROM s2.st"), "1|20\n");
  // The partial unique index still holds only where its predicate does.
  EXPECT_THROW(Sql("INSERT INTO s2.st (c, h) VALUES (5, 2)"), std::exception);
  Sql("INSERT INTO s2.st (c, h) VALUES (5, -1), (5, -2)");
  EXPECT_EQ(Sql("SELECT count(*) FROM s2.st WHERE c = 5"), "3\n");
  // The grandchild is a direct child of the child only.
  EXPECT_EQ(Sql("SELECT inhparent::regclass FROM pg_inherits WHERE inhrelid = 's2.grandchild'::regclass"), "s2.child\n");
  Sql("DROP SCHEMA s2 CASCADE; CREATE SCHEMA s2 AUTHORIZATION tolvan");
}

// The CREATE text of a serial key whose sequence the server has.
TEST_F(PostgresTableDdlPeerTest, ASequenceFoundOnTheServer) {
  Sql("SET ROLE tolvan; CREATE SEQUENCE s1.t_id_seq INCREMENT 1 MINVALUE 1 MAXVALUE 1000 START 1 CACHE 1");
  schema::TableStructure t;
  t.Table.Schema = t.Table.OldSchema = "s1";
  t.Table.Name = "t";
  schema::TableField id;
  id.Name = "id";
  id.FieldType = "int4";
  id.Order = 1;
  id.Default = "nextval('t_id_seq'::regclass)";
  id.PriPosition = 1;
  t.Fields = {id};
  EXPECT_EQ(schema::GetCreateTableMainDDL(*ex_, false, DBType::PostgreSQL, v15, t),
            "CREATE SEQUENCE IF NOT EXISTS \"t_id_seq\" \n INCREMENT 1 MINVALUE 1 MAXVALUE 1000 START 1 CACHE 1;\n"
            "CREATE TABLE \"t\" (\n\"id\" int4 NOT NULL DEFAULT nextval('t_id_seq'::regclass),\nPRIMARY KEY (\"id\"));\n");
  Sql("DROP SEQUENCE s1.t_id_seq");
}

TEST_F(PostgresTableDdlPeerTest, CreateTextErrors) { Run("createErrors"); }

TEST_F(PostgresTableDdlPeerTest, DesignerEdits) {
  // A tablespace the server's own account may write.
  auto& pg = Peers::Shared().pg;
  const std::string ts = pg.dir() + "/ts";
  struct stat st {};
  ASSERT_EQ(stat(pg.dir().c_str(), &st), 0);
  ASSERT_EQ(mkdir(ts.c_str(), 0700), 0);
  ASSERT_EQ(chown(ts.c_str(), st.st_uid, st.st_gid), 0);
  pg.Sql("CREATE TABLESPACE fast LOCATION '" + ts + "'");
  pg.Sql("GRANT CREATE ON TABLESPACE fast TO tolvan");
  pg.Sql("GRANT CREATE ON SCHEMA ds TO other", "tolvan");
  Run("designer");
  // The identity's sequence kept its position under the new increment.
  EXPECT_EQ(Sql("INSERT INTO ds.ed (id, code) VALUES (3, 'c') RETURNING ident"), "7\n");
  Run("designerRest");
  EXPECT_EQ(Sql("SELECT id, keep FROM ds.ed ORDER BY id"), "1|7\n2|8\n3|\n");
  EXPECT_EQ(Sql("SELECT tablespace, tableowner FROM pg_tables WHERE schemaname = 'ds' AND tablename = 'ed'"),
            "fast|other\n");
  pg.Sql("DROP TABLE ds.ed", "tolvan");
  pg.Sql("DROP TABLESPACE fast");
}

// A failing script leaves the table as it was; a generation expression
// changed answers an error and runs nothing.
TEST_F(PostgresTableDdlPeerTest, SavesThatFail) {
  const std::string before = Sql("SELECT column_name FROM information_schema.columns WHERE table_schema = 'ds' AND "
                                 "table_name = 'gen' ORDER BY ordinal_position");
  Run("failingSaves");
  EXPECT_EQ(Sql("SELECT column_name FROM information_schema.columns WHERE table_schema = 'ds' AND table_name = 'gen' "
                "ORDER BY ordinal_position"),
            before);
  EXPECT_EQ(Sql("SELECT generation_expression FROM information_schema.columns WHERE table_schema = 'ds' AND "
                "table_name = 'gen' AND column_name = 'g'"),
            "(id * 2)\n");
}

// The save's search path lasts for its transaction only: every pooled
// connection shows the default afterwards, whether the script ran or failed.
TEST_F(PostgresTableDdlPeerTest, TheSaveLeavesNoSessionSetting) {
  auto handle = pool_->Get("");
  auto util = sqlutil::GetInstance(DBType::PostgreSQL);
  const Context ctx = Context::Background();
  RunTableScript(ctx, *handle, *util, "ds", "CREATE TABLE sp1 (a int);\nCREATE TABLE sp2 (a int);\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'ds' AND tablename IN ('sp1', 'sp2')"), "2\n");
  try {
    RunTableScript(ctx, *handle, *util, "ds", "CREATE TABLE sp3 (a int);\nCREATE TABLE sp4 (a int);\nSELECT nosuch;\n");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("column \"nosuch\" does not exist"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'ds' AND tablename IN ('sp3', 'sp4')"), "0\n");
  std::vector<sqlx::Conn> held;
  const int open = handle->Stats().openConnections;
  ASSERT_GE(open, 1);
  for (int i = 0; i < open; i++) held.push_back(handle->Connection(ctx));
  for (auto& c : held) {
    auto row = c.QueryRow(ctx, "SHOW search_path");
    EXPECT_EQ(row[0].ToString(), "\"$user\", public");
    c.Close();
  }
  Sql("DROP TABLE ds.sp1, ds.sp2");
}

}  // namespace
}  // namespace tolvan::postgresql
