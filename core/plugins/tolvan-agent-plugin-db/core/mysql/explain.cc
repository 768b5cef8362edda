#include "core/plugins/tolvan-agent-plugin-db/core/mysql/explain.h"

#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"

namespace tolvan::mysql {

namespace {

// A reader of the few tokens in front of a statement's target.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) i_++;
  }
  // The next bare word, upper-cased, without consuming it.
  std::string PeekWord() {
    SkipSpace();
    size_t j = i_;
    while (j < s_.size() && IsWordByte(s_[j])) j++;
    return strutil::AsciiUpper(s_.substr(i_, j - i_));
  }
  bool Keyword(std::string_view upper) {
    if (PeekWord() != upper) return false;
    i_ += upper.size();
    return true;
  }
  // One identifier, bare or in backticks (a doubled backtick inside).
  std::optional<std::string> Identifier() {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '`') {
      std::string out;
      for (size_t j = i_ + 1; j < s_.size(); j++) {
        if (s_[j] != '`') {
          out += s_[j];
          continue;
        }
        if (j + 1 < s_.size() && s_[j + 1] == '`') {
          out += '`';
          j++;
          continue;
        }
        i_ = j + 1;
        if (out.empty()) return std::nullopt;
        return out;
      }
      return std::nullopt;
    }
    size_t j = i_;
    while (j < s_.size() && IsWordByte(s_[j])) j++;
    if (j == i_) return std::nullopt;
    std::string out(s_.substr(i_, j - i_));
    i_ = j;
    return out;
  }
  bool Char(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }

 private:
  static bool IsWordByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '$' ||
           u >= 0x80;
  }
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<WriteTarget> TableRef(Tokens& t) {
  auto first = t.Identifier();
  if (!first) return std::nullopt;
  if (!t.Char('.')) return WriteTarget{"", *first};
  auto second = t.Identifier();
  if (!second) return std::nullopt;
  return WriteTarget{*first, *second};
}

}  // namespace

std::optional<WriteTarget> WriteTargetOf(std::string_view sql) {
  Tokens t(sql);
  if (t.Keyword("UPDATE")) {
    t.Keyword("LOW_PRIORITY");
    t.Keyword("IGNORE");
    auto target = TableRef(t);
    if (!target) return std::nullopt;
    // An alias may follow; then SET must come, else several tables are joined.
    if (t.Keyword("AS")) {
      if (!t.Identifier()) return std::nullopt;
    } else if (t.PeekWord() != "SET") {
      if (!t.Identifier()) return std::nullopt;
    }
    if (!t.Keyword("SET")) return std::nullopt;
    return target;
  }
  if (t.Keyword("INSERT")) {
    if (!t.Keyword("LOW_PRIORITY") && !t.Keyword("DELAYED")) t.Keyword("HIGH_PRIORITY");
  } else if (t.Keyword("REPLACE")) {
    if (!t.Keyword("LOW_PRIORITY")) t.Keyword("DELAYED");
  } else {
    return std::nullopt;
  }
  t.Keyword("IGNORE");
  t.Keyword("INTO");
  return TableRef(t);
}

bool ExplainUndoable(sqlx::Tx& tx, const Context& ctx, const std::string& sql) {
  auto target = WriteTargetOf(sql);
  if (!target) return false;
  auto rows = tx.Query(ctx,
                       "SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), "
                       "DATABASE()) AND TABLE_NAME = ?",
                       {sqlx::Value(target->schema), sqlx::Value(target->table)});
  bool innodb = false;
  if (rows.Next()) innodb = strutil::AsciiUpper(rows.Values()[0].ToString()) == "INNODB";
  rows.Close();
  return innodb;
}

}  // namespace tolvan::mysql
