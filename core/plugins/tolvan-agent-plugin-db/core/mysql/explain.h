// The MySQL family's part of the explained run: which data changes its
// rollback undoes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/runtime/context.h"

namespace tolvan::sqlx {
class Tx;
}

namespace tolvan::mysql {

// The prefix that plans a statement.
inline constexpr std::string_view kExplainPrefix = "EXPLAIN";

// The one table an UPDATE, INSERT or REPLACE writes (schema empty when not
// named); nullopt for any other statement, and for an UPDATE of several
// tables or a text this reader does not follow.
struct WriteTarget {
  std::string schema;
  std::string table;
};
std::optional<WriteTarget> WriteTargetOf(std::string_view sql);

// Only InnoDB tables take part in a transaction: a change to a MyISAM,
// MEMORY or ARIA table stays after the rollback. So a non-query runs in an
// explained run only when it writes one table found to be InnoDB.
bool ExplainUndoable(sqlx::Tx& tx, const Context& ctx, const std::string& sql);

}  // namespace tolvan::mysql
