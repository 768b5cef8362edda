/*
 * Opens a SQLite session and keeps its attached databases alike on all pooled connections. The
 * connection settings are decoded into an attachment list, the pool is built with an init hook
 * that attaches that list to new connections, and a lease hook brings older ones up to date. The
 * list carries a version counter under a mutex; each connection keeps a tag with the version it
 * last matched. Once the pool answers, the connect callback stores the server version, marks the
 * session started and registers the handlers.
 */
#include <any>

#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/session_keys.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/sqlite.h"

namespace tolvan::sqlite {

// Empty text, a missing "attachDb" and a null one all mean no attachments. A value that is not an
// array is refused with an error, and text that is not JSON throws from the parser.
SqliteExtra DecodeSqliteExtra(const std::string& raw) {
  SqliteExtra extra;
  if (raw.empty()) return extra;
  jsonrecord::OJson j = jsonrecord::OJson::parse(raw);
  jsonrecord::LenientObject o(j, "SqliteExtra");
  const jsonrecord::OJson* list = o.Find("attachDb");
  if (!list || list->is_null()) return extra;
  if (!list->is_array()) jsonrecord::ThrowUnmarshal(*list, "SqliteExtra.attachDb", "[]sqlite.AttachDb");
  for (auto& item : *list) {
    jsonrecord::LenientObject e(item, "AttachDb");
    AttachDb a;
    e.Read("name", a.Name);
    e.Read("file", a.File);
    e.Read("password", a.Password);
    extra.AttachDb.push_back(std::move(a));
  }
  return extra;
}

// ---- attachments ----

Attachments::Attachments(std::vector<Entry> configured) : entries_(std::move(configured)) {}

std::vector<Attachments::Entry> Attachments::Current() const {
  std::lock_guard l(mu_);
  return entries_;
}

// An entry of the same name is replaced and moves to the end of the order. The raised version
// makes each connection's tag stale, so CatchUp runs its comparison at the next lease.
void Attachments::Put(Entry e) {
  std::lock_guard l(mu_);
  std::erase_if(entries_, [&](const Entry& x) { return x.name == e.name; });
  entries_.push_back(std::move(e));
  version_++;
}

// The version rises even when the name was not found; that costs one more comparison per
// connection and changes nothing else.
bool Attachments::Remove(const std::string& name) {
  std::lock_guard l(mu_);
  bool had = std::erase_if(entries_, [&](const Entry& x) { return x.name == name; }) > 0;
  version_++;
  return had;
}

void Attachments::Started() {
  std::lock_guard l(mu_);
  started_ = true;
}

// The lock covers only the reading of started_, so the attach itself, which may be slow, does not
// block users of the list.
void Attachments::AttachOrSkip(const Entry& e, const std::function<void()>& attach) const {
  try {
    attach();
  } catch (const std::exception& err) {
    {
      std::lock_guard l(mu_);
      if (!started_) throw;
    }
    log::Warn("sqlite: database {} not attached on a new connection: {}", e.name, err.what());
  }
}

// Copies the list and its version under the lock, then works on the connection without it. Equal
// tags return at once, which keeps an ordinary lease cheap.
void Attachments::CatchUp(const Context& ctx, sqlx::DriverConn& conn, uint64_t& tag) const {
  std::vector<Entry> want;
  uint64_t version;
  {
    std::lock_guard l(mu_);
    if (tag == version_) return;
    want = entries_;
    version = version_;
  }
  // SQLite refuses to detach inside a transaction. The tag stays stale, so a later lease tries
  // again.
  if (conn.InTransaction()) return;
  std::vector<std::pair<std::string, std::string>> have;  // name, file
  {
    auto rows = conn.Query(ctx, "PRAGMA database_list", {});
    std::vector<sqlx::Value> row;
    while (rows->Next(ctx, row)) have.emplace_back(row.at(1).ToString(), row.at(2).ToString());
    // Closed before the DETACH calls, since an open read on the connection can make them fail.
    rows->Close();
  }
  // An entry without a file matches by name alone; otherwise the file must agree too. If "a" moved
  // from /x.db to /y.db, the old one is not wanted, is detached here and is attached anew in the
  // loop below.
  auto wanted = [&](const std::string& name, const std::string& file) {
    for (auto& e : want)
      if (e.name == name) return e.file.empty() || e.file == file;
    return false;
  };
  for (auto& [name, file] : have) {
    if (name == "main" || name == "temp" || wanted(name, file)) continue;
    conn.Exec(ctx, "DETACH DATABASE ?", {sqlx::Value(name)});
  }
  for (auto& e : want) {
    bool attached = false;
    for (auto& [name, file] : have)
      if (name == e.name && (e.file.empty() || e.file == file)) attached = true;
    if (attached) continue;
    // The file exists by now (another connection attached it first), unless
    // it has gone since.
    AttachOrSkip(e, [&] {
      schema::RefuseKey(e.name, e.password);
      schema::RunAttach(
          [&](const std::string& uri) { conn.Exec(ctx, "ATTACH DATABASE ? AS ?", {sqlx::Value(uri), sqlx::Value(e.name)}); },
          e.path, true);
    });
  }
  // Takes the version copied at the start, not the current one: a change made meanwhile leaves the
  // tag behind and is picked up at the next lease. An exception above skips this line.
  tag = version;
}

// ---- session ----

void ConnHandle(http::ResponseWriter& w, http::Request& r) {
  // Made by the factory once "extra" decoded, read by the connect callback.
  auto attachments = std::make_shared<AttachmentsPtr>();
  handfunc::InitRpc(
      w, r,
      [attachments](const Context&, common::ConnConf conf) { return CreatePool(*attachments, std::move(conf)); },
      [attachments](const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
        connectCallback(*attachments, pool, conn);
      });
}

// Fills the caller's slot, which connectCallback reads later, so the pool has to be created before
// that callback runs.
handfunc::PoolResult CreatePool(AttachmentsPtr& attachments, common::ConnConf conf) {
  SqliteExtra extra = DecodeSqliteExtra(conf.extra);
  std::vector<Attachments::Entry> entries;
  for (auto& a : extra.AttachDb) entries.push_back({a.Name, a.File, a.Password, ""});
  attachments = std::make_shared<Attachments>(std::move(entries));
  // Every connection a handle opens attaches the session's current list, in
  // order, existing files only; before the session has started, the first
  // failure refuses the connection.
  auto init = [list = attachments](sqlx::SqlxExecutor& ex, const std::string&) {
    for (auto& e : list->Current())
      list->AttachOrSkip(e, [&] { schema::AttachDb(ex, e.name, e.path, e.password, true); });
  };
  return CreatePoolWithInit(init, attachments, conf);
}

handfunc::PoolResult CreatePoolWithInit(pool::InitFunc init, const AttachmentsPtr& attachments,
                                        const common::ConnConf& conf) {
  auto pool = pool::NewDBPool(conf);
  pool->RegisterInit(std::move(init));
  pool->RegisterLease([attachments](const Context& ctx, sqlx::DriverConn& c, uint64_t& tag) {
    attachments->CatchUp(ctx, c, tag);
  });
  return handfunc::PingedPool(std::move(pool));
}

void connectCallback(const AttachmentsPtr& attachments, const handfunc::PoolPtr& pool, const rpc::ConnPtr& conn) {
  auto h = pool->Get("");
  std::string text = h->QueryRow(conn->Ctx(), "SELECT SQLITE_VERSION()")[0].ToString();
  common::Version version;
  // A version text that does not parse does not end the session; it goes on as 3.12.1.
  try {
    version = common::Version::Parse(text);
  } catch (const std::exception&) {
    version = common::Version::Parse("3.12.1");
  }
  conn->Session().Store(std::string(handfunc::kVersionKey), version);
  attachments->Started();
  registerHandle(conn, attachments);
}

}  // namespace tolvan::sqlite
