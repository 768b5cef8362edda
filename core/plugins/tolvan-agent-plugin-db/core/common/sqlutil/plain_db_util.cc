/*
 * Supplies the placeholder and WHERE renderings for dialects that need no conversion around a
 * value: the condition methods hand *this and an empty shape to shared helpers, so virtual calls
 * made there reach the derived dialect's overrides.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/plain_db_util.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

std::string plainDbUtil::GetSetVar(const mapper::FieldTypeInfo&, bool native) const {
  // The field type is ignored, so a binary column gets the same bare marker as a text one; a
  // dialect that has to convert the parameter in SQL must override this method.
  return native ? "?" : std::string(echoSqlReg);
}

std::string plainDbUtil::GetWhere(const std::string& column, const CellText& value,
                                  const mapper::FieldTypeInfo& type) const {
  return WhereWith(*this, column, value, type, {});
}

std::pair<std::string, sqlx::Value> plainDbUtil::GetWhereNativeVar(const std::string& column, const CellText& value,
                                                                   const mapper::FieldTypeInfo& type) const {
  return WhereNativeVarWith(*this, column, value, type, {});
}

std::pair<std::string, std::optional<EchoSqlParam>> plainDbUtil::GetWhereVar(const std::string& column,
                                                                             const CellText& value,
                                                                             const mapper::FieldTypeInfo& type) const {
  return WhereVarWith(*this, column, value, type, {});
}

}  // namespace tolvan::sqlutil
