// The statements that turn an existing Oracle or DM table into the edited
// one, for the table designer ("getTableDDL", "saveTableStruct") and the
// structure sync. Objects are found by name: an old object under its Name, an
// edited one under its OldName (blank for a new object); the later of two
// records of one name wins.
//
// The text runs in an order the server accepts: every drop first (removed
// and changed keys, indexes and constraints, the primary key), so that a
// replacement on the same columns or name and a column drop do not collide
// with what still stands; then the columns, the primary key, the comments,
// the new and changed indexes and constraints, the tablespace and the lock.
// The extra half adds the foreign keys and rebuilds the triggers. Nothing is
// altered in place: a changed object is dropped and made again.
//
// Every name goes through QuoteName: a refused name throws and no text is
// made.
#pragma once

#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::sqlx {
class SqlxExecutor;
}

namespace tolvan::oracle::schema {

// One column change of the main half.
struct fieldChange {
  std::string changeType;  // "ADD", "MODIFY" or "RENAME"
  std::string sql;         // the column clause or the rename clause
  std::string oldName;     // the edited field's OldName; empty for ADD
};

// The creation text (names with their schema) for a table with a blank
// OldName, else the alteration of the table read under OldName. A read error
// is thrown unchanged.
std::string GetTableDDL(sqlx::SqlxExecutor& ex, common::DBType dialect, const common::Version& version,
                        const TableStructure& edited);
// Main and extra halves joined by one line feed (a blank half left out); ""
// when nothing changed. The version bounds the generated index names.
std::string GetUpdateTableDDL(common::DBType dialect, const common::Version& version, const TableStructure& old,
                              const TableStructure& edited);
// Statements joined by "\n/\n" and ended by "\n/"; "" when there are none.
std::string GetUpdateTableMainDDL(common::DBType dialect, const common::Version& version, const TableStructure& old,
                                  const TableStructure& edited);
// New and changed foreign keys (the main half drops the changed ones), then
// the trigger drops and re-creations (each trigger text ends in its own "/"
// line); "" when there are none.
std::string GetUpdateTableExtraDDL(const TableStructure& old, const TableStructure& edited);

bool isFieldChanged(const TableField& old, const TableField& edited);
bool isIndexChanged(const Index& old, const Index& edited);
bool isCheckConstraintChanged(const CheckConstraint& old, const CheckConstraint& edited);
bool isUniqueConstraintChanged(const UniqueConstraint& old, const UniqueConstraint& edited);
bool isForeignKeyChanged(const ForeignKey& old, const ForeignKey& edited);
bool isTriggerChanged(const TriggerItem& old, const TriggerItem& edited);

}  // namespace tolvan::oracle::schema
