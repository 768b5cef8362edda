#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::handfunc {

bool IsDangerousStatement(const sqlutil::Util& util, std::string_view sql) {
  return sqlutil::IsDangerous(sqlutil::SkipLeadingCommentsAsRun(sql, util.GetSplitConfig().allowVersionComment));
}

}  // namespace tolvan::handfunc
