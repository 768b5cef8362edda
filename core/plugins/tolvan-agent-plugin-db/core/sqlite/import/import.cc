#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/import/import.h"

#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/schema.h"

namespace tolvan::sqlite::imports {

namespace {

using tolvan::imports::ImportProvider;
using tolvan::imports::ImportProviderPtr;

// The base provider with its groups run in line, one after the other, on
// its dedicated connection (where Init turned the foreign key checks off).
class OneWriterProvider : public ImportProvider {
 public:
  explicit OneWriterProvider(ImportProviderPtr inner) : inner_(std::move(inner)) {}

  void BatchExecSqlAsync(const Context& ctx, std::vector<std::string> statements, bool continueOnError,
                         const tolvan::imports::ErrorFunc& errFn, const tolvan::imports::DoneFunc& done) override {
    try {
      runGroup(ctx, statements, continueOnError, errFn);
    } catch (const std::exception& e) {
      errFn(e);
    }
    done();
  }
  void Close() override { inner_->Close(); }
  void ExecSql(const Context& ctx, const std::string& statement) override { inner_->ExecSql(ctx, statement); }
  DBType GetDBType() override { return inner_->GetDBType(); }
  std::string GetName() override { return inner_->GetName(); }
  void Init() override { inner_->Init(); }
  void Insert(const Context& ctx, const std::vector<tolvan::imports::TextRow>& rows, bool insertOrUpdate) override {
    inner_->Insert(ctx, rows, insertOrUpdate);
  }
  void InsertAsync(const Context& ctx, std::vector<tolvan::imports::TextRow> rows, bool insertOrUpdate,
                   const tolvan::imports::ErrorFunc& errFn, const tolvan::imports::DoneFunc& done) override {
    inner_->InsertAsync(ctx, std::move(rows), insertOrUpdate, errFn, done);
  }
  tolvan::imports::PreparedInsert PrepareInsert(std::vector<tolvan::imports::TextRow> rows,
                                                bool insertOrUpdate) override {
    return inner_->PrepareInsert(std::move(rows), insertOrUpdate);
  }
  void RunInsert(const Context& ctx, const tolvan::imports::PreparedInsert& insert, bool insertOrUpdate) override {
    inner_->RunInsert(ctx, insert, insertOrUpdate);
  }

 private:
  // As the base provider's groups: without continueOnError the group is
  // undone at its first failure; with it only the failed statement is.
  void runGroup(const Context& ctx, const std::vector<std::string>& statements, bool continueOnError,
                const tolvan::imports::ErrorFunc& errFn) {
    // A savepoint, not BEGIN: it nests in a transaction the script opened.
    inner_->ExecSql(ctx, "SAVEPOINT tolvan_group");
    for (const auto& s : statements) {
      try {
        if (continueOnError) inner_->ExecSql(ctx, "SAVEPOINT tolvan_import");
        inner_->ExecSql(ctx, s);
        if (continueOnError) inner_->ExecSql(ctx, "RELEASE SAVEPOINT tolvan_import");
      } catch (const std::exception& e) {
        errFn(e);
        if (continueOnError) {
          try {
            inner_->ExecSql(ctx, "ROLLBACK TO SAVEPOINT tolvan_import");
            inner_->ExecSql(ctx, "RELEASE SAVEPOINT tolvan_import");
            continue;
          } catch (const std::exception& again) {
            errFn(again);
          }
        }
        rollback(ctx);
        return;
      }
    }
    try {
      inner_->ExecSql(ctx, "RELEASE SAVEPOINT tolvan_group");
    } catch (...) {
      rollback(ctx);
      throw;
    }
  }
  // A statement of the group may itself have ended the transaction, and
  // the savepoint with it.
  void rollback(const Context& ctx) {
    try {
      inner_->ExecSql(ctx, "ROLLBACK TO SAVEPOINT tolvan_group");
      inner_->ExecSql(ctx, "RELEASE SAVEPOINT tolvan_group");
    } catch (const std::exception&) {
      // The group is gone already (see above).
    }
  }

  ImportProviderPtr inner_;
};

}  // namespace

std::vector<ImportProviderPtr> NewSqliteImportProviders(const std::string& schemaName,
                                                        const std::vector<std::string>& tables,
                                                        const std::shared_ptr<pool::DBPool>& pool, DBType dialect,
                                                        const Version&) {
  return tolvan::imports::NewBaseImportProviders(
      dialect, "", schemaName, tables, pool,
      [](sqlx::SqlxExecutor& db, const std::string& s, const std::vector<std::string>& names) {
        return schema::GetColumnsByTables(db, s, names);
      },
      {}, {}, {});
}

ImportProviderPtr NewSqliteImportSqlProvider(DBType dialect, const std::string& schemaName,
                                             const std::shared_ptr<pool::DBPool>& pool) {
  return std::make_shared<OneWriterProvider>(tolvan::imports::NewBaseImportSqlProvider(dialect, "", schemaName, pool));
}

}  // namespace tolvan::sqlite::imports
