#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"

#include <cctype>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::handfunc {

std::string_view SkipLeadingComments(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
    if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 1, "#") == 0) {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) return {};
      i = end + 1;
    } else if (sql.compare(i, 2, "/*") == 0 && sql.compare(i, 3, "/*!") != 0) {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 2;
    } else {
      return sql.substr(i);
    }
  }
}

bool IsDangerousStatement(std::string_view sql) { return sqlutil::IsDangerous(SkipLeadingComments(sql)); }

}  // namespace tolvan::handfunc
