// INSERT over the native protocol: the statement's rows (its "?" arguments
// or its literal rows) taken out of the text and written as a Native block
// of the types the server's sample block names. Only plain values are
// read: numbers, quoted texts with backslash escapes, NULL, arrays and
// tuples of these and unhex('..').
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/clickhouse_native.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlx::clickhouse {

// One plain value of a row.
struct Lit {
  enum class Kind : uint8_t { Null, Number, Text, List };
  Kind kind = Kind::Null;
  std::string text;
  std::vector<Lit> items;
};

struct InsertRows {
  std::string head;  // the statement up to and including VALUES
  std::vector<std::vector<Lit>> rows;
};

// The INSERT's head and rows; nullopt for a statement that is no INSERT ...
// VALUES (INSERT ... SELECT runs as it is). Throws "clickhouse: over the
// native protocol INSERT rows must be plain values" for any other row.
std::optional<InsertRows> ParseInsert(std::string_view sql, const Args& args);

// A literal's text parsed as one value (a composite cell sent as text).
Lit ParseLiteral(std::string_view text);

// Rows [from, to) as one Native block (with block info) of the sample's
// columns. Throws "clickhouse: column %s: ..." for a value its type cannot take.
void EncodeBlock(std::string& out, const Block& sample, const std::vector<std::vector<Lit>>& rows, size_t from,
                 size_t to, const CellOptions& opt);

}  // namespace tolvan::sqlx::clickhouse
