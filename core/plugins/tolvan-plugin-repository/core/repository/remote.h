// What the WebDAV and S3 backends share: an HTTP client on our own seams
// (system proxy, our TLS) and the clean joining of remote paths.
#pragma once

#include <string>
#include <string_view>

#include "core/common/http/client.h"

namespace tolvan::repository::repository {

// The time limits of every request to a repository server (WebDAV, S3 and
// git alike): a server that falls silent, or a transfer that drags on, fails
// the operation with an error that names it, so that a sync never waits
// without end and its lock is released.
struct TransferLimits {
  // Connecting, sending the request and receiving the answer's head, and
  // after that any pause between two pieces of the answer.
  Duration silence = std::chrono::seconds(30);
  // One request with its whole answer.
  Duration overall = std::chrono::seconds(120);
};
TransferLimits GetTransferLimits();
// Set once at start (tests shorten them).
void SetTransferLimits(const TransferLimits& l);

// A context for one request: it ends when the overall limit has passed.
Context RemoteOperationContext();

// The whole body of r (at most limit bytes), with no pause longer than the
// silence limit; "no data from the server for 30 s", or "took longer than
// 120 s" once the request's context has ended.
std::string ReadRemoteBody(http::ClientResponse& r, size_t limit);

// An HTTP client for url: through the system proxy, TLS verified unless
// tlsVerify is false (the user's choice for this repository, warned about
// once per endpoint), the answer's head within the silence limit. dial, when
// set, replaces the dialling (tests).
http::Client RemoteClient(const std::string& url, bool tlsVerify, const http::Client::DialFunc& dial = {});

// dir and name joined by "/" in clean form: no doubled, trailing or leading
// separators, "." and ".." resolved ("" and "/" for the root).
std::string JoinRemote(std::string_view dir, std::string_view name);

// Percent-escapes every byte but the unreserved ones (and "/" when keepSlash).
std::string UriEncode(std::string_view s, bool keepSlash);

}  // namespace tolvan::repository::repository
