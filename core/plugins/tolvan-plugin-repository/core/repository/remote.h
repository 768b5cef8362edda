// What the WebDAV and S3 backends share: an HTTP client on our own seams
// (system proxy, our TLS) and the clean joining of remote paths.
#pragma once

#include <string>
#include <string_view>

#include "core/common/http/client.h"

namespace tolvan::repository::repository {

// An HTTP client for url: through the system proxy, TLS verified unless
// tlsVerify is false (the user's choice for this repository, warned about
// once per endpoint). dial, when set, replaces the dialling (tests).
http::Client RemoteClient(const std::string& url, bool tlsVerify, const http::Client::DialFunc& dial = {});

// dir and name joined by "/" in clean form: no doubled, trailing or leading
// separators, "." and ".." resolved ("" and "/" for the root).
std::string JoinRemote(std::string_view dir, std::string_view name);

// Percent-escapes every byte but the unreserved ones (and "/" when keepSlash).
std::string UriEncode(std::string_view s, bool keepSlash);

}  // namespace tolvan::repository::repository
