#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlresult/sqlresult.h"

#include <any>
#include <map>
#include <string>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/mapper/mapper.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/util.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "table_data.pb.h"

namespace tolvan::sqlresult {

namespace {

using ::proto_model::ResultCol;
using ::proto_model::ResultRow;
using ::proto_model::ResultWrapper;

// Closes the rows when the reading ends, whichever way: the connection goes
// back to its handle even when a cell or the callback failed.
struct CloseRows {
  sqlx::Rows& rows;
  ~CloseRows() { rows.Close(); }
};

// Each name once: a repeat becomes name-(count+1), and a made-up name that
// was already taken (by an earlier or an earlier made-up column) is made
// unique the same way in turn, so a, a, a-2 read as a, a-2, a-2-2.
void MakeUnique(Cols& cols) {
  std::map<std::string, int> seen;
  for (auto& c : cols) {
    std::string name = c.name();
    while (seen.count(name)) {
      int n = ++seen[name];
      name += "-" + std::to_string(n);
    }
    seen[name] = 1;
    if (name != c.name()) c.set_name(name);
  }
}

mapper::FieldTypeInfoImpl TypeOf(const ResultCol& c) {
  return {static_cast<mapper::FieldFormatType>(c.formattype()), c.type()};
}

// The mapper's holders, made once per result and refilled for every row.
class Cells {
 public:
  Cells(const mapper::MapperApi& m, const std::vector<sqlx::ColumnType>& columns) : m_(m) {
    holders_.reserve(columns.size());
    for (const auto& c : columns) holders_.push_back(m.ValueTypeProvider(c));
  }

  // Renders cell i in the display form; nullopt for SQL NULL.
  std::optional<std::string> Render(size_t i, const mapper::FieldTypeInfo& type, const sqlx::Value& v) {
    return m_.ToStr(type, Hold(i, v), true);
  }

  // Appends cell i to out; false for SQL NULL (out is then as it was).
  bool AppendTo(size_t i, const mapper::FieldTypeInfo& type, const sqlx::Value& v, std::string& out) {
    return m_.AppendStr(type, Hold(i, v), true, out, scratch_);
  }

  // Renders cell i as the row's next cell; a row that was cleared for reuse
  // gives its cells' storage back, so a long result allocates nothing per
  // cell.
  void Append(size_t i, const mapper::FieldTypeInfo& type, const sqlx::Value& v, ResultRow& row) {
    std::string* text = row.add_cols();
    const bool present = m_.ToStrInto(type, Hold(i, v), true, *text);
    if (!present) text->clear();
    row.add_nulls(!present);
  }

 private:
  const std::any& Hold(size_t i, const sqlx::Value& v) {
    if (i >= holders_.size()) holders_.resize(i + 1);
    std::any& h = holders_[i];
    if (auto* held = std::any_cast<sqlx::Value>(&h)) {
      *held = v;  // keeps the holder's text buffer
    } else {
      h = v;
    }
    return h;
  }

  const mapper::MapperApi& m_;
  std::vector<std::any> holders_;
  std::string scratch_;  // for mappers that render a cell before it is appended
};

// The columns' field types; past their end, plain text.
class ColTypes {
 public:
  explicit ColTypes(const Cols& cols) {
    types_.reserve(cols.size());
    for (const auto& c : cols) types_.push_back(TypeOf(c));
  }
  const mapper::FieldTypeInfo& operator[](size_t i) const { return i < types_.size() ? types_[i] : plain_; }

