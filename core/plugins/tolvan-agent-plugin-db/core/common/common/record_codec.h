// Row scanning of the records described in jsonrecord/record_codec.h: a
// destination that fills a record by exact column label.
//
// Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include "core/common/util/jsonrecord/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/dest.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sql_executor.h"

namespace tolvan::common {

using jsonrecord::Col;
using jsonrecord::ColOnly;
using jsonrecord::FromJson;
using jsonrecord::IsRecord;
using jsonrecord::Json;
using jsonrecord::JsonValue;
using jsonrecord::ReadJsonValue;
using jsonrecord::Record;
using jsonrecord::ToJson;

// A destination that scans rows into the record by exact column label.
template <class R>
  requires IsRecord<R>
sqlx::StructDest<R> MakeDest() {
  std::map<std::string, typename sqlx::StructDest<R>::Setter> m;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::remove_cvref_t<decltype(f)>::hasColumn) m[f.column] = sqlx::StructDest<R>::Field(f.member);
            }(),
            ...);
      },
      jsonrecord::Record<R>::fields());
  return sqlx::StructDest<R>(std::move(m));
}

// All rows of the statement as records (an empty list for none).
template <class R>
  requires IsRecord<R>
std::vector<R> SelectRecords(sqlx::SqlxExecutor& db, const std::string& sql, const sqlx::Args& args) {
  auto dest = MakeDest<R>();
  db.Select(dest, sql, args);
  return std::move(dest.rows);
}

// Exactly one row as a record; the no-rows error when there is none.
template <class R>
  requires IsRecord<R>
R GetRecord(sqlx::SqlxExecutor& db, const std::string& sql, const sqlx::Args& args) {
  auto dest = MakeDest<R>();
  db.Get(dest, sql, args);
  return std::move(dest.rows.at(0));
}

}  // namespace tolvan::common
