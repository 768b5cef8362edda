#include "core/plugins/tolvan-plugin-redis/core/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/common/net/conn.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/util.h"

namespace tolvan::redis::core {

namespace {

using json = nlohmann::json;

// The member under key: an exact match first, else the first whose name
// equals it without regard to letter case. Null counts as absent.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    const std::string want = strutil::AsciiLower(key);
    for (auto m = obj.begin(); m != obj.end(); ++m)
      if (strutil::AsciiLower(m.key()) == want) {
        it = m;
        break;
      }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void Mismatch(const json& v, std::string_view field, std::string_view type) {
  throw Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(field) + " of type " +
              std::string(type));
}

void Text(const json& obj, std::string_view key, std::string& out) {
  if (const json* v = Member(obj, key)) {
    if (!v->is_string()) Mismatch(*v, key, "string");
    out = v->get<std::string>();
  }
}

void Bool(const json& obj, std::string_view key, bool& out) {
  if (const json* v = Member(obj, key)) {
    if (!v->is_boolean()) Mismatch(*v, key, "bool");
    out = v->get<bool>();
  }
}

void OptTextList(const json& obj, std::string_view key, std::vector<std::optional<std::string>>& out,
                 std::string_view type = "[]*string") {
  if (const json* v = Member(obj, key)) {
    if (!v->is_array()) Mismatch(*v, key, type);
    out.clear();
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) Mismatch(e, key, "string");
      out.push_back(e.get<std::string>());
    }
  }
}

// A null element reads as the empty text.
void TextList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  std::vector<std::optional<std::string>> raw;
  if (!Member(obj, key)) return;
  OptTextList(obj, key, raw, "[]string");
  out.clear();
  for (auto& v : raw) out.push_back(v.value_or(""));
}

template <typename T>
void Int(const json& obj, std::string_view key, T& out, std::string_view type) {
  if (const json* v = Member(obj, key)) {
    if (!v->is_number()) Mismatch(*v, key, type);
    bool whole = v->is_number_integer() || v->is_number_unsigned();
    if (!whole || (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(std::numeric_limits<T>::max())
                                           : (v->get<int64_t>() < int64_t(std::numeric_limits<T>::min()) ||
                                              v->get<int64_t>() > int64_t(std::numeric_limits<T>::max()))))
      throw Error("json: cannot unmarshal number " + v->dump() + " into field " + std::string(key) + " of type " +
                  std::string(type));
    out = v->is_number_unsigned() ? T(v->get<uint64_t>()) : T(v->get<int64_t>());
  }
}

// Decodes the base64 of a PEM text; the decoder's error wrapped in text.
std::string Pem(const std::string& b64, const std::string& what) {
  try {
    return util::Base64StdDecode(b64);
  } catch (const std::exception& e) {
    throw Error(what + ": " + e.what());
  }
}

}  // namespace

RedisConfig DecodeRedisConfig(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw Error(std::string("invalid character in settings: ") + e.what());
  }
  RedisConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) throw Error("json: cannot unmarshal " + std::string(j.type_name()) + " into RedisConfig");
  Text(j, "host", c.host);
  Int(j, "port", c.port, "uint16");
  Text(j, "user", c.user);
  Text(j, "password", c.password);
  Text(j, "charset", c.charset);
  Int(j, "timeout", c.timeout, "int");
  if (const json* p = Member(j, "proxy")) {
    if (!p->is_object()) Mismatch(*p, "proxy", "ProxyConf");
    try {
      c.proxy = p->get<netproxy::ProxyConf>();
    } catch (const json::exception& e) {
      throw Error(std::string("json: cannot unmarshal proxy: ") + e.what());
    }
  }
  Bool(j, "ssl", c.ssl);
  if (const json* s = Member(j, "sslConfig")) {
    if (!s->is_object()) Mismatch(*s, "sslConfig", "SslConfig");
    Int(*s, "mode", c.sslConfig.mode, "SSLMode");
    Text(*s, "ca", c.sslConfig.ca);
    Text(*s, "clientCert", c.sslConfig.clientCert);
    Text(*s, "clientKey", c.sslConfig.clientKey);
    Text(*s, "clientSecret", c.sslConfig.clientSecret);
  }
  Int(j, "mode", c.mode, "RedisMode");
  Text(j, "masterName", c.masterName);
  TextList(j, "nodes", c.nodes);
  Text(j, "sentinelPassword", c.sentinelPassword);
  Text(j, "SentinelUser", c.SentinelUser);
  Text(j, "sshConnToken", c.sshConnToken);
  Text(j, "sshPassword", c.sshPassword);
  return c;
}

