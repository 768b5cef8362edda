#pragma once

namespace tolvan::webext {

// The bridge script (bridge.js), built in.
extern const char* const kBridgeScript;
// The 43 natives it is given, by name.
extern const char* const kNativeNames[43];

}  // namespace tolvan::webext
