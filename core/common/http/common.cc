/*
 * Covers what requests and answers need above the connection: ready-made error and redirect
 * answers, a content type guess, and the reading and parsing of bodies. ReadBodyUpTo is the loop
 * behind both Request::ReadBody and ClientResponse::ReadAll. A body is a stream that can be
 * consumed once, so a handler takes it raw, as a form or through Multipart, but not in two of
 * these ways; the parsed query and form are cached in the Request.
 */
#include <algorithm>
#include <cstring>

#include "core/common/http/http.h"
#include "core/common/http/multipart.h"

namespace tolvan::http {

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "status code " + std::to_string(code);
  }
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier for the intended body would not fit the message. The fields change before
  // WriteHeader, as later changes are lost.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  // Taken before the next line can set a type: one set by the caller turns off both the default
  // type and the HTML body.
  bool hadType = w.Header().Has("Content-Type");
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    // The location stands inside a double-quoted attribute, so a raw quote or bracket in it could
    // end the attribute or open a tag.
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    w.Write("<a href=\"" + esc + "\">" + StatusText(status) + "</a>.\n\n");
  }
}

// Tests run from specific to general: markup after leading white space, then signatures at the
// very first byte, then a scan for control bytes. Empty data falls through to text/plain.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' || data[i] == '\f'))
    i++;
  std::string_view t = data.substr(i);
  // sig must be in upper case, as the data alone is folded. The byte after it decides too: "<p>"
  // matches "<P", while "<pre>" does not, because an r follows.
  auto startsFold = [&](std::string_view sig) {
    if (t.size() < sig.size()) return false;
    for (size_t k = 0; k < sig.size(); k++) {
      char c = t[k];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (c != sig[k]) return false;
    }
    // an HTML tag ends with a space or ">"
    return t.size() == sig.size() || t[sig.size()] == ' ' || t[sig.size()] == '>';
  };
  static const char* kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto* sig : kHtml)
    if (startsFold(sig)) return "text/html; charset=utf-8";
  if (t.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  // The length is given because the literal starts with a NUL: without it the view would be empty
  // and match any data.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  // RIFF is a container whose format name stands at bytes 8 to 11; the size test also keeps
  // substr(8) from throwing on short data.
  if (starts("RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  if (starts(std::string_view("\x00\x61\x73\x6d", 4))) return "application/wasm";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("7z\xbc\xaf\x27\x1c")) return "application/x-7z-compressed";
  // Tab, LF, FF, CR and ESC count as text, and so do bytes from 0x80 up, which lets UTF-8 pass;
  // the unsigned cast keeps those from comparing as negative.
  bool binary = std::any_of(data.begin(), data.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x08 || u == 0x0b || (u >= 0x0e && u <= 0x1a) || (u >= 0x1c && u <= 0x1f);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

std::string ReadBodyUpTo(BodyReader* body, size_t limit, const char* what) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  for (;;) {
    size_t n = body->Read(buf, sizeof(buf));
    if (n == 0) return out;
    // Tested before the append, so out does not outgrow limit: with a limit of 10, 8 + 2 bytes
    // pass and 8 + 3 throw.
    if (out.size() + n > limit) throw Error(std::string("http: ") + what + " too large");
    out.append(buf, n);
  }
}

std::string Request::ReadBody(size_t limit) { return ReadBodyUpTo(body.get(), limit, "request body"); }

const Values& Request::Query() {
  if (!query_) query_ = std::make_shared<Values>(ParseQuery(rawQuery));
  return *query_;
}

void Request::ParseForm() {
  if (form_) return;
  auto f = std::make_shared<Values>();
  std::string ct = header.Get("Content-Type");
  auto semi = ct.find(';');
  std::string mediaType = ct.substr(0, semi);
  mediaType.erase(std::remove(mediaType.begin(), mediaType.end(), ' '), mediaType.end());
  if ((method == "POST" || method == "PUT" || method == "PATCH") && EqualFold(mediaType, "application/x-www-form-urlencoded")) {
    // The form is assigned after the whole body was read and parsed, so a body above 10 MiB yields
    // no fields rather than the first few.
    try {
      *f = ParseQuery(ReadBody(10u << 20));
    } catch (...) {
      // An unreadable body gives no form fields; the URL query still counts.
    }
  }
  f->Merge(Query());
  form_ = f;
}

std::string Request::FormValue(std::string_view key) {
  ParseForm();
  return form_->Get(key);
}

std::unique_ptr<MultipartReader> Request::Multipart() {
  std::string ct = header.Get("Content-Type");
  std::string boundary = MultipartBoundary(ct);
  if (boundary.empty()) throw Error("request Content-Type isn't multipart/form-data");
  // Each call makes a new reader with its own buffer over the same body, so a second one would
  // miss what the first had read ahead.
  return std::make_unique<MultipartReader>(body, boundary);
}

}  // namespace tolvan::http
