// Both sides of a table copy between Oracle or DM tabs. The source reads
// each table with its own tab's dialect and version and writes its CREATE
// TABLE halves for the target's dialect, unqualified, under the name the
// copy engine chose: the target runs them on its schema's handle, whose
// connections the pool's init hook switched to that schema (Oracle's
// init-schema statement is empty).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/version.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/datatransfer/base_provider.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/catalogue.h"
#include "core/plugins/tolvan-agent-plugin-db/core/oracle/schema/structure.h"

namespace tolvan::oracle::datatransfer {

using common::DBType;
using common::Version;
using Handle = tolvan::datatransfer::Handle;
using PoolPtr = tolvan::datatransfer::PoolPtr;

// The target: the schema's table names listed again from the server (the
// table-list cache refreshed; a failed listing is thrown), the tab's
// record, the Oracle SQL utility in a DM session too.
tolvan::datatransfer::TargetPtr NewOracleDataTransferProvider(const schema::CacheScope& session,
                                                              const std::string& schemaName, const PoolPtr& pool,
                                                              const Handle& db);

// One source per table, in order, read in a transaction. The main and the
// extra DDL of a table share one structure read (one cache per call).
// targetVersion bounds the names a copy derives (the target's name limit).
std::vector<tolvan::datatransfer::SourcePtr> NewOracleDataTransferSourceProviders(
    const std::string& schemaName, const std::vector<std::string>& tables, const Handle& db, const PoolPtr& pool,
    DBType sourceDialect, DBType targetDialect, const Version& sourceVersion, const Version& targetVersion);

// The source structure s as the copy named table creates it. Into the
// source's own schema (sameSchema) the names the table's objects hold
// there would collide: indexes lose theirs (the generator names them from
// the copy), named checks, unique constraints, foreign keys and triggers
// become CK_, UK_, FK_, TRG_ + table + "_" + their number, the table part
// cut so that the whole fits limit bytes. Into another schema every name is
// kept.
schema::TableStructure CopiedStructure(schema::TableStructure s, const std::string& table, bool sameSchema,
                                       size_t limit);

}  // namespace tolvan::oracle::datatransfer
