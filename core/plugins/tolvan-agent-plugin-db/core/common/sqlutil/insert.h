// The standard multi-row INSERT builders every dialect utility uses, and the
// process-wide cache of the SQL texts they repeat (statement heads and whole
// parameterised statements).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"

namespace tolvan::sqlutil {

// A least-recently-used map of SQL texts, safe from any thread.
class LruCache {
 public:
  explicit LruCache(size_t capacity);
  ~LruCache();
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  bool Get(const std::string& key, std::string& value);
  void Add(const std::string& key, std::string value);
  size_t Len() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cache shared by all dialects: 128 texts.
LruCache& lruCache();

// The cache key of a text built for the table and columns. kind names the
// text (and carries the type and verb where the text depends on them);
// withKeyFlags adds each column's immutable and primary-key flags.
std::string getSqlSchemaKey(const std::string& schema, const std::string& table, const Columns& columns,
                            const std::string& kind, size_t number, bool withKeyFlags = false);
// The cached text under key, built and stored on a miss.
std::string getCache(const std::string& key, const std::function<std::string()>& build);

// "<verb> schema.table (a,b) VALUES " with the writable columns; cached.
std::string genStandardInsertSqlPrefix(const Util& util, const std::string& verb, const std::string& schema,
                                       const std::string& table, const Columns& columns);
// Values written in as literals; each row holds one value per column.
std::string genStandardInsertSQL(const Util& util, const std::string& verb, const std::string& schema,
                                 const std::string& table, const Columns& columns, const Rows& rows);
// One native placeholder per writable cell; the text is cached per row
// count. A first row shorter than the columns means every row holds values
// for the writable columns only.
std::pair<std::string, std::vector<sqlx::Value>> genStandardInsertSQLWithParams(
    const Util& util, const std::string& verb, const std::string& schema, const std::string& table,
    const Columns& columns, const Rows& rows);
// An empty cell asks for the column default; the others get placeholders.
std::pair<std::string, std::vector<sqlx::Value>> genStandardInsertSQLWithDefaults(
    const Util& util, const std::string& verb, const std::string& schema, const std::string& table,
    const Columns& columns, const TextRows& rows);

}  // namespace tolvan::sqlutil
