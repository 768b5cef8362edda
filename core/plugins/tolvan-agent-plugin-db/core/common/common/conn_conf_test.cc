#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"

namespace tolvan::common {
namespace {

TEST(ConnConf, DecodesTheInitRecord) {
  auto c = nlohmann::json::parse(R"({"dbType": 8, "user": "u", "password": "p", "host": "h", "port": 3306,
      "timeout": 5, "params": {"charset": "utf8mb4"}, "defaultDb": "app", "extra": {"x": 1}})")
               .get<ConnConf>();
  EXPECT_EQ(c.dbType, DBType::MariaDB);
  EXPECT_EQ(c.port, 3306);
  EXPECT_EQ(c.timeout, 5);
  EXPECT_EQ(c.params.at("charset"), "utf8mb4");
  EXPECT_EQ(c.defaultDb, "app");
  EXPECT_EQ(c.defaultSchema, "");
  auto empty = nlohmann::json::parse(R"({"params": null})").get<ConnConf>();
  EXPECT_EQ(empty.dbType, DBType::MySQL);
  EXPECT_TRUE(empty.params.empty());
}

}  // namespace
}  // namespace tolvan::common
