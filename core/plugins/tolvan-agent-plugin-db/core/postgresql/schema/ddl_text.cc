/*
 * Supplies the small text pieces from which DDL statements are put together: quoting, emptiness
 * and number checks, table names and joined lists. The functions are independent of one another
 * apart from a few layers: table names and name lists are built on the identifier quoting, and the
 * quoted list on the plain join. The one object kept between calls is the type mapper, which is
 * constant. A bad option is reported by an exception, so no partial text is returned for it.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl_text.h"

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/mapper/mapper.h"

namespace tolvan::postgresql::schema::ddltext {

std::string Quoted(std::string_view name) { return sqlutil::QuoteWith(name, '"'); }

std::string Literal(std::string_view text) { return sqlutil::PostgresLiteral(text); }

// Absence is tested first, so the optional is only read when it holds a value.
bool Blank(const std::optional<std::string>& s) { return !s || strutil::TrimSpace(*s).empty(); }
bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }
// Without this overload a std::string argument would be ambiguous, since it converts equally well
// to the optional and to the view. The explicit view keeps the call from coming back here.
bool Blank(const std::string& s) { return Blank(std::string_view(s)); }

mapper::FieldFormatType FormatOf(const std::string& type) {
  // Built on the first call and shared by the later ones; C++ makes that first initialisation
  // thread-safe.
  static const mapper::PostgresSQLMapperApi kMapper;
  return kMapper.FieldTypeMapper(type).FormatType;
}

void Invalid(const std::string& field, const std::string& value) { throw Error("invalid " + field + ": " + value); }

// Does not trim, unlike Blank: a single space counts as given here and as blank there.
bool Given(const std::optional<std::string>& s) { return s && !s->empty(); }

bool IsInteger(std::string_view s) {
  // Drops at most one sign, so "-5" goes on as "5", "-" becomes empty and is refused below, and
  // "+-5" fails on its second sign. The view is a copy, so the caller's text is untouched.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  // Checks the form only, not the range: a run of digits too long for 64 bits passes as well.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The match is exact, including case and spacing; any other generated type, the empty one
// included, is not an identity.
bool IsIdentity(const std::string& generatedType) {
  return generatedType == "ALWAYS AS IDENTITY" || generatedType == "BY DEFAULT AS IDENTITY";
}

// The dot is part of the prefix, so the caller can put it straight before any quoted name. An
// empty schema gives an empty prefix even when qualify is set.
std::string SchemaPrefix(bool qualify, const TableSummary& t) {
  return qualify && !t.Schema.empty() ? Quoted(t.Schema) + "." : "";
}

// Schema "public" and name "t" give "public"."t" with qualify and "t" without, each part quoted
// separately so that the dot stays outside the quotes.
std::string TableName(bool qualify, const TableSummary& t) { return SchemaPrefix(qualify, t) + Quoted(t.Name); }

std::string Joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    // The separator goes before every item but the first, so n items get n - 1 separators and an
    // empty list gives an empty string.
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string QuotedList(const std::vector<std::string>& names, const char* sep) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  // Names are quoted before they are joined, which keeps the separator outside the quotes: a and b
  // with a comma become "a","b".
  for (const auto& n : names) quoted.push_back(Quoted(n));
  return Joined(quoted, sep);
}

}  // namespace tolvan::postgresql::schema::ddltext
