#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

namespace tolvan::mapper {

std::string FormatTypeNumber(FieldFormatType t) { return std::to_string(static_cast<int32_t>(t)); }

}  // namespace tolvan::mapper
