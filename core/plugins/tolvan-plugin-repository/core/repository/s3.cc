/*
 * Reads, writes and deletes files in an S3 bucket over HTTP, with each request signed by AWS
 * Signature Version 4. S3Repository joins its path and the file name into a key and calls
 * S3Client, whose operations all pass through Send; Send has SendOnce build and sign a single
 * request and then judges the answer. When the server names another region, Send keeps it in
 * region_ and repeats the request, so later calls on the same client start with the right one. An
 * S3Error carries the status and the server's code, by which ReadFile tells an absent file from a
 * failure.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/s3.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

#include "core/common/http/url.h"
#include "core/common/util/digest.h"
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"

namespace tolvan::repository::repository {
namespace {

// The limit for one downloaded file: 64 * 1048576 = 67108864 bytes.
constexpr size_t kMaxFile = 64u << 20;
// Used when the configuration names no region. If the bucket lives elsewhere and the server says
// where, Send corrects it.
constexpr const char* kDefaultRegion = "us-east-1";

std::string Lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trimmed, inner runs of blanks folded to one.
std::string FoldBlanks(std::string_view v) {
  std::string out;
  // A run of blanks is only remembered, and one space is written when the next character arrives.
  // Leading blanks vanish because out is still empty, trailing ones because nothing follows: "  a
  // \t b " becomes "a b".
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// The text of the first <tag>...</tag> in an error document.
std::string XmlText(std::string_view doc, std::string_view tag) {
  // A plain text search, not an XML parser: a tag with attributes is not found and entities stay
  // escaped. A missing tag gives "", which Send treats as "not told".
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto a = doc.find(open);
  if (a == std::string_view::npos) return "";
  a += open.size();
  auto b = doc.find(close, a);
  if (b == std::string_view::npos) return "";
  return std::string(doc.substr(a, b - a));
}

bool IsIpLiteral(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.front() == '[') return true;
  auto colon = h.rfind(':');
  // A single colon separates a port, which is cut off. Several colons mean a bare IPv6 address,
  // which must stay whole.
  if (colon != std::string::npos && h.find(':') == colon) h = h.substr(0, colon);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string HostName(const std::string& hostPort) {
  // The brackets of an IPv6 host are kept and only what follows them is dropped.
  if (!hostPort.empty() && hostPort.front() == '[') return hostPort.substr(0, hostPort.find(']') + 1);
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

// A bucket name that can stand as a DNS label set.
bool DnsCompatible(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(b.front())) || !std::isalnum(static_cast<unsigned char>(b.back())))
    return false;
  for (size_t i = 0; i < b.size(); i++) {
    char c = b[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    // Refuses "a..b", "a.-b" and "a-.b". Reading b[i + 1] after a hyphen stays in range because
    // the last character was found to be alphanumeric above.
    if (!ok || (c == '.' && i + 1 < b.size() && (b[i + 1] == '.' || b[i + 1] == '-')) || (c == '-' && b[i + 1] == '.'))
      return false;
  }
  return !IsIpLiteral(b);
}

// UTC in the form YYYYMMDDTHHMMSSZ. SignV4 cuts its day from the first eight characters, so the
// layout must not change.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// ReadFile asks with HEAD, whose answer has no body to take a code from, so there the status 404
// decides. A missing bucket counts as an absent file too.
bool IsAbsent(const S3Error& e) {
  return e.status == 404 || e.code == "NoSuchKey" || e.code == "NoSuchBucket" || e.code == "NotFound";
}

}  // namespace

S3Endpoint resolveS3Endpoint(const std::string& endpoint) {
  // Without a scheme the endpoint is taken as a host under TLS, less one trailing slash:
  // "host:9000/" gives "host:9000" and secure.
  if (endpoint.find("://") == std::string::npos) {
    std::string h = endpoint;
    if (!h.empty() && h.back() == '/') h.pop_back();
    return {h, true};
  }
  auto u = http::ParseUrl(endpoint);
  if (!u) throw Error("parse s3 endpoint error: invalid URL");
  if (u->host.empty()) throw Error("invalid s3 endpoint: " + endpoint);
  // SendOnce builds its paths from the root of the host, so a prefix would be lost.
  if (!u->rawPath.empty() && u->rawPath != "/") throw Error("s3 endpoint with path prefix is not supported: " + endpoint);
  return {u->hostPort, Lower(u->scheme) == "https"};
}

// Computes the Authorization header from the request's parts alone. The server repeats the
// calculation on what it receives, so any difference between r and the request sent, even in
// escaping, makes it refuse the signature.
std::string SignV4(const SigV4Request& r) {
  std::vector<std::pair<std::string, std::string>> q;
  // Names and values are escaped before sorting, since the order is defined on the escaped text.
  // Equal names are then ordered by value.
  for (const auto& [k, v] : r.query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + k + "=" + v;

  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : r.headers) {
    std::string name = Lower(k), value = FoldBlanks(v);
    // A name may stand only once in the signed list, so repeated headers are merged into one
    // value, with commas and in the given order.
    auto it = std::find_if(h.begin(), h.end(), [&](const auto& p) { return p.first == name; });
    if (it != h.end()) it->second += "," + value;
    else h.emplace_back(name, value);
  }
  std::sort(h.begin(), h.end());
  std::string canonHeaders, signedHeaders;
  for (const auto& [k, v] : h) {
    canonHeaders += k + ":" + v + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + k;
  }
  // canonHeaders already ends in a line break, so the one added after it makes the empty line that
  // the format requires.
  std::string canonical = r.method + "\n" + r.canonicalUri + "\n" + query + "\n" + canonHeaders + "\n" + signedHeaders +
                          "\n" + r.payloadHash;
  std::string day = r.amzDate.substr(0, 8);
  std::string scope = day + "/" + r.region + "/" + r.service + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + r.amzDate + "\n" + scope + "\n" + util::HexEncode(util::Sha256Sum(canonical));
  // Each result is the key of the next HMAC, in this fixed order. The final key therefore holds
  // for one day, region and service only, and a retry for another region needs a new signature.
  std::string key = util::HmacSha256("AWS4" + r.secretKey, day);
  key = util::HmacSha256(key, r.region);
  key = util::HmacSha256(key, r.service);
  key = util::HmacSha256(key, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + r.accessKey + "/" + scope + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + util::HexEncode(util::HmacSha256(key, toSign));
}

S3Client::S3Client(S3ClientOptions o) : o_(std::move(o)) {
  // Reads o_, since o has been moved from by now.
  region_ = o_.region.empty() ? kDefaultRegion : o_.region;
  client_ = RemoteClient((o_.endpoint.secure ? "https://" : "http://") + o_.endpoint.host + "/", o_.tlsVerify, o_.dial);
}

bool S3Client::VirtualHosted(const std::string& bucket) const {
  // The two named styles are taken as they are; any other value, including an empty one, lets the
  // checks below choose. An IP address or localhost gets the path style because a bucket name
  // cannot be put in front of it as a subdomain.
  if (o_.addressingStyle == "path") return false;
  if (o_.addressingStyle == "virtual-hosted") return true;
  std::string host = HostName(o_.endpoint.host);
  if (IsIpLiteral(o_.endpoint.host) || Lower(host) == "localhost") return false;
  // A dotted bucket under TLS would not match the endpoint's certificate.
  if (o_.endpoint.secure && bucket.find('.') != std::string::npos) return false;
  return DnsCompatible(bucket);
}

http::ClientResponse S3Client::SendOnce(const std::string& method, const std::string& bucket, const std::string& key,
                                        std::string_view body, const std::string& region) {
  std::string host = o_.endpoint.host, uri;
  // For bucket "data" and key "a/b.json" this gives host "data.<host>" with "/a/b.json", otherwise
  // "/data/a/b.json" on the plain host. Slashes in the key stay unescaped to separate its parts.
  if (VirtualHosted(bucket)) {
    host = bucket + "." + host;
    uri = "/" + UriEncode(key, true);
  } else {
    uri = "/" + UriEncode(bucket, false) + "/" + UriEncode(key, true);
  }
  // The clock is read once, so that the header sent and the time signed are the same.
  std::string amzDate = AmzDate(o_.clock());
  std::string payloadHash = util::HexEncode(util::Sha256Sum(body));

  SigV4Request s;
  s.method = method;
  s.canonicalUri = uri;
  // Each header listed for signing must also be set on req below with the same value, Content-Type
  // for PUT included.
  s.headers = {{"host", host}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", amzDate}};
  if (method == "PUT") s.headers.push_back({"content-type", "application/octet-stream"});
  s.payloadHash = payloadHash;
  s.accessKey = o_.accessKey;
  s.secretKey = o_.secretKey;
  s.region = region;
  s.service = "s3";
  s.amzDate = amzDate;

  http::ClientRequest req;
  req.method = method;
  req.url = (o_.endpoint.secure ? "https://" : "http://") + host + uri;
  req.body = std::string(body);
  req.header.Set("Host", host);
  req.header.Set("x-amz-content-sha256", payloadHash);
  req.header.Set("x-amz-date", amzDate);
  if (method == "PUT") req.header.Set("Content-Type", "application/octet-stream");
  req.header.Set("Authorization", SignV4(s));
  try {
    // Each attempt gets a context of its own, so a retry has the full overall time limit again.
    return client_.Do(RemoteOperationContext(), req);
  } catch (const std::exception& e) {
    // Status 0 with an empty code marks a request that got no answer, so IsAbsent never takes a
    // network failure for a missing file.
    throw S3Error(0, "", "", e.what());  // names the URL, which holds no secret
  }
}

http::ClientResponse S3Client::Send(const std::string& method, const std::string& bucket, const std::string& key,
                                    std::string_view body, std::initializer_list<int> ok) {
  // Runs twice at most: only attempt 0 can reach the continue.
  for (int attempt = 0;; attempt++) {
    auto r = SendOnce(method, bucket, key, body, region_);
    // The answer is returned still open, and the caller has to read it or close it.
    if (std::find(ok.begin(), ok.end(), r.status) != ok.end()) return r;
    std::string doc;
    if (method != "HEAD") {
      try {
        doc = ReadRemoteBody(r, 1 << 20);
      } catch (const std::exception&) {
        // The status alone tells the failure.
      }
    }
    r.Close();
    std::string code = XmlText(doc, "Code"), message = XmlText(doc, "Message");
    // The header comes first because it is the only source after a HEAD, where doc stays empty.
    std::string region = r.header.Get("x-amz-bucket-region");
    if (region.empty()) region = XmlText(doc, "Region");
    // The bucket lives in another region: ask again, once, signed for it.
    bool wrongRegion = r.status == 301 || code == "AuthorizationHeaderMalformed" || code == "PermanentRedirect";
    // Without a new region a second request would be signed the same way and meet the same
    // refusal.
    if (attempt == 0 && wrongRegion && !region.empty() && region != region_) {
      region_ = region;
      continue;
    }
    std::string text = method + " " + bucket + "/" + key + ": " + r.statusText;
    if (!code.empty()) text += ": " + code + (message.empty() ? "" : ": " + message);
    throw S3Error(r.status, code, region, text);
  }
}

void S3Client::Head(const std::string& bucket, const std::string& key) { Send("HEAD", bucket, key, "", {200}).Close(); }

std::string S3Client::Get(const std::string& bucket, const std::string& key) {
  auto r = Send("GET", bucket, key, "", {200});
  try {
    std::string body = ReadRemoteBody(r, kMaxFile);
    r.Close();
    return body;
  } catch (const std::exception& e) {
    r.Close();
    // Thrown as a plain Error, so the S3Error handler in ReadFile lets it pass and adds no second
    // prefix.
    throw Error("read s3 file content error: GET " + bucket + "/" + key + ": " + e.what());
  }
}

void S3Client::Put(const std::string& bucket, const std::string& key, std::string_view data) {
  Send("PUT", bucket, key, data, {200}).Close();
}

void S3Client::Delete(const std::string& bucket, const std::string& key) {
  // S3 answers 204 for a key that does not exist as well, so deleting a missing file succeeds.
  Send("DELETE", bucket, key, "", {200, 204}).Close();
}

std::optional<std::string> S3Repository::ReadFile(const std::string& name) {
  std::string key = JoinRemote(path_, name);
  try {
    // HEAD settles whether the file exists. After that a failing GET is an error, even a 404
    // because the file vanished in between.
    client_->Head(bucket_, key);
  } catch (const S3Error& e) {
    if (IsAbsent(e)) return std::nullopt;
    throw;
  }
  try {
    return client_->Get(bucket_, key);
  } catch (const S3Error& e) {
    throw Wrap("read s3 file error", e);
  }
}

void S3Repository::WriteFile(const std::string& name, std::string_view data) {
  std::string key = JoinRemote(path_, name);
  auto slash = key.rfind('/');
  // For "a/b/f.json" the marker is "a/b/", the innermost folder only. A key without a slash lies
  // at the root and needs none.
  if (slash != std::string::npos && slash > 0) {
    try {
      // A folder marker, as consoles that browse the bucket expect.
      client_->Put(bucket_, key.substr(0, slash + 1), "");
    } catch (const std::exception&) {
      // Only a convenience: the file's own PUT tells whether the write works.
    }
  }
  try {
    client_->Put(bucket_, key, data);
  } catch (const std::exception& e) {
    throw Wrap("write s3 file error", e);
  }
}

void S3Repository::DeleteFile(const std::string& name) {
  try {
    client_->Delete(bucket_, JoinRemote(path_, name));
  } catch (const std::exception& e) {
    throw Wrap("delete s3 file error", e);
  }
}

RepositoryPtr NewS3Repository(const S3Config& c, const http::Client::DialFunc& dial) {
  // Checked before the endpoint is resolved, because an empty one would pass there as an empty
  // host under TLS.
  if (c.endpoint.empty() || c.bucket.empty()) throw Error("s3 endpoint and bucket are required");
  S3ClientOptions o;
  o.endpoint = resolveS3Endpoint(c.endpoint);
  o.accessKey = c.accessKey;
  o.secretKey = c.secretAccessKey;
  o.region = c.region;
  o.addressingStyle = c.addressingStyle;
  o.tlsVerify = c.tlsVerify;
  o.dial = dial;
  return std::make_unique<S3Repository>(std::make_unique<S3Client>(std::move(o)), c.bucket, c.path);
}

}  // namespace tolvan::repository::repository
