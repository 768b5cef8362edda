// The CREATE TABLE text of a table structure, for Oracle and DM: the main
// statement (columns, primary key, checks, unique constraints) and the extra
// statements (comments, indexes, foreign keys, triggers, the table lock),
// each ended by a line holding only "/" so that the Oracle splitter cuts
// them apart. The table editor, "show create table", export, data transfer
// and structure sync all write tables with these.
//
// Every name goes through QuoteName (a name with '"' or NUL fails "invalid
// name: ..." and no text is made); tablespaces are bare when plain. Names
// the generators make (the primary key's "<table>_pk", index names) fit the
// server's limit: 30 bytes before 12.2, else 128 (DM 128), cut between
// UTF-8 characters.
#pragma once

#include <cstddef>
#include <string>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::oracle::schema {

// The longest name the server takes, in bytes.
size_t NameLimit(common::DBType dialect, const common::Version& version);
// "<table>_pk", its table part cut to fit the limit.
std::string PrimaryKeyName(const std::string& table, size_t limit);

// The main statement and the extra ones joined by "\n/\n" (a blank half left
// out). qualify: names written with their schema.
std::string GetCreateTableDDL(bool qualify, common::DBType dialect, const TableStructure& s,
                              const common::Version& version);
std::string GetCreateTableMainDDL(bool qualify, common::DBType dialect, const TableStructure& s,
                                  const common::Version& version);
// Empty when there are none.
std::string GetCreateTableExtraDDL(bool qualify, const TableStructure& s, const common::Version& version,
                                   common::DBType dialect = common::DBType::Oracle);

// One column clause; with an inline primary key of that name.
std::string getFieldSql(common::DBType dialect, const TableField& f);
std::string getFieldSqlWithPK(const std::string& keyName, common::DBType dialect, const TableField& f);
// "CONSTRAINT "<name>" CHECK (...)" and its state words; a name the server
// chose is not written.
std::string getCheckConstraintSql(const CheckConstraint& c);
std::string getUniqueConstraintSql(const UniqueConstraint& u);
std::string getUniqueConstraintSqlWithIndex(const std::string& index, const UniqueConstraint& u);
// The referenced table bare when in the owning table's schema.
std::string getForeignKeySql(const ForeignKey& k, const TableSummary& owner);
// The index's name, made from its kind, the table and its columns or
// expression when it has none (stored into the index).
std::string autoGenerateIndexName(Index& x, const std::string& table, size_t limit);
// schema empty: the names alone.
std::string getCreateIndexSql(const std::string& schema, const std::string& table, const Index& x);
// CREATE OR REPLACE TRIGGER ... ended by its "/" line (and the DISABLE of a
// disabled trigger). A body that is a block or a call of its own (DECLARE,
// BEGIN, CALL) is written as it is, any other inside BEGIN ... END;.
std::string getTriggerSql(bool qualify, const TableSummary& table, const TriggerItem& t);

// The creation text of an existing table, names without their schema.
std::string ShowCreateTableSql(sqlx::SqlxExecutor& ex, const std::string& owner, const std::string& table,
                               common::DBType dbType, const common::Version& version);

}  // namespace tolvan::oracle::schema
