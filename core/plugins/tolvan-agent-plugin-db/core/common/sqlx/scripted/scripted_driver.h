// A scripted stand-in for a database server, for tests of the dialects whose
// client cannot be installed here (Oracle, DM). It registers as a driver
// ("oracle", "oci", "dm", or any name with a connection-string reader) and
// answers each statement from a JSON script, logging every call. Test code
// only: nothing of it is linked into the shipped programs.
//
// A script is chosen by the connection's host (for a TNS alias or an OCI
// alias: the alias; for an OCI DESCRIPTION: its HOST). Its JSON form:
//
//   {
//     "rules": [
//       {
//         "sql": "SELECT 1 FROM DUAL",          exactly this text, or
//         "prefix": "ALTER SESSION SET ",       a text that starts so, or
//         "regex": "^SELECT .* FROM \"HR\"",    an RE2 pattern found in the text
//                                               (none of the three: any text)
//         "kind": "query",                      optional: "exec" or "query" (both when
//                                               absent), "ping", "begin", "commit",
//                                               "rollback", "connect"
//         "args": [null, "x", 7, {"base64": "AP9B"}, {"out": 100}],
//                                               optional: the arguments the rule wants
//                                               (numbers compare as their text)
//         "columns": [{"name": "ID", "type": "NUMBER"}, {"name": "PIC", "type": "BLOB"}],
//         "rows": [["1", {"base64": "iVBO"}], [null, ""]],
//                                               cells: null, text (a JSON number is its
//                                               text), {"base64": ...} for bytes
//         "rowsAffected": 1,
//         "out": ["AAAR3sAAEAAAACXAAA"],        the out parameters' values, in order
//         "error": "ORA-00942: table or view does not exist",
//                                               or {"message": ..., "code": 942}
//         "delayMs": 30000,                     waits first; the call's context ends it
//         "times": 1                            answers this many calls, then is skipped
//       }
//     ]
//   }
//
// Rules are tried in order; the first that matches answers. A statement no
// rule matches fails with "scripted: no rule for: <text>". Ping, begin,
// commit and rollback (and COMMIT or ROLLBACK run as statements) succeed
// unless a rule of their kind says otherwise; a "connect" rule with an error
// makes connecting fail. Statements with arguments are checked as a server
// would: their markers (FindOracleBinds) must take exactly the arguments
// given, else "ORA-01008: not all variables bound"; statements without
// arguments are not parsed at all.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"

namespace tolvan::sqlx::scripted {

// One call as the fake server saw it.
struct LogEntry {
  int connection = 0;  // numbered from 1 per process, one per Connect
  std::string host;    // whose script answered
  std::string kind;    // "connect", "exec", "query", "ping", "begin", "commit", "rollback", "close"
  std::string sql;
  Args args;
};

// The host a connection string names, for the driver of that name.
using HostOf = std::function<std::string(const std::string& dsn)>;

class ScriptedDriver : public Driver {
 public:
  // hostOf parses the connection string (throwing as the real driver would)
  // and names the host whose script serves it.
  // fallback, when given, opens the texts of hosts without a script (the
  // driver that was registered under the name before).
  explicit ScriptedDriver(HostOf hostOf, BindType bind = BindType::Oracle, std::shared_ptr<Driver> fallback = nullptr);
  std::unique_ptr<Connector> OpenConnector(const std::string& dsn) override;
  BindType Bind() const override { return bind_; }

  // Registers scripted drivers under "oracle", "oci" and "dm", each reading
  // its own connection-string form; they replace the built-in ones, which
  // still serve hosts that have no script when the handle opens.
  static void RegisterOracleAndDm();
  // Registers one under "sqlserver" (scripts by the connection's host, "?"
  // and "@p1" markers); it replaces the built-in driver.
  static void RegisterSqlServer();

  // Installs the script of a host, replacing its earlier one (and its use
  // counts). Throws tolvan::Error on a malformed script.
  static void SetScript(const std::string& host, const std::string& json);
  static void RemoveScript(const std::string& host);
  // Every call so far, in order; ClearLog forgets them.
  static std::vector<LogEntry> Log();
  static void ClearLog();

 private:
  HostOf hostOf_;
  BindType bind_;
  std::shared_ptr<Driver> fallback_;
};

// The log entries of one host, optionally of one kind.
std::vector<LogEntry> LogOf(const std::string& host, const std::string& kind = "");

}  // namespace tolvan::sqlx::scripted
