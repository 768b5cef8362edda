// The PostgreSQL tab's database and schema requests through the page client
// (scenarios/postgresql-ddl.js); what the server and the session kept is
// read with psql and in this process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/completion.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/testdata/peer.h"
#include "test/pageclient/pageclient.h"

namespace tolvan::postgresql {
namespace {

using testing::Conf;
using testing::Peers;
using testing::Record;

class PostgresDdlPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Peers::Shared();
    testing::ServeDatabaseRoutes();
    auto& pg = Peers::Shared().pg;
    // CREATE ROLE has no IF NOT EXISTS, so the DO block makes the setup repeatable on a server
    // that already has the role. CREATEDB lets tolvan create databases, and membership in other
    // lets it hand ownership to that role.
    pg.Sql("ALTER ROLE tolvan CREATEDB; DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'other') "
           "THEN CREATE ROLE other; END IF; END $$; GRANT other TO tolvan");
  }
  // Adds the connection record, database name and psql access to the scenario's own arguments,
  // replacing entries of the same name. The default argument is a null value, which becomes an
  // object at the first assignment. A failed scenario is reported without stopping the test, so
  // the checks after it still run.
  static void Run(const std::string& scenario, nlohmann::json args = {}) {
    args["record"] = Record(Peers::Shared().pg.user());
    auto& pg = Peers::Shared().pg;
    args["db"] = pg.database();
    args["psql"] = {{"bin", testpeer::Postgres::BinDir() + "/psql"}, {"host", pg.host()}, {"port", pg.port()},
                    {"user", pg.user()}, {"password", pg.password()}};
    auto r = pageclient::RunScenario(pageclient::Backend::Shared().Port(), "postgresql-ddl", scenario, args.dump());
    EXPECT_TRUE(r.ok) << r.output;
  }
};

TEST_F(PostgresDdlPeerTest, Databases) {
  auto& pg = Peers::Shared().pg;
  // Clears what an interrupted run may have left. Each drop is a call of its own because
  // PostgreSQL refuses DROP DATABASE in a transaction block, and statements sent together form
  // one.
  for (const char* d : {"d1", "d2"}) pg.Sql(std::string("DROP DATABASE IF EXISTS ") + d);
  const std::string identity = schema::SchemaShortIdentity(Conf(Record(pg.user())), "d2");
  // The expected text covers the quoting: the name d"x doubles its double quote, and the comment
  // it's doubles its single quote.
  Run("databases",
      {{"createSql",
        "CREATE DATABASE \"d\"\"x\" WITH OWNER= \"tolvan\" ENCODING='UTF8' LC_COLLATE='C' LC_CTYPE='C' "
        "TEMPLATE=\"template0\" CONNECTION LIMIT=5 ALLOW_CONNECTIONS=FALSE IS_TEMPLATE=TRUE;\n"
        "COMMENT ON DATABASE \"d\"\"x\" IS 'it''s';\n"}});
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM pg_database WHERE datname IN ('d1', 'd2', 'd\"x')"), "0\n");
  EXPECT_FALSE(indexcache::Read(identity));
}

TEST_F(PostgresDdlPeerTest, Schemas) {
  auto& pg = Peers::Shared().pg;
  pg.Sql("DROP SCHEMA IF EXISTS sc1 CASCADE; DROP SCHEMA IF EXISTS sc2 CASCADE", "tolvan");
  Run("schemas");
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM pg_namespace WHERE nspname IN ('sc1', 'sc2')", "tolvan"), "0\n");
  // Counts by relation name across all schemas, so a table or view moved elsewhere instead of
  // dropped would still be found.
  EXPECT_EQ(pg.Sql("SELECT count(*) FROM pg_class WHERE relname IN ('sc_a', 'sc_b', 'sc_v')", "tolvan"), "0\n");
  // The failed create of shop ran neither its comment nor its owner change.
  EXPECT_EQ(pg.Sql("SELECT nspowner::regrole || ':' || coalesce(obj_description(oid, 'pg_namespace'), '<none>') "
                   "FROM pg_namespace WHERE nspname = 'shop'",
                   "tolvan"),
            "tolvan:<none>\n");
}

}  // namespace
}  // namespace tolvan::postgresql
