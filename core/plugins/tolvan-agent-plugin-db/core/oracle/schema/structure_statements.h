// The dictionary statements of a table's indexes, keys, triggers and
// constraints, as the server gets them.
#pragma once

namespace tolvan::oracle::schema::statements {

// Gives one row per index column, ordered by name and then position, so an index's rows arrive
// together and in column order. The table is matched by TABLE_OWNER, so an index another schema
// owns on it is listed too. NOT EXISTS drops an index that a primary key constraint of the same
// owner names.
inline constexpr const char* kIndexes =
    "SELECT i.OWNER, i.TABLE_NAME, i.INDEX_NAME, ic.COLUMN_NAME, ic.COLUMN_POSITION,\n\t\ti.UNIQUENESS, i.INDEX_TYPE, "
    "i.TABLESPACE_NAME, i.STATUS, ic.DESCEND\n\t\tFROM ALL_INDEXES i\n\t\tJOIN ALL_IND_COLUMNS ic ON i.OWNER = "
    "ic.INDEX_OWNER AND i.INDEX_NAME = ic.INDEX_NAME AND i.TABLE_NAME = ic.TABLE_NAME\n\t\tWHERE i.TABLE_OWNER = "
    ":owner AND i.TABLE_NAME = :tableName\n\t\tAND NOT EXISTS (\n\t\t\tSELECT 1 FROM ALL_CONSTRAINTS c\n\t\t\tWHERE "
    "c.OWNER = i.OWNER AND c.INDEX_NAME = i.INDEX_NAME AND c.CONSTRAINT_TYPE = 'P'\n\t\t)\n\t\tORDER BY "
    "i.INDEX_NAME, ic.COLUMN_POSITION";
// Filters on INDEX_OWNER, not on the table's owner, so an index held by another schema gets no
// expression rows here. Rows are tied back to kIndexes by index name and COLUMN_POSITION.
inline constexpr const char* kIndexExpressions =
    "SELECT INDEX_OWNER, INDEX_NAME, COLUMN_POSITION, COLUMN_EXPRESSION\n\t\tFROM ALL_IND_EXPRESSIONS\n\t\tWHERE "
    "INDEX_OWNER = :owner AND TABLE_NAME = :tableName\n\t\tORDER BY INDEX_NAME, COLUMN_POSITION";
// The LEFT JOINs keep a key whose referenced constraint is not visible, with its R_ columns null.
// Matching cc.POSITION to rcc.POSITION pairs the columns one to one; without it a two-column key
// would come back as four rows.
inline constexpr const char* kForeignKeys =
    "SELECT c.OWNER, c.TABLE_NAME, c.CONSTRAINT_NAME, cc.COLUMN_NAME, cc.POSITION,\n\t\trc.OWNER AS R_OWNER, "
    "rc.TABLE_NAME AS R_TABLE_NAME, rc.CONSTRAINT_NAME AS R_CONSTRAINT_NAME, \n\t\trcc.COLUMN_NAME AS R_COLUMN_NAME, "
    "rcc.POSITION AS R_POSITION,\n\t\tc.DELETE_RULE, c.STATUS, c.DEFERRABLE, c.DEFERRED\n\t\tFROM ALL_CONSTRAINTS "
    "c\n\t\tJOIN ALL_CONS_COLUMNS cc ON c.OWNER = cc.OWNER AND c.CONSTRAINT_NAME = cc.CONSTRAINT_NAME\n\t\tLEFT JOIN "
    "ALL_CONSTRAINTS rc ON c.R_OWNER = rc.OWNER AND c.R_CONSTRAINT_NAME = rc.CONSTRAINT_NAME\n\t\tLEFT JOIN "
    "ALL_CONS_COLUMNS rcc ON rc.OWNER = rcc.OWNER AND rc.CONSTRAINT_NAME = rcc.CONSTRAINT_NAME AND cc.POSITION = "
    "rcc.POSITION\n\t\tWHERE c.CONSTRAINT_TYPE = 'R' AND c.OWNER = :owner AND c.TABLE_NAME = :tableName\n\t\tORDER "
    "BY c.CONSTRAINT_NAME, cc.POSITION";
// Literals take the places of TRIGGER_TYPE and WHEN_CLAUSE, so both trigger statements return the
// same eight column names.
inline constexpr const char* kTriggersDm =
    "SELECT OWNER, TABLE_NAME, TRIGGER_NAME, '' AS TRIGGER_TYPE, TRIGGERING_EVENT, STATUS, TRIGGER_BODY, '' AS "
    "WHEN_CLAUSE\n\t\tFROM ALL_TRIGGERS\n\t\tWHERE TABLE_OWNER = :owner AND TABLE_NAME = :tableName\n\t\tORDER BY "
    "TRIGGER_NAME";
// Selects by TABLE_OWNER, so OWNER is the trigger's own schema and may differ from the table's.
inline constexpr const char* kTriggers =
    "SELECT OWNER, TABLE_NAME, TRIGGER_NAME, TRIGGER_TYPE, TRIGGERING_EVENT, STATUS, TRIGGER_BODY, "
    "WHEN_CLAUSE\n\t\tFROM ALL_TRIGGERS\n\t\tWHERE TABLE_OWNER = :owner AND TABLE_NAME = :tableName\n\t\tORDER BY "
    "TRIGGER_NAME";
// Server-named checks come too (a CHECK written without a name); the NOT
// NULL ones among them are dropped by their condition.
inline constexpr const char* kChecks =
    "SELECT c.OWNER, c.TABLE_NAME, c.CONSTRAINT_NAME, c.SEARCH_CONDITION, \n\t\tc.STATUS, c.DEFERRABLE, c.DEFERRED, "
    "c.VALIDATED, c.GENERATED\n\t\tFROM ALL_CONSTRAINTS c\n\t\tWHERE c.CONSTRAINT_TYPE = 'C' AND c.OWNER = :owner "
    "AND c.TABLE_NAME = :tableName\n\t\tORDER BY c.CONSTRAINT_NAME";
// The LEFT JOIN keeps a constraint that has no index, such as a disabled one, with a null
// tablespace. The index is looked up under the constraint's owner.
inline constexpr const char* kUniques =
    "SELECT c.OWNER, c.TABLE_NAME, c.CONSTRAINT_NAME, cc.COLUMN_NAME, cc.POSITION,\n\t\tc.STATUS, c.DEFERRABLE, "
    "c.DEFERRED, c.VALIDATED, i.TABLESPACE_NAME\n\t\tFROM ALL_CONSTRAINTS c\n\t\tJOIN ALL_CONS_COLUMNS cc ON c.OWNER "
    "= cc.OWNER AND c.CONSTRAINT_NAME = cc.CONSTRAINT_NAME\n\t\tLEFT JOIN ALL_INDEXES i ON c.OWNER = i.OWNER AND "
    "c.INDEX_NAME = i.INDEX_NAME\n\t\tWHERE c.CONSTRAINT_TYPE = 'U' AND c.OWNER = :owner AND c.TABLE_NAME = "
    ":tableName\n\t\tORDER BY c.CONSTRAINT_NAME, cc.POSITION";
inline constexpr const char* kDefaultTablespace = "SELECT DEFAULT_TABLESPACE FROM ALL_USERS WHERE USERNAME = :owner";

}  // namespace tolvan::oracle::schema::statements
