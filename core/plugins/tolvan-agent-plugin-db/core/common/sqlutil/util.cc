/*
 * Keeps the process-wide registries that turn a database type into a Util, and implements the Util
 * operations that classify, trim, batch and split SQL. GetInstance folds the type, looks in the
 * instance cache and, on a miss, joins a mapper and a dialect from their factories into a new
 * Util. A cached Util is not rebuilt, so mappers and dialects have to be registered before the
 * first GetInstance for their type. The Util constructor lets the dialect fill in the splitter
 * settings and then derives an index from them.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/runtime/syncmap.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::sqlutil {

namespace detail {
void StoreBuiltinDbUtils();  // builtin_dialects.cc
void StoreDbUtil(DBType dbType, std::shared_ptr<const dbUtil> utility);
}  // namespace detail

namespace {

// The three maps are allocated on first use and never freed, so they stay usable while other
// static objects are destroyed at exit. Their keys are codes of folded types.
SyncMap<int32_t, MapperFactory>& mapperMap() {
  static auto* m = new SyncMap<int32_t, MapperFactory>();
  return *m;
}
SyncMap<int32_t, DbUtilFactory>& dbUtilMap() {
  static auto* m = new SyncMap<int32_t, DbUtilFactory>();
  return *m;
}
SyncMap<int32_t, UtilPtr>& instanceMap() {
  static auto* m = new SyncMap<int32_t, UtilPtr>();
  return *m;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Within Util these tests see folded types, because the constructor folds dbType_.
bool IsPgLike(DBType t) { return t == DBType::PostgreSQL || t == DBType::KingbaseES || t == DBType::DUCKDB; }
bool IsOracleLike(DBType t) { return t == DBType::Oracle || t == DBType::Dameng; }

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names pass through
// unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as name characters, which keeps a UTF-8 routine name in one piece.
bool IsNameChar(char c) {
  return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#' || c == '"' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// True when the text ends with the word END standing alone (the last word of
// a PL/SQL block), or with END and a routine name after it.
bool EndsWithEnd(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  auto endsWithEndWord = [](std::string_view t) {
    if (t.size() < 3) return false;
    std::string_view tail = t.substr(t.size() - 3);
    if (!(tail[0] == 'e' || tail[0] == 'E') || !(tail[1] == 'n' || tail[1] == 'N') ||
        !(tail[2] == 'd' || tail[2] == 'D'))
      return false;
    // A letter right before makes it the tail of a longer word: WEEKEND does not count as END.
    return t.size() == 3 || !IsAsciiLetter(t[t.size() - 4]);
  };
  if (endsWithEndWord(s)) return true;
  // END name: a name cut off by blanks, with END before it.
  size_t i = s.size();
  while (i > 0 && IsNameChar(s[i - 1])) i--;
  // Gives up when the text does not end in a name, is nothing but a name, or has no blank before
  // the name. For "END my_proc" the scan stops at the "m" and the word before the blank is tested.
  if (i == s.size() || i == 0 || !IsBlankChar(s[i - 1])) return false;
  std::string_view before = s.substr(0, i);
  while (!before.empty() && IsBlankChar(before.back())) before.remove_suffix(1);
  return endsWithEndWord(before);
}

// True when the statement is PL/SQL: an anonymous block or the definition
// of a stored unit, whose last END keeps its semicolon.
bool IsPlSql(std::string_view s) {
  // Six words are enough: in CREATE OR REPLACE EDITIONABLE PACKAGE the deciding word is the fifth.
  std::vector<std::string> words;
  for (size_t i = 0; i < s.size() && words.size() < 6;) {
    while (i < s.size() && IsBlankChar(s[i])) i++;
    size_t start = i;
    while (i < s.size() && (IsAsciiLetter(s[i]) || s[i] == '_')) i++;
    if (i == start) break;
    words.push_back(Upper(s.substr(start, i - start)));
  }
  if (words.empty()) return false;
  if (words[0] == "BEGIN" || words[0] == "DECLARE") return true;
  if (words[0] != "CREATE") return false;
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "FUNCTION" || w == "PROCEDURE" || w == "PACKAGE" || w == "TRIGGER" || w == "TYPE") return true;
    // The first word that is neither a modifier nor a stored unit settles it, so CREATE TABLE is
    // rejected at its second word.
    if (w != "OR" && w != "REPLACE" && w != "EDITIONABLE" && w != "NONEDITIONABLE") return false;
  }
  return false;
}

}  // namespace

void RegisterMapper(DBType dbType, MapperFactory factory) {
  mapperMap().Store(DBTypeCode(FoldDBType(dbType)), std::move(factory));
}

// Wraps one ready object in a factory, so all Utils made from it share that dialect. It writes to
// the map directly, unlike RegisterDbUtil, so it can run inside the call_once of
// RegisterBuiltinDbUtils, where entering that function again would deadlock.
void detail::StoreDbUtil(DBType dbType, std::shared_ptr<const dbUtil> utility) {
  dbUtilMap().Store(DBTypeCode(FoldDBType(dbType)), [utility] { return utility; });
}

void RegisterBuiltinDbUtils() {
  // Threads that arrive during the first call wait until it has finished, so none goes on with a
  // half-filled registry.
  static std::once_flag once;
  std::call_once(once, detail::StoreBuiltinDbUtils);
}

void RegisterDbUtil(DBType dbType, DbUtilFactory factory) {
  RegisterBuiltinDbUtils();  // so that the builtins never replace this one
  dbUtilMap().Store(DBTypeCode(FoldDBType(dbType)), std::move(factory));
}

UtilPtr GetInstance(DBType dbType) {
  int32_t code = DBTypeCode(FoldDBType(dbType));
  if (auto u = instanceMap().Load(code)) return *u;
  RegisterBuiltinDbUtils();
  auto mapperFactory = mapperMap().Load(code);
  // The mapper is checked first, so a type that has neither a mapper nor a dialect reports the
  // missing mapper.
  if (!mapperFactory) throw Error(fmt::format("sqlutil mapper not registered for db type {}", code));
  auto dialectFactory = dbUtilMap().Load(code);
  if (!dialectFactory) throw Error(fmt::format("unsupported db type {}", code));
  auto u = std::make_shared<const Util>(FoldDBType(dbType), (*mapperFactory)(), (*dialectFactory)());
  // Two threads that miss the cache together may each build a Util; LoadOrStore settles on one, so
  // callers share the same instance.
  return instanceMap().LoadOrStore(code, std::move(u)).first;
}

// Builds a fresh Util on each call and leaves the cache alone. The caller brings the mapper, so
// none has to be registered, but the dialect does.
UtilPtr NewUtil(DBType dbType, std::shared_ptr<mapper::MapperApi> mapperApi) {
  RegisterBuiltinDbUtils();
  int32_t code = DBTypeCode(FoldDBType(dbType));
  auto dialectFactory = dbUtilMap().Load(code);
  if (!dialectFactory) throw Error(fmt::format("unsupported db type {}", code));
  return std::make_shared<const Util>(FoldDBType(dbType), std::move(mapperApi), (*dialectFactory)());
}

// An empty query tells SessionUtil that this type has no mode to read.
std::string SessionModeQuery(DBType dbType) {
  return FoldDBType(dbType) == DBType::MySQL ? "SELECT @@SESSION.sql_mode" : "";
}

UtilPtr GetInstanceForSessionMode(DBType dbType, std::string_view mode) {
  auto base = GetInstance(dbType);
  if (base->GetCurrentDbType() != DBType::MySQL) return base;
  // The mode is a comma-separated list of upper-case names.
  bool noEscapes = false;
  // The <= lets an empty list or a trailing comma give one empty item, which matches nothing. The
  // min turns "not found" into the end of the text, so comma + 1 cannot wrap around: for "A,B" at
  // goes 0, 2, 4 and the loop ends.
  for (size_t at = 0; at <= mode.size();) {
    size_t comma = std::min(mode.find(',', at), mode.size());
    noEscapes = noEscapes || mode.substr(at, comma - at) == "NO_BACKSLASH_ESCAPES";
    at = comma + 1;
  }
  if (!noEscapes) return base;
  // Built once, on the first session that needs it, and shared afterwards. The dialect pointer
  // shares ownership with base, so it keeps the whole base Util alive while pointing at the
  // dialect inside it.
  static const UtilPtr plain = std::make_shared<const Util>(
      base->GetCurrentDbType(), base->GetMapper(), std::shared_ptr<const dbUtil>(base, &base->Dialect()), true);
  return plain;
}

UtilPtr SessionUtil(UtilPtr base, const std::function<std::string(const std::string& query)>& readMode) {
  const std::string query = SessionModeQuery(base->GetCurrentDbType());
  if (query.empty()) return base;
  auto util = GetInstanceForSessionMode(base->GetCurrentDbType(), readMode(query));
  // The caller's own Util comes back unless the mode really changes splitting, so one made by
  // NewUtil keeps its mapper. With the flag set, the result is the shared Util, which carries the
  // registered mapper.
  return util->GetSplitConfig().noBackslashEscapes ? util : base;
}

bool isNull(const std::function<std::string(const CellText&, const mapper::FieldTypeInfo&)>& escape,
            const CellText& value, const mapper::FieldTypeInfo& type) {
  // Judges the escaped literal, not the value: a text NULL that the dialect puts in quotes is not
  // equal to the bare word and so is not null.
  return Upper(escape(value, type)) == "NULL";
}

Util::Util(DBType dbType, std::shared_ptr<mapper::MapperApi> mapperApi, std::shared_ptr<const dbUtil> dialect,
           bool noBackslashEscapes)
    : dbType_(FoldDBType(dbType)), mapperApi_(std::move(mapperApi)), dbUtil_(std::move(dialect)) {
  // The order matters. Maps and defaults must exist before Init, which adds blocks and may
  // override the flags; noBackslashEscapes is set after it so that the dialect cannot change it;
  // the index comes last because it reads the blocks Init added.
  split_.statementTrieMap = collectionutil::NewRuneSliceMap<statement>();
  split_.statementBlockMap = collectionutil::NewRuneSliceMap<statement>();
  split_.allowCommentSign = true;
  split_.allowRemComment = split_.allowSlashSplit = split_.hasMultipleStmt = false;
  dbUtil_->Init(split_);
  split_.noBackslashEscapes = noBackslashEscapes;
  buildStatementTrie();
}

void Util::buildStatementTrie() {
  split_.hasMultipleStmt = false;
  index_ = splitIndex{};
  auto note = [](size_t& minLen, size_t& maxLen, bool* first, const collectionutil::Runes& key) {
    // Lengths are counted in UTF-8 bytes, not code points. A minimum of 0 means that no key has
    // been seen, which is unambiguous because empty keys return early.
    std::string text = collectionutil::RunesToUtf8(key);
    if (text.empty()) return;
    if (minLen == 0 || text.size() < minLen) minLen = text.size();
    maxLen = std::max(maxLen, text.size());
    // Plain char may be signed, and without the cast a byte from 0x80 up could become a negative
    // index.
    first[static_cast<unsigned char>(text[0])] = true;
  };
  index_.prevFirst[static_cast<unsigned char>('e')] = true;  // END
  auto notePrev = [this](const std::string& word) {
    if (!word.empty()) index_.prevFirst[static_cast<unsigned char>(word[0])] = true;
  };
  split_.statementBlockMap->Range([&](const collectionutil::Runes& key, const statement& st) {
    note(index_.minBlockLen, index_.maxBlockLen, index_.blockFirst, key);
    notePrev(collectionutil::RunesToUtf8(key));
    // Of the end markers, only those containing a space add their first byte; single-word ones are
    // passed over.
    for (auto* list : {&st.endBlocks, &st.mustNextEndBlocks})
      for (auto& k : *list)
        if (k.find(' ') != std::string::npos) notePrev(k);
    // The length test keeps out a lone "$", whose first and last character are the same one; "$$"
    // qualifies.
    if (st.plDelimiter && key.size() >= 2 && key.front() == U'$' && key.back() == U'$') index_.dollarQuotes = true;
    if (st.block.find(U' ') == collectionutil::Runes::npos) return true;
    split_.hasMultipleStmt = true;
    // Stores each prefix that ends at a word boundary: "a b c" gives "a", "a b" and "a b c". The
    // turn with i equal to the size adds the full text, which has no space after it.
    for (size_t i = 0; i <= st.block.size(); i++) {
      if (i == st.block.size() || st.block[i] == U' ') {
        split_.statementTrieMap->Set(st.block.substr(0, i), st);
        note(index_.minTrieLen, index_.maxTrieLen, index_.trieFirst, st.block.substr(0, i));
      }
    }
    return true;
  });
}

std::pair<std::string, std::vector<sqlx::Value>> Util::GetInsertSQLWithDefaults(const std::string& schema,
                                                                                const std::string& table, bool orUpdate,
                                                                                const Columns& columns,
                                                                                const TextRows& rows) const {
  // The dialect's text gets its native placeholders in a second step. The arguments pass through
  // untouched, so that step has to keep the markers in order.
  auto [sql, args] = dbUtil_->GetInsertSQLWithDefaults(schema, table, orUpdate, columns, rows);
  return {dbUtil_->ReplaceToNativeParams(sql, split_.allowCommentSign), std::move(args)};
}
std::pair<std::string, std::vector<sqlx::Value>> Util::GetInsertSQLWithParams(const std::string& schema,
                                                                              const std::string& table, bool orUpdate,
                                                                              const Columns& columns,
                                                                              const Rows& rows) const {
  auto [sql, args] = dbUtil_->GetInsertSQLWithParams(schema, table, orUpdate, columns, rows);
  return {dbUtil_->ReplaceToNativeParams(sql, split_.allowCommentSign), std::move(args)};
}
std::string Util::ReplaceToNativeParams(const std::string& sql) const {
  return dbUtil_->ReplaceToNativeParams(sql, split_.allowCommentSign);
}

bool Util::IsNull(const CellText& value, const mapper::FieldTypeInfo& type) const {
  return isNull([this](const CellText& v, const mapper::FieldTypeInfo& t) { return dbUtil_->EscapeValue(v, t); }, value,
                type);
}

std::pair<std::string, EchoSqlParam> Util::GetSetValueVar(const CellText& value,
                                                          const mapper::FieldTypeInfo& type) const {
  // The type is converted into a value held by the parameter, which therefore does not refer to
  // the caller's type object.
  return {dbUtil_->GetSetVar(type, false), EchoSqlParam{value, mapper::FieldTypeInfoImpl::Of(type)}};
}

std::pair<std::string, sqlx::Value> Util::GetSetValueNativeVar(const CellText& value,
                                                               const mapper::FieldTypeInfo& type) const {
  return {dbUtil_->GetSetVar(type, true), dbUtil_->DecodeValue(value, type)};
}

IsolationLevel Util::GetDefaultIsolation() const {
  // Oracle has no READ UNCOMMITTED level, so the Oracle-like types stay on the default.
  return IsOracleLike(dbType_) ? IsolationLevel::Default : IsolationLevel::ReadUncommitted;
}

IsolationLevel Util::GetSnapshotIsolation() const {
  // In MySQL's InnoDB and in PostgreSQL, repeatable read gives the whole transaction one snapshot.
  // Other types, KingbaseES and DuckDB included, get the default level.
  return dbType_ == DBType::MySQL || dbType_ == DBType::PostgreSQL ? IsolationLevel::RepeatableRead
                                                                    : IsolationLevel::Default;
}

bool Util::Equal(const std::string& a, const std::string& b) const { return purify(a) == purify(b); }

std::string Util::Join(const std::vector<std::string>& statements) const { return sqlutil::Join(statements); }

// An INSERT that hands rows back counts as a query, and IsNonQuery excludes the same cases so that
// the two do not both claim it. They are not opposites, though: a statement starting with "show"
// is false in both.
bool Util::IsQuery(const std::string& sql) const {
  auto n = NormalizeSql(sql);
  if (StartsWith(n, "select")) return true;
  if (IsPgLike(dbType_)) return IsInsert(sql) && ContainsKeywords(sql, "returning");
  if (dbType_ == DBType::SqlServer) return IsInsert(sql) && ContainsKeywords(sql, "output");
  return false;
}

bool Util::IsNonQuery(const std::string& sql) const {
  auto n = NormalizeSql(sql);
  if (StartsWith(n, "insert")) {
    if (IsPgLike(dbType_) && ContainsKeywords(sql, "returning")) return false;
    if (dbType_ == DBType::SqlServer && ContainsKeywords(sql, "output")) return false;
    return true;
  }
  for (auto w : {"update", "set", "delete", "create", "drop", "alter", "truncate", "grant", "comment"})
    if (StartsWith(n, w)) return true;
  return false;
}

std::string Util::TrimSql(const std::string& sql) const { return std::string(TrimSqlView(sql)); }

// The result points into the caller's text, which must outlive it; TrimSql returns a copy instead.
std::string_view Util::TrimSqlView(std::string_view s) const {
  if (dbType_ == DBType::SqlServer) {
    auto isTrim = [](char c) { return IsBlankChar(c) || c == ';'; };
    while (!s.empty() && isTrim(s.front())) s.remove_prefix(1);
    while (!s.empty() && isTrim(s.back())) s.remove_suffix(1);
    // GO separates batches in SQL Server's client tools and is not a statement the server runs, so
    // a lone one becomes empty.
    if (s == "go" || s == "GO") return {};
    return s;
  }
  if (IsOracleLike(dbType_)) {
    while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
    // Only PL/SQL keeps the semicolon after its END: in SQL, CASE ... END
    // DESC; is a plain statement end.
    bool plsql = IsPlSql(s);
    // Works from the end, one character at a time. "BEGIN p; END;\n/" loses the slash and the line
    // feed and stops at the semicolon after END, while "SELECT 1;\n/" is cut down to "SELECT 1".
    while (!s.empty()) {
      char c = s.back();
      if (c == ';' && plsql && EndsWithEnd(s.substr(0, s.size() - 1))) break;
      if (!IsBlankChar(c) && c != '/' && c != ';') break;
      s.remove_suffix(1);
    }
    return s;
  }
  s = strutil::TrimSpace(s);
  // A final semicolon after real text stays for these types; only a semicolon on its own counts as
  // empty.
  if (s == ";") return {};
  return s;
}

std::string Util::TrimComment(const std::string& sql) const {
  auto all = Split(sql);
  // Only the first statement of the split is returned; any later ones are dropped, and a text
  // without statements gives an empty string.
  return all.empty() ? "" : all.front();
}

std::vector<std::string> Util::MergeSQL(const std::vector<std::string>& statements, size_t limit) const {
  if (statements.empty()) return statements;
  auto wrap = [this](const std::string& batch) {
    // The block lets one execution run the whole batch, and its statements need their semicolons
    // there. Each batch commits by itself, so a failure in a later one does not undo it.
    return IsOracleLike(dbType_) ? "BEGIN\n" + batch + "\n  COMMIT;\nEND;" : batch;
  };
  std::vector<std::string> out;
  std::string batch;
  for (auto s : statements) {
    if (s.empty() || s.back() != ';') s.push_back(';');
    // An oversized statement goes out alone and uncut, so an entry can exceed the limit. The
    // pending batch is flushed first to keep the statements in order.
    if (s.size() > limit) {
      if (!batch.empty()) out.push_back(wrap(batch));
      batch.clear();
      out.push_back(wrap(s));
      continue;
    }
    // The limit counts bytes with the added semicolons but without the Oracle wrapper. With limit
    // 10, "aaaa" and "bbbb" fill one batch as "aaaa;bbbb;" (5 + 5), and "cc" starts the next.
    if (!batch.empty() && batch.size() + s.size() > limit) {
      out.push_back(wrap(batch));
      batch.clear();
    }
    batch += s;
  }
  if (!batch.empty()) out.push_back(wrap(batch));
  return out;
}

std::vector<std::string> Util::Split(const std::string& script) const {
  std::vector<std::string> out;
  size_t pos = 0;
  SplitReader(
      [&](char* buf, size_t cap) {
        // Once the script is used up n is 0, the same end signal that the stream version gives
        // through gcount.
        size_t n = std::min(cap, script.size() - pos);
        std::memcpy(buf, script.data() + pos, n);
        pos += n;
        return n;
      },
      [&](std::string_view sql, int) { out.emplace_back(IsOracleLike(dbType_) ? TrimSqlView(sql) : sql); });
  return out;
}

void Util::SplitReader(std::istream& in, const SplitCallback& fn) const {
  SplitReader(
      [&in](char* buf, size_t cap) {
        in.read(buf, static_cast<std::streamsize>(cap));
        // Only bad() is an error. A short last read also sets the fail bit, which is the normal
        // end of input, and gcount still reports the bytes that arrived.
        if (in.bad()) throw Error("read sql script: stream error");
        return static_cast<size_t>(in.gcount());
      },
      fn);
}

}  // namespace tolvan::sqlutil
