/*
 * Shared helpers for talking to a remote repository: time limits, a configured HTTP client, a
 * bounded body reader and path building. The limits are one process-wide value behind a mutex, and
 * callers work on copies, so a change affects later calls and not a body already being read. Two
 * limits apply: overall caps a whole operation through its context, while silence caps the wait
 * for data.
 */
#include "core/plugins/tolvan-plugin-repository/core/repository/remote.h"

#include <mutex>

#include "core/common/http/url.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/tls/tls.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/httputil/system_client.h"
#include "core/common/util/strutil/hex.h"

namespace tolvan::repository::repository {
namespace {

std::mutex limitsMu;
TransferLimits limits;

// Rounds up to whole seconds for messages: 1500 ms becomes 2499 ms and prints as 2, and 200 ms
// prints as 1 instead of 0.
int64_t Seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count(); }

}  // namespace

TransferLimits GetTransferLimits() {
  std::lock_guard l(limitsMu);
  return limits;
}

void SetTransferLimits(const TransferLimits& l) {
  std::lock_guard lock(limitsMu);
  limits = l;
}

Context RemoteOperationContext() {
  // The deadline's own timer ends it; nothing else cancels it.
  return WithTimeout(Context::Background(), GetTransferLimits().overall).first;
}

std::string ReadRemoteBody(http::ClientResponse& r, size_t limit) {
  const TransferLimits l = GetTransferLimits();
  std::string out;
  if (!r.body) return out;
  char buf[16384];
  for (;;) {
    const TimePoint deadline = Clock::now() + l.silence;
    // Renewed before each read, so a slow but steady transfer isn't cut off by the silence limit.
    if (r.conn) r.conn->SetReadDeadline(deadline);
    size_t n = 0;
    try {
      n = r.body->Read(buf, sizeof buf);
    } catch (const DeadlineExceededError&) {
      throw Error("took longer than " + std::to_string(Seconds(l.overall)) + " s");
    } catch (const std::exception&) {
      // Only an error at or after this read's deadline counts as silence; an earlier one, such as
      // a reset connection, is passed on unchanged.
      if (Clock::now() >= deadline) throw Error("no data from the server for " + std::to_string(Seconds(l.silence)) + " s");
      throw;
    }
    if (n == 0) return out;
    // Checked before appending, so out never exceeds limit; a body of exactly limit bytes is
    // accepted.
    if (out.size() + n > limit) throw Error("http: response body too large");
    out.append(buf, n);
  }
}

http::Client RemoteClient(const std::string& url, bool tlsVerify, const http::Client::DialFunc& dial) {
  http::Client c = httputil::SystemProxyClient(url);
  c.timeout = GetTransferLimits().silence;
  if (dial) c.dial = dial;
  if (!tlsVerify) {
    // Static, so the warning appears once per scheme and host in the process, not once per client.
    static SyncMap<std::string, bool> warned;
    std::string where = httputil::GetSchemeHost(url);
    if (!warned.LoadOrStore(where, true).second) log::Warn("repository at {}: TLS certificates are not verified (tlsVerify is false)", where);
    c.tls = [](const Context& ctx, net::ConnPtr raw, const std::string& serverName) {
      tls::ClientOptions o;
      o.serverName = serverName;
      o.alpn = {"http/1.1"};
      o.insecureSkipVerify = true;
      return tls::Client(ctx, std::move(raw), o);
    };
  }
  return c;
}

// Joins with surplus slashes removed and no leading one: "a" and "f.json" give "a/f.json", and two
// empty parts give "".
std::string JoinRemote(std::string_view dir, std::string_view name) {
  std::string joined = "/" + std::string(dir) + "/" + std::string(name);
  std::string clean = http::CleanPath(joined);
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.size() > 1 && clean.front() == '/') clean.erase(0, 1);
  return clean == "/" || clean == "." ? "" : clean;
}

// With keepSlash a path keeps its separators; without it "a/b" becomes one segment, "a%2Fb".
std::string UriEncode(std::string_view s, bool keepSlash) { return strutil::PercentEncode(s, keepSlash ? "-_.~/" : "-_.~"); }

}  // namespace tolvan::repository::repository
