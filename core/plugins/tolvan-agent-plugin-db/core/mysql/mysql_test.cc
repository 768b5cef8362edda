/*
 * Checks how a server's version text becomes a dialect and a version, and at which versions the
 * schema gates open for each dialect. Everything here is computed from literals, so the tests need
 * no server. The first test covers the text returned by the server, the second the comparisons
 * that later choose the catalogue queries.
 */
#include <gtest/gtest.h>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/mysql.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/version.h"

namespace tolvan::mysql {
namespace {

// Both functions get the same text but are judged apart: an unparsable text such as "v8" still has
// a dialect, MySQL, while its version throws.
TEST(MysqlVersionProbe, DialectAndVersionFromTheVersionText) {
  struct Case {
    const char* text;
    DBType dialect;
    const char* version;  // nullptr: the parse fails
  } cases[] = {
      {"8.0.36-0ubuntu0.22.04.1", DBType::MySQL, "8.0.36"},
      {"10.6.12-MariaDB-log", DBType::MariaDB, "10.6.12"},
      {"5.7.25-OceanBase-v4.2.1.0", DBType::OceanBase, "5.7.25"},
      {"8.0.11-TiDB-v7.5.0", DBType::MySQL, "8.0.11"},
      {"10.11.6-MariaDB-polardb", DBType::MariaDB, "10.11.6"},       // MariaDB before Polar
      {"5.7.25-OceanBase-TDDL-5.4", DBType::PolarDB, "5.7.25"},     // -TDDL- before OceanBase
      {"5.7.25-oceanbase-tddl-5.4", DBType::OceanBase, "5.7.25"},   // the markers are case-sensitive
      {"8.0.18-pxc", DBType::MySQL, "8.0.18"},
      {"8.0.18-PXC-x", DBType::PolarDB, "8.0.18"},
      {"8.0.1-PolarDB", DBType::PolarDB, "8.0.1"},
      {"8.0.36", DBType::MySQL, "8.0.36"},                           // used whole
      {"", DBType::MySQL, nullptr},
      {"v8", DBType::MySQL, nullptr},
      {"8..0-x", DBType::MySQL, nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(DecideDialect(c.text), c.dialect) << c.text;
    // A row with a null version expects the parse to throw; the text is streamed so that a failure
    // names its row.
    if (c.version) {
      EXPECT_EQ(ParseServerVersion(c.text).String(), c.version) << c.text;
    } else {
      EXPECT_THROW(ParseServerVersion(c.text), Error) << c.text;
    }
  }
}

TEST(MysqlVersionGates, MariaDbHasThresholdsOfItsOwn) {
  using schema::IsV576;
  using schema::IsV8;
  // 10.5.8 is numerically above 8, yet the gate stays shut: MariaDB numbers are not compared with
  // MySQL's thresholds.
  EXPECT_FALSE(IsV8(DBType::MariaDB, Version("10.5.8")));
  EXPECT_TRUE(IsV576(DBType::MariaDB, Version("10.5.8")));
  EXPECT_TRUE(IsV8(DBType::MariaDB, Version("10.6")));
  EXPECT_FALSE(IsV576(DBType::MariaDB, Version("10.1.48")));
  EXPECT_TRUE(IsV8(DBType::MySQL, Version("8.0.0")));
  EXPECT_FALSE(IsV8(DBType::MySQL, Version("5.7.44")));
  // 5.7.5 and 5.7.6 sit on either side of the threshold, so this pair catches an off-by-one
  // comparison.
  EXPECT_FALSE(IsV576(DBType::MySQL, Version("5.7.5")));
  EXPECT_TRUE(IsV576(DBType::MySQL, Version("5.7.6")));
  EXPECT_TRUE(IsV8(DBType::TiDB, Version("8.0.11")));
  EXPECT_TRUE(IsV8(DBType::OceanBase, Version("8.0.11")));
  EXPECT_TRUE(IsV576(DBType::PolarDB, Version("5.7.10")));
}

}  // namespace
}  // namespace tolvan::mysql
