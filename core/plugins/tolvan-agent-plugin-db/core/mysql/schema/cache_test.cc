#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvan::mysql::schema {
namespace {

std::vector<SchemaShort> Index(const std::string& odd) {
  ColumnShort plain{"id", "int(11)", std::nullopt};
  ColumnShort quoted{"a\"b\\c/d", "varchar(40)", "line\nnext\ttab\rret \u8868 \U0001F600"};
  ColumnShort empty{"", "", ""};
  ColumnShort oddOne{"c", "text", odd};
  TableShort t{"shop", "t\"1", "BASE TABLE", std::nullopt, {plain, quoted, empty, oddOne}};
  TableShort noColumns{"shop", "v", "VIEW", "", {}};
  return {SchemaShort{"shop", {t, noColumns}}, SchemaShort{"empty", {}}};
}

// The index file reads back as written, in the writer's layout and in any
// other layout of the same JSON (an older writer's, spaces, other key order),
// with or without the escapes the fast reader leaves to the general one.
TEST(SchemaIndexFile, ReadsBackWhatWasWrittenInAnyLayout) {
  for (std::string odd : {"plain", "ctl\x01\x1f", "\b\f"}) {
    auto list = Index(odd);
    std::string text = EncodeSchemaIndex(list);
    auto back = DecodeSchemaIndex(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(EncodeSchemaIndex(*back), text);

    auto j = nlohmann::json::parse(text);  // keys sorted: another order
    for (int indent : {-1, 2}) {
      auto other = DecodeSchemaIndex(j.dump(indent));
      ASSERT_TRUE(other) << j.dump(indent);
      EXPECT_EQ(EncodeSchemaIndex(*other), text);
    }
  }
  // Nulls where the general reader takes them: an empty name, no columns.
  auto j = nlohmann::json::parse(EncodeSchemaIndex(Index("x")));
  j[0]["name"] = nullptr;
  j[0]["tables"][0]["columns"] = nullptr;
  auto lenient = DecodeSchemaIndex(j.dump());
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)[0].Name, "");
  EXPECT_TRUE((*lenient)[0].Tables[0].Columns.empty());
}

TEST(SchemaIndexFile, DamagedFilesHoldNoList) {
  std::string good = EncodeSchemaIndex(Index("x"));
  for (std::string bad : {std::string(), std::string("[]"), std::string("[1]"), std::string("{}"),
                          good.substr(0, good.size() - 1), good.substr(0, good.size() / 2), good + "]", good + "x",
                          EncodeSchemaIndex(Index("\xff\xfe")), EncodeSchemaIndex(Index("\xed\xa0\x80"))}) {
    EXPECT_FALSE(DecodeSchemaIndex(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolvan::mysql::schema
