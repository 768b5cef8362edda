// The one reply format of plain HTTP routes ({"code", "message", "body"})
// and the small helpers that handlers share.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "core/common/http/http.h"

namespace tolvan::httputil {

// Codes of the envelope: success, the session behind the request is closed,
// the handler failed.
inline constexpr int kCodeOk = 0;
inline constexpr int kCodeSessionClosed = 2;
inline constexpr int kCodeFailed = 3;

// Writes one envelope: status 400 when code is not 0, else 200; compact JSON
// with "<", ">" and "&" escaped inside texts. Throws on a write failure.
void OutResult(http::ResponseWriter& w, int code, const std::string& message, const nlohmann::ordered_json& body);
void OutResult(http::ResponseWriter& w, int code, const std::string& message, const nlohmann::json& body);
// Shorthands: code 0 with a body; code 3 with the error's text and a null body.
void OutOk(http::ResponseWriter& w, const nlohmann::ordered_json& body);
void OutError(http::ResponseWriter& w, const std::string& message);

// Reads the whole body and decodes it as JSON; throws the read or decode error.
void ReadJsonBody(http::Request& r, nlohmann::json& target);
void ReadJsonBody(http::Request& r, nlohmann::ordered_json& target);

// The browser page's id: the header "Tolvan-Page-Id", else the form value "tolvanPageId".
std::string GetPageId(http::Request& r);

// scheme://host[:port] of a URL (IPv6 brackets removed); "://" without scheme and host.
std::string GetSchemeHost(const std::string& url);

// JSON text the way the page's decoders expect it: compact, invalid UTF-8
// replaced, and "<", ">", "&", U+2028, U+2029 written as \u escapes.
std::string EncodeJson(const nlohmann::ordered_json& v);
std::string EncodeJson(const nlohmann::json& v);

}  // namespace tolvan::httputil
