/*
 * Runs server-level statements and turns their rows into plain results. The live counters come
 * from one SHOW GLOBAL STATUS, are parsed into a map by name and then combined into the panel's
 * figures; the memory sum is a separate query that may fail without losing them. Character sets
 * are read as joined collation lists and split here. Table optimisation reads the server's message
 * rows and raises an error found among them.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/status.h"

#include <charconv>
#include <map>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_literals.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/mysql/schema/records_desc.h"

namespace tolvan::mysql::schema {

namespace {

// A name that GetRealtimeInfo looks up must be listed here, otherwise its figure is 0 without any
// error.
constexpr const char* kStatusNames[] = {
    "Questions",          "Bytes_received",          "Bytes_sent",       "Threads_connected",
    "Innodb_data_reads",  "Innodb_data_writes",      "Innodb_buffer_pool_reads",
    "Innodb_buffer_pool_read_requests",              "Innodb_buffer_pool_pages_free",
    "Innodb_buffer_pool_pages_total",                "Key_blocks_used",  "Key_blocks_unused",
    "Key_reads",          "Key_read_requests",       "Key_writes",       "Key_write_requests"};

// Single-quoted: under ANSI_QUOTES a double-quoted name would be a column.
std::string StatusSql() {
  std::string sql = "SHOW global status WHERE \nVariable_Name IN (";
  bool first = true;
  for (auto n : kStatusNames) {
    if (!first) sql += ",";
    first = false;
    sql += "'";
    sql += n;
    sql += "'";
  }
  return sql + ")";
}

// The whole text must be a number that fits: "12" gives 12, while "", "12.5" and an overflowing
// value give 0.
int64_t ToInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

RealtimeInfo GetRealtimeInfo(sqlx::SqlxExecutor& db) {
  auto dest = MakeDest<MysqlStatusVar>();
  db.Select(dest, StatusSql(), {});
  // The transparent comparator lets the lookup below take a string_view without building a string.
  std::map<std::string, int64_t, std::less<>> v;
  for (auto& r : dest.rows) v[r.VariableName] = ToInt(r.Value);
  auto at = [&](std::string_view name) {
    auto it = v.find(name);
    return it == v.end() ? int64_t{0} : it->second;
  };
  RealtimeInfo info;
  info.Questions = at("Questions");
  info.NetRx = at("Bytes_received");
  info.NetTx = at("Bytes_sent");
  info.Connections = at("Threads_connected");
  // Adds the InnoDB figure and the one of the MyISAM key cache, so tables of both engines count.
  info.DiskRead = at("Innodb_data_reads") + at("Key_reads");
  info.DiskWrite = at("Innodb_data_writes") + at("Key_writes");
  info.Reads = at("Innodb_buffer_pool_read_requests") + at("Key_read_requests") + at("Key_reads");
  info.BufferReads = info.Reads - at("Innodb_buffer_pool_reads");
  info.Buffer = at("Innodb_buffer_pool_pages_total") + at("Key_write_requests");
  info.BufferUse = info.Buffer - (at("Innodb_buffer_pool_pages_free") + at("Key_writes"));
  try {
    auto rows = db.Query("SELECT SUM(current_alloc) as value FROM sys.x$memory_global_by_current_bytes", {});
    // SUM over no rows is NULL, so a row alone does not mean there is a value.
    if (rows->Next() && !(*rows)[0].IsNull()) info.Memory = ToInt((*rows)[0].ToString());
  } catch (const std::exception&) {
    // No sys schema, no privilege: the panel shows 0.
  }
  return info;
}

std::vector<Charset> GetCharsets(sqlx::SqlxExecutor& db) {
  auto dest = MakeDest<Charset>();
  db.Select(dest,
            "SELECT GROUP_CONCAT(COLLATION_NAME) AS COLLATION_NAMES, IFNULL(CHARACTER_SET_NAME, '') AS "
            "CHARACTER_SET_NAME FROM information_schema.COLLATIONS GROUP BY IFNULL(CHARACTER_SET_NAME, '')",
            {});
  for (auto& c : dest.rows) {
    size_t from = 0;
    for (;;) {
      // Splits at commas: "a,b" gives "a" from 0 and "b" from 2. With no comma left, the count is
      // still large enough for substr to take the rest.
      auto comma = c.CollationStr.find(',', from);
      c.Collations.push_back(c.CollationStr.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  // The explicit move is needed because rows is a member of dest; returning it plainly would copy
  // the vector.
  return std::move(dest.rows);
}

void OptimizeTable(sqlx::SqlxExecutor& db, const std::string& schema, const std::string& table) {
  auto rows = db.Queryx("OPTIMIZE TABLE " + sqlutil::QuoteWith(schema, '`') + "." + sqlutil::QuoteWith(table, '`'), {});
  // The columns are found by name. If either is absent, the rows are still read but no failure can
  // be reported.
  int type = rows->ColumnIndex("Msg_type"), text = rows->ColumnIndex("Msg_text");
  std::string failure;
  // Every row is read, so nothing is left on the connection.
  while (rows->Next()) {
    // Keeps the first error that has a text.
    if (type < 0 || text < 0 || !failure.empty()) continue;
    std::string t = (*rows)[static_cast<size_t>(type)].ToString();
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "error") failure = (*rows)[static_cast<size_t>(text)].ToString();
  }
  // Thrown after the loop, once the result has been read to its end.
  if (!failure.empty()) throw Error(failure);
}

}  // namespace tolvan::mysql::schema
