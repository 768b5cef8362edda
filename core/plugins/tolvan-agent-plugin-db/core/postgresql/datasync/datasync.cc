/*
 * Builds the provider for one side of a data synchronisation out of three callbacks: one lists the
 * tables, one reads a table's columns, one names the source of its rows. Each callback makes its
 * own executor on the handle it is given. The database name, kind and version they need are
 * captured by value, so they outlive the constructing call.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/datasync/datasync.h"

#include <set>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/structure_cache.h"

namespace tolvan::postgresql::datasync {

std::shared_ptr<tolvan::datasync::BaseDataSyncProvider> NewPostgresqlDataSyncProvider(const std::string& dbName,
                                                                                     const std::string& schemaName,
                                                                                     const Handle& db, DBType kind,
                                                                                     const Version& v) {
  auto provider = tolvan::datasync::NewBaseDataSyncProvider(
      kind, schemaName,
      [dbName, kind, v](const std::string& s, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        std::vector<std::string> names;
        for (auto& t : schema::GetTableSummaryList(*exec, dbName, s, "", kind, v)) names.push_back(t.Name);
        // The children after the tables that inherit from none, in name order.
        auto all = schema::GetAllTable(*exec, s, kind, v).value_or(std::vector<std::string>{});
        std::set<std::string> listed(names.begin(), names.end());
        // Appends only names not yet listed, keeping the first list's order: with a and c listed
        // and a, b, c in all, the result is a, c, b. A table in both lists is thus compared once.
        for (auto& n : all)
          if (!listed.count(n)) names.push_back(std::move(n));
        return names;
      },
      [kind, v](const std::string& s, const std::string& table, const Handle& h) {
        auto exec = sqlx::NewExecutor(h);
        return schema::GetColumns(*exec, s, table, kind, v);
      },
      db);
  provider->SetRowSourceFn([](const Handle& h, const std::string& s, const std::string& table) {
    auto exec = sqlx::NewExecutor(h);
    return schema::OwnRowsSource(*exec, s, table);
  });
  return provider;
}

}  // namespace tolvan::postgresql::datasync
