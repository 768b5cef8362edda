/*
 * Checks which URLs count as the backend's origin and which may be opened outside, with tables of
 * addresses and the expected answers. The cases mix plain forms with look-alikes that differ in
 * one part, such as scheme, host, port or user info.
 */
#include "native/tolvan/shell/desktop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "native/tolvan/shell/settings.h"

namespace tolvan::shell {
namespace {

TEST(AppOriginTest, OnlyTheBackendOnLoopback) {
  // The cases are built from the configured port, so they follow it when it changes; the one with
  // "0" added shows that a matching beginning is not enough.
  std::string p = std::to_string(kBackendPort);
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:" + p, true},
      {"http://localhost:" + p + "/a?b#c", true},
      {"HTTP://LOCALHOST:" + p + "/", true},
      {"https://127.0.0.1:" + p, false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:" + p + "0", false},
      {"http://127.0.0.2:" + p, false},
      {"http://[::1]:" + p, false},
      {"http://u:pw@127.0.0.1:" + p, false},
      {"http://127.0.0.1:" + p + "@evil.example", false},
      {"http://localhost.evil.example:" + p, false},
      {"data:text/html,x", false},
      {"", false},
      {"http://127.0.0.1:8080", kAllowDevOrigins},
      {"http://localhost:8080", kAllowDevOrigins},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAppOrigin(c.url), c.want) << c.url;
  EXPECT_EQ(BackendBaseUrl(), "http://127.0.0.1:" + p);
}

// The first two addresses hold a blank, quotes and non-ASCII letters, which pass after encoding,
// whereas the line break is refused.
TEST(ExternalUrlTest, OnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://x/?a=1;b=$c d", true},
      {"https://example.com/中文?q='\"'", true},
      {"mailto:a@b.example", true},
      {"HTTPS://example.com", true},
      {"file:///etc/passwd", false},
      {"smb://host/share", false},
      {"javascript:alert(1)", false},
      {"http:///path", false},
      {"/etc/passwd", false},
      {"-e", false},
      {"http://x/\n--help", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExternalUrlAllowed(c.url), c.want) << c.url;
  // Refused before a thread is started, so the test launches nothing.
  EXPECT_FALSE(OpenExternalUrl("file:///etc/passwd"));
}

}  // namespace
}  // namespace tolvan::shell
