// Util: the shared SQL utility of one (folded) database type. It gives the
// dialect's dbUtil (Dialect()), holds the dialect's value mapper and splitter
// settings, and adds the dialect-independent operations: classification,
// trimming, joining, batching and the streaming script splitter.
//
// The dialect utilities of this package are registered by one explicit call
// (RegisterBuiltinDbUtils) that start-up makes, and that GetInstance makes
// too if start-up has not; the value mappers are registered by the dialect
// packages (RegisterMapper). GetInstance builds each Util once and shares it
// with every session. A Util never changes after construction.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

using MapperFactory = std::function<std::shared_ptr<mapper::MapperApi>()>;
using DbUtilFactory = std::function<std::shared_ptr<const dbUtil>()>;

// Reads up to cap bytes into buf; returns 0 at the end of the input and
// throws on a read error.
using ReadFunc = std::function<size_t(char* buf, size_t cap)>;
// Receives one statement and the line it starts on; throw to stop the split.
// The text is valid only during the call.
using SplitCallback = std::function<void(std::string_view sql, int line)>;

// Keyword lookups the splitter can skip without asking the maps; derived from
// the maps when the Util is built.
struct splitIndex {
  size_t minBlockLen = 0, maxBlockLen = 0;
  size_t minTrieLen = 0, maxTrieLen = 0;
  bool blockFirst[256] = {};
  bool trieFirst[256] = {};
  bool prevFirst[256] = {};   // first letters of the words a previous word is compared with
  bool dollarQuotes = false;  // some plDelimiter keyword is a $tag$: bodies are dollar-quoted
};

class Util {
 public:
  // Builds the Util of the type: the dialect's Init fills the splitter
  // settings, then the statement trie is derived.
  // noBackslashEscapes: quotes read as a server that takes a backslash as an
  // ordinary character does (splitConfig::noBackslashEscapes).
  Util(DBType dbType, std::shared_ptr<mapper::MapperApi> mapperApi, std::shared_ptr<const dbUtil> dialect,
       bool noBackslashEscapes = false);
  Util(const Util&) = delete;
  Util& operator=(const Util&) = delete;

  // The dialect's own utility: quoting, literals, conditions, paging, the
  // script frame and its limits. Shared, stateless, never null.
  const dbUtil& Dialect() const { return *dbUtil_; }
  // The dialect's INSERT builders with the driver's native placeholders
  // (the dialect's own write "?").
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                            const std::string& table, bool orUpdate,
                                                                            const Columns& columns,
                                                                            const TextRows& rows) const;
  std::pair<std::string, std::vector<sqlx::Value>> GetInsertSQLWithParams(const std::string& schema,
                                                                          const std::string& table, bool orUpdate,
                                                                          const Columns& columns,
                                                                          const Rows& rows) const;
  // The dialect's ReplaceToNativeParams with the Util's own allowCommentSign.
  std::string ReplaceToNativeParams(const std::string& sql) const;

  std::shared_ptr<mapper::MapperApi> GetMapper() const { return mapperApi_; }
  DBType GetCurrentDbType() const { return dbType_; }
  const splitConfig& GetSplitConfig() const { return split_; }
  // True when the dialect writes the value as NULL.
  bool IsNull(const CellText& value, const mapper::FieldTypeInfo& type) const;
  std::pair<std::string, EchoSqlParam> GetSetValueVar(const CellText& value, const mapper::FieldTypeInfo& type) const;
  std::pair<std::string, sqlx::Value> GetSetValueNativeVar(const CellText& value,
                                                           const mapper::FieldTypeInfo& type) const;
  // The driver's default for Oracle and DM, read uncommitted elsewhere.
  IsolationLevel GetDefaultIsolation() const;
  // The level at which one transaction reads one consistent snapshot of
  // committed rows: repeatable read for the MySQL and PostgreSQL families,
  // the driver's default elsewhere (never uncommitted rows).
  IsolationLevel GetSnapshotIsolation() const;
  // True when both texts are equal once blanks outside quotes and comments go.
  bool Equal(const std::string& a, const std::string& b) const;
  std::string Join(const std::vector<std::string>& statements) const;

  // Classification and trimming by the folded type.
  bool IsQuery(const std::string& sql) const;
  bool IsNonQuery(const std::string& sql) const;
  // One statement that only reads: SELECT, SHOW, DESC or EXPLAIN without a
  // writing word, an INTO target, or a function that writes, locks, waits,
  // ends sessions or reaches files and other servers. Errs on the unsafe side.
  bool IsSafeQuery(const std::string& sql) const;
  std::string TrimSql(const std::string& sql) const;
  // TrimSql as a view into sql, without a copy.
  std::string_view TrimSqlView(std::string_view sql) const;
  // The first statement of the text, comments gone; empty when there is none.
  std::string TrimComment(const std::string& sql) const;
  // Batches of statements, each at most limit bytes unless one statement is
  // longer by itself.
  std::vector<std::string> MergeSQL(const std::vector<std::string>& statements, size_t limit) const;

  // The streaming script splitter. Memory grows with the longest statement,
  // not with the script.
  void SplitReader(const ReadFunc& read, const SplitCallback& fn) const;
  void SplitReader(std::istream& in, const SplitCallback& fn) const;
  std::vector<std::string> Split(const std::string& script) const;
  std::string ReplaceParamSymbol(const std::string& sql, const std::function<std::string(int)>& placeholder) const;
  std::string purify(const std::string& sql) const;

 private:
  void buildStatementTrie();

  DBType dbType_;
  std::shared_ptr<mapper::MapperApi> mapperApi_;
  std::shared_ptr<const dbUtil> dbUtil_;
  splitConfig split_;
  splitIndex index_;
};

