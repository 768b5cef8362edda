// The plugins decode the page's JSON one way: the same payload sent to a
// database, a Redis, a remote-control and a repository request decodes alike
// and fails with the same text, naming each record's own field.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/plugins/tolvan-plugin-redis/core/config.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-repository/core/model/model.h"

namespace tolvan::main {
namespace {

// What a request decoder gave: its text field and its integer field.
struct Decoded {
  std::string text;
  int64_t number = 0;
};

struct Decoder {
  const char* name;
  const char* record;
  const char* textKey;
  const char* intKey;
  const char* intType;
  std::function<Decoded(const std::string&)> decode;
};

const std::vector<Decoder>& Decoders() {
  static const std::vector<Decoder> all = {
      {"database init", "ConnConf", "user", "port", "uint16",
       [](const std::string& p) {
         auto c = common::DecodeConnConf(p);
         return Decoded{c.user, c.port};
       }},
      {"redis settings", "RedisConfig", "user", "port", "uint16",
       [](const std::string& p) {
         auto c = redis::core::DecodeRedisConfig(p);
         return Decoded{c.user, c.port};
       }},
      {"ssh init", "SshConfig", "user", "port", "uint16",
       [](const std::string& p) {
         auto c = remotecontrol::ssh::DecodeSshConfig(p);
         return Decoded{c.User, c.Port};
       }},
      {"repository export", "MemberAssetExportRequest", "password", "version", "int64",
       [](const std::string& p) {
         auto r = repository::model::DecodeExportRequest(nlohmann::ordered_json::parse(p));
         return Decoded{r.password, r.version};
       }},
  };
  return all;
}

// The decoder's error text, or "" when it decoded.
std::string ErrorOf(const Decoder& d, const std::string& payload, Decoded* out = nullptr) {
  try {
    Decoded got = d.decode(payload);
    if (out) *out = got;
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(RequestDecoders, KeysMatchExactlyFirstThenWithoutRegardToCase) {
  struct Case {
    const char* payload;
    std::string text;
    int64_t number;
  } cases[] = {
      {R"({"USER": "u", "PASSWORD": "u", "PORT": 7, "VERSION": 7})", "u", 7},
      {R"({"User": "u", "Password": "u", "Port": 7, "Version": 7})", "u", 7},
      // The exact key wins wherever it stands.
      {R"({"user": "exact", "USER": "other", "password": "exact", "PASSWORD": "other", "port": 1, "PORT": 2,
           "version": 1, "VERSION": 2})",
       "exact", 1},
      {R"({"USER": "other", "user": "exact", "PASSWORD": "other", "password": "exact", "PORT": 2, "port": 1,
           "VERSION": 2, "version": 1})",
       "exact", 1},
  };
  for (const auto& d : Decoders())
    for (const auto& c : cases) {
      Decoded got;
      ASSERT_EQ(ErrorOf(d, c.payload, &got), "") << d.name << ": " << c.payload;
      EXPECT_EQ(got.text, c.text) << d.name << ": " << c.payload;
      EXPECT_EQ(got.number, c.number) << d.name << ": " << c.payload;
    }
}

TEST(RequestDecoders, MissingNullAndUnknownFieldsReadAsZero) {
  for (const auto& d : Decoders())
    for (const char* payload : {"{}", "null", R"({"user": null, "password": null, "port": null, "version": null})",
                                R"({"unknown": [1, {"x": true}], "usr": 5})"}) {
      Decoded got{"not reset", -1};
      ASSERT_EQ(ErrorOf(d, payload, &got), "") << d.name << ": " << payload;
      EXPECT_EQ(got.text, "") << d.name << ": " << payload;
      EXPECT_EQ(got.number, 0) << d.name << ": " << payload;
    }
}

TEST(RequestDecoders, AWrongTypeFailsThePayloadWithOneText) {
  struct Case {
    const char* payload;
    // The expected text from the record's name and the decoder's keys.
    std::function<std::string(const Decoder&)> want;
  } cases[] = {
      {R"({"user": 5, "password": 5})",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal number 5 into field ") + d.record + "." + d.textKey +
                " of type string";
       }},
      // A key in another case is named as the record spells it.
      {R"({"USER": true, "PASSWORD": true})",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal bool into field ") + d.record + "." + d.textKey + " of type string";
       }},
      {R"({"user": ["u"], "password": ["u"]})",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal array into field ") + d.record + "." + d.textKey +
                " of type string";
       }},
      {R"({"port": "7", "version": "7"})",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal string into field ") + d.record + "." + d.intKey + " of type " +
                d.intType;
       }},
      {R"({"Port": 7.5, "Version": 7.5})",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal number 7.5 into field ") + d.record + "." + d.intKey +
                " of type " + d.intType;
       }},
      {R"([1])",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal array into field ") + d.record + " of type object";
       }},
      {R"("text")",
       [](const Decoder& d) {
         return std::string("json: cannot unmarshal string into field ") + d.record + " of type object";
       }},
  };
  for (const auto& d : Decoders())
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(d, c.payload), c.want(d)) << d.name << ": " << c.payload;
}

TEST(RequestDecoders, AnIntegerOutOfItsFieldsRangeFails) {
  for (const auto& d : Decoders()) {
    const std::string big = std::string(d.intType) == "uint16" ? "65536" : "9223372036854775808";
    std::string payload = std::string(R"({")") + d.intKey + R"(": )" + big + "}";
    EXPECT_EQ(ErrorOf(d, payload), std::string("json: cannot unmarshal number ") + big + " into field " + d.record +
                                       "." + d.intKey + " of type " + d.intType)
        << d.name;
  }
}

}  // namespace
}  // namespace tolvan::main
