// JSON text of cell values for the JSON export and the ClickHouse mapper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"

namespace tolvan::jsonutil {

// The text as a JSON string literal.
std::string EscapeStrParam(std::string_view text);

// The JSON form of one exported cell: null for NULL; numbers bare (null when
// blank); booleans true for "1", "true" or "t" in any case, false otherwise (null when blank); every
// other class a string. The database type is not used.
std::string EscapeJsonValue(const std::optional<std::string>& value, mapper::FieldFormatType format,
                            common::DBType dbType);

// Outside string literals every target character becomes the replacement;
// inside them everything is copied, escapes whole. With the double quote as
// target, the quotes around strings are replaced too.
std::string ReplaceJsonSymbol(std::string_view text, char32_t target, char32_t replacement);

}  // namespace tolvan::jsonutil
