// The fixed instruction text that tells the assistant's model how to work
// inside the product: where it runs, the selected runtime target, and the
// rules for the tools, the targets and the page's references.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::repository::tools {

inline constexpr const char* kProductName = "Tolvan";

std::string BuildCoreToolPrompt(std::string_view assetId, std::string_view targetType, std::string_view containerId);
// One line describing the target (type compared exactly after trimming).
std::string currentRuntimeTargetDescription(std::string_view assetId, std::string_view targetType,
                                            std::string_view containerId);

}  // namespace tolvan::repository::tools
