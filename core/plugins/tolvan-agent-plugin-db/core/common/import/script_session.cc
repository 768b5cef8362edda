#include "core/plugins/tolvan-agent-plugin-db/core/common/import/script_session.h"

#include <cctype>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::imports {

namespace {

constexpr std::string_view kQuotes = "'\"`";

// The statement a versioned comment holds ("/*!40101 SET ... */"), or the
// text itself.
std::string_view Unwrapped(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  // MariaDB's own versioned form reads as a plain comment elsewhere.
  if (s.rfind("/*M!", 0) != 0) s = sqlutil::SkipLeadingComments(s);
  size_t at = s.rfind("/*!", 0) == 0 ? 3 : s.rfind("/*M!", 0) == 0 ? 4 : 0;
  if (at == 0) return s;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) at++;
  size_t end = s.rfind("*/");
  return s.substr(at, end == std::string_view::npos || end < at ? std::string_view::npos : end - at);
}

// The first n words, lower case.
std::vector<std::string> FirstWords(std::string_view s, size_t n) {
  std::vector<std::string> out;
  size_t i = 0;
  while (out.size() < n) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    std::string w;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++]))));
    if (w.empty()) break;
    out.push_back(std::move(w));
  }
  return out;
}

bool Outside(std::string_view text, std::string_view what) {
  return sqlutil::FindIndexSkippingString(text, what, kQuotes, false) >= 0;
}

}  // namespace

SessionEffect ScriptSessionEffect(std::string_view statement) {
  const std::string_view s = Unwrapped(statement);
  const auto w = FirstWords(s, 3);
  if (w.empty()) return SessionEffect::kNone;
  const auto& first = w[0];
  // An INSERT (most of a script's bytes) is not copied.
  if (first == "insert") return Outside(s, ":=") ? SessionEffect::kLost : SessionEffect::kNone;
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto word = [&](size_t i) -> std::string_view { return i < w.size() ? std::string_view(w[i]) : ""; };
  if (first == "use") return SessionEffect::kKeep;
  if (first == "set") {
    // A computed value would come out differently elsewhere (NOW(), a
    // subquery over rows the import changes); autocommit off turns every
    // later statement into one transaction of this connection.
    if (Outside(lower, "(") || Outside(lower, ":=") || Outside(lower, "autocommit")) return SessionEffect::kLost;
    return SessionEffect::kKeep;
  }
  if (first == "lock" || first == "begin" || (first == "start" && word(1) == "transaction") || first == "xa" ||
      (first == "flush" && Outside(lower, "lock")))
    return SessionEffect::kHold;
  if (first == "unlock" || first == "commit" || first == "end" || (first == "rollback" && word(1) != "to"))
    return SessionEffect::kRelease;
  if ((first == "create" && (word(1) == "temporary" || word(1) == "temp" || word(2) == "temporary")) ||
      first == "declare" || first == "reset" || first == "discard")
    return SessionEffect::kLost;
  // Variables assigned or read into (SELECT @a := ..., SELECT ... INTO @v,
  // CALL p(@out)), and the settings a query changes (set_config).
  if (Outside(lower, "@") || Outside(lower, "set_config")) return SessionEffect::kLost;
  return SessionEffect::kNone;
}

}  // namespace tolvan::imports
