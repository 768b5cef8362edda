/*
 * Turns a column list and its rows into the text pieces and bound arguments of a MERGE-style
 * statement. ClassifyUpsertColumns sorts the column indices into classes, and the cell functions
 * take such an index list to render or bind each row in that order. AppendMergeClause then writes
 * the match, update and insert parts from the same classes. Placeholder texts and their arguments
 * come from two separate calls, ParamForms and ParamArgs, which must get the same index list and
 * compact flag or markers and values drift apart.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/upsert_rows.h"

namespace tolvan::sqlutil {

namespace {

// Position of column i among the insertable columns, or npos.
size_t CompactPosition(const Columns& columns, size_t i) {
  if (columns[i]->IsImmutable()) return std::string::npos;
  size_t pos = 0;
  // Counts the writable columns before i. With columns a, g (immutable) and b, column b has index
  // 2 but position 1 in a compact row.
  for (size_t k = 0; k < i; k++)
    if (!columns[k]->IsImmutable()) pos++;
  return pos;
}

}  // namespace

UpsertColumns ClassifyUpsertColumns(const Columns& columns) {
  UpsertColumns c;
  for (size_t i = 0; i < columns.size(); i++) {
    // The two flags are independent. An immutable key id followed by a writable name gives
    // insertable {1}, keys {0}, update {1} and source {0, 1}.
    bool writable = !columns[i]->IsImmutable(), key = columns[i]->IsPrimaryKey();
    if (writable) c.insertable.push_back(i);
    if (key) c.keys.push_back(i);
    if (writable && !key) c.update.push_back(i);
    if (writable || key) c.source.push_back(i);
  }
  return c;
}

CellForms LiteralCells(const Columns& columns, const Rows& rows, const std::vector<size_t>& wanted,
                       const LiteralFunc& literal) {
  static const CellText kNull;
  CellForms out;
  out.rows.reserve(rows.size());
  for (auto& row : rows) {
    auto& forms = out.rows.emplace_back();
    forms.reserve(wanted.size());
    // A null cell with static lifetime lets a short row pass a reference just as a full one does,
    // without copying the cell.
    for (size_t i : wanted) forms.push_back(literal(i < row.size() ? row[i] : kNull, *columns[i]));
  }
  return out;
}

// Only the first row is measured, so all rows of one call must share its layout.
bool CompactRows(const Columns& columns, const Rows& rows) { return !rows.empty() && rows[0].size() < columns.size(); }

bool CompactChangesForms(const Columns& columns, const std::vector<size_t>& wanted) {
  for (size_t i : wanted)
    if (columns[i]->IsImmutable()) return true;
  return false;
}

std::vector<std::string> ParamForms(const dbUtil& d, const Columns& columns, const std::vector<size_t>& wanted,
                                    bool compact) {
  std::vector<std::string> forms;
  forms.reserve(wanted.size());
  for (size_t i : wanted) {
    // This test must agree with the skip in ParamArgs: a NULL written here has no marker, so it
    // must have no argument there.
    if (compact && CompactPosition(columns, i) == std::string::npos)
      forms.push_back("NULL");
    else
      forms.push_back(d.GetSetVar(*columns[i], true));
  }
  return forms;
}

std::vector<sqlx::Value> ParamArgs(const dbUtil& d, const Columns& columns, const Rows& rows,
                                   const std::vector<size_t>& wanted, bool compact) {
  static const CellText kNull;
  std::vector<size_t> positions;
  positions.reserve(wanted.size());
  // The layout is the same for every row, so positions are worked out once instead of recounting
  // the columns for each cell.
  for (size_t i : wanted) positions.push_back(compact ? CompactPosition(columns, i) : i);
  std::vector<sqlx::Value> args;
  args.reserve(rows.size() * wanted.size());
  for (auto& row : rows) {
    for (size_t k = 0; k < wanted.size(); k++) {
      size_t p = positions[k];
      if (p == std::string::npos) continue;  // written as NULL, no marker
      args.push_back(d.DecodeValue(p < row.size() ? row[p] : kNull, *columns[wanted[k]]));
    }
  }
  return args;
}

CellForms DefaultCells(const dbUtil& d, const Columns& columns, const TextRows& rows,
                       const std::vector<size_t>& wanted) {
  CellForms out;
  out.rows.reserve(rows.size());
  out.args.reserve(rows.size() * wanted.size());
  for (auto& row : rows) {
    auto& forms = out.rows.emplace_back();
    forms.reserve(wanted.size());
    for (size_t i : wanted) {
      // Which cells become NULL differs from row to row, so the forms are kept per row here, while
      // ParamForms makes one list for all. Arguments are appended row by row in marker order.
      if (i >= row.size() || row[i].empty()) {
        forms.push_back("NULL");
        continue;
      }
      forms.push_back(d.GetSetVar(*columns[i], true));
      out.args.push_back(d.DecodeValue(row[i], *columns[i]));
    }
  }
  return out;
}

std::vector<std::string> ColumnNames(const dbUtil& d, const Columns& columns, const std::vector<size_t>& indices,
                                     const std::string& prefix) {
  std::vector<std::string> names;
  names.reserve(indices.size());
  for (size_t i : indices) names.push_back(prefix + d.EscapeFieldName(columns[i]->GetName()));
  return names;
}

std::vector<std::string> Assignments(const dbUtil& d, const Columns& columns, const std::vector<size_t>& indices,
                                     const std::string& left, const std::string& right) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (size_t i : indices) {
    std::string name = d.EscapeFieldName(columns[i]->GetName());
    // Only the prefixes differ between the sides: "t." and "s." with a column id in double quotes
    // give t."id" = s."id".
    out.push_back(left + name + " = " + right + name);
  }
  return out;
}

void AppendMergeClause(const dbUtil& d, std::string& sql, const Columns& columns, const UpsertColumns& cls,
                       const std::string& target, const std::string& source) {
  sql += "ON (" + JoinTexts(Assignments(d, columns, cls.keys, target, source), " AND ") + ")\n";
  if (!cls.update.empty()) {
    sql += "WHEN MATCHED THEN\n  UPDATE SET ";
    sql += JoinTexts(Assignments(d, columns, cls.update, target, source), ", ");
    sql += "\n";
  }
  // Both lists come from the same indices, so names and values line up. An immutable key takes
  // part in the ON match but is left out here.
  sql += "WHEN NOT MATCHED THEN\n  INSERT (" + JoinTexts(ColumnNames(d, columns, cls.insertable), ", ") + ")\n";
  sql += "  VALUES (" + JoinTexts(ColumnNames(d, columns, cls.insertable, source), ", ") + ")";
}

std::string JoinTexts(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace tolvan::sqlutil
