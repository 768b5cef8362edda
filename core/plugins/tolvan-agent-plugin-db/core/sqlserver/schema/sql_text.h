// The pieces of text the dialect's scripts are written from: quoted names,
// string literals and the blank test of an optional field. Included by the
// package's .cc files and tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/util/strutil/strutil.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlserver::schema {

// [name] with every "]" doubled.
inline std::string Quoted(const std::string& name) {
  return sqlutil::GetInstance(common::DBType::SqlServer)->Dialect().EscapeFieldName(name);
}
// [schema].[name], or [name] alone without a schema.
inline std::string QuotedName(const std::string& schema, const std::string& name) {
  return schema.empty() ? Quoted(name) : Quoted(schema) + "." + Quoted(name);
}
// 'text' with every single quote doubled (the caller writes any N before it).
inline std::string Literal(std::string_view text) { return sqlutil::QuoteWith(text, '\''); }
// N'text', the utility's own literal.
inline std::string NLiteral(std::string_view text) { return "N" + Literal(text); }

inline bool Blank(const std::optional<std::string>& s) { return !s || strutil::IsBlank(*s); }
inline bool Blank(const std::string& s) { return strutil::IsBlank(s); }

// The statements as Join writes them (trimmed, ";" and a line feed each),
// with a line "GO" after each that runs to the end of its batch (a view,
// routine or trigger body), so that the script splits and runs as built.
inline std::string JoinBatches(const std::vector<std::string>& statements) {
  auto util = sqlutil::GetInstance(common::DBType::SqlServer);
  std::string out;
  for (const auto& s : statements) {
    std::string one = sqlutil::Join({s});
    if (one.empty()) continue;
    out += one;
    // A statement that swallows the one after it; comment lines never do.
    if (one.rfind("--", 0) != 0 && util->Split(one + "SELECT 1").size() == 1) out += "GO\n";
  }
  return out;
}

}  // namespace tolvan::sqlserver::schema
