/*
 * Supplies the default buffer-writing forms on top of ToStr, so a dialect that implements only
 * ToStr still serves callers that pass their own strings.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"

#include <utility>

namespace tolvan::mapper {

bool MapperApi::ToStrInto(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out) const {
  auto text = ToStr(type, value, display);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

bool MapperApi::AppendStr(const FieldTypeInfo& type, const std::any& value, bool display, std::string& out,
                          std::string& scratch) const {
  // scratch must be a different string from out, whose earlier text would otherwise be
  // overwritten.
  if (!ToStrInto(type, value, display, scratch)) return false;
  out.append(scratch);
  return true;
}

std::string FormatTypeNumber(FieldFormatType t) { return std::to_string(static_cast<int32_t>(t)); }

}  // namespace tolvan::mapper
