#include "core/plugins/tolvan-agent-plugin-db/core/common/handfunc/statement.h"

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"

namespace tolvan::handfunc {

bool IsDangerousStatement(std::string_view sql) { return sqlutil::IsDangerous(SkipLeadingComments(sql)); }

}  // namespace tolvan::handfunc
