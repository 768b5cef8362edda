/*
 * Wraps an INSERT in a batch that lets explicit identity values through, but only when its column
 * list names the identity column. The column's name comes from the catalogue lookup or through the
 * cache, and goes with the statement to the wrapper, which scans the column list and returns the
 * statement either unchanged or between the ON and OFF switches. An empty name stands for "no
 * identity column" along the whole path and leads to the unchanged statement. Only the cache holds
 * state, guarded by its mutex.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/identity_insert.h"

#include <vector>

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlserver/schema/catalogue.h"

namespace tolvan::sqlserver::schema {

std::string IdentityInsertBatch(const std::string& table, const std::string& statement) {
  // Used twice: inside CATCH it must come before THROW, which ends the batch, and after END CATCH
  // it serves the path without an error.
  const std::string off = "SET IDENTITY_INSERT " + table + " OFF;";
  return "SET IDENTITY_INSERT " + table + " ON; BEGIN TRY " + statement + " END TRY BEGIN CATCH " + off +
         " THROW; END CATCH; " + off;
}

namespace {

// The names of the first parenthesised list outside brackets and quotes,
// each without its brackets ("]]" read as "]") and surrounding blanks.
std::optional<std::vector<std::string>> InsertColumns(const std::string& s) {
  size_t i = 0;
  // Starts on the opening character and stops on the closing one, which the caller's i++ then
  // steps over. A doubled closer is content, so the "(" in [a]](b] is not taken for the list.
  auto skipQuoted = [&](char close) {
    for (i++; i < s.size(); i++) {
      if (s[i] != close) continue;
      if (i + 1 < s.size() && s[i + 1] == close) {
        i++;
        continue;
      }
      return;
    }
  };
  for (; i < s.size(); i++) {
    if (s[i] == '[') skipQuoted(']');
    else if (s[i] == '\'' || s[i] == '"') skipQuoted(s[i]);
    else if (s[i] == '(') break;
  }
  // An unclosed quote leaves i at the size and the loop's i++ moves it one further, hence >= and
  // not ==.
  if (i >= s.size()) return std::nullopt;
  std::vector<std::string> names;
  std::string cur;
  for (i++; i < s.size(); i++) {
    char c = s[i];
    if (c == '[') {
      for (i++; i < s.size(); i++) {
        if (s[i] == ']') {
          if (i + 1 < s.size() && s[i + 1] == ']') {
            cur += ']';
            i++;
            continue;
          }
          break;
        }
        cur += s[i];
      }
    } else if (c == ',' || c == ')') {
      names.emplace_back(strutil::TrimSpace(cur));
      cur.clear();
      if (c == ')') return names;
    } else {
      cur += c;
    }
  }
  return std::nullopt;
}

}  // namespace

bool InsertNamesColumn(const std::string& statement, const std::string& column) {
  if (column.empty()) return false;
  auto names = InsertColumns(statement);
  if (!names) return false;
  const std::string want = strutil::AsciiLower(column);
  for (const auto& n : *names)
    if (strutil::AsciiLower(n) == want) return true;
  return false;
}

std::string IdentityColumnOf(sqlx::SqlxExecutor& ex, const std::string& schema, const std::string& table) {
  if (!HasIdentityColumn(ex, schema, table)) return "";
  for (const auto& f : GetFieldsByTable(ex, schema, table, common::DBType::SqlServer, common::Version()))
    if (f.IsIdentity) return f.Name;
  return "";
}

std::string IdentityCache::Column(const std::string& key, const Probe& probe) {
  {
    std::lock_guard l(mu_);
    if (auto it = known_.find(key); it != known_.end()) return it->second;
  }
  std::string column;
  try {
    column = probe();
  } catch (const std::exception& e) {
    // Not kept: a later insert asks again rather than going unwrapped for
    // the rest of the job because one question failed.
    log::Warn("sqlserver: identity column of {}: {}", key, e.what());
    return column;
  }
  std::lock_guard l(mu_);
  // Two tasks that both missed may both have probed; emplace keeps the first answer and both
  // return it.
  return known_.emplace(key, column).first->second;
}

std::string WrapIdentityInsert(const std::string& ref, const std::string& identityColumn,
                               const std::string& statement) {
  if (!InsertNamesColumn(statement, identityColumn)) return statement;
  return IdentityInsertBatch(ref, statement);
}

}  // namespace tolvan::sqlserver::schema
