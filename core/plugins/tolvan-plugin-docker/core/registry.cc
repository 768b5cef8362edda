/*
 * Answers the read-only part of the registry HTTP API, fetching manifests and blobs from one https
 * upstream and keeping them in memory by sha256 digest. Handle checks the path and passes it to
 * Manifest or Blob, which turn to Upstream for what the Cache lacks. For a blob, Claim picks one
 * request to fetch it, a Fill task writes it into the shared Object, and Serve sends it to clients
 * as it grows. Where both locks are held, the cache's is taken before the object's. Cancelling the
 * server's context ends fills and waits.
 */
#include "core/plugins/tolvan-plugin-docker/core/registry.h"

#include <re2/re2.h>
#include <sys/mman.h>

#include <condition_variable>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "core/common/http/client.h"
#include "core/common/http/http.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/tls/tls.h"
#include "core/common/util/digest.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::docker::registry {

namespace {

using json = nlohmann::json;

// Also the length ChunkUnmap gives back, so every Chunk must be a mapping of exactly this size.
constexpr size_t kChunk = 1 << 20;
// Manifests are small; the upstream does not choose how much we hold.
constexpr size_t kManifestLimit = 4 << 20;
// The cap on the token service's answer.
constexpr size_t kSmallBodyLimit = 1 << 20;
// Five redirects are followed and the sixth is refused, so one fetch makes at most six requests.
constexpr int kMaxRedirects = 5;
// A stalled upstream or a fill that makes no progress ends the answer.
constexpr auto kStall = std::chrono::seconds(60);
// Counted for each Expiring on its own: tokens and tags do not push each other out.
constexpr size_t kMaxRemembered = 4096;

// Sent upstream whatever the client itself accepts. It names single manifests and multi-platform
// lists in both the Docker and the OCI form.
const char* const kManifestAccept =
    "application/vnd.docker.distribution.manifest.v2+json, application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json";

// Lowercase letters and digits, joined by one dot, one or two underscores or a run of dashes:
// "a__b/c--d" passes, "a..b" and "A/b" do not. The pattern is built once, on first use.
const RE2& NameRe() {
  static const RE2 re(
      "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*");
  return re;
}
// 1 to 128 characters, the first neither a dot nor a dash. A colon cannot match, which is how
// Manifest tells a tag from a digest.
const RE2& TagRe() {
  static const RE2 re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
  return re;
}

// A failure answered to the client in the registry's error form.
struct RegistryError : Error {
  RegistryError(int status, std::string code, const std::string& message)
      : Error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

void WriteRegistryError(http::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  json j = {{"errors", json::array({{{"code", code}, {"message", message}}})}};
  std::string body = j.dump();
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

// "sha256:<hex>" of data given in pieces.
class Sha256 {
 public:
  void Update(const void* p, size_t n) { d_.Update(p, n); }
  // Asked for once per hash, after the last Update.
  std::string Digest() { return "sha256:" + util::HexEncode(d_.Sum()); }

 private:
  util::DigestStream d_{util::DigestStream::Kind::Sha256};
};

// A piece of a cached object, mapped on its own: evicted objects give their
// memory back to the system at once, whatever the allocator would keep.
struct ChunkUnmap {
  void operator()(char* p) const { ::munmap(p, kChunk); }
};
using Chunk = std::unique_ptr<char, ChunkUnmap>;
// Anonymous pages take memory when they are first written, so a manifest of 3 KB does not cost a
// whole megabyte. mmap reports failure as MAP_FAILED, which is not null and must not end up in a
// Chunk.
Chunk NewChunk() {
  void* p = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return Chunk(static_cast<char*>(p));
}

// One manifest or blob, complete or being filled from the upstream while
// clients read what has come.
struct Object {
  // Guards the fields below except accounted, which belongs to the cache's lock. Fill reads size
  // without it, as the size is fixed before its task starts.
  std::mutex mu;
  std::condition_variable cv;
  std::string contentType;
  int64_t size = -1;  // known once the upstream answered
  std::vector<Chunk> chunks;
  // Bytes written so far over all chunks; byte i lies in chunk i / kChunk at offset i % kChunk.
  size_t filled = 0;
  bool done = false;       // whole and verified
  bool failed = false;     // the fill ended without a verified object
  bool abandoned = false;  // not kept: every client fetches it itself
  int failStatus = 503;
  std::string failCode = "UNAVAILABLE", failMessage;
  // What the cache has charged for this object and takes off its total on eviction or Drop; 0
  // until Account accepts it.
  size_t accounted = 0;

  // Fills the last chunk to its end before mapping another. With 1048570 bytes filled and 10 to
  // add, 6 go into the first chunk; then the offset is 0, a second chunk is mapped and takes the
  // other 4.
  void Append(const char* p, size_t n) {
    std::lock_guard l(mu);
    while (n > 0) {
      size_t off = filled % kChunk;
      if (off == 0) chunks.push_back(NewChunk());
      size_t k = std::min(n, kChunk - off);
      memcpy(chunks.back().get() + off, p, k);
      filled += k;
      p += k;
      n -= k;
    }
    cv.notify_all();
  }
  // Callers drop the object from the cache first, so that no later Claim hands out a failed one;
  // those already holding it learn the reason from the fields set here.
  void Fail(int status, std::string code, std::string message) {
    std::lock_guard l(mu);
    failed = true;
    failStatus = status;
    failCode = std::move(code);
    failMessage = std::move(message);
    // The chunks stay: a reader may be copying out of one; they go with
    // the last reference.
    cv.notify_all();
  }
};
using ObjectPtr = std::shared_ptr<Object>;

// Objects by digest, least recently used first out, within the cap.
class Cache {
 public:
  explicit Cache(size_t cap) : cap_(cap) {}

  // A hit may still be filling, so the caller has to look at done. The splice moves the digest to
  // the front without invalidating the position kept in its entry.
  ObjectPtr Find(const std::string& digest) {
    std::lock_guard l(mu_);
    auto it = m_.find(digest);
    if (it == m_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second.pos);
    return it->second.obj;
  }
  // The object under digest, or a new empty one the caller must fill
  // (second: true), so one upstream fetch serves every client.
  std::pair<ObjectPtr, bool> Claim(const std::string& digest) {
    std::lock_guard l(mu_);
    auto it = m_.find(digest);
    if (it != m_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.pos);
      return {it->second.obj, false};
    }
    // Made under the same lock as the lookup, so of two clients asking at once just one becomes
    // the claimer. It must then size, fail or abandon the object, or the others wait until kStall
    // runs out.
    auto obj = std::make_shared<Object>();
    lru_.push_front(digest);
    m_[digest] = {obj, lru_.begin()};
    return {obj, true};
  }
  // Makes room for size bytes of the claimed object; false when even after
  // evicting every complete object it would not fit.
  bool Account(const ObjectPtr& obj, size_t size) {
    std::lock_guard l(mu_);
    // Refused before the loop, so an object that can never fit does not empty the cache for
    // nothing.
    if (size > cap_) return false;
    // Walks from the least recently used end. With a cap of 10, 8 in use and 4 wanted, evicting an
    // oldest object of 3 leaves 5, and 5 + 4 fits, so the walk stops there.
    auto it = lru_.end();
    while (bytes_ + size > cap_ && it != lru_.begin()) {
      --it;
      auto& e = m_[*it];
      bool evictable = false;
      {
        std::lock_guard ol(e.obj->mu);
        // Evicting an object still being filled would make the next request fetch it a second
        // time. A finished one can go while clients read it, as their ObjectPtr keeps its chunks.
        evictable = e.obj->done && e.obj != obj;
      }
      if (!evictable) continue;
      bytes_ -= e.obj->accounted;
      // The iterator moves on before its node is erased, and the map entry goes before the node
      // because the key is read from it.
      auto victim = it++;
      m_.erase(*victim);
      lru_.erase(victim);
    }
    if (bytes_ + size > cap_) return false;
    obj->accounted = size;
    bytes_ += size;
    return true;
  }
  void Drop(const std::string& digest, const ObjectPtr& obj) {
    std::lock_guard l(mu_);
    auto it = m_.find(digest);
    // After an earlier drop another client may have claimed the digest anew; that object and its
    // bytes are not this caller's to remove.
    if (it == m_.end() || it->second.obj != obj) return;
    bytes_ -= obj->accounted;
    lru_.erase(it->second.pos);
    m_.erase(it);
  }
  CacheStats Stats() const {
    std::lock_guard l(mu_);
    return {bytes_, m_.size()};
  }

 private:
  struct Entry {
    ObjectPtr obj;
    std::list<std::string>::iterator pos;
  };
  mutable std::mutex mu_;
  size_t cap_;
  size_t bytes_ = 0;
  std::list<std::string> lru_;  // most recent first
  std::unordered_map<std::string, Entry> m_;
};

// Values remembered for a while (tokens by scope, digests by tag), bounded
// in number.
class Expiring {
 public:
  std::optional<std::string> Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    if (Clock::now() >= it->second.second) {
      m_.erase(it);
      return std::nullopt;
    }
    return it->second.first;
  }
  void Put(const std::string& key, std::string value, TimePoint until) {
    std::lock_guard l(mu_);
    // Expired values go first. If that frees nothing, all are forgotten: each then costs a new
    // request upstream, but the map stays bounded.
    if (m_.size() >= kMaxRemembered) {
      auto now = Clock::now();
      for (auto it = m_.begin(); it != m_.end();) it = it->second.second <= now ? m_.erase(it) : std::next(it);
      if (m_.size() >= kMaxRemembered) m_.clear();
    }
    m_[key] = {std::move(value), until};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, TimePoint>> m_;
};

// The parameters of a "Bearer" challenge.
std::map<std::string, std::string> ParseBearerChallenge(const std::string& header) {
  std::map<std::string, std::string> out;
  // Another scheme gives an empty map, which Get treats as a challenge without a realm.
  if (header.size() < 7 || !http::EqualFold(header.substr(0, 7), "Bearer ")) return out;
  size_t i = 7;
  // Bearer realm="r",scope="a,b" gives realm r and scope a,b. A quoted value may hold commas, so
  // the header is walked through and not split at them.
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = strutil::AsciiLower(strutil::TrimSpace(header.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        // A backslash makes the next character part of the value, so an escaped quote does not end
        // it.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      ++i;
    } else {
      size_t end = header.find(',', i);
      value = strutil::TrimSpace(header.substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? header.size() : end;
    }
    out[key] = value;
  }
  return out;
}

// A Location resolved against the URL it came from.
std::string ResolveLocation(const std::string& base, const std::string& loc) {
  if (loc.rfind("https://", 0) == 0 || loc.rfind("http://", 0) == 0) return loc;
  auto u = http::ParseUrl(base);
  if (!u) throw Error("bad redirect base");
  // A location without a scheme keeps the one of the URL it came from.
  if (loc.rfind("//", 0) == 0) return u->scheme + ":" + loc;
  std::string root = u->scheme + "://" + u->hostPort;
  if (!loc.empty() && loc[0] == '/') return root + loc;
  // Relative to the last directory: a base path of "/a/b" and a location of "c" give "/a/c".
  std::string dir = u->rawPath.substr(0, u->rawPath.rfind('/') + 1);
  return root + (dir.empty() ? "/" : dir) + loc;
}

// The upstream: verified HTTPS, anonymous Bearer tokens per scope, redirects
// followed without credentials.
class Upstream {
 public:
  // Trailing slashes go because Get adds "/v2/" with its own. A bad URL or CA file throws here, so
  // a wrong setting shows when the registry is made and not at the first pull.
  explicit Upstream(const Options& opt) : base_(opt.upstream) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    auto u = http::ParseUrl(base_);
    if (!u || !http::EqualFold(u->scheme, "https") || u->host.empty())
      throw Error("registry upstream must be an https URL: \"" + opt.upstream + "\"");
    if (!opt.caFile.empty()) {
      std::ifstream in(opt.caFile);
      if (!in) throw Error("cannot read the registry upstream's CA file " + opt.caFile);
      std::stringstream ss;
      ss << in.rdbuf();
      caPem_ = ss.str();
      if (tls::CountCertificates(caPem_) == 0) throw Error("no certificate in " + opt.caFile);
    }
    client_.timeout = std::chrono::seconds(30);
    // The callback holds its own copy of the certificates and so does not depend on this object's
    // address.
    std::string ca = caPem_;
    client_.tls = [ca](const Context& ctx, net::ConnPtr raw, const std::string& host) {
      tls::ClientOptions o;
      o.serverName = host;
      o.caPem = ca;
      return tls::Client(ctx, std::move(raw), o);
    };
  }

  // GET (or HEAD) of a path under /v2/<name>/ on the upstream; any status.
  http::ClientResponse Get(const Context& ctx, const std::string& name, const std::string& rest,
                           const std::string& accept) {
    // Name and rest go into the URL unescaped, so they must have passed the patterns in Handle
    // before they get here.
    std::string url = base_ + "/v2/" + name + "/" + rest;
    std::string scope = "repository:" + name + ":pull";
    // A remembered token saves the round trip that ends in a 401. Without one, or with one no
    // longer accepted, the upstream's challenge below leads to a new token.
    auto token = tokens_.Get(scope);
    auto resp = Follow(ctx, url, accept, token);
    if (resp.status != 401) return resp;
    auto challenge = ParseBearerChallenge(resp.header.Get("WWW-Authenticate"));
    resp.Close();
    if (challenge.count("realm") == 0) throw RegistryError(503, "UNAVAILABLE", "upstream asked for credentials we do not have");
    token = FetchToken(ctx, challenge, scope);
    // Tried once more and no further: a second 401 goes back to the caller, which answers it as an
    // unknown manifest or blob.
    return Follow(ctx, url, accept, token);
  }

 private:
  http::ClientResponse Follow(const Context& ctx, std::string url, const std::string& accept,
                              const std::optional<std::string>& token) {
    for (int hop = 0;; ++hop) {
      http::ClientRequest req;
      // A GET even when the client sent HEAD, so the answer's body can be cached all the same.
      req.method = "GET";
      req.url = url;
      if (!accept.empty()) req.header.Set("Accept", accept);
      // Credentials go to the upstream alone, never to where it sends us.
      if (hop == 0 && token) req.header.Set("Authorization", "Bearer " + *token);
      auto resp = client_.Do(ctx, req);
      bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                      resp.status == 308;
      if (!redirect) return resp;
      std::string loc = resp.header.Get("Location");
      resp.Close();
      if (loc.empty() || hop >= kMaxRedirects) throw RegistryError(503, "UNAVAILABLE", "upstream redirect not followed");
      url = ResolveLocation(url, loc);
      // Checked at each hop, since ResolveLocation passes a plain http location through unchanged.
      if (url.rfind("https://", 0) != 0) throw RegistryError(503, "UNAVAILABLE", "upstream redirected to a URL that is not https");
    }
  }

  std::string FetchToken(const Context& ctx, const std::map<std::string, std::string>& ch, const std::string& scope) {
    std::string realm = ch.at("realm");
    if (realm.rfind("https://", 0) != 0) throw RegistryError(503, "UNAVAILABLE", "token service is not https");
    // The realm may already carry a query, in which case the parameters are added to it with "&".
    std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
    if (auto it = ch.find("service"); it != ch.end()) url += "service=" + strutil::QueryEscape(it->second) + "&";
    url += "scope=" + strutil::QueryEscape(scope);
    http::ClientRequest req;
    req.url = url;
    auto resp = client_.Do(ctx, req);
    std::string body = resp.ReadAll(kSmallBodyLimit);
    resp.Close();
    if (resp.status != 200) throw RegistryError(503, "UNAVAILABLE", "token service answered " + resp.statusText);
    json j = json::parse(body, nullptr, false);
    std::string token;
    if (j.is_object()) {
      // Either field may carry the token; "access_token" counts when "token" is missing or empty.
      if (j.contains("token") && j["token"].is_string()) token = j["token"];
      if (token.empty() && j.contains("access_token") && j["access_token"].is_string()) token = j["access_token"];
    }
    if (token.empty()) throw RegistryError(503, "UNAVAILABLE", "token service gave no token");
    // A missing or shorter lifetime counts as 60 seconds and a longer one is cut to a day. With
    // the 5 seconds taken off below, 300 is remembered for 295 and 30 for 55; a token refused
    // sooner costs one more challenge in Get.
    int64_t expires = 60;
    if (j.contains("expires_in") && j["expires_in"].is_number_integer()) expires = std::max<int64_t>(j["expires_in"].get<int64_t>(), 60);
    expires = std::min<int64_t>(expires, 24 * 3600);
    // A little early, so a token never expires on its way.
    tokens_.Put(scope, token, Clock::now() + std::chrono::seconds(expires) - std::chrono::seconds(5));
    return token;
  }

  std::string base_;
  std::string caPem_;
  http::Client client_;
  Expiring tokens_;
};

// Used for manifests too. A refusal reaches the client as 404, like an object that does not exist,
// because this registry has no other credentials to try.
bool IsBlobStatusUnknown(int status) { return status == 404 || status == 401 || status == 403; }

}  // namespace

// Lowercase hex only, 71 characters in all. Digests are cache keys and are compared as text, so
// one spelling has to stand for each.
bool IsSha256Digest(const std::string& s) {
  static const RE2 re("sha256:[0-9a-f]{64}");
  return RE2::FullMatch(s, re);
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // Declared before upstream and cache, whose initialisers read it; members are built in the order
  // of declaration.
  Options opt;
  Upstream upstream;
  Cache cache;
  Expiring tags;
  // The life of the whole registry, apart from any request's own context.
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<http::Server> server;

  explicit Impl(Options o) : opt(std::move(o)), upstream(opt), cache(opt.cacheCap) {
    std::tie(ctx, cancel) = WithCancel(Context());
  }

  void Handle(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Docker-Distribution-API-Version", "registry/2.0");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    try {
      if (r.method != "GET" && r.method != "HEAD")
        throw RegistryError(405, "UNSUPPORTED", "this registry is read-only");
      // Docker clients ask for this path first to see whether a v2 registry answers. The length of
      // 2 is that of "{}", and a HEAD gets it without the body.
      if (r.path == "/v2/" || r.path == "/v2") {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        w.Header().Set("Content-Length", "2");
        w.WriteHeader(200);
        if (r.method == "GET") w.Write("{}");
        return;
      }
      if (r.path.rfind("/v2/", 0) != 0) throw RegistryError(404, "UNSUPPORTED", "unknown route");
      std::string rest = r.path.substr(4);
      std::string kind;
      size_t at = std::string::npos;
      // The last separator wins, since a repository name may contain these words:
      // "a/blobs/b/manifests/latest" splits into the name "a/blobs/b" and the tag "latest".
      for (const char* k : {"/manifests/", "/blobs/"}) {
        size_t p = rest.rfind(k);
        if (p != std::string::npos && (at == std::string::npos || p > at)) {
          at = p;
          kind = k;
        }
      }
      if (at == std::string::npos) throw RegistryError(404, "UNSUPPORTED", "unknown route");
      std::string name = rest.substr(0, at);
      std::string ref = rest.substr(at + kind.size());
      if (name.size() > 255 || !RE2::FullMatch(name, NameRe())) throw RegistryError(400, "NAME_INVALID", "invalid repository name");
      bool head = r.method == "HEAD";
      if (kind == "/blobs/") {
        if (!IsSha256Digest(ref)) throw RegistryError(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
        Blob(w, r, name, ref, head);
      } else {
        if (ref.find(':') != std::string::npos) {
          if (!IsSha256Digest(ref)) throw RegistryError(400, "DIGEST_INVALID", "provided digest did not match uploaded content");
        } else if (!RE2::FullMatch(ref, TagRe())) {
          throw RegistryError(400, "TAG_INVALID", "manifest tag did not match URI");
        }
        Manifest(w, r, name, ref, head);
      }
    } catch (const RegistryError& e) {
      // With the status already sent an error body would land in the middle of the answer, so the
      // exception passes on to the server.
      if (w.HeaderWritten()) throw;
      WriteRegistryError(w, e.status, e.code, e.what());
    }
  }

  void Manifest(http::ResponseWriter& w, http::Request& r, const std::string& name, const std::string& ref, bool head) {
    bool byDigest = ref.find(':') != std::string::npos;
    // A tag leads to the cache through the digest remembered for it; a tag unknown or expired
    // leaves this empty and goes upstream.
    std::string digest = byDigest ? ref : tags.Get(name + ":" + ref).value_or("");
    if (!digest.empty())
      if (auto obj = cache.Find(digest)) {
        std::unique_lock l(obj->mu);
        // An object still filling is not waited for: the manifest is then fetched by this request
        // itself.
        if (obj->done) {
          l.unlock();
          return Serve(w, r, obj, digest, head);
        }
      }
    http::ClientResponse resp;
    try {
      resp = upstream.Get(ctx, name, "manifests/" + ref, kManifestAccept);
    } catch (const RegistryError&) {
      throw;
    } catch (const std::exception& e) {
      throw RegistryError(503, "UNAVAILABLE", std::string("upstream: ") + e.what());
    }
    if (resp.status != 200) {
      resp.Close();
      if (IsBlobStatusUnknown(resp.status)) throw RegistryError(404, "MANIFEST_UNKNOWN", "manifest unknown");
      throw RegistryError(503, "UNAVAILABLE", "upstream answered " + resp.statusText);
    }
    std::string body;
    try {
      body = resp.ReadAll(kManifestLimit);
    } catch (const std::exception& e) {
      resp.Close();
      throw RegistryError(503, "UNAVAILABLE", std::string("upstream manifest: ") + e.what());
    }
    resp.Close();
    Sha256 h;
    h.Update(body.data(), body.size());
    std::string got = h.Digest();
    std::string said = resp.header.Get("Docker-Content-Digest");
    // The body is hashed here, and the result must equal the digest asked for and the one the
    // upstream's header names, if any. Nothing is cached or sent before this holds.
    if ((byDigest && got != ref) || (!said.empty() && said != got))
      throw RegistryError(503, "UNAVAILABLE", "upstream manifest does not match its digest");
    std::string ct = resp.header.Get("Content-Type");
    // The type comes from the header, else from the manifest's own mediaType, else it is taken to
    // be a Docker v2 manifest.
    if (ct.empty()) {
      json j = json::parse(body, nullptr, false);
      if (j.is_object() && j.contains("mediaType") && j["mediaType"].is_string()) ct = j["mediaType"];
      if (ct.empty()) ct = "application/vnd.docker.distribution.manifest.v2+json";
    }
    // Until tagTtl has passed, a tag moved upstream still gives this digest here.
    if (!byDigest) tags.Put(name + ":" + ref, got, Clock::now() + opt.tagTtl);
    auto [obj, isNew] = cache.Claim(got);
    if (isNew) {
      if (cache.Account(obj, body.size())) {
        // Append takes the object's lock itself, so it has to run before the lock below; the other
        // way round this thread would wait for itself.
        obj->Append(body.data(), body.size());
        // Under the lock: a blob request for the same digest may be waiting
        // for its size.
        std::lock_guard l(obj->mu);
        obj->contentType = ct;
        obj->size = int64_t(body.size());
        obj->done = true;
        obj->cv.notify_all();
      } else {
        cache.Drop(got, obj);
        obj->Fail(503, "UNAVAILABLE", "not kept");
      }
    }
    w.Header().Set("Content-Type", ct);
    w.Header().Set("Docker-Content-Digest", got);
    // Answered from this request's own body, so the client gets its manifest whether or not the
    // cache kept it.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (!head) w.Write(body);
  }

  void Blob(http::ResponseWriter& w, http::Request& r, const std::string& name, const std::string& digest, bool head) {
    // Each round finds an object to share or becomes its claimer. Giving up takes the object out
    // of the cache before waking the waiters, so a retry does not meet the same one; after four
    // such rounds the client gets a 503.
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto [obj, isNew] = cache.Claim(digest);
      if (!isNew) {
        if (!WaitSized(r, obj)) continue;  // given up on: fetch it ourselves
        return Serve(w, r, obj, digest, head);
      }
      http::ClientResponse resp;
      try {
        // Runs under the registry's context and not the request's, because other clients may be
        // waiting for the same object when this one leaves.
        resp = upstream.Get(ctx, name, "blobs/" + digest, "");
      } catch (const RegistryError& e) {
        cache.Drop(digest, obj);
        obj->Fail(e.status, e.code, e.what());
        throw;
      } catch (const std::exception& e) {
        cache.Drop(digest, obj);
        obj->Fail(503, "UNAVAILABLE", std::string("upstream: ") + e.what());
        throw RegistryError(503, "UNAVAILABLE", std::string("upstream: ") + e.what());
      }
      if (resp.status != 200) {
        resp.Close();
        cache.Drop(digest, obj);
        if (IsBlobStatusUnknown(resp.status)) {
          obj->Fail(404, "BLOB_UNKNOWN", "blob unknown to registry");
          throw RegistryError(404, "BLOB_UNKNOWN", "blob unknown to registry");
        }
        obj->Fail(503, "UNAVAILABLE", "upstream answered " + resp.statusText);
        throw RegistryError(503, "UNAVAILABLE", "upstream answered " + resp.statusText);
      }
      // An unannounced length cannot be charged to the cache, and Serve needs it to hold back the
      // last byte, so such a blob is streamed like one that is too large.
      if (resp.contentLength < 0 || !cache.Account(obj, size_t(resp.contentLength))) {
        cache.Drop(digest, obj);
        {
          std::lock_guard l(obj->mu);
          obj->abandoned = true;
          obj->cv.notify_all();
        }
        return PassThrough(w, resp, digest, head);
      }
      {
        // The size must be in place before the task starts and before Serve runs, and waiters in
        // WaitSized go on from here.
        std::lock_guard l(obj->mu);
        obj->contentType = "application/octet-stream";
        obj->size = resp.contentLength;
        obj->cv.notify_all();
      }
      // The task keeps the Impl alive through self, so a Server destroyed meanwhile does not pull
      // the cache from under the fill.
      auto self = shared_from_this();
      auto shared = std::make_shared<http::ClientResponse>(std::move(resp));
      Go("registry-blob-fill", [self, shared, obj, digest] { self->Fill(*shared, obj, digest); });
      return Serve(w, r, obj, digest, head);
    }
    throw RegistryError(503, "UNAVAILABLE", "blob could not be fetched");
  }

