// Users (which are the schemas of Oracle and DM), tablespaces and the
// server counters: the statements that create, alter and drop a user, the
// settings of one user, the tablespace lists with their space usage, and
// the cumulative figures of the dynamic performance views.
//
// Names in the user statements: the new user, tablespaces and profiles are
// written bare when they are plain identifiers (the server folds them to
// upper case, as a page typing "scott" expects), else quoted. The user of
// ALTER and DROP USER names an existing account as the catalogue lists it,
// so it is bare only when it is an upper-case plain identifier and quoted
// exactly otherwise: dropping "scott" never drops SCOTT. A name or password
// holding '"' or NUL is refused ("invalid name: ..."), nothing runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"

namespace tolvan::oracle::schema {

// The Oracle user settings: the request of the user statements and the
// reply of the settings read. "password" and "profile" are left out when empty.
struct SchemaSummaryExtended {
  std::string Name, Password, DefaultTablespace, TemporaryTablespace, Profile;
  bool AccountLock = false, PasswordExpire = false;
};
// The DM user settings ("password" left out when empty).
struct DamengSchemaSummary {
  std::string Name, Password, DefaultTablespace;
  bool AccountLock = false, PasswordExpire = false;
};
void to_json(nlohmann::ordered_json& j, const SchemaSummaryExtended& s);
void from_json(const nlohmann::ordered_json& j, SchemaSummaryExtended& s);
void to_json(nlohmann::ordered_json& j, const DamengSchemaSummary& s);
void from_json(const nlohmann::ordered_json& j, DamengSchemaSummary& s);

// One row of the user-settings read (DM fills the first and the last).
struct UserInfo {
  std::string DefaultTablespace, TemporaryTablespace, Profile, AccountStatus;
};

struct Tablespace {
  std::string Name, Status, Contents, LoggingType, ExtentMgmt, AllocationType, Plugged;
  OptText SegmentMgmt, Encrypted, CompressFor;
  int64_t BlockSize = 0;
  std::optional<int64_t> InitialExtent, NextExtent, MinExtents, MaxExtents;
};

struct TablespaceUsage {
  std::string Name;
  double TotalMB = 0, UsedMB = 0, FreeMB = 0, UsedPercent = 0;
  std::string Status, Contents;
};

struct RealtimeInfo {
  int64_t Questions = 0, Connections = 0, NetRx = 0, NetTx = 0, DiskRead = 0, DiskWrite = 0, Reads = 0,
          BufferReads = 0, Buffer = 0, BufferUse = 0, Memory = 0;
};

#define TOLVAN_ORACLE_USER_RECORDS(X) \
  X(Tablespace)                       \
  X(TablespaceUsage)                  \
  X(RealtimeInfo)
TOLVAN_ORACLE_USER_RECORDS(TOLVAN_ORACLE_DECLARE_JSON)

// The statements (throwing "invalid name: ..." for a refused name or password).
std::string GetCreateSchemaSql(const SchemaSummaryExtended& s);
std::string GetUpdateSchemaSql(const SchemaSummaryExtended& s);
std::string GetCreateSchemaSqlDameng(const DamengSchemaSummary& s);
std::string GetUpdateSchemaSqlDameng(const DamengSchemaSummary& s);

// Run the statement; the text is what ran, its password shown as "****".
// A failure is thrown (after nothing or the one statement ran).
std::string CreateSchema(sqlx::SqlxExecutor& ex, const SchemaSummaryExtended& s);
std::string UpdateSchema(sqlx::SqlxExecutor& ex, const SchemaSummaryExtended& s);
std::string CreateSchemaDameng(sqlx::SqlxExecutor& ex, const DamengSchemaSummary& s);
std::string UpdateSchemaDameng(sqlx::SqlxExecutor& ex, const DamengSchemaSummary& s);

// DROP USER ... CASCADE, then the user's cache entries and files: the index,
// the table list and every "tableListCache-<db>-<name>" key. A refused drop
// leaves them all.
std::string DeleteSchema(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& name);
std::string DeleteSchemaDameng(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& name);

// The settings of a user. Below 12c a user that cannot be read gives the
// name alone; from 12c on the read's error (the no-rows error included).
SchemaSummaryExtended GetSchemaSummaryExtended(sqlx::SqlxExecutor& ex, const std::string& name,
                                               const common::Version& version);
// DBA_USERS, else SYS.DBA_USERS; the second read's error.
DamengSchemaSummary GetSchemaSummaryDameng(sqlx::SqlxExecutor& ex, const std::string& name);

// Lists that find nothing are absent (null), not empty.
std::optional<std::vector<std::string>> GetTablespaceNames(sqlx::SqlxExecutor& ex);
// DBA_TABLESPACES, else V$TABLESPACE; the second read's error.
std::optional<std::vector<std::string>> GetTablespaceNamesDameng(sqlx::SqlxExecutor& ex);
std::optional<std::vector<Tablespace>> GetTablespaces(sqlx::SqlxExecutor& ex);
// Data and temporary tablespaces in name order with their status and
// contents (empty for a name the tablespace list lacks).
std::optional<std::vector<TablespaceUsage>> GetTablespaceUsage(sqlx::SqlxExecutor& ex);

// The server's counters; a statement that fails leaves its figures at 0, so
// these never fail.
RealtimeInfo GetRealtimeInfo(sqlx::SqlxExecutor& ex);
RealtimeInfo GetRealtimeInfoDameng(sqlx::SqlxExecutor& ex);

}  // namespace tolvan::oracle::schema
