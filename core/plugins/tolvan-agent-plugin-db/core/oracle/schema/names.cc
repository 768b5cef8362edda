/*
 * Turns object names and text values into the pieces of SQL that statements are put together from.
 * A name goes either through QuoteName, which refuses what double quotes cannot hold and leaves
 * the quoting to the Oracle dialect of sqlutil, or through PlainOrQuoted, which first asks
 * IsPlainIdentifier whether the bare spelling will do. QuoteName and QuoteText each keep the
 * shared utility in a function-local static, fetched on first use.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/names.h"

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::oracle::schema {

std::string QuoteName(const std::string& name) {
  // The check comes before the dialect call, so a refused name throws and never becomes part of a
  // statement. std::string can hold a NUL in the middle, and find sees it there.
  if (name.find('"') != std::string::npos || name.find('\0') != std::string::npos)
    throw Error("invalid name: " + name);
  // The one call into the Oracle SQL utility for names; it doubles no quote
  // here, since none is left.
  static const auto util = sqlutil::GetInstance(common::DBType::Oracle);
  return util->Dialect().EscapeFieldName(name);
}

bool IsPlainIdentifier(const std::string& name, bool upperOnly) {
  if (name.empty()) return false;
  // The ranges are spelled out instead of using isalpha, so the locale plays no part and a byte of
  // a non-ASCII letter makes the name not plain.
  auto letter = [&](char c) { return (c >= 'A' && c <= 'Z') || (!upperOnly && c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (size_t i = 1; i < name.size(); i++) {
    char c = name[i];
    // Digits, '_', '$' and '#' are accepted from the second character on only: TS_1 is plain,
    // while 1TS and _TS are not.
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '$' && c != '#') return false;
  }
  return true;
}

// Lower case counts as plain here, so users stays users and is folded by the server, while "my ts"
// has a space and comes back in double quotes with its case kept.
std::string PlainOrQuoted(const std::string& name) { return IsPlainIdentifier(name, false) ? name : QuoteName(name); }

std::string QuoteText(const std::string& text) {
  static const auto util = sqlutil::GetInstance(common::DBType::Oracle);
  return util->Dialect().EscapeStrValue(text);
}

std::string QuoteTable(const std::string& schema, const std::string& table) {
  return QuoteName(schema) + "." + QuoteName(table);
}

}  // namespace tolvan::oracle::schema
