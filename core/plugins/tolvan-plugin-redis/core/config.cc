/*
 * Turns the JSON that a Redis tab sends into typed settings, and those settings into what a
 * connection is made from. DecodeRedisConfig reads a whole settings record in one go, while
 * RequestFields reads a request one field at a time; both rely on the jsonrecord reader for key
 * lookup and type errors. Address, SeedList and createTLSConfig work only on the decoded record.
 * Certificates and keys stay base64 until createTLSConfig decodes them, so a bad one fails there
 * and not when the record is read.
 */
#include "core/plugins/tolvan-plugin-redis/core/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/common/net/conn.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/util.h"

namespace tolvan::redis::core {

namespace {

using json = nlohmann::json;
using Object = jsonrecord::BasicObject<json>;

// Decodes the base64 of a PEM text; the decoder's error wrapped in text.
std::string Pem(const std::string& b64, const std::string& what) {
  try {
    return util::Base64StdDecode(b64);
  } catch (const std::exception& e) {
    throw Error(what + ": " + e.what());
  }
}

}  // namespace

// An empty text is an error here, unlike in RequestFields, because json::parse accepts no empty
// input. Fields are read in the order below, so the first one of a wrong type decides the error.
RedisConfig DecodeRedisConfig(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw Error(std::string("invalid character in settings: ") + e.what());
  }
  RedisConfig c;
  Object o(j, "RedisConfig");
  o.Read("host", c.host);
  o.Read("port", c.port);
  o.Read("user", c.user);
  o.Read("password", c.password);
  o.Read("charset", c.charset);
  o.Read("timeout", c.timeout);
  // The proxy converts itself from JSON, so it is read by hand. Absent or null keeps the default
  // ProxyConf, and a value that is no object is refused before the conversion is tried.
  if (const json* p = o.Find("proxy"); p && !p->is_null()) {
    if (!p->is_object()) jsonrecord::ThrowUnmarshal(*p, o.FieldName("proxy"), "ProxyConf");
    try {
      c.proxy = p->get<netproxy::ProxyConf>();
    } catch (const json::exception& e) {
      throw Error(std::string("json: cannot unmarshal proxy: ") + e.what());
    }
  }
  o.Read("ssl", c.ssl);
  if (const json* sv = o.Find("sslConfig"); sv && !sv->is_null()) {
    Object s(*sv, o.FieldName("sslConfig"));
    s.Read("mode", c.sslConfig.mode);
    s.Read("ca", c.sslConfig.ca);
    s.Read("clientCert", c.sslConfig.clientCert);
    s.Read("clientKey", c.sslConfig.clientKey);
    s.Read("clientSecret", c.sslConfig.clientSecret);
  }
  o.Read("mode", c.mode);
  o.Read("masterName", c.masterName);
  o.Read("nodes", c.nodes);
  o.Read("sentinelPassword", c.sentinelPassword);
  o.Read("SentinelUser", c.SentinelUser);
  o.Read("sshConnToken", c.sshConnToken);
  o.Read("sshPassword", c.sshPassword);
  return c;
}

RequestFields::RequestFields(std::string_view text) : j_(std::make_unique<json>()) {
  try {
    *j_ = jsonrecord::ParsePayload<json>(text);
  } catch (const json::exception& e) {
    throw Error(std::string("invalid request: ") + e.what());
  }
  // Built on the parsed record, so the parse has to succeed first. The header declares j_ before
  // o_, so o_ is destroyed first, while its JSON still exists.
  o_ = std::make_unique<Object>(*j_, "");
}

// Defaulted here because the header only forward-declares the JSON types, and unique_ptr needs
// them complete to delete them.
RequestFields::~RequestFields() = default;

void RequestFields::Text(std::string_view key, std::string& out) const { o_->Read(key, out); }
void RequestFields::Bool(std::string_view key, bool& out) const { o_->Read(key, out); }
void RequestFields::Int(std::string_view key, int& out) const { o_->Read(key, out); }
void RequestFields::Int(std::string_view key, int64_t& out) const { o_->Read(key, out); }
void RequestFields::Uint(std::string_view key, uint64_t& out) const { o_->Read(key, out); }
void RequestFields::Float(std::string_view key, double& out) const { o_->Read(key, out); }
void RequestFields::Texts(std::string_view key, std::vector<std::string>& out) const { o_->Read(key, out); }
void RequestFields::OptTexts(std::string_view key, std::vector<std::optional<std::string>>& out) const {
  o_->Read(key, out);
}

void RequestFields::OptText(std::string_view key, std::optional<std::string>& out) const {
  // Read leaves out untouched when the key is absent, so without the reset an older value would
  // pass for one from the request.
  out.reset();
  o_->Read(key, out);
}

const json* RequestFields::Raw(std::string_view key) const {
  const json* v = o_->Find(key);
  return v && !v->is_null() ? v : nullptr;
}

// For key "name" this tries "nameBase64" first; a null there counts as absent. The decoder's error
// passes on unwrapped.
void RequestFields::Name(std::string_view key, std::string& out) const {
  const std::string b64 = std::string(key) + "Base64";
  if (!Raw(b64)) return Text(key, out);
  Text(b64, out);
  out = util::Base64StdDecode(out);
}

// One form serves the whole list: even an empty "<key>Base64" list wins over key, and the two are
// not merged.
void RequestFields::Names(std::string_view key, std::vector<std::string>& out) const {
  const std::string b64 = std::string(key) + "Base64";
  if (!Raw(b64)) return Texts(key, out);
  Texts(b64, out);
  for (auto& n : out) n = util::Base64StdDecode(n);
}

int DecodeDbReq(std::string_view text) {
  int db = 0;
  RequestFields(text).Int("db", db);
  return db;
}

std::string Address(const RedisConfig& c) { return net::JoinHostPort(c.host, c.port); }

// Listed nodes come first, the tab's own address last. Addresses are compared as text: nodes
// ["a:7000"] with host "a" and port 7000 give one seed, but another spelling of that host would
// add a second.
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
  // Returns before any certificate or key is decoded, so a broken PEM field cannot fail the call
  // in this mode.
  if (s.mode == int(SSLMode::Skip)) {
    o.insecureSkipVerify = true;
    return o;
  }
  if (s.mode == int(SSLMode::Verify) || s.mode == int(SSLMode::Mutual)) {
    if (!s.ca.empty()) {
      std::string pem = Pem(s.ca, "failed to decode CA certificate");
      // Good base64 may still hold no certificate, which has to be refused before the system roots
      // are switched off below.
      if (tls::CountCertificates(pem) == 0) throw Error("failed to append CA certificate");
      o.caPem = pem;
      o.systemRoots = false;  // only the given roots
    }
  }
  if (s.mode == int(SSLMode::Mutual) && !s.clientCert.empty() && !s.clientKey.empty()) {
    std::string cert = Pem(s.clientCert, "failed to decode client certificate");
    std::string key = Pem(s.clientKey, "failed to decode client key");
    try {
      // A pair that is rejected fails here, before it enters the options, and not later in a
      // handshake.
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
