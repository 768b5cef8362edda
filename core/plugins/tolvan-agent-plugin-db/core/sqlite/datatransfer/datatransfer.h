// The SQLite side of the table copy engine: the paste target in one schema
// of this tab, and the source tables of a SQLite tab, whose CREATE scripts
// name the target schema and give taken index and trigger names a free one.
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"

namespace tolvan::sqlite::datatransfer {

using ::tolvan::datatransfer::Handle;
using ::tolvan::datatransfer::PoolPtr;
using ::tolvan::datatransfer::SourcePtr;
using ::tolvan::datatransfer::TargetPtr;
using common::ConnConf;
using common::DBType;
using common::Version;

// The refusal of a paste or sync whose source tab is another dialect's.
inline constexpr const char* kNotSqliteSource = "the source tab is not a SQLite tab";

// The target of a paste into schema, over this session's handle and pool,
// with the tables the schema holds now.
TargetPtr NewSqliteDataTransferProvider(const std::string& schema, const PoolPtr& pool, const Handle& db,
                                        const ConnConf& config);

// One source provider per table of the source schema. The target's CREATE
// TABLE, indexes and triggers name the target's schema (targetSchema when
// its record names none); an index or trigger name that the target schema
// holds already (targetDb) gets "_1", "_2" ...
std::vector<SourcePtr> NewSqliteDataTransferSourceProviders(const std::string& schema,
                                                            const std::vector<std::string>& tables, const Handle& db,
                                                            const PoolPtr& pool, DBType sourceDialect,
                                                            DBType targetDialect, Version sourceVersion,
                                                            Version targetVersion, const Handle& targetDb,
                                                            const std::string& targetSchema);

}  // namespace tolvan::sqlite::datatransfer
