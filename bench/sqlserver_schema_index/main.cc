// Builds the object index of a database of N tables x 20 columns (2,500 by
// default: 50,000 columns) from the loopback TDS responder, which answers the
// three catalogue statements from a script, and times:
//   - the build (three statements, grouping, file write) through the
//     "sqlserver" driver, beside bsqldb reading the same three results;
//   - a new session's read of the index file;
// and prints the file size and the heap the session's index takes.
//
//   sqlserver_schema_index_bench [tables]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/tds_responder.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/object_index.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/statements.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

using namespace tolvan;
namespace ms = tolvan::sqlserver::schema;
using json = nlohmann::json;
using Sec = std::chrono::duration<double>;

namespace {

double Time(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return Sec(std::chrono::steady_clock::now() - t0).count();
}

json Rule(const std::string& sql, const std::vector<std::string>& names, json rows) {
  json cols = json::array();
  for (const auto& n : names) cols.push_back({{"name", n}, {"type", "NVARCHAR(128)"}});
  // bsqldb sends the batch with the line end before its "go".
  return {{"prefix", sql}, {"columns", cols}, {"rows", std::move(rows)}};
}

}  // namespace

int Bench(int argc, char** argv) {
  int tables = argc > 1 ? std::stoi(argv[1]) : 2500;
  const int runs = 3;
  json schemas = json::array({json::array({"dbo"}), json::array({"sales"})});
  json objects = json::array(), columns = json::array();
  for (int t = 0; t < tables; t++) {
    std::string schema = t % 2 ? "sales" : "dbo", name = "t" + std::to_string(t);
    objects.push_back({schema, name, "table", t % 3 ? json(nullptr) : json("a table")});
    for (int c = 0; c < 20; c++)
      columns.push_back({schema, name, "c" + std::to_string(c), c ? "nvarchar" : "int", c == 1 ? json("note") : json(nullptr)});
  }
  json script = {{"rules",
                  {Rule(ms::kShortSchemasSql, {"schema_name"}, schemas),
                   Rule(ms::kShortTablesSql, {"schema_name", "table_name", "table_type", "table_comment"}, objects),
                   Rule(ms::kShortColumnsSql, {"schema_name", "table_name", "column_name", "data_type", "column_comment"},
                        columns),
                   json::object()}}};
  testpeer::TempDir home("mssql-schema-index-bench-");
  ::setenv("FREETDSCONF", (home.path() + "/freetds.conf").c_str(), 1);
  plugin::ScopedEnvironment env([&](plugin::Environment& e) { e.RootDir = home.path(); });
  testpeer::TdsResponder::Options o;
  o.password = "Bench-pw-1";
  o.script = script.dump();
  testpeer::TdsResponder tds(o);

  // bsqldb's own configuration: one section for the responder, no TLS.
  std::string cliConf = home.path() + "/cli.conf";
  std::ofstream(cliConf) << "[bench]\n\thost = 127.0.0.1\n\tport = " << tds.port()
                         << "\n\ttds version = 7.4\n\tencryption = off\n";
  std::string input = home.path() + "/three.sql";
  std::ofstream(input) << ms::kShortSchemasSql << "\ngo\n" << ms::kShortTablesSql << "\ngo\n" << ms::kShortColumnsSql << "\ngo\n";

  auto conf = std::make_shared<common::ConnConf>();
  conf->dbType = common::DBType::SqlServer;
  conf->host = "127.0.0.1";
  conf->port = tds.port();
  conf->user = "sa";
  auto db = sqlx::DB::Open("sqlserver", "sqlserver://sa:Bench-pw-1@127.0.0.1:" + std::to_string(tds.port()) +
                                            "?encrypt=disable");
  auto ex = sqlx::NewExecutor(db);
  auto scope = [&] { return ms::IndexScope{std::make_shared<ms::SessionMap>(), conf}; };
  std::string identity = ms::SchemaShortIdentity(*conf, "shop");
  double build = 1e9, cli = 1e9, read = 1e9;
  size_t count = 0;
  for (int i = 0; i < runs; i++) {
    indexcache::Remove(identity);
    build = std::min(build, Time([&] {
      auto list = ms::GetSchemaShort(scope(), false, "shop", *ex);
      count = 0;
      for (auto& s : *list)
        if (s.Tables)
          for (auto& t : *s.Tables) count += t.Columns.size();
    }));
    testpeer::ProcessOptions po;
    po.logFile = "/dev/null";
    po.env = {{"FREETDSCONF", cliConf}};
    cli = std::min(cli, Time([&] {
      testpeer::Process p({testpeer::FindProgram({"bsqldb"}), "-q", "-S", "bench", "-U", "sa", "-P", "Bench-pw-1", "-i",
                           input, "-o", "/dev/null"},
                          po);
      while (p.Running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }));
  }
  size_t heap = 0;
  for (int i = 0; i < runs; i++) {
    auto session = scope();
    size_t before = mallinfo2().uordblks;
    read = std::min(read, Time([&] { ms::GetSchemaShort(session, false, "shop", *ex); }));
    heap = mallinfo2().uordblks - before;
  }
  auto size = std::filesystem::file_size(indexcache::PathOf(identity));
  std::printf("object index of %d tables x 20 columns (%zu columns), best of %d\n", tables, count, runs);
  std::printf("%-40s %10.3f s\n", "build (3 statements, grouping, file)", build);
  std::printf("%-40s %10.3f s\n", "bsqldb, same statements", cli);
  std::printf("%-40s %10.3f s\n", "new session's file read", read);
  std::printf("build / client: %.2f (goal <= 1.5)\n", build / cli);
  std::printf("file: %.1f MiB, session heap: %.1f MiB (goal <= 4x the file)\n", size / 1048576.0, heap / 1048576.0);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlserver_schema_index_bench: %s\n", e.what());
    return 1;
  }
}
