// The dictionary statements of the schema catalogue, the user statements'
// reads and the server counters, as the server gets them.
#pragma once

namespace tolvan::oracle::schema::statements {

// Schema lists of the index.
inline constexpr const char* kIndexSchemaDm =
    "SELECT NAME AS OWNER FROM SYSOBJECTS WHERE TYPE$ = 'SCH' AND NAME = :owner ORDER BY NAME";
// In Oracle a schema is a user, so this also finds users who own no objects; the alias gives both
// servers' rows the same column name.
inline constexpr const char* kIndexSchema =
    "SELECT USERNAME AS OWNER FROM ALL_USERS WHERE USERNAME = :owner ORDER BY USERNAME";
// The marker is replaced with the marks of one chunk, ":1, :2" for two names.
inline constexpr const char* kIndexSchemasInDm =
    "SELECT NAME AS OWNER FROM SYSOBJECTS WHERE TYPE$ = 'SCH' AND NAME IN (%s) ORDER BY NAME";
// Sorts within one IN list only; order across lists comes from cutting them out of sorted names.
inline constexpr const char* kIndexSchemasIn =
    "SELECT USERNAME AS OWNER FROM ALL_USERS WHERE USERNAME IN (%s) ORDER BY USERNAME";
// SYSOBJECTS holds other kinds of objects too, so the type filter is what limits the rows to
// schemas.
inline constexpr const char* kIndexSchemasDm = "SELECT NAME AS OWNER FROM SYSOBJECTS WHERE TYPE$ = 'SCH' ORDER BY NAME";
inline constexpr const char* kIndexSchemas = "SELECT USERNAME AS OWNER FROM ALL_USERS ORDER BY USERNAME";
// BuildSchemaShort reads these four columns by position, so their order is fixed. The comment's
// type test belongs in the join condition: in WHERE it would drop tables that have no comment row.
inline constexpr const char* kIndexTables =
    "SELECT t.OWNER, t.TABLE_NAME, 'TABLE' AS TABLE_TYPE, tc.COMMENTS\n\t\t\tFROM ALL_TABLES t\n\t\t\tLEFT JOIN "
    "ALL_TAB_COMMENTS tc ON t.OWNER = tc.OWNER AND t.TABLE_NAME = tc.TABLE_NAME AND tc.TABLE_TYPE = "
    "'TABLE'\n\t\t\tWHERE t.OWNER IN (%s)";
// Read by position as well: owner, table, column, type, comment. COLUMN_ID puts the columns in
// their table order, which the reader keeps by appending them as they come.
inline constexpr const char* kIndexColumns =
    "SELECT c.OWNER, c.TABLE_NAME, c.COLUMN_NAME, c.DATA_TYPE,\n\t\t\tcc.COMMENTS\n\t\t\tFROM ALL_TAB_COLUMNS "
    "c\n\t\t\tLEFT JOIN ALL_COL_COMMENTS cc ON c.OWNER = cc.OWNER AND c.TABLE_NAME = cc.TABLE_NAME AND c.COLUMN_NAME = "
    "cc.COLUMN_NAME\n\t\t\tWHERE c.OWNER IN (%s)\n\t\t\tORDER BY c.OWNER, c.TABLE_NAME, c.COLUMN_ID";

// The table list and one table's header.
inline constexpr const char* kTableList =
    "SELECT t.OWNER, t.TABLE_NAME, 'TABLE' AS TABLE_TYPE,\n\t\ttc.COMMENTS, t.TABLESPACE_NAME, t.NUM_ROWS, t.BLOCKS, "
    "t.AVG_ROW_LEN,\n\t\tTO_CHAR(t.LAST_ANALYZED, 'YYYY-MM-DD HH24:MI:SS') AS LAST_ANALYZED,\n\t\tt.PARTITIONED, "
    "t.TEMPORARY, t.DURATION, t.IOT_TYPE, t.TABLE_LOCK,\n\t\tt.CLUSTER_NAME, t.CLUSTER_OWNER\n\t\tFROM ALL_TABLES "
    "t\n\t\tLEFT JOIN ALL_TAB_COMMENTS tc ON t.OWNER = tc.OWNER AND t.TABLE_NAME = tc.TABLE_NAME AND tc.TABLE_TYPE = "
    "'TABLE'\n\t\tWHERE t.OWNER = :owner\n\t\tORDER BY t.TABLE_NAME";
// Selects the same columns as kTableList, since both fill TableSummary. The subquery narrows the
// comments to one table before the join. Both names occur twice in the text, which named binding
// covers with one value each.
inline constexpr const char* kTableSummary =
    "SELECT t.OWNER, t.TABLE_NAME, 'TABLE' AS TABLE_TYPE,\n\t\ttc.COMMENTS, t.TABLESPACE_NAME, t.NUM_ROWS, t.BLOCKS, "
    "t.AVG_ROW_LEN,\n\t\tTO_CHAR(t.LAST_ANALYZED, 'YYYY-MM-DD HH24:MI:SS') AS LAST_ANALYZED,\n\t\tt.PARTITIONED, "
    "t.TEMPORARY, t.DURATION, t.IOT_TYPE, t.TABLE_LOCK,\n\t\tt.CLUSTER_NAME, t.CLUSTER_OWNER\n\t\tFROM ALL_TABLES "
    "t\n\t\tLEFT JOIN (SELECT * FROM ALL_TAB_COMMENTS WHERE OWNER = :owner AND TABLE_NAME = :tableName) tc ON t.OWNER "
    "= tc.OWNER AND t.TABLE_NAME = tc.TABLE_NAME AND tc.TABLE_TYPE = 'TABLE'\n\t\tWHERE t.OWNER = :owner AND "
    "t.TABLE_NAME = :tableName";

// User lists, the detail and the charset.
inline constexpr const char* kUsersDm =
    "SELECT NAME AS USERNAME, NULL AS CREATED FROM SYSOBJECTS WHERE TYPE$ = 'SCH' ORDER BY NAME";
// CREATED is passed on as a date, unlike LAST_ANALYZED in the table statements, which is formatted
// in SQL.
inline constexpr const char* kUsers = "SELECT USERNAME, CREATED FROM ALL_USERS ORDER BY USERNAME";
// The constant NULL keeps the column set equal to the Oracle statement's, so one record type
// serves both.
inline constexpr const char* kUsersInDm =
    "SELECT NAME AS USERNAME, NULL AS CREATED\n\t\t\tFROM SYSOBJECTS\n\t\t\tWHERE TYPE$ = 'SCH' AND NAME IN "
    "(%s)\n\t\t\tORDER BY NAME";
// Unknown names simply yield no row, so the result can be shorter than the list asked for.
inline constexpr const char* kUsersIn =
    "SELECT USERNAME, CREATED\n\t\t\tFROM ALL_USERS \n\t\t\tWHERE USERNAME IN (%s) \n\t\t\tORDER BY USERNAME";
// User names are unique, so this gives one row or none.
inline constexpr const char* kSchemaDetail = "SELECT USERNAME,CREATED FROM ALL_USERS WHERE USERNAME = :owner";
// One value under two aliases: with AL32UTF8, both CHARSET and NLS_CHARSET read AL32UTF8.
// GetCharsets looks the columns up by these aliases.
inline constexpr const char* kCharsets =
    "SELECT VALUE AS CHARSET, VALUE AS NLS_CHARSET FROM NLS_DATABASE_PARAMETERS WHERE PARAMETER = "
    "'NLS_CHARACTERSET'";

// User settings and tablespaces.
inline constexpr const char* kUserSettings =
    "SELECT DEFAULT_TABLESPACE, TEMPORARY_TABLESPACE, PROFILE, ACCOUNT_STATUS FROM DBA_USERS WHERE USERNAME = :owner";
// Takes its argument by position, unlike kUserSettings with its :owner, and returns neither a
// profile nor a temporary tablespace.
inline constexpr const char* kUserSettingsDm =
    "SELECT DEFAULT_TABLESPACE, ACCOUNT_STATUS FROM DBA_USERS WHERE USERNAME = ?";
// The same read with the view's owner spelled out, so it does not depend on a synonym.
inline constexpr const char* kUserSettingsDmSys =
    "SELECT DEFAULT_TABLESPACE, ACCOUNT_STATUS FROM SYS.DBA_USERS WHERE USERNAME = ?";
// DBA_ views need privileges that ordinary users often lack, so this can fail on a connection
// where the ALL_ statements work.
inline constexpr const char* kTablespaceNames =
    "SELECT TABLESPACE_NAME FROM DBA_TABLESPACES ORDER BY TABLESPACE_NAME";
// Aliased to the Oracle column name, so a reader by name can treat both results alike.
inline constexpr const char* kTablespaceNamesDm = "SELECT NAME AS TABLESPACE_NAME FROM V$TABLESPACE ORDER BY NAME";
inline constexpr const char* kTablespaces =
    "SELECT \n\tTABLESPACE_NAME, STATUS, CONTENTS, LOGGING, \n\tEXTENT_MANAGEMENT, ALLOCATION_TYPE, "
    "PLUGGED_IN,\n\tSEGMENT_SPACE_MANAGEMENT, ENCRYPTED, COMPRESS_FOR,\n\tBLOCK_SIZE, INITIAL_EXTENT, "
    "NEXT_EXTENT,\n\tMIN_EXTENTS, MAX_EXTENTS\nFROM DBA_TABLESPACES\nORDER BY TABLESPACE_NAME";
// DBA_TEMP_FREE_SPACE has TABLESPACE_SIZE and FREE_SPACE, no used figure:
// the temporary half's used space is their difference.
inline constexpr const char* kTablespaceUsage =
    "SELECT \n\ta.TABLESPACE_NAME,\n\tROUND(a.bytes / 1024 / 1024, 2) AS total_mb,\n\tROUND((a.bytes - NVL(b.bytes, "
    "0)) / 1024 / 1024, 2) AS used_mb,\n\tROUND(NVL(b.bytes, 0) / 1024 / 1024, 2) AS free_mb,\n\tNVL(ROUND((a.bytes - "
    "NVL(b.bytes, 0)) / NULLIF(a.bytes, 0) * 100, 2), 0) AS used_percent\nFROM (\n\tSELECT TABLESPACE_NAME, "
    "SUM(bytes) bytes\n\tFROM DBA_DATA_FILES\n\tGROUP BY TABLESPACE_NAME\n) a\nLEFT JOIN (\n\tSELECT "
    "TABLESPACE_NAME, SUM(bytes) bytes\n\tFROM DBA_FREE_SPACE\n\tGROUP BY TABLESPACE_NAME\n) b ON a.TABLESPACE_NAME "
    "= b.TABLESPACE_NAME\nUNION ALL\nSELECT \n\tTABLESPACE_NAME,\n\tROUND(TABLESPACE_SIZE / 1024 / 1024, 2) AS "
    "total_mb,\n\tROUND((TABLESPACE_SIZE - FREE_SPACE) / 1024 / 1024, 2) AS used_mb,\n\tROUND(FREE_SPACE / 1024 / "
    "1024, 2) AS free_mb,\n\tNVL(ROUND((TABLESPACE_SIZE - FREE_SPACE) / NULLIF(TABLESPACE_SIZE, 0) * 100, 2), 0) AS "
    "used_percent\nFROM DBA_TEMP_FREE_SPACE\nORDER BY TABLESPACE_NAME";

// Server counters.
inline constexpr const char* kStats =
    "\nSELECT s.STATISTIC#, s.NAME, NVL(ss.VALUE, 0) as VALUE\nFROM V$STATNAME s\nLEFT JOIN V$SYSSTAT ss ON "
    "s.STATISTIC# = ss.STATISTIC#\nWHERE s.NAME IN (\n    'execute count',\n    'user commits',\n    'user "
    "rollbacks',\n    'physical reads',\n    'physical writes',\n    'db block gets',\n    'consistent gets',\n    "
    "'parse count (total)',\n    'bytes received via SQL*Net from client',\n    'bytes sent via SQL*Net to "
    "client'\n)\n";
// Counts the server's background sessions along with those of users.
inline constexpr const char* kSessionCount = "SELECT COUNT(*) as VALUE FROM V$SESSION";
// V$SGA has a row per memory component, so the sum is the total in bytes.
inline constexpr const char* kSga = "\nSELECT SUM(VALUE) as VALUE \nFROM V$SGA\n";
// ROWNUM cuts the rows before they are counted, so TOTAL_BLOCKS never exceeds 10000 and
// FREE_BLOCKS counts within the same rows. On a larger cache only their ratio is useful: 500 free
// of 10000 is 5 percent of the sample, not of the cache. CACHE_SIZE is a parameter value, which
// the view holds as text.
inline constexpr const char* kBufferCache =
    "\nSELECT \n    (SELECT VALUE FROM V$PARAMETER WHERE NAME = 'db_cache_size') as CACHE_SIZE,\n    COUNT(*) as "
    "TOTAL_BLOCKS,\n    SUM(DECODE(STATUS, 'free', 1, 0)) as FREE_BLOCKS\nFROM V$BH\nWHERE ROWNUM <= 10000\n";
inline constexpr const char* kSessionCountDm = "SELECT COUNT(*) as VALUE FROM V$SESSIONS";
// Names the server does not have give no row, and the rows come in no fixed order, so values have
// to be matched by NAME, not by position.
inline constexpr const char* kStatsDm =
    "\nSELECT NAME, STAT_VAL as VALUE FROM V$SYSSTAT \nWHERE NAME IN (\n    'session executed sql', 'sql executed', "
    "'sql executed count',\n    'physical read pages', 'physical reads',\n    'physical write pages', 'physical "
    "writes',\n    'logical read pages', 'db block gets', 'consistent gets',\n    'bytes received', 'bytes received "
    "via SQL*Net from client', 'total bytes received from client',\n    'bytes sent', 'bytes sent via SQL*Net to "
    "client', 'total bytes sent to client'\n)\n";
// A sum over no rows is NULL, which COALESCE turns into 0, so there is a number even for an empty
// view.
inline constexpr const char* kMemPoolDm = "SELECT COALESCE(SUM(TOTAL_SIZE), 0) as VALUE FROM V$MEM_POOL";
// Not aggregated: each row of the view comes back on its own, and an empty view gives no row, as
// COALESCE replaces only NULL columns.
inline constexpr const char* kBufferPoolDm =
    "\nSELECT \n    COALESCE(N_PAGES, 0) as TOTAL_PAGES,\n    COALESCE(N_LOGIC_READS, 0) as LOGIC_READS,\n    "
    "COALESCE(N_PHY_READS, 0) as PHY_READS\nFROM V$BUFFERPOOL\n";
// Sums over the sessions present now, so the totals can fall: sessions with 300 and 200 bytes read
// give 500, and 200 once the first has ended. A rate taken from two readings has to allow for a
// negative difference.
inline constexpr const char* kNetDm =
    "\nSELECT \n    COALESCE(SUM(N_BYTES_READ), 0) as NET_RX,\n    COALESCE(SUM(N_BYTES_WRITE), 0) as NET_TX\nFROM "
    "V$SESSIONS\n";

}  // namespace tolvan::oracle::schema::statements
