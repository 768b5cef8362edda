// How every Oracle and DM statement of this dialect writes a name: verbatim
// between double quotes (ROWID bare). Oracle's quoted names cannot hold a
// double quote or NUL and the server knows no backslash escapes, so such a
// name is refused before any statement is made.
#pragma once

#include <string>

namespace tolvan::oracle::schema {

// "HR" -> "\"HR\"", "ROWID" -> "ROWID"; throws "invalid name: <name>" for a
// name with '"' or NUL.
std::string QuoteName(const std::string& name);
// QuoteName(schema) + "." + QuoteName(table).
std::string QuoteTable(const std::string& schema, const std::string& table);
// Whether the name is written bare the server reads it as the same name:
// a letter, then letters, digits, '_', '$' or '#' (upperOnly: upper-case
// letters only, since the server folds a bare name to upper case).
bool IsPlainIdentifier(const std::string& name, bool upperOnly);
// A name the statement spells as the page typed it (tablespaces, profiles,
// new users, generated key names): bare when plain, else QuoteName.
std::string PlainOrQuoted(const std::string& name);
// A text literal: between single quotes, each single quote doubled.
std::string QuoteText(const std::string& text);

}  // namespace tolvan::oracle::schema