 private:
  std::vector<mapper::FieldTypeInfoImpl> types_;
  const mapper::FieldTypeInfoImpl plain_;
};

std::shared_ptr<mapper::MapperApi> MapperOf(DBType dialect) {
  auto m = sqlutil::GetInstance(dialect)->GetMapper();
  if (!m) throw Error("no value mapper for this database type");
  return m;
}

}  // namespace

Cols GetCols(DBType dialect, bool rowId, const sqlx::Rows& rows) {
  const auto& types = rows.ColumnTypes();
  auto mapper = MapperOf(dialect);
  Cols out;
  for (size_t i = rowId ? 1 : 0; i < types.size(); i++) {
    const auto& t = types[i];
    auto info = mapper->FieldTypeMapper(t.databaseTypeName);
    ResultCol c;
    c.set_name(t.name);
    c.set_fulltype(t.databaseTypeName);
    c.set_type(info.FieldType);
    c.set_formattype(static_cast<int32_t>(info.FormatType));
    if (t.nullable) c.set_nullable(*t.nullable);
    if (t.length) c.set_length(*t.length);
    if (t.precision && t.scale) {
      c.set_precision(*t.precision);
      c.set_scale(*t.scale);
    }
    out.push_back(std::move(c));
  }
  MakeUnique(out);
  return out;
}

void QueryStream(DBType dialect, const Context& ctx, const Cols& cols, sqlx::Rows& rows, size_t batchSize,
                 const std::function<void(Batch& batch)>& onBatch) {
  CloseRows closer{rows};
  auto mapper = MapperOf(dialect);
  Cells cells(*mapper, rows.ColumnTypes());
  const ColTypes types(cols);
  if (batchSize == 0) batchSize = 1;
  Batch batch;
  batch.reserve(batchSize);
  // The rows of the last batch, cleared and filled again for the next.
  Batch spare;
  spare.reserve(batchSize);
  for (;;) {
    ctx.ThrowIfDone();
    bool more;
    try {
      more = rows.Next();
    } catch (...) {
      // The rows read before the server's failure still reach the caller.
      if (!batch.empty()) onBatch(batch);
      throw;
    }
    if (!more) break;
    const auto& values = rows.Values();
    ResultRow row;
    if (!spare.empty()) {
      row = std::move(spare.back());
      spare.pop_back();
      row.Clear();
    }
    for (size_t i = 0; i < values.size(); i++) cells.Append(i, types[i], values[i], row);
    batch.push_back(std::move(row));
    if (batch.size() >= batchSize) {
      onBatch(batch);
      for (auto& r : batch) spare.push_back(std::move(r));
      batch.clear();
    }
  }
  if (!batch.empty()) onBatch(batch);
}

namespace {

// The row that QueryRows read last.
class CurrentRow final : public RowCells {
 public:
  CurrentRow(Cells& cells, const ColTypes& types) : cells_(cells), types_(types) {}
  void Set(const std::vector<sqlx::Value>& values) { values_ = &values; }
  size_t Size() const override { return values_->size(); }
  bool AppendTo(size_t i, std::string& out) const override {
    return cells_.AppendTo(i, types_[i], (*values_)[i], out);
  }

 private:
  Cells& cells_;
  const ColTypes& types_;
  const std::vector<sqlx::Value>* values_ = nullptr;
};

}  // namespace

void QueryRows(DBType dialect, const Context& ctx, const Cols& cols, sqlx::Rows& rows,
               const std::function<void(const RowCells& row)>& onRow) {
  CloseRows closer{rows};
  auto mapper = MapperOf(dialect);
  Cells cells(*mapper, rows.ColumnTypes());
  const ColTypes types(cols);
  CurrentRow row(cells, types);
  for (;;) {
    if (ctx.Done()) ctx.ThrowIfDone();
    if (!rows.Next()) break;
    row.Set(rows.Values());
    onRow(row);
  }
}

ResultWrapper QueryToList(DBType dialect, bool rowId, sqlx::Rows& rows) {
  CloseRows closer{rows};
  ResultWrapper w;
  Cols cols = GetCols(dialect, rowId, rows);
  auto mapper = MapperOf(dialect);
  const auto& columns = rows.ColumnTypes();
  Cells cells(*mapper, columns);
  const ColTypes types(cols);
  const mapper::FieldTypeInfoImpl rowIdType(mapper::FieldFormatType::RowId,
                                            rowId && !columns.empty() ? columns[0].name : "");
  for (auto& c : cols) *w.add_cols() = std::move(c);
  const size_t first = rowId ? 1 : 0;
  while (rows.Next()) {
    const auto& values = rows.Values();
    ResultRow* row = w.add_rows();
    if (rowId && !values.empty()) {
      if (auto id = cells.Render(0, rowIdType, values[0])) row->set_rowid(std::move(*id));
    }
    for (size_t i = first; i < values.size(); i++) {
      size_t k = i - first;
      cells.Append(i, types[k], values[i], *row);
    }
  }
  return w;
}

}  // namespace tolvan::sqlresult
