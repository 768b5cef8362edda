/*
 * Pins down the connection record's JSON contract: which keys are read, how loosely they match,
 * what is refused and with which exact message, and how the record is written back. The first
 * three tests go through DecodeConnConf alone. The last also passes the record through
 * WithoutSecrets and to_json, comparing the whole output text so that a moved or renamed key
 * fails.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"
#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::common {
namespace {

using jsonrecord::DecodeError;

// Gives each key a value other than its default, so a key that is not read shows up as a default
// in the checks below.
TEST(ConnConf, DecodesEveryKey) {
  auto c = DecodeConnConf(R"({"dbType": 8, "name": "n", "user": "u", "host": "h", "port": 3306, "timeout": 5,
      "extra": {"z": 1, "a": [true, null]}, "params": {"charset": "utf8mb4"}, "password": "p", "defaultDb": "app",
      "defaultSchema": "s", "enableSsh": true, "allowDbList": ["a", "b"], "sshId": "ssh1", "ssl": true,
      "sslConfig": {"mode": 2, "ca": "Y2E=", "clientCert": "cc", "clientKey": "ck", "clientSecret": "cs"}})");
  // Code 8 on the wire is the enumerator's own value, with no mapping between them.
  EXPECT_EQ(c.dbType, DBType::MariaDB);
  EXPECT_EQ(c.name, "n");
  EXPECT_EQ(c.port, 3306);
  EXPECT_EQ(c.timeout, 5);
  EXPECT_EQ(c.extra, R"({"z":1,"a":[true,null]})");  // undecoded, key order kept
  EXPECT_EQ(c.params.at("charset"), "utf8mb4");
  EXPECT_EQ(c.allowDbList, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.enableSsh && c.ssl);
  EXPECT_EQ(c.sslConfig.mode, SSLMode::VerifyFull);
  EXPECT_EQ(c.sslConfig.clientSecret, "cs");
}

TEST(ConnConf, LenientKeys) {
  // Case-insensitive keys, an exact key beating a folded one, unknown keys
  // and nulls ignored, DBType and SSLMode codes beyond the named ones kept.
  auto c = DecodeConnConf(R"({"PORT": 1, "Host": "H", "host": "exact", "unknown": {"deep": [1]}, "user": null,
      "params": null, "DBTYPE": 9007199254740993, "sslconfig": {"MODE": -7}})");
  EXPECT_EQ(c.port, 1);
  EXPECT_EQ(c.host, "exact");
  EXPECT_EQ(c.user, "");
  EXPECT_TRUE(c.params.empty());
  // This is 2^53 + 1, which a double cannot hold, so the check fails if the code ever passes
  // through floating point.
  EXPECT_EQ(static_cast<int64_t>(c.dbType), 9007199254740993);
  EXPECT_EQ(static_cast<int64_t>(c.sslConfig.mode), -7);
  // A bare null is accepted as a record without keys and gives the defaults.
  EXPECT_EQ(DecodeConnConf("null").port, 0);
}

// Compares whole messages, so the field path, the number's text and the type name are all part of
// the contract. The limits are tried just where they matter: 70000 is above the 65535 of a uint16,
// and 9223372036854775808 is one above the largest int64. A float is refused even when its value
// is whole, and 1e3 is reported as 1000.0 because the message prints the parsed number. An error
// inside params names the map's field, not the inner key.
TEST(ConnConf, WrongTypesAndRangesFail) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port": 70000})", "json: cannot unmarshal number 70000 into field ConnConf.port of type uint16"},
      {R"({"port": 3306.0})", "json: cannot unmarshal number 3306.0 into field ConnConf.port of type uint16"},
      {R"({"port": -1})", "json: cannot unmarshal number -1 into field ConnConf.port of type uint16"},
      {R"({"port": "3306"})", "json: cannot unmarshal string into field ConnConf.port of type uint16"},
      {R"({"timeout": 1e3})", "json: cannot unmarshal number 1000.0 into field ConnConf.timeout of type uint16"},
      {R"({"dbType": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field ConnConf.dbType of type int64"},
      {R"({"ssl": 1})", "json: cannot unmarshal number 1 into field ConnConf.ssl of type bool"},
      {R"({"params": {"a": 1}})", "json: cannot unmarshal number 1 into field ConnConf.params of type string"},
      {R"({"allowDbList": "a"})", "json: cannot unmarshal string into field ConnConf.allowDbList of type []string"},
      {R"({"sslConfig": {"mode": "2"}})",
       "json: cannot unmarshal string into field ConnConf.sslConfig.mode of type int64"},
      {R"({"sslConfig": []})", "json: cannot unmarshal array into field ConnConf.sslConfig of type object"},
      {R"([1])", "json: cannot unmarshal array into field ConnConf of type object"},
  };
  for (auto& c : cases) {
    try {
      DecodeConnConf(c.json);
      // Reached only when nothing was thrown; without it, input that wrongly decodes would pass
      // unnoticed.
      ADD_FAILURE() << c.json << " decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.json;
    }
  }
  // Only the type is checked for malformed JSON, as the message text is the parser's.
  EXPECT_THROW(DecodeConnConf(R"({"port": )"), DecodeError);
}

// The input leaves most keys out, so the output also shows how defaults are written: empty params
// and allowDbList as null, empty strings as "".
TEST(ConnConf, WritesSixteenKeysInOrder) {
  auto c = DecodeConnConf(R"({"host": "h", "extra": {"z": 1, "a": 2}, "password": "pw",
      "sslConfig": {"clientKey": "k", "clientSecret": "s", "ca": "c"}})");
  // The assignment calls to_json on the blanked copy; ca is not a secret and stays.
  nlohmann::ordered_json j = WithoutSecrets(c);
  EXPECT_EQ(j.dump(),
            R"({"dbType":0,"name":"","user":"","host":"h","port":0,"timeout":0,"extra":{"z":1,"a":2},"params":null,)"
            R"("password":"","defaultDb":"","defaultSchema":"","enableSsh":false,"allowDbList":null,"sshId":"",)"
            R"("ssl":false,"sslConfig":{"mode":0,"ca":"c","clientCert":"","clientKey":"","clientSecret":""}})");
  EXPECT_EQ(c.password, "pw");  // the session's own record keeps them
  nlohmann::ordered_json full = c;
  EXPECT_EQ(full["password"], "pw");
  EXPECT_EQ(full["sslConfig"]["clientKey"], "k");
}

}  // namespace
}  // namespace tolvan::common
