// Transaction isolation levels, in the order database drivers number them:
// one definition for the access layer and the dialect utilities.
#pragma once

namespace tolvan::sqlx {

enum class IsolationLevel {
  Default,
  ReadUncommitted,
  ReadCommitted,
  WriteCommitted,
  RepeatableRead,
  Snapshot,
  Serializable,
  Linearizable,
};

}  // namespace tolvan::sqlx
