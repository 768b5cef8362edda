// Cell texts, column descriptions and echo parameters shared by every
// dialect's SQL utility. What a dialect hands the driver for a placeholder
// is an sqlx::Value: NULL, a number, a boolean, a text, bytes, or the typed
// NULL of a binary column (sqlx::Value::NullBinary: SQL Server binary and
// spatial columns reject an untyped NULL).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/isolation.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/value.h"

namespace tolvan::sqlutil {

// A cell value as text; nullopt is SQL NULL.
using CellText = std::optional<std::string>;

// A table column as each dialect's catalogue record describes it. A column
// serves as the FieldTypeInfo of its own values.
class ColumnBase : public mapper::FieldTypeInfo {
 public:
  virtual std::string GetComment() const = 0;
  // The default expression; nullopt when the column has none.
  virtual std::optional<std::string> GetDefault() const = 0;
  // The allowed values of an enumeration or set.
  virtual std::vector<std::string> GetEnums() const = 0;
  // The type with its length, precision or arguments.
  virtual std::string GetFullType() const = 0;
  virtual int GetLength() const = 0;
  virtual std::string GetName() const = 0;
  // 1-based position in the primary key; nullopt outside it.
  virtual std::optional<int> GetPriPosition() const = 0;
  virtual int GetScale() const = 0;
  virtual std::string GetSchema() const = 0;
  // True for generated, virtual or always-identity columns: never written.
  virtual bool IsImmutable() const = 0;
  virtual bool IsNullable() const = 0;
  virtual bool IsPrimaryKey() const = 0;
  virtual bool IsUniqueKey() const = 0;
};

using ColumnPtr = std::shared_ptr<const ColumnBase>;
using Columns = std::vector<ColumnPtr>;
using Rows = std::vector<std::vector<CellText>>;
using TextRows = std::vector<std::vector<std::string>>;

// One value bound to one echo marker "${}".
struct EchoSqlParam {
  std::optional<std::string> Value;  // nullopt for NULL
  mapper::FieldTypeInfoImpl ParamType;
};

// The three texts EchoSql makes of SQL with echo markers.
struct EchoSqlResult {
  std::string echo;    // markers replaced by literals, for display and scripts
  std::string native;  // markers replaced by the dialect's placeholders
  std::vector<sqlx::Value> args;
};

using IsolationLevel = sqlx::IsolationLevel;

}  // namespace tolvan::sqlutil
