// Test doubles for what this package does not hold: a value mapper and a
// table column. The dialect utilities under test are the registered ones.
#pragma once

#include <fmt/format.h>

#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlutil.h"

namespace tolvan::sqlutil::testdialects {

class TestMapper : public mapper::MapperApi {
 public:
  mapper::FieldTypeInfoImpl FieldTypeMapper(const std::string& name) const override {
    return {name == "INT" ? mapper::FieldFormatType::Integer : mapper::FieldFormatType::Text, name};
  }
  std::optional<std::string> ToStr(const mapper::FieldTypeInfo&, const std::any& v, bool) const override {
    return strutil::ToStr(v);
  }
  std::any ValueTypeProvider(const sqlx::ColumnType&) const override { return std::string(); }
};

// A column of a test table.
class TestColumn : public ColumnBase {
 public:
  TestColumn(std::string name, mapper::FieldFormatType f, std::string type, bool immutable = false,
             bool primary = false)
      : name_(std::move(name)), format_(f), type_(std::move(type)), immutable_(immutable), primary_(primary) {}
  std::string GetFieldType() const override { return type_; }
  mapper::FieldFormatType GetFormatType() const override { return format_; }
  std::string GetComment() const override { return ""; }
  std::optional<std::string> GetDefault() const override { return std::nullopt; }
  std::vector<std::string> GetEnums() const override { return {}; }
  std::string GetFullType() const override { return type_; }
  int GetLength() const override { return 0; }
  std::string GetName() const override { return name_; }
  std::optional<int> GetPriPosition() const override { return primary_ ? std::optional<int>(1) : std::nullopt; }
  int GetScale() const override { return 0; }
  std::string GetSchema() const override { return ""; }
  bool IsImmutable() const override { return immutable_; }
  bool IsNullable() const override { return true; }
  bool IsPrimaryKey() const override { return primary_; }
  bool IsUniqueKey() const override { return false; }

 private:
  std::string name_;
  mapper::FieldFormatType format_;
  std::string type_;
  bool immutable_, primary_;
};

// The value mappers belong to the dialect packages, which this package does
// not hold: every type gets the test mapper, and GetInstance then serves the
// registered dialect utilities themselves.
inline void RegisterTestMappers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBuiltinDbUtils();
    for (auto t : {DBType::MySQL, DBType::PostgreSQL, DBType::KingbaseES, DBType::SqlServer, DBType::Oracle,
                   DBType::Dameng, DBType::SQLITE, DBType::Clickhouse, DBType::DUCKDB})
      RegisterMapper(t, [] { return std::make_shared<TestMapper>(); });
  });
}

}  // namespace tolvan::sqlutil::testdialects
