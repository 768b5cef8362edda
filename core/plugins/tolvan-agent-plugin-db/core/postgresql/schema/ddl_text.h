// The pieces every PostgreSQL DDL text is made of: quoted identifiers,
// literals, the blank test and a type name's format type. Included by the
// DDL sources of this package only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/records.h"

namespace tolvan::postgresql::schema::ddltext {

// A delimited identifier: the name between double quotes, each double
// quote doubled.
std::string Quoted(std::string_view name);
// A string literal, quotes doubled; a text with a backslash is written as
// E'...' with the backslashes doubled too, so it reads the same whatever
// standard_conforming_strings says.
std::string Literal(std::string_view text);
// Absent, empty or white space only.
bool Blank(const std::optional<std::string>& s);
bool Blank(std::string_view s);
bool Blank(const std::string& s);
inline bool Blank(const char* s) { return Blank(std::string_view(s)); }
// The value class the PostgreSQL mapper gives a whole type text.
mapper::FieldFormatType FormatOf(const std::string& type);

// "invalid <field>: <value>".
[[noreturn]] void Invalid(const std::string& field, const std::string& value);
// An option number that is there: present and not empty.
bool Given(const std::optional<std::string>& s);
// Digits with an optional sign.
bool IsInteger(std::string_view s);
// The two identity kinds of TableField.GeneratedType.
bool IsIdentity(const std::string& generatedType);
// The table as a statement names it: "schema"."name" with qualify (and a
// schema), else "name".
std::string TableName(bool qualify, const TableSummary& t);
// With qualify (and a schema) "schema"., else "".
std::string SchemaPrefix(bool qualify, const TableSummary& t);
std::string Joined(const std::vector<std::string>& items, const char* sep);
std::string QuotedList(const std::vector<std::string>& names, const char* sep);

}  // namespace tolvan::postgresql::schema::ddltext
