// A table's indexes, foreign keys, triggers, check and unique constraints as
// the table designer edits them, and the whole table structure (header,
// columns, those parts, tablespaces) it opens, or the skeleton of a new
// table. Nothing is cached: every call reads the dictionary again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"

namespace tolvan::oracle::schema {

// Row records of the dictionary reads.
struct IndexItem {
  std::string Schema, Table, Name, ColumnName;
  int64_t Position = 0;
  std::string Uniqueness, IndexType;
  OptText Tablespace, Status, Descend;
};
struct IndexExpression {
  std::string IndexOwner, IndexName;
  int64_t ColumnPosition = 0;
  std::string ColumnExpression;
};
struct ForeignKeyItem {
  std::string Name, Schema, Table, Column;
  int64_t Position = 0;
  // Absent when the referenced constraint is out of the user's sight.
  OptText RefOwner, RefTableName, RefConstraintName, RefColumnName;
  std::optional<int64_t> RefPosition;
  OptText DeleteRule, Status, Deferrable, Deferred;
};
struct CheckConstraintItem {
  std::string Schema, TableName, Name;
  OptText CheckClause, Status, Deferrable, Deferred, Validated, Generated;
};
struct UniqueConstraintItem {
  std::string Schema, TableName, Name, ColumnName;
  int64_t Position = 0;
  OptText Status, Deferrable, Deferred, Validated, Tablespace;
};

// What the page gets and sends back.
struct IndexField {
  std::string Name, OrderType;
  int64_t Position = 0;
};
struct Index {
  std::string OldName, Name;
  bool IsUnique = false;
  std::string Type;  // "BTREE", "BITMAP", "FUNCTION", "FUNCTION BITMAP" or the server's own
  OptText Tablespace, Status;
  std::vector<IndexField> Fields;
  std::string Expression;  // a function index's expressions joined by ", "
};
struct ForeignKey {
  std::string OldName, Name, ReferencedSchema, ReferencedTable;
  std::string DeleteRule;  // empty for NO ACTION
  bool Deferrable = false, InitiallyDeferred = false;
  std::vector<std::string> Columns, ReferencedColumns;
  int64_t Order = 0;
};
struct TriggerItem {
  std::string OldName, Schema, Table, Name, TriggerType, TriggeringEvent;
  std::string Status;  // never written
  bool Enabled = false;
  std::string TriggerBody;
  OptText WhenClause;
};
struct CheckConstraint {
  std::string Schema, TableName, OldName, Name, CheckClause;
  bool Enabled = false, Deferrable = false, InitiallyDeferred = false, Validated = false;
  // A name the server chose (SYS_C...): written without a name on creation.
  bool GeneratedName = false;
};
struct UniqueConstraint {
  std::string Schema, TableName, OldName, Name;
  std::vector<std::string> Columns;
  OptText Tablespace;
  bool Enabled = false, Deferrable = false, InitiallyDeferred = false, Validated = false;
  int64_t Order = 0;
};

struct TableStructure {
  TableSummary Table;
  std::vector<TableField> Fields;
  std::vector<Index> Indexes;
  std::vector<ForeignKey> ForeignKeys;
  std::vector<CheckConstraint> Constraints;
  std::vector<UniqueConstraint> UniqueConstraints;
  std::vector<TriggerItem> Triggers;
  std::optional<std::vector<Charset>> Charsets;  // never filled
  std::optional<std::vector<std::string>> Tablespaces;
  OptText DefaultTablespace;  // left out when absent
};

#define TOLVAN_ORACLE_STRUCTURE_RECORDS(X) \
  X(IndexField)                            \
  X(Index)                                 \
  X(ForeignKey)                            \
  X(TriggerItem)                           \
  X(CheckConstraint)                       \
  X(UniqueConstraint)
TOLVAN_ORACLE_STRUCTURE_RECORDS(TOLVAN_ORACLE_DECLARE_JSON)
void to_json(nlohmann::ordered_json& j, const TableStructure& s);
// The structure the page sends back (the designer's edit).
void from_json(const nlohmann::ordered_json& j, TableStructure& s);

// "NORMAL" -> "BTREE", "FUNCTION-BASED ..." -> "FUNCTION" or "FUNCTION
// BITMAP", anything else unchanged.
std::string normalizeIndexType(const std::string& type);
// A double-quoted column name (with an optional ASC or DESC), as the server
// keeps a descending column: no call, no operator, no blank inside.
bool isSimpleColumnExpression(const std::string& expression);
// A trigger body without the BEGIN ... END; around it, when it is exactly
// one such block (a label after END dropped); any other body whole.
std::string UnwrapTriggerBody(const std::string& body);
// Whether a trigger body is a block or call of its own (it starts with
// DECLARE, BEGIN or CALL), written as it is rather than inside BEGIN ... END;.
bool TriggerBodyIsBlock(std::string_view body);

// The readers; the key enforcing the primary key is no index of the list.
std::vector<Index> GetIndexByTable(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& table);
// Keys in name order; a key whose referenced constraint the user cannot see
// is left out (with a warning).
std::vector<ForeignKey> GetForeignKeyByTable(sqlx::SqlxExecutor& ex, const std::string& owner,
                                             const std::string& table);
std::vector<TriggerItem> GetTriggerByTable(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& table,
                                           common::DBType dbType);
// Every check constraint but the server's NOT NULL ones.
std::vector<CheckConstraint> GetCheckConstraintsByTable(sqlx::SqlxExecutor& ex, const std::string& owner,
                                                        const std::string& table);
std::vector<UniqueConstraint> GetUniqueConstraintsByTable(sqlx::SqlxExecutor& ex, const std::string& owner,
                                                          const std::string& table);

// The table with every part, or for an empty table name the skeleton of a
// new one; the summary's no-rows error for a missing table.
TableStructure GetTableStructure(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table,
                                 common::DBType dbType, const common::Version& version);

}  // namespace tolvan::oracle::schema
