// An HTTP client for calls that leave the machine (downloads, the vendor
// API): through the system proxy for the URL, TLS with verified certificates.
#pragma once

#include <string>

#include "core/common/http/client.h"

namespace tolvan::httputil {

struct SystemClientOptions {
  // More trusted certificates (PEM) beside the system store.
  std::string caPem;
  // Limit for connecting and reading the answer's head.
  Duration timeout = std::chrono::seconds(30);
};

http::Client SystemProxyClient(const std::string& url, const SystemClientOptions& opt = {});

}  // namespace tolvan::httputil
