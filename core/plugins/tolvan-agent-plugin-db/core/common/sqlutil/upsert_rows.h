// The pieces that MERGE-style upsert builders share: the classes of the
// table's columns and the value forms of each row's cells, in the three
// families of the INSERT builders (literals, placeholders, placeholders
// with NULL for empty cells).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/db_util.h"

namespace tolvan::sqlutil {

// Column classes as indices into the column list, each in column order.
struct UpsertColumns {
  std::vector<size_t> insertable;  // not immutable: the columns written
  std::vector<size_t> keys;        // primary key, immutable ones included
  std::vector<size_t> update;      // insertable and not in the key
  // What a source row carries: the insertable columns and the key, so that
  // a key the table generates itself can still be matched.
  std::vector<size_t> source;
};
UpsertColumns ClassifyUpsertColumns(const Columns& columns);

// The value forms of every row at the wanted columns, and the arguments in
// the order of the forms.
struct CellForms {
  std::vector<std::vector<std::string>> rows;
  std::vector<sqlx::Value> args;
};

using LiteralFunc = std::function<std::string(const CellText& value, const ColumnBase& column)>;

// Rows hold one value per column; a missing value is NULL.
CellForms LiteralCells(const Columns& columns, const Rows& rows, const std::vector<size_t>& wanted,
                       const LiteralFunc& literal);

// Rows of the parameter family hold one value per column, or, when the first
// row is shorter than the column list, one per insertable column (compact).
bool CompactRows(const Columns& columns, const Rows& rows);
// The placeholders of one row (the same for every row); a column that a
// compact row does not carry is NULL.
std::vector<std::string> ParamForms(const dbUtil& d, const Columns& columns, const std::vector<size_t>& wanted,
                                    bool compact);
std::vector<sqlx::Value> ParamArgs(const dbUtil& d, const Columns& columns, const Rows& rows,
                                   const std::vector<size_t>& wanted, bool compact);
// True when some wanted column is missing from compact rows, which changes the text.
bool CompactChangesForms(const Columns& columns, const std::vector<size_t>& wanted);

// Rows of texts, one per column; an empty or missing text is NULL and takes
// no argument, any other a placeholder.
CellForms DefaultCells(const dbUtil& d, const Columns& columns, const TextRows& rows,
                       const std::vector<size_t>& wanted);

// The escaped names of the columns at the indices, each after the prefix.
std::vector<std::string> ColumnNames(const dbUtil& d, const Columns& columns, const std::vector<size_t>& indices,
                                     const std::string& prefix = "");
// t.n = s.n for each column, with the two prefixes.
std::vector<std::string> Assignments(const dbUtil& d, const Columns& columns, const std::vector<size_t>& indices,
                                     const std::string& left, const std::string& right);
// The lines of a MERGE after its source rows, each ended by a line feed but
// the last: the match on the key ("ON (t.k = s.k)"), the update of the other
// columns, and the insert. Without columns to update the WHEN MATCHED branch
// is left out: such a MERGE inserts what is missing and leaves the rest.
void AppendMergeClause(const dbUtil& d, std::string& sql, const Columns& columns, const UpsertColumns& cls,
                       const std::string& target, const std::string& source);

std::string JoinTexts(const std::vector<std::string>& items, const std::string& sep);

}  // namespace tolvan::sqlutil
