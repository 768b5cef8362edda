#include "core/plugins/tolvan-agent-plugin-db/core/mysql/explain.h"

#include <gtest/gtest.h>

namespace tolvan::mysql {
namespace {

// The table a data change writes decides whether an explained run may run
// it: a wrong answer would leave a change behind, so anything unclear is
// no target.
TEST(MysqlExplain, WriteTargets) {
  struct Case {
    const char* sql;
    std::optional<std::pair<std::string, std::string>> want;
  };
  for (const auto& c : std::vector<Case>{
           {"UPDATE t SET v=1", {{"", "t"}}},
           {"update low_priority ignore `s`.`t` set v=1", {{"s", "t"}}},
           {"UPDATE t AS x SET x.v=1", {{"", "t"}}},
           {"UPDATE t x SET x.v=1", {{"", "t"}}},
           {"UPDATE `a``b` SET v=1", {{"", "a`b"}}},
           {"UPDATE t, u SET t.v=u.v", std::nullopt},
           {"UPDATE t JOIN u ON t.id=u.id SET t.v=0", std::nullopt},
           {"UPDATE `unclosed SET v=1", std::nullopt},
           {"INSERT INTO t VALUES (1)", {{"", "t"}}},
           {"insert ignore s.t(a) select 1", {{"s", "t"}}},
           {"INSERT HIGH_PRIORITY INTO t VALUES (1)", {{"", "t"}}},
           {"REPLACE DELAYED INTO `tbl` VALUES (1)", {{"", "tbl"}}},
           {"DELETE FROM t", std::nullopt},
           {"SET @a = 1", std::nullopt},
           {"LOAD DATA INFILE 'x' INTO TABLE t", std::nullopt},
       }) {
    auto got = WriteTargetOf(c.sql);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.sql;
    if (got) {
      EXPECT_EQ(got->schema, c.want->first) << c.sql;
      EXPECT_EQ(got->table, c.want->second) << c.sql;
    }
  }
}

}  // namespace
}  // namespace tolvan::mysql
