// The SQL utility package in one include: types, the dialect interface, the
// Util facade and registry, classification helpers, quoting tables, INSERT
// builders and the executor interfaces.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/classify.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_type.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/insert.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/quote.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/types.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
