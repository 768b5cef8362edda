/*
 * Answers three questions for a job that copies or exports tables: what a table's structure is,
 * what text to select its own rows from, and which statements recreate its partitions. Structures
 * are kept in a map under one mutex and handed out as copies, so a caller may edit its copy
 * freely. The other two functions keep nothing and query the catalogue on every call. The
 * partition script is built depth first, each partitioned child written before its own children.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure_cache.h"

#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure.h"

namespace tolvan::postgresql::schema {

using ddltext::Blank;
using ddltext::Quoted;

TableStructure StructureCache::Get(Executor& db, const std::string& schema, const std::string& table) {
  // The lock is held through the catalogue read, so two threads asking for the same table cause
  // one read; requests for other tables wait meanwhile.
  std::lock_guard l(mu_);
  auto key = std::make_pair(schema, table);
  auto it = tables_.find(key);
  if (it != tables_.end()) return it->second;
  // An exception here or in adjust_ leaves before the emplace, so no half-adjusted structure
  // enters the map.
  auto s = GetTableStructure(db, dbName_, schema, table, kind_, v_);
  if (adjust_) adjust_(s);
  return tables_.emplace(std::move(key), std::move(s)).first->second;
}

std::string OwnRowsSource(Executor& db, const std::string& schema, const std::string& table) {
  const std::string qualified = Quoted(schema) + "." + Quoted(table);
  auto rows = db.Query(
      "SELECT c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2",
      {schema, table});
  std::string kind;
  if (rows->Next()) kind = (*rows)[0].ToString();
  rows->Close();
  // A table that is not found leaves kind empty and takes the ONLY form, like an ordinary one.
  return kind == "p" ? qualified : "ONLY " + qualified;
}

namespace {

struct Partition {
  std::string schema, name, bound, partitionBy;
};

std::vector<Partition> PartitionsOf(Executor& db, const std::string& schema, const std::string& table) {
  auto rows = db.Query(
      "SELECT cn.nspname, c.relname, pg_catalog.pg_get_expr(c.relpartbound, c.oid), "
      "CASE WHEN c.relkind = 'p' THEN pg_catalog.pg_get_partkeydef(c.oid) ELSE '' END "
      "FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid "
      "JOIN pg_catalog.pg_namespace cn ON cn.oid = c.relnamespace JOIN pg_catalog.pg_class p ON p.oid = i.inhparent "
      "JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace "
      "WHERE pn.nspname = $1 AND p.relname = $2 AND c.relispartition ORDER BY c.relname",
      {schema, table});
  std::vector<Partition> out;
  while (rows->Next())
    out.push_back({(*rows)[0].ToString(), (*rows)[1].ToString(), (*rows)[2].ToString(), (*rows)[3].ToString()});
  // The rows are drained and closed before returning, because the caller runs further queries on
  // the same executor while it walks the list.
  rows->Close();
  return out;
}

void WritePartitions(Executor& db, bool qualify, const std::string& schema, const std::string& table,
                     std::string& out, int depth) {
  // A partition tree is as deep as the server lets it be; the bound keeps a
  // catalogue that loops from looping here.
  if (depth > 32) return;
  const std::string parent = qualify ? Quoted(schema) + "." + Quoted(table) : Quoted(table);
  for (const auto& p : PartitionsOf(db, schema, table)) {
    // A partition in another schema keeps it; one beside its parent follows
    // the parent's naming.
    std::string name = qualify || p.schema != schema ? Quoted(p.schema) + "." + Quoted(p.name) : Quoted(p.name);
    out += "CREATE TABLE " + name + " PARTITION OF " + parent + " " + p.bound;
    if (!Blank(p.partitionBy)) out += " PARTITION BY " + p.partitionBy;
    out += ";\n";
    // The child's CREATE is already in the text, so the PARTITION OF clauses written by the
    // recursion name a table that exists by then.
    if (!Blank(p.partitionBy)) WritePartitions(db, qualify, p.schema, p.name, out, depth + 1);
  }
}

}  // namespace

std::string PartitionsDDL(Executor& db, bool qualify, DBType kind, const Version& v, const std::string& schema,
                          const std::string& table) {
  if (kind == DBType::OpenGauss || v < pgV10) return "";
  std::string out;
  WritePartitions(db, qualify, schema, table, out, 0);
  return out;
}

}  // namespace tolvan::postgresql::schema
