// The field descriptions of the records (see common/record_codec.h): JSON
// keys in the page's order and the catalogue columns rows are scanned by.
// Include from .cc files only.
#pragma once

#include "core/plugins/tolvan-agent-plugin-db/core/common/common/record_codec.h"
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/records.h"

namespace tolvan::jsonrecord {

// Fixes the namespace part of the shared macro, so that an entry below names only its record; in
// an entry, T stands for that record. Json(member, key) ties a member to a JSON key alone, while
// Col(member, key, column) also names the catalogue column that fills it when a row is scanned.
// The two names can differ: TableField's FullType is scanned from "type" but travels as
// "fullType", and Default comes from "dflt_value". A member with only a Json entry has no column
// here, so a scanned row does not supply it. The macro is undefined at the end to keep it out of
// the including file.
#define TOLVAN_SQLITE_RECORD(R, ...) TOLVAN_DESCRIBE_RECORD(sqlite::schema, R, __VA_ARGS__)

// Only name, tbl_name, rootpage and sql are tied to a column here; the counts, Seq and the key
// facts have to be set by other code after the scan. Keys are chosen per record, so an entry
// cannot be copied blindly: tbl_name travels as "tblName" here and in TableView, but as "table" in
// Index, Trigger and TableShort. Likewise Seq is a plain JSON value here but a scanned column in
// Index and ForeignKey. A renamed key changes what the page must send and read, and a renamed
// column changes what the scan looks for.
TOLVAN_SQLITE_RECORD(TableSummary, Json(&T::Schema, "schema"), Json(&T::OldName, "oldName"),
                     Col(&T::Name, "name", "name"), Col(&T::Table, "tblName", "tbl_name"),
                     Col(&T::Rootpage, "rootpage", "rootpage"), Json(&T::Seq, "seq"),
                     Json(&T::WithoutRowId, "withoutRowId"), Json(&T::PriOnConflict, "priOnConflict"),
                     Json(&T::PriKeys, "priKeys"), Col(&T::Sql, "sql", "sql"), Json(&T::Columns, "columns"),
                     Json(&T::Indexes, "indexes"), Json(&T::ForeignKeys, "foreignKeys"),
                     Json(&T::Triggers, "triggers"))

TOLVAN_SQLITE_RECORD(TableField, Json(&T::Schema, "schema"), Json(&T::OldName, "oldName"),
                     Col(&T::Cid, "cid", "cid"), Col(&T::Name, "name", "name"),
                     Col(&T::FullType, "fullType", "type"), Col(&T::Notnull, "notnull", "notnull"),
                     Json(&T::Nullable, "nullable"), Col(&T::Default, "default", "dflt_value"),
                     Col(&T::PriKey, "priKey", "pk"), Col(&T::Hidden, "hidden", "hidden"),
                     Json(&T::Order, "order"), Json(&T::Unique, "unique"), Json(&T::Check, "check"),
                     Json(&T::Collate, "collate"), Json(&T::OnConflict, "onConflict"),
                     Json(&T::AutoGenExp, "autoGenExp"), Json(&T::AutoGen, "autoGen"),
                     Json(&T::AutoGenType, "autoGenType"), Json(&T::AutoIncrement, "autoIncrement"),
                     Json(&T::FormatType, "formatType"), Json(&T::FieldType, "fieldType"),
                     Json(&T::Length, "length"), Json(&T::Scala, "scala"))

TOLVAN_SQLITE_RECORD(IndexField, Json(&T::OldName, "oldName"), Json(&T::Name, "name"),
                     Json(&T::Collate, "collate"), Json(&T::OrderType, "orderType"))

TOLVAN_SQLITE_RECORD(Index, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "name"),
                     Col(&T::Table, "table", "tbl_name"), Col(&T::Seq, "seq", "seq"), Json(&T::Fields, "fields"),
                     Col(&T::Unique, "unique", "unique"), Col(&T::Partial, "partial", "partial"),
                     Col(&T::Origin, "origin", "origin"), Col(&T::Rootpage, "rootpage", "rootpage"),
                     Json(&T::Where, "where"), Col(&T::Sql, "sql", "sql"))

TOLVAN_SQLITE_RECORD(ForeignKey, Json(&T::OldName, "oldName"), Json(&T::Name, "name"), Col(&T::Id, "id", "id"),
                     Col(&T::Seq, "seq", "seq"), Col(&T::Table, "table", "table"),
                     Json(&T::FromColumns, "fromColumns"), Json(&T::ToColumns, "toColumns"),
                     Col(&T::OnUpdate, "onUpdate", "on_update"), Col(&T::OnDelete, "onDelete", "on_delete"),
                     Col(&T::Match, "match", "match"))

TOLVAN_SQLITE_RECORD(Trigger, Json(&T::OldName, "oldName"), Col(&T::Name, "name", "name"),
                     Col(&T::Table, "table", "tbl_name"), Col(&T::Rootpage, "rootpage", "rootpage"),
                     Col(&T::Sql, "sql", "sql"), Json(&T::Columns, "columns"), Json(&T::Method, "method"),
                     Json(&T::Timing, "timing"), Json(&T::ForEachRow, "forEachRow"),
                     Json(&T::Statement, "statement"), Json(&T::When, "when"))

TOLVAN_SQLITE_RECORD(TableView, Json(&T::Schema, "schema"), Json(&T::OldName, "oldName"),
                     Col(&T::Name, "name", "name"), Col(&T::Table, "tblName", "tbl_name"),
                     Col(&T::Sql, "sql", "sql"), Col(&T::Rootpage, "rootpage", "rootpage"),
                     Json(&T::Temporary, "temporary"), Json(&T::Statement, "statement"))

TOLVAN_SQLITE_RECORD(TableStructure, Json(&T::Table, "table"), Json(&T::Fields, "fields"),
                     Json(&T::Indexes, "indexes"), Json(&T::ForeignKeys, "foreignKeys"),
                     Json(&T::Triggers, "triggers"))

TOLVAN_SQLITE_RECORD(SchemaSummary, Json(&T::OldName, "oldName"), Col(&T::Seq, "seq", "seq"),
                     Col(&T::Name, "name", "name"), Col(&T::File, "file", "file"))

TOLVAN_SQLITE_RECORD(SchemaDetail, Col(&T::Seq, "seq", "seq"), Col(&T::Name, "name", "name"),
                     Col(&T::File, "file", "file"), Json(&T::TableCount, "tableCount"),
                     Json(&T::ViewCount, "viewCount"))

TOLVAN_SQLITE_RECORD(TableShort, Json(&T::Schema, "schema"), Json(&T::Type, "type"), Col(&T::Name, "name", "name"),
                     Col(&T::Table, "table", "tbl_name"), Col(&T::Rootpage, "rootpage", "rootpage"),
                     Col(&T::Sql, "sql", "sql"), Json(&T::Columns, "columns"))

TOLVAN_SQLITE_RECORD(SchemaShort, Col(&T::Seq, "seq", "seq"), Col(&T::Name, "name", "name"),
                     Col(&T::File, "file", "file"), Json(&T::Tables, "tables"))

#undef TOLVAN_SQLITE_RECORD

}  // namespace tolvan::jsonrecord
