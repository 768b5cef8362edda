/*
 * Checks both ends of the port range, a bracketed IPv6 host and the rejected forms.
 */
#include "core/common/util/iputil/iputil.h"

#include <gtest/gtest.h>

#include "core/common/runtime/error.h"

namespace tolvan::iputil {
namespace {

TEST(GetAddressPortTest, Cases) {
  EXPECT_EQ(GetAddressPort("[::1]:8080"), 8080);
  EXPECT_EQ(GetAddressPort("127.0.0.1:1"), 1);
  EXPECT_EQ(GetAddressPort("h:65535"), 65535);
  for (auto bad : {"h:0", "h:", "h", "h:65536", "h:-1"}) {
    try {
      GetAddressPort(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "no valid port") << bad;
    }
  }
  // Outside the loop because its message is the syntax error, not "no valid port".
  EXPECT_THROW(GetAddressPort("h:8x"), Error);
}

}  // namespace
}  // namespace tolvan::iputil
