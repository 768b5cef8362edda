// The SQLite tab: the route "/sqlite/ws" opens one database file with the
// files its record attaches. ConnHandle hands the session start InitRpc the
// pool factory and the connect callback, which reads the engine's version,
// stores it and registers the tab's methods and channel dispatcher
// (registerHandle).
//
// A database of the page is a schema of the connection: main, temp and
// each attached file. The session keeps one list of attachments (those of
// the record, then what createDb, updateDb and deleteDb change): every
// connection of the session, pooled or dedicated, is brought to the current
// list before its next statement outside a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/handfunc.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/requests.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/pool/pool.h"

namespace tolvan::sqlx {
class DriverConn;
class Tx;
}
namespace tolvan::sqlx {
class SqlxExecutor;
}  // namespace tolvan::sqlx

namespace tolvan::sqlite {

// One database to attach: the schema name, the file, and a key (blank: none).
struct AttachDb {
  std::string Name, File, Password;
};
// The dialect's settings, the record's "extra".
struct SqliteExtra {
  std::vector<sqlite::AttachDb> AttachDb;
};
// Throws the JSON decoder's error for a text that is not a SqliteExtra.
SqliteExtra DecodeSqliteExtra(const std::string& raw);

// The request of createDb, updateDb, getCreateDbSql and getUpdateDbSql.
struct AttachDatabaseReq {
  std::string OldName, Name, File, Password;
};

// The attachments of one session and their version.
class Attachments {
 public:
  struct Entry {
    std::string name, path, password;
    // The file as the engine reports it once attached; a connection that
    // has the name on another file gets it again. Empty: not compared.
    std::string file;
  };
  explicit Attachments(std::vector<Entry> configured);

  std::vector<Entry> Current() const;
  // A database attached (replacing one of the same name) or detached: every
  // connection catches up before its next statement.
  void Put(Entry e);
  // False when the list had no entry of that name.
  bool Remove(const std::string& name);
  // Until the session has started, an entry that cannot be attached fails
  // the connection (and so the tab's start); afterwards a connection goes on
  // without it (its file may have gone), and requests naming that schema
  // get the engine's error.
  void Started();
  // Attaches e on a new connection: an error is thrown before Started, and
  // logged after it.
  void AttachOrSkip(const Entry& e, const std::function<void()>& attach) const;
  // The pool's lease hook: attaches and detaches on conn what differs from
  // the current list, unless a transaction is open on it (the engine
  // refuses both there; the connection catches up after it).
  void CatchUp(const Context& ctx, sqlx::DriverConn& conn, uint64_t& tag) const;

 private:
  mutable std::mutex mu_;
  uint64_t version_ = 1;
  bool started_ = false;
  std::vector<Entry> entries_;
};
using AttachmentsPtr = std::shared_ptr<Attachments>;

// The HTTP handler of "/sqlite/ws".
void ConnHandle(http::ResponseWriter& w, http::Request& r);
// The pool factory: decodes "extra" (its error is the factory's), makes the
// session's attachments from it, then CreatePoolWithInit.
handfunc::PoolResult CreatePool(AttachmentsPtr& attachments, common::ConnConf conf);
// The pool over a copy of the record with the init hook (and the lease hook
// of the attachments), pinged; the ping's failure comes back with the pool.
handfunc::PoolResult CreatePoolWithInit(pool::InitFunc init, const AttachmentsPtr& attachments,
                                        const common::ConnConf& conf);
// The connect callback: "SELECT SQLITE_VERSION()" on the default handle
// (3.12.1 when it does not parse), stored as "version"; then registerHandle.
void connectCallback(const AttachmentsPtr& attachments, const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn);
// deleteTable and dropTable: `<verb> "schema"."t"` for each table in order,
// on one connection of the schema's handle with foreign-key checks as asked,
// until one fails (rethrown). shown(table, sql) hears of each statement
// before it runs. The connection's previous foreign_keys comes back whatever
// happens; where that fails, the schema's handle is closed.
void RunPerTable(const handfunc::PoolPtr& pool, const Context& ctx, const handfunc::DelTablesReq& req,
                 std::string_view verb,
                 const std::function<void(const std::string& table, const std::string& sql)>& shown);
// Registers the tab's request methods and starts the channel dispatcher.
void registerHandle(const rpc::ConnPtr& conn, const AttachmentsPtr& attachments);
// The dispatcher task: each channel the page opens starts the shared handler
// of its kind with what this dialect lends it; another kind is closed with
// (1, "illegal channel").
void acceptChannels(const rpc::ConnPtr& conn);
// The SQL editor's key test: whether the columns (none: the table as a
// whole) identify the rows of schema.table, so that a query's rows can be
// edited in place.
bool EditorKeyCheck(sqlx::SqlxExecutor* handle, const std::string& schema, const std::string& table,
                    const std::vector<std::string>& columns);
// Whether an explained run may execute a statement that is neither a plain
// SELECT nor destructive: only those the transaction's rollback undoes.
bool ExplainUndoable(sqlx::Tx& tx, const Context& ctx, const std::string& sql);

}  // namespace tolvan::sqlite
