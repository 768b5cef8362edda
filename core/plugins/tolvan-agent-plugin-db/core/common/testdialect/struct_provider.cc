// The test dialect's structure provider over MariaDB: tables and columns from
// information_schema, CREATE texts from SHOW CREATE TABLE, differences as
// ADD and DROP COLUMN statements, drops as DROP TABLE.
#include <fmt/format.h>

#include <algorithm>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/testdialect/testdialect_internal.h"

namespace tolvan::testdialect {

namespace {

using common::DBType;

// What GetTable reads for one table. Each column definition begins with the quoted name, so it can
// follow ADD COLUMN as it is.
struct Structure : structsync::TableStructure {
  std::string name;
  std::string create;
  std::vector<std::pair<std::string, std::string>> columns;  // name, definition
};

// Takes the list of tables once, in the constructor, while the details of a table are read when
// GetTable is called. A table created after construction is therefore unknown to HasTable and
// GetTables.
class MariaDbStructProvider : public structsync::StructSyncProvider {
 public:
  MariaDbStructProvider(std::shared_ptr<sqlx::DB> db, std::string schema)
      : db_(std::move(db)), schema_(std::move(schema)), util_(sqlutil::GetInstance(DBType::MySQL)) {
    // Literal already works here because schema_ and util_ are set in the initialiser list, before
    // this body runs.
    auto rows = db_->Query(Context(), "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_TYPE = 'BASE TABLE' "
                                      "AND TABLE_SCHEMA = " + Literal(schema_) + " ORDER BY TABLE_NAME");
    while (rows.Next()) tables_.push_back(rows.Values()[0].ToString());
  }

  // Gives the statements that bring the target t to the columns of the source s; an empty string
  // means nothing to do. Columns are matched by name alone. With id, x, y in the source and only
  // id in the target, the result is two ADD COLUMN lines, x then y. Both arguments must come from
  // this provider type's GetTable, since the casts are unchecked.
  std::string DiffTable(const structsync::TableStructure& s, const structsync::TableStructure& t) override {
    const auto& src = static_cast<const Structure&>(s);
    const auto& dst = static_cast<const Structure&>(t);
    auto has = [](const Structure& x, const std::string& name) {
      return std::any_of(x.columns.begin(), x.columns.end(), [&](const auto& c) { return c.first == name; });
    };
    std::string out;
    const std::string table = util_->Dialect().EscapeFieldName(dst.name);
    // Additions come before drops. If the two tables share no column, dropping first would reach
    // the last column, which the server refuses to remove.
    for (const auto& [name, def] : src.columns)
      if (!has(dst, name)) out += fmt::format("ALTER TABLE {} ADD COLUMN {};\n", table, def);
    for (const auto& [name, def] : dst.columns)
      if (!has(src, name))
        out += fmt::format("ALTER TABLE {} DROP COLUMN {};\n", table, util_->Dialect().EscapeFieldName(name));
    return out;
  }
  std::string DiffTableExtra(const structsync::TableStructure&, const structsync::TableStructure&) override {
    return "";
  }
  std::string GetCreateTable(const structsync::TableStructure& t) override {
    return static_cast<const Structure&>(t).create;
  }
  std::string GetCreateTableExtra(const structsync::TableStructure&) override { return ""; }
  DBType GetDBType() override { return DBType::MySQL; }
  std::string GetDeleteTable(const std::string& name) override {
    return "DROP TABLE " + util_->Dialect().EscapeFieldName(name);
  }
  std::string GetSchema() override { return schema_; }
  structsync::StructurePtr GetTable(const std::string& name) override {
    // The check uses the list from construction, which holds base tables only, so a view is
    // reported as missing too.
    if (!HasTable(name)) throw Error(fmt::format("table {} does not exist", name));
    auto s = std::make_shared<Structure>();
    s->name = name;
    // SHOW CREATE TABLE returns the name in column 0 and the text in column 1.
    s->create = db_->QueryRow(Context(), "SHOW CREATE TABLE " + util_->Dialect().EscapeFieldName(schema_) + "." +
                                             util_->Dialect().EscapeFieldName(name))[1]
                    .ToString();
    auto rows = db_->Query(Context(),
                           "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY FROM information_schema.COLUMNS "
                           "WHERE TABLE_SCHEMA = " + Literal(schema_) + " AND TABLE_NAME = " + Literal(name) +
                               " ORDER BY ORDINAL_POSITION");
    // Rows come in column order, which DiffTable keeps for its additions. A nullable INT x becomes
    // its quoted name and type, while a y that is NOT NULL with its own unique key gets NOT NULL
    // UNIQUE after the type. Other key kinds add nothing.
    while (rows.Next()) {
      const auto& v = rows.Values();
      std::string def = util_->Dialect().EscapeFieldName(v[0].ToString()) + " " + v[1].ToString();
      if (v[2].ToString() == "NO") def += " NOT NULL";
      if (v[3].ToString() == "UNI") def += " UNIQUE";
      s->columns.emplace_back(v[0].ToString(), def);
    }
    return s;
  }
  std::vector<std::string> GetTables() override { return tables_; }
  bool HasTable(const std::string& name) override {
    return std::find(tables_.begin(), tables_.end(), name) != tables_.end();
  }

 private:
  std::string Literal(const std::string& s) const {
    return util_->Dialect().GetSetValue(s, mapper::FieldTypeInfoImpl());
  }

  std::shared_ptr<sqlx::DB> db_;
  std::string schema_;
  std::shared_ptr<const sqlutil::Util> util_;
  std::vector<std::string> tables_;
};

}  // namespace

// PostgreSQL is refused when the provider is requested, before any query; every other dialect
// value gets the MariaDB provider.
structsync::ProviderPtr NewStructProvider(DBType type, const std::shared_ptr<sqlx::DB>& db, const std::string& schema) {
  if (type == DBType::PostgreSQL) throw Error("structure sync is not available on this test tab");
  return std::make_shared<MariaDbStructProvider>(db, schema);
}

}  // namespace tolvan::testdialect