  // Waits until the object's size is known; false when its claimer gave it
  // up (the caller fetches it itself); throws its failure.
  bool WaitSized(http::Request& r, const ObjectPtr& obj) {
    std::unique_lock l(obj->mu);
    auto until = Clock::now() + kStall;
    while (obj->size < 0 && !obj->failed && !obj->abandoned) {
      if (Clock::now() >= until || r.ctx.Done() || ctx.Done())
        throw RegistryError(503, "UNAVAILABLE", "upstream did not answer in time");
      // Waits in half-second steps because a client leaving or the registry closing does not
      // signal this condition variable.
      obj->cv.wait_for(l, std::chrono::milliseconds(500));
    }
    if (obj->abandoned) return false;
    if (obj->failed && obj->size < 0) throw RegistryError(obj->failStatus, obj->failCode, obj->failMessage);
    return true;
  }

  void Fill(http::ClientResponse& resp, const ObjectPtr& obj, const std::string& digest) {
    // Does not look at any client: the fill goes on when the request that began it has ended, and
    // later ones find the blob cached.
    Sha256 h;
    std::string err;
    // Closing the registry ends a fill at once, not at its next read's deadline.
    net::ConnPtr conn = resp.conn;
    CancelScope stop(ctx, [conn] {
      if (conn) conn->Close();
    });
    try {
      std::vector<char> buf(256 << 10);
      size_t total = 0;
      for (;;) {
        if (ctx.Done()) throw Error("registry closed");
        // Set anew for each read, so a slow but steady blob is not cut off, while 60 seconds
        // without a byte end the fill.
        if (resp.conn) resp.conn->SetReadDeadline(Clock::now() + kStall);
        size_t n = resp.body ? resp.body->Read(buf.data(), buf.size()) : 0;
        if (n == 0) break;
        total += n;
        // Checked before Append, so filled never passes the announced size that Serve works with.
        if (int64_t(total) > obj->size) throw Error("upstream sent more than it announced");
        h.Update(buf.data(), n);
        obj->Append(buf.data(), n);
      }
      if (int64_t(total) != obj->size) throw Error("upstream blob cut short");
      if (h.Digest() != digest) throw Error("upstream blob does not match its digest");
    } catch (const std::exception& e) {
      err = e.what();
    }
    resp.Close();
    if (!err.empty()) {
      log::Warn("tolvan-docker-proxy: blob {} not kept: {}", digest, err);
      cache.Drop(digest, obj);
      obj->Fail(503, "UNAVAILABLE", err);
      return;
    }
    std::lock_guard l(obj->mu);
    // Set once length and digest both hold; this is what lets Serve send the last byte.
    obj->done = true;
    obj->cv.notify_all();
  }

