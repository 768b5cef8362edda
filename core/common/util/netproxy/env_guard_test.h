// For tests: the proxy variables are cleared while a test runs and put back
// afterwards, so the machine's own proxy setting cannot leak into a test.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace tolvan::netproxy::testing_env {

class ProxyEnvGuard {
 public:
  ProxyEnvGuard() {
    for (const char* n : kNames)
      if (const char* v = std::getenv(n)) saved_[n] = v;
    Clear();
  }
  ~ProxyEnvGuard() {
    Clear();
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  void Clear() {
    for (const char* n : kNames) unsetenv(n);
  }

 private:
  static constexpr const char* kNames[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::map<std::string, std::string> saved_;
};

}  // namespace tolvan::netproxy::testing_env