using UtilPtr = std::shared_ptr<const Util>;

// Registers the value mapper factory of a type (folded); the last one wins.
void RegisterMapper(DBType dbType, MapperFactory factory);
// Registers every dialect utility of this package under the types it serves
// (the Oracle utility for both Oracle and Dameng); runs once however often
// it is called.
void RegisterBuiltinDbUtils();
// Registers a dialect utility for a type (folded) over the builtin one; the
// last one wins.
void RegisterDbUtil(DBType dbType, DbUtilFactory factory);
// The shared Util of the folded type, built on first use. Throws "sqlutil
// mapper not registered for db type %d" or "unsupported db type %d".
UtilPtr GetInstance(DBType dbType);
// A Util of its own over the registered dialect of the folded type, with the
// given value mapper: for code (tests) that must not share the process-wide
// mapper of the type. Throws "unsupported db type %d".
UtilPtr NewUtil(DBType dbType, std::shared_ptr<mapper::MapperApi> mapperApi);

// The query of the one session setting that changes how the dialect's
// servers read a text (MySQL family: the sql_mode), or empty where none does.
std::string SessionModeQuery(DBType dbType);
// The Util that splits and scans a text as a session with that setting
// reads it: for the MySQL family under NO_BACKSLASH_ESCAPES one whose quotes
// have no backslash escapes (built once), else GetInstance's.
UtilPtr GetInstanceForSessionMode(DBType dbType, std::string_view mode);
// The Util that reads text as one session does: readMode runs the query of
// SessionModeQuery on that session and returns its value. base itself where
// the dialect has no such setting (readMode is not called then).
UtilPtr SessionUtil(UtilPtr base, const std::function<std::string(const std::string& query)>& readMode);

// The test behind IsNull: the escaped value, upper-cased, is "NULL".
bool isNull(const std::function<std::string(const CellText&, const mapper::FieldTypeInfo&)>& escape,
            const CellText& value, const mapper::FieldTypeInfo& type);

// The value under name, else under its lower-case, else its upper-case form.
template <typename V>
std::optional<V> GetField(const std::map<std::string, V>& m, const std::string& name) {
  auto find = [&m](const std::string& k) -> std::optional<V> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  if (auto v = find(name)) return v;
  std::string lower = name, upper = name;
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (auto v = find(lower)) return v;
  return find(upper);
}

// The echo marker: one value, written in later as a literal or a placeholder.
inline constexpr std::string_view echoSqlReg = "${}";
// The word that closes the innermost block in every dialect.
inline const collectionutil::Runes endBlock = U"end";

// How a dialect's text quotes, for the light scanners (placeholders, purify).
struct QuoteRules {
  bool commentSign = true;       // "#" starts a line comment
  bool standardStrings = false;  // a backslash escapes only in E'...'; else in '...' and "..."
  bool backtickEscapes = false;  // and, without standard strings, in `...`
  bool brackets = false;         // [...] quotes a name, "]]" inside it
  bool noEscapes = false;        // a backslash escapes nowhere (overrides the two above)
};
QuoteRules QuoteRulesOf(const splitConfig& config);

// Each "?" outside quotes and comments becomes placeholder(index from 0).
std::string replaceParamSymbol(const std::string& sql, const QuoteRules& rules,
                               const std::function<std::string(int)>& placeholder);

}  // namespace tolvan::sqlutil
