/*
 * Tests the statement splitter against real MariaDB and PostgreSQL servers. Each test loads a
 * fixture script, dumps the database shop, splits the dump and replays the pieces into a new
 * database named replica. A second dump must then equal the first once both are normalized. The
 * steps depend on each other, since the replay needs an empty target and the pieces in dump order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {



// Binary mode keeps the line endings as they are in the file. A file that cannot be opened reads
// as empty text and raises no error here.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(SQLUTIL_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitAll(DBType type, const std::string& script) {
  testdialects::RegisterTestMappers();
  return GetInstance(type)->Split(script);
}

// The dump without its comment lines and client commands, which name the
// database and carry random keys.
std::string Normalize(const std::string& dump) {
  // Only markers at the very start of a line count, so an indented comment is kept and compared.
  // Each kept line gets a line feed, which evens out a missing one at the end of a dump.
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0 || line.rfind("\\restrict", 0) == 0 || line.rfind("\\unrestrict", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// A dump written by the server's own tool, split and replayed statement by
// statement into an empty database, dumps the same again: no statement was
// cut, merged wrongly or lost.
TEST(SplitReplayPeerTest, MariaDbDumpRoundTrip) {
  auto& db = testpeer::MariaDb::Shared();
  std::string client = testpeer::FindProgram({"mariadb", "mysql"});
  std::string dumper = testpeer::FindProgram({"mariadb-dump", "mysqldump"});
  std::vector<std::string> login = {"--no-defaults", "-h", db.host(), "-P", std::to_string(db.port()),
                                    "-u", db.rootUser(), "-p" + db.rootPassword()};
  // The login options go straight after the program name because the client tools accept
  // --no-defaults only as the first option.
  auto with = [&](std::string program, std::vector<std::string> args) {
    std::vector<std::string> argv = {std::move(program)};
    argv.insert(argv.end(), login.begin(), login.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  testpeer::TempDir dir("tolvan-replay-");
  std::string script = dir.Write("schema.sql", ReadFixture("mysql_script.sql"));
  // A shell is used for the input redirection. Arguments are wrapped in single quotes, so none of
  // them may contain one.
  auto shell = [&](const std::vector<std::string>& argv, const std::string& input) {
    std::string cmd;
    for (auto& a : argv) cmd += "'" + a + "' ";
    return testpeer::Run({"/bin/sh", "-c", cmd + "< '" + input + "'"}, {});
  };
  shell(with(client, {}), script);
  // Routines are not dumped unless asked for, and a dump date would make the two dumps differ.
  auto dumpArgs = [](const std::string& name) {
    return std::vector<std::string>{"--routines", "--triggers", "--skip-dump-date", name};
  };
  // Dumping one database by name writes no CREATE DATABASE or USE, so the same text can be loaded
  // into replica.
  std::string dump = testpeer::Run(with(dumper, dumpArgs("shop")), {});

  auto statements = SplitAll(DBType::MySQL, dump);
  // A dump that comes back in only a few pieces stops here, before the replay.
  ASSERT_GT(statements.size(), 50u);
  // One statement per client round: a delimiter no statement contains.
  std::string replay;
  // The line feed before the delimiter keeps it from being swallowed if a statement ends in a "--"
  // comment.
  for (auto& s : statements) replay += s + "\n%%TOLVAN%%\n";
  std::string replayFile = dir.Write("replay.sql", replay);
  db.Sql("CREATE DATABASE replica");
  shell(with(client, {"--delimiter=%%TOLVAN%%", "replica"}), replayFile);
  EXPECT_EQ(Normalize(testpeer::Run(with(dumper, dumpArgs("replica")), {})), Normalize(dump));
}

TEST(SplitReplayPeerTest, PgDumpRoundTrip) {
  auto& pg = testpeer::Postgres::Shared();
  testpeer::ProcessOptions opt;
  opt.env = {{"PGPASSWORD", pg.superPassword()}};
  // -X ignores the user's psqlrc, and ON_ERROR_STOP makes psql stop with a failure at the first
  // error in a script file. The password travels in the environment because psql has no option
  // that takes it.
  auto psql = [&](const std::string& db, std::vector<std::string> args) {
    std::vector<std::string> argv = {testpeer::Postgres::BinDir() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                     "-h", pg.host(), "-p", std::to_string(pg.port()), "-U", pg.superUser(), "-d", db};
    argv.insert(argv.end(), args.begin(), args.end());
    return testpeer::Run(argv, opt);
  };
  // With --inserts, rows are written as INSERT statements. The default COPY form puts raw data
  // lines after the statement, and these could not be replayed one statement at a time with -c.
  auto pgDump = [&](const std::string& db) {
    return testpeer::Run({testpeer::Postgres::BinDir() + "/pg_dump", "-h", pg.host(), "-p", std::to_string(pg.port()), "-U",
                pg.superUser(), "--inserts", db},
               opt);
  };
  testpeer::TempDir dir("tolvan-replay-");
  pg.Sql("CREATE DATABASE shop");
  psql("shop", {"-f", dir.Write("schema.sql", ReadFixture("pg_script.sql"), 0644)});
  std::string dump = pgDump("shop");

  // The order of the dump must be kept, since later statements refer to objects created by earlier
  // ones.
  auto statements = SplitAll(DBType::PostgreSQL, dump);
  ASSERT_GT(statements.size(), 40u);
  pg.Sql("CREATE DATABASE replica");
  // Each statement in a session of its own: it must be complete by itself.
  for (auto& s : statements) psql("replica", {"-c", s});
  EXPECT_EQ(Normalize(pgDump("replica")), Normalize(dump));
}

}  // namespace
}  // namespace tolvan::sqlutil
