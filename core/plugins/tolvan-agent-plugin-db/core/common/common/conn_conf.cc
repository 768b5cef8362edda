/*
 * Carries the connection record between JSON and ConnConf in both directions. DecodeConnConf
 * parses the text and from_json fills the fields key by key, leaving defaults where a key is
 * absent or null; to_json writes every key back in a fixed order. The dialect's own settings pass
 * through as text, dumped on reading and parsed again on writing. WithoutSecrets works on a copy,
 * so it is applied before to_json when the result goes back to the page.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/conn_conf.h"

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"

namespace tolvan::common {

using jsonrecord::DecodeError;
using jsonrecord::LenientObject;
using jsonrecord::OJson;

namespace {

// The caller passes the full path as name, so an error inside reads "ConnConf.sslConfig.mode" and
// not just "mode".
void Decode(const OJson& j, SslConfig& s, const std::string& name) {
  LenientObject o(j, name);
  o.Read("mode", s.mode);
  o.Read("ca", s.ca);
  o.Read("clientCert", s.clientCert);
  o.Read("clientKey", s.clientKey);
  o.Read("clientSecret", s.clientSecret);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, ConnConf& c) {
  LenientObject o(j, "ConnConf");
  o.Read("dbType", c.dbType);
  o.Read("name", c.name);
  o.Read("user", c.user);
  o.Read("host", c.host);
  o.Read("port", c.port);
  o.Read("timeout", c.timeout);
  // Null is skipped so that extra stays "", which to_json turns back into null; dumping it would
  // store the text "null".
  if (const OJson* extra = o.Find("extra"); extra && !extra->is_null()) c.extra = extra->dump();
  o.Read("params", c.params);
  o.Read("password", c.password);
  o.Read("defaultDb", c.defaultDb);
  o.Read("defaultSchema", c.defaultSchema);
  o.Read("enableSsh", c.enableSsh);
  o.Read("allowDbList", c.allowDbList);
  o.Read("sshId", c.sshId);
  o.Read("ssl", c.ssl);
  if (const OJson* ssl = o.Find("sslConfig"); ssl && !ssl->is_null()) Decode(*ssl, c.sslConfig, o.FieldName("sslConfig"));
}

// A plain json object has already sorted its keys, so extra loses its sent order on this path;
// {"z":1,"a":2} is kept as {"a":2,"z":1}.
void from_json(const nlohmann::json& j, ConnConf& c) { from_json(OJson(j), c); }

ConnConf DecodeConnConf(std::string_view jsonText) {
  OJson j;
  try {
    j = OJson::parse(jsonText);
  } catch (const OJson::exception& e) {
    // The parser's exception becomes a DecodeError, so callers catch one type for malformed text
    // and for wrong values alike.
    throw DecodeError(e.what());
  }
  ConnConf c;
  from_json(j, c);
  return c;
}

void to_json(nlohmann::ordered_json& j, const SslConfig& s) {
  j = OJson::object();
  // Written as the number, so a code without a name, such as -7, survives a round trip.
  j["mode"] = static_cast<int64_t>(s.mode);
  j["ca"] = s.ca;
  j["clientCert"] = s.clientCert;
  j["clientKey"] = s.clientKey;
  j["clientSecret"] = s.clientSecret;
}

void to_json(nlohmann::ordered_json& j, const ConnConf& c) {
  j = OJson::object();
  j["dbType"] = static_cast<int64_t>(c.dbType);
  j["name"] = c.name;
  j["user"] = c.user;
  j["host"] = c.host;
  j["port"] = c.port;
  j["timeout"] = c.timeout;
  // Kept as the text it was decoded from, which is valid JSON.
  j["extra"] = c.extra.empty() ? OJson(nullptr) : OJson::parse(c.extra);
  // An empty map and an absent one are the same here: "params": {} comes back as null.
  j["params"] = c.params.empty() ? OJson(nullptr) : OJson(c.params);
  j["password"] = c.password;
  j["defaultDb"] = c.defaultDb;
  j["defaultSchema"] = c.defaultSchema;
  j["enableSsh"] = c.enableSsh;
  j["allowDbList"] = c.allowDbList.empty() ? OJson(nullptr) : OJson(c.allowDbList);
  j["sshId"] = c.sshId;
  j["ssl"] = c.ssl;
  j["sslConfig"] = c.sslConfig;
}

// Takes the record by value, so the caller's own copy keeps its secrets and can still connect.
ConnConf WithoutSecrets(ConnConf c) {
  c.password.clear();
  c.sslConfig.clientKey.clear();
  c.sslConfig.clientSecret.clear();
  // The secrets of a dialect's own settings (an Oracle wallet's password).
  if (!c.extra.empty()) {
    try {
      OJson extra = OJson::parse(c.extra);
      if (extra.is_object()) {
        auto it = extra.find("walletPassword");
        if (it != extra.end() && it->is_string() && !it->get<std::string>().empty()) {
          *it = "";
          // The text is rewritten only when a non-empty password was blanked; otherwise extra
          // stays as it was.
          c.extra = extra.dump();
        }
      }
    } catch (const OJson::exception&) {
      // Not JSON: the dialect refuses it at the start, and nothing in it is read.
      c.extra.clear();
    }
  }
  return c;
}

}  // namespace tolvan::common
