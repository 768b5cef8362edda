// The settings record of a Redis tab (the first message of its session), its
// TLS part, and what a client is made from: the address, the cluster's seed
// list and the TLS settings.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/tls/tls.h"
#include "core/common/util/netproxy/netproxy.h"

namespace tolvan::jsonrecord {
template <class J>
class BasicObject;
}  // namespace tolvan::jsonrecord

namespace tolvan::redis::core {

enum class SSLMode : int { Skip = 0, Verify = 1, Mutual = 2 };
enum class RedisMode : int { Standalone = 0, Sentinel = 1, Cluster = 2 };

struct SslConfig {
  int mode = 0;
  std::string ca;          // base64 of PEM
  std::string clientCert;  // base64 of PEM
  std::string clientKey;   // base64 of PEM
  std::string clientSecret;  // accepted, not used
};

struct RedisConfig {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string charset;
  int64_t timeout = 0;  // seconds
  netproxy::ProxyConf proxy;
  bool ssl = false;
  SslConfig sslConfig;
  int mode = 0;
  std::string masterName;
  std::vector<std::string> nodes;
  std::string sentinelPassword;
  std::string SentinelUser;
  std::string sshConnToken;
  std::string sshPassword;
};

// Decodes the JSON record the way every plugin does (jsonrecord): keys match
// exactly, else without regard to letter case, unknown keys are ignored,
// absent or null ones stay empty; a value of the wrong type fails the whole
// record with the decoder's text
// ("json: cannot unmarshal string into field RedisConfig.port of type uint16").
RedisConfig DecodeRedisConfig(std::string_view json);

// A request payload read field by field as the settings are: keys without
// regard to letter case, absent or null keys leave the default, a value of the
// wrong type fails with the decoder's text. An empty payload is an empty object.
class RequestFields {
 public:
  explicit RequestFields(std::string_view payload);
  ~RequestFields();
  RequestFields(const RequestFields&) = delete;
  RequestFields& operator=(const RequestFields&) = delete;
  void Text(std::string_view key, std::string& out) const;
  void Bool(std::string_view key, bool& out) const;
  void Int(std::string_view key, int& out) const;
  void Int(std::string_view key, int64_t& out) const;
  void Uint(std::string_view key, uint64_t& out) const;
  void Float(std::string_view key, double& out) const;
  // A list of texts (a null element is the empty text).
  void Texts(std::string_view key, std::vector<std::string>& out) const;
  // A list of texts that may hold nulls.
  void OptTexts(std::string_view key, std::vector<std::optional<std::string>>& out) const;
  // A text that may be null (nullopt when null or absent).
  void OptText(std::string_view key, std::optional<std::string>& out) const;
  // The member as it is; nullptr when absent or null.
  const nlohmann::json* Raw(std::string_view key) const;
  // A key name: the bytes of "<key>Base64" (standard base64) when the request
  // has it, so that a name that is not UTF-8 reaches the server exact; else the
  // text of key.
  void Name(std::string_view key, std::string& out) const;
  // A list of key names, likewise from "<key>Base64" when present.
  void Names(std::string_view key, std::vector<std::string>& out) const;

 private:
  std::unique_ptr<nlohmann::json> j_;
  std::unique_ptr<jsonrecord::BasicObject<nlohmann::json>> o_;
};

// The "db" of a request payload ({"db": 3}), decoded as the settings are.
int DecodeDbReq(std::string_view json);

// host:port, the host in brackets when it is an IPv6 literal.
std::string Address(const RedisConfig& c);
// "nodes", plus the address when host and port are set and it is not listed yet.
std::vector<std::string> SeedList(const RedisConfig& c);

// The TLS settings of the record, none when "ssl" is false. Throws
// "failed to decode CA certificate: ...", "failed to append CA certificate",
// "failed to decode client certificate: ...", "failed to decode client key: ..."
// or "failed to load client certificate pair: ...".
std::optional<tls::ClientOptions> createTLSConfig(const RedisConfig& c);

}  // namespace tolvan::redis::core
