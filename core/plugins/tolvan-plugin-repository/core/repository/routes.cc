/*
 * Serves two routes of the plugin: one hands out its token, the other derives a private key from a
 * password or a seed. Both answer through httputil, and GetPriKey turns exceptions from parsing
 * and derivation into error answers.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/routes.h"

#include <nlohmann/json.hpp>

#include "core/common/util/httputil/httputil.h"
#include "core/common/util/prikey.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"

namespace tolvan::repository {

void GetToken(http::ResponseWriter& w, http::Request&) { httputil::OutOk(w, plugin::Token); }

// Derives the private key of the user's synchronised data from a password or
// its seed. Neither the password nor the key is ever logged.
void GetPriKey(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return httputil::OutError(w, "method not allowed");
  util::GetPriKeyRequest req;
  try {
    std::string body = r.ReadBody(1 << 20);
    // An empty body is accepted and leaves req blank, so that the query alone can supply the
    // values.
    if (!body.empty()) nlohmann::json::parse(body).get_to(req);
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  // The query only fills a field that the body left empty: {"password":""} with password=s3cret in
  // the query uses s3cret.
  if (req.Password.empty()) req.Password = r.Query().Get("password");
  if (req.Seed.empty()) req.Seed = r.Query().Get("seed");
  std::string key;
  try {
    // The password wins when both are given, and the seed is then ignored.
    if (!req.Password.empty()) {
      key = util::GetPriKeyByPassword(req.Password);
    } else if (!req.Seed.empty()) {
      key = util::GetPriKeyBySeed(req.Seed);
    } else {
      return httputil::OutError(w, "password or seed is required");
    }
  } catch (const std::exception& e) {
    return httputil::OutError(w, e.what());
  }
  httputil::OutOk(w, key);
}

void registerRoutes(const http::RegisterFunc& reg) {
  reg("/get-token", GetToken);
  reg("/get-pri-key", GetPriKey);
}

}  // namespace tolvan::repository