  // Sends the object as it fills; its last byte only once it is verified,
  // so a corrupt blob never arrives whole.
  void Serve(http::ResponseWriter& w, http::Request& r, const ObjectPtr& obj, const std::string& digest, bool head) {
    size_t size;
    {
      std::lock_guard l(obj->mu);
      // Known by now on each way in: Blob has set it, WaitSized has seen it, or the manifest was
      // done.
      size = size_t(obj->size);
      w.Header().Set("Content-Type", obj->contentType);
    }
    w.Header().Set("Docker-Content-Digest", digest);
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (head) return;
    size_t pos = 0;
    while (pos < size) {
      const char* p = nullptr;
      size_t k = 0;
      {
        std::unique_lock l(obj->mu);
        // The 60 seconds start again for each piece, so they limit a standstill and not the whole
        // download.
        auto until = Clock::now() + kStall;
        for (;;) {
          // The status is already sent, so this is a plain Error that passes through Handle and
          // leaves the body shorter than its Content-Length.
          if (obj->failed) throw Error("blob " + digest + " not delivered: " + obj->failMessage);
          // For a blob of 100 bytes with all 100 filled but not yet verified, 99 are on offer; the
          // last follows when done is set.
          size_t avail = obj->done ? obj->filled : (obj->filled > 0 ? std::min(obj->filled, size - 1) : 0);
          if (avail > pos) {
            size_t ci = pos / kChunk, off = pos % kChunk;
            p = obj->chunks[ci].get() + off;
            // No further than the chunk's end, as the next chunk is a mapping elsewhere. The write
            // itself happens outside the lock, so a slow client does not hold up the fill.
            k = std::min(avail - pos, kChunk - off);
            break;
          }
          if (Clock::now() >= until || r.ctx.Done() || ctx.Done() || w.ClientGone())
            throw Error("blob " + digest + " not delivered in time");
          obj->cv.wait_for(l, std::chrono::milliseconds(500));
        }
      }
      // A chunk never moves or goes while the object lives.
      w.Write(p, k);
      pos += k;
    }
  }

