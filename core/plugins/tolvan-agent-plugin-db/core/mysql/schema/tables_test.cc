/*
 * Checks, without a server, which trigger bodies lose their outer BEGIN and END, and how the parts
 * of a cache identity are joined.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/tables.h"

namespace tolvan::mysql::schema {
namespace {

TEST(TriggerStatement, BlockWordsGoOnlyAsAPair) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"BEGIN\n  SET NEW.a = 1;\nEND", "SET NEW.a = 1;"},
      {"\t BEGIN SET NEW.a = 1; END \r\n", "SET NEW.a = 1;"},
      {"SET NEW.c = CASE WHEN NEW.a > 0 THEN 1 ELSE 2 END", "SET NEW.c = CASE WHEN NEW.a > 0 THEN 1 ELSE 2 END"},
      {"BEGIN\nIF NEW.a > 0 THEN SET NEW.b = 1; END IF;\nEND", "IF NEW.a > 0 THEN SET NEW.b = 1; END IF;"},
      {"begin set new.a = 1; end", "begin set new.a = 1; end"},
      {"BEGINNING()", "BEGINNING()"},
      {"  ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(CleanTriggerStatement(c.in), c.want) << c.in;
}

TEST(CacheIdentity, FormatOfTheFileIdentity) {
  common::ConnConf c;
  c.host = "127.0.0.1";
  c.port = 3306;
  c.user = "root";
  // The doubled hyphen is the empty sshId between user and schema; the 0 comes from the default
  // dbType.
  EXPECT_EQ(CacheIdentity("schema-short", c, "shop"), "schema-short-127.0.0.1-3306-0-root--shop");
  c.dbType = common::DBType::MariaDB;
  c.sshId = "h1";
  // MariaDB shows as 8, and the empty schema leaves the closing hyphen.
  EXPECT_EQ(CacheIdentity("view-list", c, ""), "view-list-127.0.0.1-3306-8-root-h1-");
}

}  // namespace
}  // namespace tolvan::mysql::schema
