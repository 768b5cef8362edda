/*
 * Builds and runs the statements that create, alter and drop users on Oracle and DM, and reads
 * user settings, tablespace lists and server counters. The text builders touch no connection;
 * create and update hand them to RunMasked, which builds the text once for the server and once for
 * the caller. Both delete entry points go through DropUser, which clears the session and file
 * caches after the server has dropped the user. Settings and list reads throw on failure unless an
 * older version or a second view gives them a fallback. Counter reads instead log the error and
 * leave their figures at 0, so one unreadable view does not cost the others.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/users.h"

#include <algorithm>
#include <unordered_map>

#include "core/common/runtime/error.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/indexcache/file_store.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue_statements.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/columns.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/records_desc.h"

namespace tolvan::oracle::schema {

// Covers only the three records in the header's list; the two settings structs have hand-written
// converters below because they drop an empty password.
TOLVAN_ORACLE_USER_RECORDS(TOLVAN_ORACLE_DEFINE_JSON)

namespace {

// Holds no double quote or NUL, so Password accepts it and the masked build cannot fail where the
// real one passed.
constexpr const char* kMasked = "****";

// A name the statement creates or points to by the page's spelling (new
// users, tablespaces, profiles): bare when the server would fold it anyway.
std::string NewName(const std::string& name) { return PlainOrQuoted(name); }
// An existing user as the catalogue lists it: bare only when the server's
// folding cannot change it.
std::string UserName(const std::string& name) { return IsPlainIdentifier(name, true) ? name : QuoteName(name); }

// The password between double quotes (the server's quoted form has no escape).
std::string Password(const std::string& password) {
  // A double quote would end the quoted form early and the rest of the password would be read as
  // SQL, so it is refused before any text exists. The message leaves the password out.
  if (password.find('"') != std::string::npos || password.find('\0') != std::string::npos)
    throw Error("invalid password: a double quote or NUL cannot be written");
  return "\"" + password + "\"";
}

std::string OrDefault(const std::string& v, const char* def) { return v.empty() ? def : v; }

// A false lock writes ACCOUNT UNLOCK only when unlockClause is set; an ALTER needs that, because
// without a clause a locked account stays locked. Expiry has no opposite clause, so a false expire
// adds nothing. For example lock false, expire true and unlockClause true append " ACCOUNT UNLOCK
// PASSWORD EXPIRE".
void AppendFlags(std::string& sql, bool lock, bool expire, bool unlockClause) {
  if (lock) sql += " ACCOUNT LOCK";
  else if (unlockClause) sql += " ACCOUNT UNLOCK";
  if (expire) sql += " PASSWORD EXPIRE";
}

void AppendOracleTail(std::string& sql, const SchemaSummaryExtended& s) {
  if (!s.Profile.empty() && s.Profile != "DEFAULT") sql += " PROFILE " + NewName(s.Profile);
  // Passes true for create and update alike, so an Oracle statement states the lock either way.
  AppendFlags(sql, s.AccountLock, s.PasswordExpire, true);
}

// Compares the whole status text: "EXPIRED & LOCKED" sets both flags, "LOCKED" only the first, and
// any other text, such as "OPEN", clears both.
void ApplyStatus(const std::string& status, bool& lock, bool& expire) {
  lock = status == "LOCKED" || status == "EXPIRED & LOCKED";
  expire = status == "EXPIRED" || status == "EXPIRED & LOCKED";
}

// Runs the statement; answers its text with the password masked.
template <class S, class Build>
std::string RunMasked(sqlx::SqlxExecutor& ex, const S& s, Build&& build) {
  // The real text is built first, so a refused name or password throws here with nothing sent.
  std::string sql = build(s);
  S shown = s;
  // An empty password stays empty: the update builders choose their form by it, and a mask here
  // would show an IDENTIFIED BY clause that never ran.
  if (!shown.Password.empty()) shown.Password = kMasked;
  std::string text = build(shown);
  // Runs the unmasked text; an error passes to the caller, who then gets no text.
  ex.Exec(sql, {});
  return text;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test must come first, as the unsigned subtraction would wrap for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string DropUser(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& name) {
  std::string sql = "DROP USER " + UserName(name) + " CASCADE";
  ex.Exec(sql, {});
  auto& session = *scope.session;
  // The cache keys take the name as given, not the quoted form used in the statement.
  session.Delete(SchemaShortKey(name));
  session.Delete(TablesCacheKey(name));
  // The handlers' table lists of the user, under whatever database name.
  const std::string prefix = "tableListCache-", tail = "-" + name;
  // The length test keeps the prefix's hyphen from also serving as the tail's. For SCOTT the two
  // parts need 15 + 6 = 21 characters, so "tableListCache-SCOTT" with 20 is kept although it
  // matches both ends, while "tableListCache-db1-SCOTT" is deleted.
  for (auto& [key, value] : session.Snapshot())
    if (key.compare(0, prefix.size(), prefix) == 0 && key.size() >= prefix.size() + tail.size() && EndsWith(key, tail))
      session.Delete(key);
  // The file entries are identified by the connection settings as well as the user name.
  indexcache::Remove(CacheIdentity("schema-short", *scope.conf, name));
  indexcache::Remove(CacheIdentity("tables-cache", *scope.conf, name));
  // Needs no masking, since the statement carries no password.
  return sql;
}

// Reads the first column by position, whatever its name, and keeps a NULL as an empty string.
// Errors pass through, which GetTablespaceNamesDameng relies on to try its second view.
std::optional<std::vector<std::string>> Names(sqlx::SqlxExecutor& ex, const char* sql) {
  std::vector<std::string> out;
  auto rows = ex.Query(sql, {});
  while (rows->Next()) out.push_back((*rows)[0].IsNull() ? std::string() : (*rows)[0].ToString());
  rows->Close();
  if (out.empty()) return std::nullopt;
  return out;
}

template <class R>
std::optional<std::vector<R>> Present(std::vector<R> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// The first cell of a one-row statement as a number; 0 when it fails.
int64_t Single(sqlx::SqlxExecutor& ex, const char* sql) {
  try {
    auto row = ex.QueryRowx(sql, {});
    // A NULL cell gives 0 too, so callers cannot tell it from a failed read or a true zero.
    return (*row)[0].IsNull() ? 0 : (*row)[0].AsInt();
  } catch (const std::exception& e) {
    log::Debug("[Oracle] counter not read: {}", e.what());
    return 0;
  }
}

int64_t Cell(const sqlx::Rows& r, int at) {
  // A negative index stands for a column the result lacks. It has to be caught before the cast,
  // which would turn -1 into a huge index.
  if (at < 0 || r[static_cast<size_t>(at)].IsNull()) return 0;
  return r[static_cast<size_t>(at)].AsInt();
}

// Each (NAME, VALUE) row of the statement; a failure keeps what came before it.
template <class Each>
void ForStats(sqlx::SqlxExecutor& ex, const char* sql, Each&& each) {
  try {
    auto rows = ex.Query(sql, {});
    int name = rows->ColumnIndex("NAME"), value = rows->ColumnIndex("VALUE");
    while (rows->Next()) {
      // Without a NAME column the rows are read but none is reported; without a VALUE column each
      // name is reported with 0.
      if (name < 0) continue;
      const auto& n = (*rows)[static_cast<size_t>(name)];
      each(n.IsNull() ? std::string() : n.ToString(), Cell(*rows, value));
    }
    rows->Close();
  } catch (const std::exception& e) {
    log::Debug("[Oracle] statistics not read: {}", e.what());
  }
}

// The named cells of the statement's first row; nullopt when it fails.
std::optional<std::vector<int64_t>> FirstRow(sqlx::SqlxExecutor& ex, const char* sql,
                                             std::initializer_list<const char*> columns) {
  try {
    auto rows = ex.Query(sql, {});
    // A result with no rows counts like a failure, so callers keep the figures they already have.
    if (!rows->Next()) {
      rows->Close();
      return std::nullopt;
    }
    std::vector<int64_t> out;
    // Values follow the order of the requested columns, with 0 for a missing or NULL one. The
    // vector therefore has one entry per requested column, and callers may index it by position.
    for (auto* c : columns) out.push_back(Cell(*rows, rows->ColumnIndex(c)));
    rows->Close();
    return out;
  } catch (const std::exception& e) {
    log::Debug("[Oracle] counter row not read: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SchemaSummaryExtended& s) {
  // An ordered object keeps keys in insertion order, so the order of the lines below is the order
  // in the reply.
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  if (!s.Password.empty()) j["password"] = s.Password;
  j["defaultTablespace"] = s.DefaultTablespace;
  j["temporaryTablespace"] = s.TemporaryTablespace;
  if (!s.Profile.empty()) j["profile"] = s.Profile;
  j["accountLock"] = s.AccountLock;
  j["passwordExpire"] = s.PasswordExpire;
}
void from_json(const nlohmann::ordered_json& j, SchemaSummaryExtended& s) {
  jsonrecord::FromJson(j, s, "SchemaSummaryExtended");
}
void to_json(nlohmann::ordered_json& j, const DamengSchemaSummary& s) {
  // Has no temporary tablespace or profile key, as the DM struct carries neither.
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  if (!s.Password.empty()) j["password"] = s.Password;
  j["defaultTablespace"] = s.DefaultTablespace;
  j["accountLock"] = s.AccountLock;
  j["passwordExpire"] = s.PasswordExpire;
}
void from_json(const nlohmann::ordered_json& j, DamengSchemaSummary& s) {
  jsonrecord::FromJson(j, s, "DamengSchemaSummary");
}

// Name scott with password tiger and the rest unset gives CREATE USER scott IDENTIFIED BY "tiger",
// then DEFAULT TABLESPACE USERS and TEMPORARY TABLESPACE TEMP on their own lines, the last
// followed by ACCOUNT UNLOCK.
std::string GetCreateSchemaSql(const SchemaSummaryExtended& s) {
  std::string sql = "CREATE USER " + NewName(s.Name) + " IDENTIFIED BY " + Password(s.Password) +
                    " \nDEFAULT TABLESPACE " + NewName(OrDefault(s.DefaultTablespace, "USERS")) +
                    " \nTEMPORARY TABLESPACE " + NewName(OrDefault(s.TemporaryTablespace, "TEMP"));
  AppendOracleTail(sql, s);
  return sql;
}

std::string GetUpdateSchemaSql(const SchemaSummaryExtended& s) {
  // An empty tablespace does not mean unchanged: it is written as USERS here and TEMP below, so a
  // caller who wants to keep another one must pass it.
  std::string def = NewName(OrDefault(s.DefaultTablespace, "USERS"));
  std::string temp = NewName(OrDefault(s.TemporaryTablespace, "TEMP"));
  // An empty password leaves out IDENTIFIED BY, which keeps the current one.
  std::string sql = s.Password.empty()
                        ? "ALTER USER " + UserName(s.Name) + "\nDEFAULT TABLESPACE " + def + " TEMPORARY TABLESPACE " + temp
                        : "ALTER USER " + UserName(s.Name) + " \n IDENTIFIED BY " + Password(s.Password) +
                              " \n DEFAULT TABLESPACE " + def + " \n TEMPORARY TABLESPACE " + temp;
  AppendOracleTail(sql, s);
  return sql;
}

std::string GetCreateSchemaSqlDameng(const DamengSchemaSummary& s) {
  std::string sql = "CREATE USER " + NewName(s.Name) + " IDENTIFIED BY " + Password(s.Password) +
                    " \nDEFAULT TABLESPACE " + NewName(OrDefault(s.DefaultTablespace, "MAIN"));
  // Passes false, so a new unlocked DM user gets no ACCOUNT clause at all.
  AppendFlags(sql, s.AccountLock, s.PasswordExpire, false);
  return sql;
}

std::string GetUpdateSchemaSqlDameng(const DamengSchemaSummary& s) {
  std::string def = NewName(OrDefault(s.DefaultTablespace, "MAIN"));
  std::string sql = s.Password.empty() ? "ALTER USER " + UserName(s.Name) + "\nDEFAULT TABLESPACE " + def
                                       : "ALTER USER " + UserName(s.Name) + " IDENTIFIED BY " + Password(s.Password) +
                                             " DEFAULT TABLESPACE " + def;
  // Passes true, unlike the create, so that an update can unlock a locked account.
  AppendFlags(sql, s.AccountLock, s.PasswordExpire, true);
  return sql;
}

std::string CreateSchema(sqlx::SqlxExecutor& ex, const SchemaSummaryExtended& s) {
  return RunMasked(ex, s, [](const SchemaSummaryExtended& v) { return GetCreateSchemaSql(v); });
}
std::string UpdateSchema(sqlx::SqlxExecutor& ex, const SchemaSummaryExtended& s) {
  return RunMasked(ex, s, [](const SchemaSummaryExtended& v) { return GetUpdateSchemaSql(v); });
}
std::string CreateSchemaDameng(sqlx::SqlxExecutor& ex, const DamengSchemaSummary& s) {
  return RunMasked(ex, s, [](const DamengSchemaSummary& v) { return GetCreateSchemaSqlDameng(v); });
}
std::string UpdateSchemaDameng(sqlx::SqlxExecutor& ex, const DamengSchemaSummary& s) {
  return RunMasked(ex, s, [](const DamengSchemaSummary& v) { return GetUpdateSchemaSqlDameng(v); });
}

std::string DeleteSchema(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& name) {
  return DropUser(scope, ex, name);
}
std::string DeleteSchemaDameng(const CacheScope& scope, sqlx::SqlxExecutor& ex, const std::string& name) {
  return DropUser(scope, ex, name);
}

SchemaSummaryExtended GetSchemaSummaryExtended(sqlx::SqlxExecutor& ex, const std::string& name,
                                               const common::Version& version) {
  SchemaSummaryExtended out;
  // Set before the read, so the fallback below can return the name alone.
  out.Name = name;
  UserInfo info;
  try {
    auto [text, args] = ex.BindNamed(statements::kUserSettings, {{"owner", name}});
    info = common::GetRecord<UserInfo>(ex, text, args);
  } catch (const std::exception& e) {
    // Before 12c DBA_USERS is often out of the user's reach: the name alone.
    if (!(version < oracle12c)) throw;
    log::Debug("[Oracle] settings of user {} not read: {}", name, e.what());
    return out;
  }
  out.DefaultTablespace = info.DefaultTablespace;
  out.TemporaryTablespace = info.TemporaryTablespace;
  out.Profile = info.Profile;
  // Password is left empty, so the JSON omits it, and passing this result back to an update leaves
  // the password as it is.
  ApplyStatus(info.AccountStatus, out.AccountLock, out.PasswordExpire);
  return out;
}

DamengSchemaSummary GetSchemaSummaryDameng(sqlx::SqlxExecutor& ex, const std::string& name) {
  UserInfo info;
  try {
    info = common::GetRecord<UserInfo>(ex, statements::kUserSettingsDm, {name});
  } catch (const std::exception& e) {
    // Any failure of the first read leads to the second, a missing user included.
    log::Debug("[DM] DBA_USERS not read, trying SYS.DBA_USERS: {}", e.what());
    info = common::GetRecord<UserInfo>(ex, statements::kUserSettingsDmSys, {name});
  }
  DamengSchemaSummary out;
  out.Name = name;
  out.DefaultTablespace = info.DefaultTablespace;
  ApplyStatus(info.AccountStatus, out.AccountLock, out.PasswordExpire);
  return out;
}

std::optional<std::vector<std::string>> GetTablespaceNames(sqlx::SqlxExecutor& ex) {
  return Names(ex, statements::kTablespaceNames);
}

std::optional<std::vector<std::string>> GetTablespaceNamesDameng(sqlx::SqlxExecutor& ex) {
  try {
    // Only an error leads on to the second view; a read that works but finds nothing returns
    // nullopt from here.
    return Names(ex, statements::kTablespaceNames);
  } catch (const std::exception& e) {
    log::Debug("[DM] DBA_TABLESPACES not read, trying V$TABLESPACE: {}", e.what());
  }
  return Names(ex, statements::kTablespaceNamesDm);
}

std::optional<std::vector<Tablespace>> GetTablespaces(sqlx::SqlxExecutor& ex) {
  return Present(common::SelectRecords<Tablespace>(ex, statements::kTablespaces, {}));
}

std::optional<std::vector<TablespaceUsage>> GetTablespaceUsage(sqlx::SqlxExecutor& ex) {
  auto usage = common::SelectRecords<TablespaceUsage>(ex, statements::kTablespaceUsage, {});
  // An error in this second read fails the whole call, even though the usage figures are already
  // there.
  auto spaces = GetTablespaces(ex);
  std::unordered_map<std::string, const Tablespace*> byName;
  // The map points into the list held by spaces, which must stay alive and unchanged until the
  // loop below is done.
  if (spaces)
    for (auto& t : *spaces) byName.emplace(t.Name, &t);
  for (auto& u : usage) {
    // Both fields are cleared first, so what they hold afterwards comes from the tablespace list
    // alone.
    u.Status.clear();
    u.Contents.clear();
    if (auto it = byName.find(u.Name); it != byName.end()) {
      u.Status = it->second->Status;
      u.Contents = it->second->Contents;
    }
  }
  return Present(std::move(usage));
}

RealtimeInfo GetRealtimeInfo(sqlx::SqlxExecutor& ex) {
  RealtimeInfo info;
  // Reads sums three counters in whatever order the rows arrive, physical reads among them; the
  // other figures come from one row each.
  ForStats(ex, statements::kStats, [&](const std::string& name, int64_t v) {
    if (name == "execute count") info.Questions = v;
    else if (name == "db block gets" || name == "consistent gets") info.Reads += v;
    else if (name == "physical reads") {
      info.DiskRead = v;
      info.Reads += v;
    } else if (name == "physical writes") info.DiskWrite = v;
    else if (name == "bytes sent via SQL*Net to client") info.NetTx = v;
    else if (name == "bytes received via SQL*Net from client") info.NetRx = v;
  });
  info.Connections = Single(ex, statements::kSessionCount);
  // Must follow the statistics loop. Gets of 100 and 900 with 50 physical reads make Reads 1050,
  // and taking DiskRead off again leaves 1000.
  info.BufferReads = std::max<int64_t>(0, info.Reads - info.DiskRead);
  info.Memory = Single(ex, statements::kSga);
  if (auto row = FirstRow(ex, statements::kBufferCache, {"TOTAL_BLOCKS", "FREE_BLOCKS"})) {
    // The statement samples at most 10000 buffer headers.
    int64_t total = std::min<int64_t>((*row)[0], 10000), free = (*row)[1];
    // With 50000 blocks and 2000 free, Buffer becomes 10000 and BufferUse 8000; a free count above
    // the cap gives 0 rather than a negative figure.
    info.Buffer = total;
    info.BufferUse = std::max<int64_t>(0, total - free);
  }
  return info;
}

RealtimeInfo GetRealtimeInfoDameng(sqlx::SqlxExecutor& ex) {
  RealtimeInfo info;
  info.Connections = Single(ex, statements::kSessionCountDm);
  // Each figure answers to several statistic names. Questions and Reads add up all their matches,
  // while for the others the last matching row wins. Physical reads are not added to Reads here,
  // unlike in the Oracle version.
  ForStats(ex, statements::kStatsDm, [&](const std::string& name, int64_t v) {
    if (name == "session executed sql" || name == "sql executed" || name == "sql executed count") info.Questions += v;
    else if (name == "db block gets" || name == "consistent gets" || name == "logical read pages") info.Reads += v;
    else if (name == "physical reads" || name == "physical read pages") info.DiskRead = v;
    else if (name == "physical writes" || name == "physical write pages") info.DiskWrite = v;
    else if (name == "bytes received" || name == "bytes received via SQL*Net from client" ||
             name == "total bytes received from client")
      info.NetRx = v;
    else if (name == "bytes sent" || name == "bytes sent via SQL*Net to client" || name == "total bytes sent to client")
      info.NetTx = v;
  });
  info.Memory = Single(ex, statements::kMemPoolDm);
  if (auto row = FirstRow(ex, statements::kBufferPoolDm, {"TOTAL_PAGES", "LOGIC_READS", "PHY_READS"})) {
    info.Buffer = (*row)[0];
    // A fixed 80 percent of the pool, not a measured count: 1000 pages give 800. Multiplying
    // before dividing keeps the integer result from dropping to 0.
    info.BufferUse = (*row)[0] * 80 / 100;
    // The pool's own counters only fill in for statistics that came out as 0, each figure on its
    // own.
    if (info.DiskRead == 0) info.DiskRead = (*row)[2];
    if (info.Reads == 0) info.Reads = (*row)[1];
  }
  // One missing direction replaces both, so the pair comes from the same source: NetRx 500 with
  // NetTx 0 takes the two values of the row. If that read fails, both stay as they were.
  if (info.NetRx == 0 || info.NetTx == 0)
    if (auto row = FirstRow(ex, statements::kNetDm, {"NET_RX", "NET_TX"})) {
      info.NetRx = (*row)[0];
      info.NetTx = (*row)[1];
    }
  // Comes last because the fallbacks above may still change both operands. Reads 1000 and DiskRead
  // 300 give 700; the two can come from different sources, so a negative difference is raised to
  // 0.
  info.BufferReads = std::max<int64_t>(0, info.Reads - info.DiskRead);
  return info;
}

}  // namespace tolvan::oracle::schema