  // An object the cache does not keep: streamed with its digest checked, the
  // last piece held back until it is.
  void PassThrough(http::ResponseWriter& w, http::ClientResponse& resp, const std::string& digest, bool head) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Docker-Content-Digest", digest);
    if (resp.contentLength >= 0) w.Header().Set("Content-Length", std::to_string(resp.contentLength));
    w.WriteHeader(200);
    if (head) {
      resp.Close();
      return;
    }
    Sha256 h;
    net::ConnPtr conn = resp.conn;
    // A read blocked on the upstream does not notice the context, so closing the registry closes
    // the connection under it.
    CancelScope stop(ctx, [conn] {
      if (conn) conn->Close();
    });
    std::vector<char> buf(256 << 10);
    // The latest piece read and not yet sent. With pieces A, B and C, A goes out when B arrives
    // and B when C does; C waits for the digest, so a bad blob stays incomplete at the client.
    std::string held;
    int64_t total = 0;
    try {
      for (;;) {
        if (resp.conn) resp.conn->SetReadDeadline(Clock::now() + kStall);
        size_t n = resp.body ? resp.body->Read(buf.data(), buf.size()) : 0;
        if (n == 0) break;
        total += int64_t(n);
        if (resp.contentLength >= 0 && total > resp.contentLength) throw Error("upstream sent more than it announced");
        h.Update(buf.data(), n);
        if (!held.empty()) w.Write(held);
        held.assign(buf.data(), n);
      }
      if (resp.contentLength >= 0 && total != resp.contentLength) throw Error("upstream blob cut short");
      if (h.Digest() != digest) throw Error("upstream blob does not match its digest");
    } catch (...) {
      // The status is already out, so the error can only end the answer early, and the held piece
      // is dropped.
      resp.Close();
      throw;
    }
    resp.Close();
    if (!held.empty()) w.Write(held);
  }
};

Server::Server(Options opt) : impl_(std::make_shared<Impl>(std::move(opt))) {
  // The Impl owns the HTTP server and the server owns this handler; a strong pointer here would
  // close a circle and neither would ever be freed.
  std::weak_ptr<Impl> weak = impl_;
  http::ServerOptions so;
  impl_->server = std::make_unique<http::Server>(
      [weak](http::ResponseWriter& w, http::Request& r) {
        if (auto self = weak.lock()) self->Handle(w, r);
      },
      so);
}

Server::~Server() {
  // Cancelled first, so that handlers waiting for the upstream give up before the server is
  // closed. Fill tasks still running hold the Impl until they return.
  impl_->cancel();
  impl_->server->Close();
}

void Server::Serve(net::Listener& listener) { impl_->server->Serve(listener); }

void Server::Shutdown(const Context& ctx) {
  // Blobs still coming from the upstream are cut off here too, as their fills end with the
  // context; an answer whose object is complete can still finish.
  impl_->cancel();
  impl_->server->Shutdown(ctx);
}

void Server::Close() {
  impl_->cancel();
  impl_->server->Close();
}

CacheStats Server::Stats() const { return impl_->cache.Stats(); }

}  // namespace tolvan::docker::registry