RequestFields::RequestFields(std::string_view text) : j_(std::make_unique<json>()) {
  try {
    *j_ = json::parse(text.empty() ? std::string_view("null") : text);
  } catch (const json::exception& e) {
    throw Error(std::string("invalid request: ") + e.what());
  }
  if (!j_->is_null() && !j_->is_object()) throw Error("json: cannot unmarshal " + std::string(j_->type_name()) + " into request");
}

RequestFields::~RequestFields() = default;

void RequestFields::Text(std::string_view key, std::string& out) const { core::Text(*j_, key, out); }
void RequestFields::Bool(std::string_view key, bool& out) const { core::Bool(*j_, key, out); }
void RequestFields::Int(std::string_view key, int& out) const { core::Int(*j_, key, out, "int"); }
void RequestFields::Int(std::string_view key, int64_t& out) const { core::Int(*j_, key, out, "int64"); }
void RequestFields::Uint(std::string_view key, uint64_t& out) const { core::Int(*j_, key, out, "uint64"); }

void RequestFields::Texts(std::string_view key, std::vector<std::string>& out) const { TextList(*j_, key, out); }

void RequestFields::OptTexts(std::string_view key, std::vector<std::optional<std::string>>& out) const {
  OptTextList(*j_, key, out);
}

void RequestFields::OptText(std::string_view key, std::optional<std::string>& out) const {
  out.reset();
  if (const json* v = Member(*j_, key)) {
    if (!v->is_string()) Mismatch(*v, key, "string");
    out = v->get<std::string>();
  }
}

const json* RequestFields::Raw(std::string_view key) const { return Member(*j_, key); }

void RequestFields::Name(std::string_view key, std::string& out) const {
  const std::string b64 = std::string(key) + "Base64";
  if (!Member(*j_, b64)) return Text(key, out);
  Text(b64, out);
  out = util::Base64StdDecode(out);
}

void RequestFields::Names(std::string_view key, std::vector<std::string>& out) const {
  const std::string b64 = std::string(key) + "Base64";
  if (!Member(*j_, b64)) return Texts(key, out);
  Texts(b64, out);
  for (auto& n : out) n = util::Base64StdDecode(n);
}

int DecodeDbReq(std::string_view text) {
  int db = 0;
  RequestFields(text).Int("db", db);
  return db;
}

std::string Address(const RedisConfig& c) { return net::JoinHostPort(c.host, c.port); }

std::vector<std::string> SeedList(const RedisConfig& c) {
  std::vector<std::string> seeds = c.nodes;
  if (!c.host.empty() && c.port != 0) {
    std::string a = Address(c);
    if (std::find(seeds.begin(), seeds.end(), a) == seeds.end()) seeds.push_back(a);
  }
  return seeds;
}

std::optional<tls::ClientOptions> createTLSConfig(const RedisConfig& c) {
  if (!c.ssl) return std::nullopt;
  tls::ClientOptions o;  // TLS 1.2 at the least, as every stream of the tls package
  const SslConfig& s = c.sslConfig;
  if (s.mode == int(SSLMode::Skip)) {
    o.insecureSkipVerify = true;
    return o;
  }
  if (s.mode == int(SSLMode::Verify) || s.mode == int(SSLMode::Mutual)) {
    if (!s.ca.empty()) {
      std::string pem = Pem(s.ca, "failed to decode CA certificate");
      if (tls::CountCertificates(pem) == 0) throw Error("failed to append CA certificate");
      o.caPem = pem;
      o.systemRoots = false;  // only the given roots
    }
  }
  if (s.mode == int(SSLMode::Mutual) && !s.clientCert.empty() && !s.clientKey.empty()) {
    std::string cert = Pem(s.clientCert, "failed to decode client certificate");
    std::string key = Pem(s.clientKey, "failed to decode client key");
    try {
      tls::CheckKeyPair(cert, key);
    } catch (const std::exception& e) {
      throw Error(std::string("failed to load client certificate pair: ") + e.what());
    }
    o.certPem = cert;
    o.keyPem = key;
  }
  return o;
}

}  // namespace tolvan::redis::core
