#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/proto_model/json.h"
#include "executor_data.pb.h"
#include "table_data.pb.h"

namespace tolvan::proto_model {
namespace {

TEST(ProtoModel, PresenceOfOptionalFields) {
  ::proto_model::ResultCol c;
  c.set_name("id");
  std::string bytes = c.SerializeAsString();
  EXPECT_EQ(bytes, std::string("\x0a\x02id", 4));  // no field 3
  EXPECT_EQ(ToJson(c).dump(), R"({"name":"id"})");
  c.set_nullable(false);
  c.set_length(0);
  c.set_formattype(14);
  bytes = c.SerializeAsString();
  EXPECT_NE(bytes.find(std::string("\x18\x00", 2)), std::string::npos);  // field 3, false
  EXPECT_EQ(ToJson(c).dump(), R"({"name":"id","nullable":false,"length":0,"formatType":14})");

  ::proto_model::ResultRow r;
  r.add_nulls(true);
  r.add_nulls(false);
  r.add_cols("");
  r.add_cols("");
  EXPECT_EQ(ToJson(r).dump(), R"({"nulls":[true,false],"cols":["",""]})");
  EXPECT_EQ(r.SerializeAsString().substr(0, 4), std::string("\x0a\x02\x01\x00", 4));  // packed bools

  ::proto_model::ResultWrapper empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_EQ(ToJson(empty).dump(), "{}");
  ::proto_model::TableDataResponse page;
  page.set_totalcount(-1);
  page.set_totalpage(-1);
  ::proto_model::TableDataResponse back;
  ASSERT_TRUE(back.ParseFromString(page.SerializeAsString()));
  EXPECT_EQ(back.totalcount(), -1);
  EXPECT_EQ(back.totalpage(), -1);
  ::proto_model::SqlExecuteExplainResponse resp;
  EXPECT_EQ(resp.SerializeAsString(), "");
}

TEST(ProtoModel, SchemasAreRegisteredWithTheirImport) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("executor_data.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "table_data.proto");
  const auto* status = file->FindMessageTypeByName("SqlExecuteExplainStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->FindFieldByNumber(8)->message_type()->full_name(), "proto_model.ResultWrapper");
}

}  // namespace
}  // namespace tolvan::proto_model
