/*
 * Keeps one repository file on a WebDAV server. The repository class turns file names into
 * absolute server paths and hands them to the client, whose methods send their requests through
 * Do. Do returns a response for every HTTP status, and Expect or the method itself then decides
 * which ones are acceptable and closes the response. A write goes to a temporary name first and is
 * moved over the live file, with a direct PUT as the fallback.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/webdav.h"

#include "core/common/http/url.h"
#include "core/common/runtime/log.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"

namespace tolvan::repository::repository {
namespace {

// Upper bound handed to ReadRemoteBody for a downloaded file, 64 MiB.
constexpr size_t kMaxFile = 64u << 20;

}  // namespace

WebDAVClient::WebDAVClient(const std::string& endpoint, const std::string& user, const std::string& password,
                           bool tlsVerify, const http::Client::DialFunc& dial) {
  auto u = http::ParseUrl(endpoint);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https"))
    throw Error("invalid webdav endpoint");  // the text may hold credentials: not repeated
  origin_ = u->scheme + "://" + u->hostPort;
  basePath_ = JoinRemote(u->path, "");
  // Credentials are sent with the first request, without waiting for a 401. A user without a
  // password still counts: "u" and "" encode "u:".
  if (!user.empty() || !password.empty()) auth_ = "Basic " + util::Base64StdEncode(user + ":" + password);
  client_ = RemoteClient(origin_ + "/", tlsVerify, dial);
}

// With an endpoint path of "/dav/", rel "s/f" gives "/dav/s/f". The result is still decoded; Url
// does the percent-encoding.
std::string WebDAVClient::Path(const std::string& rel) const { return "/" + JoinRemote(basePath_, rel); }

std::string WebDAVClient::Url(const std::string& path) const { return origin_ + UriEncode(path, true); }

// Any exception of the HTTP client becomes status 0, so callers can tell it from a server's
// refusal. The caller must close the returned response.
http::ClientResponse WebDAVClient::Do(const std::string& method, const std::string& path, std::string body,
                                      const http::Headers& extra) {
  http::ClientRequest req;
  req.method = method;
  req.url = Url(path);
  req.body = std::move(body);
  req.header = extra;
  if (!auth_.empty()) req.header.Set("Authorization", auth_);
  try {
    return client_.Do(RemoteOperationContext(), req);
  } catch (const std::exception& e) {
    // The client's text names the URL, which holds no credentials.
    throw WebDAVError(0, e.what());
  }
}

// On a match the response stays open, so that Get can still read the body. Otherwise it is closed
// here, before the throw, as the caller gets no further chance.
void WebDAVClient::Expect(const std::string& method, const std::string& path, http::ClientResponse& r,
                          std::initializer_list<int> ok) {
  for (int s : ok)
    if (r.status == s) return;
  r.Close();
  throw WebDAVError(r.status, method + " " + path + ": " + r.statusText);
}

bool WebDAVClient::Exists(const std::string& path) {
  http::Headers h;
  h.Set("Depth", "0");
  h.Set("Content-Type", "application/xml; charset=utf-8");
  auto r = Do("PROPFIND", path,
              R"(<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>)", h);
  if (r.status == 404) {
    r.Close();
    return false;
  }
  // 207 Multi-Status is the usual answer to PROPFIND. A 401 or 500 throws here instead of reading
  // as a missing file.
  Expect("PROPFIND", path, r, {207, 200});
  r.Close();
  return true;
}

std::string WebDAVClient::Get(const std::string& path) {
  auto r = Do("GET", path, "");
  Expect("GET", path, r, {200});
  try {
    // The head has already arrived with 200, so a failure here concerns the body: it is rethrown
    // with the request's name, as in "GET /dav/f: no data from the server for 1 s".
    std::string body = ReadRemoteBody(r, kMaxFile);
    r.Close();
    return body;
  } catch (const std::exception& e) {
    r.Close();
    throw WebDAVError(0, "GET " + path + ": " + e.what());
  }
}

void WebDAVClient::Put(const std::string& path, std::string_view data) {
  auto r = Do("PUT", path, std::string(data));
  Expect("PUT", path, r, {200, 201, 204});
  r.Close();
}

// Works from the top down, because MKCOL needs an existing parent: "/dav/a" asks for "/dav/" and
// then "/dav/a/". An empty dir sends nothing. Statuses are ignored, but an exception ends the
// walk.
void WebDAVClient::MkcolAll(const std::string& dir) {
  std::string at;
  size_t i = 1;
  while (i < dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    at += "/" + dir.substr(i, j - i);
    i = j + 1;
    try {
      // 405 means the collection exists; any real problem shows in the PUT that follows.
      Do("MKCOL", at + "/", "").Close();
    } catch (const std::exception&) {
      return;
    }
  }
}

void WebDAVClient::Move(const std::string& from, const std::string& to, bool overwrite) {
  http::Headers h;
  h.Set("Destination", Url(to));
  h.Set("Overwrite", overwrite ? "T" : "F");
  auto r = Do("MOVE", from, "", h);
  // 201 means the target was new, 204 that an existing one was replaced.
  Expect("MOVE", from, r, {201, 204});
  r.Close();
}

void WebDAVClient::Delete(const std::string& path) {
  auto r = Do("DELETE", path, "");
  if (r.status == 404) return r.Close();
  Expect("DELETE", path, r, {200, 204});
  r.Close();
}

std::optional<std::string> WebDAVRepository::ReadFile(const std::string& name) {
  std::string p = client_->Path(JoinRemote(path_, name));
  // Only the server's own "not found" means no file: any other failure must
  // not read as missing, or the next write would drop what only the server has.
  if (!client_->Exists(p)) return std::nullopt;
  try {
    return client_->Get(p);
  } catch (const std::exception& e) {
    throw Wrap("read webdav file error", e);
  }
}

void WebDAVRepository::WriteFile(const std::string& name, std::string_view data) {
  std::string p = client_->Path(JoinRemote(path_, name));
  std::string dir = p.substr(0, p.rfind('/'));
  client_->MkcolAll(dir);
  // The temporary name lies in the same collection as the file, so the MOVE is a plain rename
  // there.
  std::string tmp = p + ".temp";
  try {
    client_->Put(tmp, data);
  } catch (const std::exception& e) {
    throw Wrap("write webdav file error", e);
  }
  try {
    client_->Move(tmp, p, true);
    return;
  } catch (const std::exception&) {
    // The server will not replace by MOVE: write the file in place (the live
    // file is never deleted first), then drop the temporary copy.
  }
  client_->Put(p, data);
  try {
    // If the MOVE took place and only its answer was lost, the temporary name is gone already, and
    // Delete accepts the 404. A failure is only logged, since the new content is in place.
    client_->Delete(tmp);
  } catch (const std::exception& e) {
    log::Warn("webdav: temporary copy left behind: {}", e.what());
  }
}

void WebDAVRepository::DeleteFile(const std::string& name) {
  try {
    client_->Delete(client_->Path(JoinRemote(path_, name)));
  } catch (const std::exception& e) {
    throw Wrap("delete webdav file error", e);
  }
}

RepositoryPtr NewWebDAVRepository(const WebdavConfig& c, const http::Client::DialFunc& dial) {
  if (c.endpoint.empty()) throw Error("webdav endpoint is required");
  return std::make_unique<WebDAVRepository>(
      std::make_unique<WebDAVClient>(c.endpoint, c.user, c.password, c.tlsVerify, dial), c.path);
}

}  // namespace tolvan::repository::repository
