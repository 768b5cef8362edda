#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/jsonutil/jsonutil.h"

namespace tolvan::jsonutil {
namespace {

using F = mapper::FieldFormatType;

TEST(JsonutilTest, EscapeJsonValue) {
  struct Case {
    std::optional<std::string> v;
    F format;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::nullopt, F::Text, "null"},
      {" 12.5 ", F::Number, "12.5"},
      {"  ", F::Number, "null"},
      {"-3", F::Integer, "-3"},
      {"NaN", F::Number, "\"NaN\""},  // not a JSON number: kept valid as a string
      {"1", F::Boolean, "true"},
      {" 1 ", F::Boolean, "true"},
      // The mappers write booleans as true and false (PostgreSQL as t and f).
      {"true", F::Boolean, "true"},
      {"TRUE", F::Boolean, "true"},
      {"t", F::Boolean, "true"},
      {"false", F::Boolean, "false"},
      {"0", F::Boolean, "false"},
      {"yes", F::Boolean, "false"},
      {" ", F::Boolean, "null"},
      {"a\nb", F::Text, "\"a\\nb\""},
      {" x ", F::Json, "\" x \""},
      {"q\"\\\a\x1f", F::Text, "\"q\\\"\\\\\\u0007\\u001f\""},
  };
  for (auto& c : cases) EXPECT_EQ(EscapeJsonValue(c.v, c.format, common::DBType::MySQL), c.want) << c.want;
}

TEST(JsonutilTest, ReplaceJsonSymbol) {
  EXPECT_EQ(ReplaceJsonSymbol(R"(["a","b"])", U'"', U'\''), "['a','b']");
  // An escaped double quote inside a string stays, backslash included.
  EXPECT_EQ(ReplaceJsonSymbol(R"(["a\"b"])", U'"', U'\''), R"(['a\"b'])");
  EXPECT_EQ(ReplaceJsonSymbol(R"([["[x]"]])", U'[', U'('), R"((("[x]"]])");
}

}  // namespace
}  // namespace tolvan::jsonutil
