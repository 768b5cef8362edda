/*
 * Writes the JSON envelope of plain HTTP routes and reads what handlers need from a request. The
 * reply helpers pass through OutResult to Write, and both envelopes and EncodeJson encode through
 * Encode, so their escaping is the same.
 */
#include "core/common/util/httputil/httputil.h"

#include <nlohmann/json.hpp>

namespace tolvan::httputil {
namespace {

std::string HtmlSafe(std::string s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes (e2 80 a8 or a9); the loop's own step adds the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string Encode(const J& v) {
  // Replacing invalid UTF-8 keeps dump from throwing on it.
  return HtmlSafe(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

void Write(http::ResponseWriter& w, int code, const std::string& message, const std::string& body) {
  w.Header().Add("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(code != 0 ? 400 : 200);
  // The body must already be JSON text, as it goes in unchanged. OutError with the message x gives
  // {"code":3,"message":"x","body":null}.
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":" + Encode(nlohmann::json(message)) +
                    ",\"body\":" + body + "}";
  w.Write(out);
}

}  // namespace

std::string EncodeJson(const nlohmann::ordered_json& v) { return Encode(v); }
std::string EncodeJson(const nlohmann::json& v) { return Encode(v); }

void OutResult(http::ResponseWriter& w, int code, const std::string& message, const nlohmann::ordered_json& body) {
  Write(w, code, message, Encode(body));
}

void OutResult(http::ResponseWriter& w, int code, const std::string& message, const nlohmann::json& body) {
  Write(w, code, message, Encode(body));
}

void OutOk(http::ResponseWriter& w, const nlohmann::ordered_json& body) { OutResult(w, kCodeOk, "", body); }

void OutError(http::ResponseWriter& w, const std::string& message) {
  OutResult(w, kCodeFailed, message, nlohmann::ordered_json(nullptr));
}

// Parsing comes before the assignment, so target keeps its old value on an error.
void ReadJsonBody(http::Request& r, nlohmann::json& target) { target = nlohmann::json::parse(r.ReadBody()); }
void ReadJsonBody(http::Request& r, nlohmann::ordered_json& target) {
  target = nlohmann::ordered_json::parse(r.ReadBody());
}

std::string GetPageId(http::Request& r) {
  std::string id = r.header.Get("Tolvan-Page-Id");
  if (!id.empty()) return id;
  return r.FormValue("tolvanPageId");
}

std::string GetSchemeHost(const std::string& url) {
  auto u = http::ParseUrl(url);
  if (!u) return "://";
  if (!u->port.empty()) return u->scheme + "://" + u->host + ":" + u->port;
  return u->scheme + "://" + u->host;
}

}  // namespace tolvan::httputil
