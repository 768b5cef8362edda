// Lower-case hex of bytes, for test expectations.
#pragma once

#include <string>
#include <string_view>

#include "core/common/util/digest.h"

namespace tolvan::util::test_support {

inline std::string Hex(std::string_view b) { return HexEncode(b); }

}  // namespace tolvan::util::test_support
