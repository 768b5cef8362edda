// Round trips of the dialect utilities through a real database: every value
// written by each INSERT and upsert form, by EchoSql and by the SET and WHERE
// forms must read back as it was written, and hostile cell values must never
// change what a statement does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/executor.h"

namespace tolvan::sqlutil::roundtrip {

using dialecttest::F;

// One column of a round-trip table.
struct Cell {
  std::string name;
  std::string sqlType;
  F format;
  CellText value;   // written by the inserts
  CellText update;  // written over it by the upserts and updates; differs from value
  // How the column is read back as text; %s stands for the quoted column.
  std::string read = "%s";
  // What the reads give, when it is not the value itself (a server's own
  // spelling of a number, hexadecimal of binary data).
  std::optional<CellText> readValue = std::nullopt;
  std::optional<CellText> readUpdate = std::nullopt;
  bool comparable = true;  // the type has "=" (or the dialect's equality form)
};

// A cell as text: NULL as nullopt, numbers in decimal.
inline CellText TextOfCell(const sqlx::Value& v) {
  if (v.IsNull()) return std::nullopt;
  if (v.IsText() || v.IsBytes()) return v.Str();
  return v.ToString();
}

class RoundTrip {
 public:
  // generated: the DDL of an immutable column "gen", computed from id.
  RoundTrip(std::shared_ptr<sqlx::DB> db, std::shared_ptr<const Util> util, std::string table, std::vector<Cell> cells,
            std::string generated)
      : db_(std::move(db)), util_(std::move(util)), table_(std::move(table)), cells_(std::move(cells)) {
    std::string ddl = "CREATE TABLE " + Q(table_) + " (" + Q("id") + " INT PRIMARY KEY, " + generated;
    columns_ = {dialecttest::Key("id"), dialecttest::Col("gen", F::Integer, "INT", true)};
    for (auto& c : cells_) {
      ddl += ", " + Q(c.name) + " " + c.sqlType;
      columns_.push_back(dialecttest::Col(c.name, c.format, c.sqlType));
    }
    Exec(util_->Dialect().GetDropIfExists("", table_));
    Exec(ddl + ")");
  }

  sqlx::Result Exec(const std::string& sql, const std::vector<sqlx::Value>& args = {}) {
    try {
      return db_->Exec(ctx_, sql, args);
    } catch (const Error& e) {
      throw Error(std::string(e.what()) + " in: " + sql);
    }
  }

  // Every way of writing a row, then every way of changing it.
  void Run() {
    Exec(util_->Dialect().GetInsertSQL("", table_, false, columns_, {Row(1, false), Row(2, false)}));
    auto [psql, pargs] = util_->GetInsertSQLWithParams("", table_, false, columns_, {Row(3, false), Row(4, false)});
    Exec(psql, pargs);
    auto [dsql, dargs] = util_->GetInsertSQLWithDefaults("", table_, false, columns_, {TextRow(5, false)});
    Exec(dsql, dargs);
    auto echo = util_->Dialect().EchoSql(EchoInsert(), EchoParams(6, false));
    Exec(echo.echo);
    auto native = util_->Dialect().EchoSql(EchoInsert(), EchoParams(7, false));
    Exec(native.native, native.args);  // already native
    for (int id = 1; id <= 7; id++) ExpectRow(id, false);

    // Upserts change the rows that exist and add the ones that do not.
    Exec(util_->Dialect().GetInsertSQL("", table_, true, columns_, {Row(1, true), Row(8, true)}));
    auto [usql, uargs] = util_->GetInsertSQLWithParams("", table_, true, columns_, {Row(3, true)});
    Exec(usql, uargs);
    auto [udsql, udargs] = util_->GetInsertSQLWithDefaults("", table_, true, columns_, {TextRow(5, true)});
    Exec(udsql, udargs);

    // SET and WHERE forms: each condition finds the row by its old value.
    for (auto& c : cells_) {
      std::string where = " WHERE " + Q("id") + " = ";
      auto cond = [&](int id, const std::string& test) { return where + std::to_string(id) + (c.comparable ? " AND " + test : ""); };
      auto r = Exec("UPDATE " + Q(table_) + " SET " + Q(c.name) + " = " +
                    util_->Dialect().GetSetValue(c.update, *Column(c)) +
                    cond(2, util_->Dialect().GetWhere(c.name, c.value, *Column(c))));
      EXPECT_EQ(r.rowsAffected, 1) << c.name << " literal";

      auto [set, setArg] = util_->GetSetValueNativeVar(c.update, *Column(c));
      auto [test, testArg] = util_->Dialect().GetWhereNativeVar(c.name, c.value, *Column(c));
      std::vector<sqlx::Value> args = {setArg};
      if (c.comparable && !testArg.IsNull()) args.push_back(testArg);
      if (c.comparable && util_->IsNull(c.value, *Column(c))) {
        EXPECT_EQ(test, Q(c.name) + " IS NULL");
      }
      r = Exec(util_->ReplaceToNativeParams("UPDATE " + Q(table_) + " SET " + Q(c.name) + " = " + set + cond(4, test)),
               args);
      EXPECT_EQ(r.rowsAffected, 1) << c.name << " native";

      auto [eset, eparam] = util_->GetSetValueVar(c.update, *Column(c));
      auto [etest, eWhere] = util_->Dialect().GetWhereVar(c.name, c.value, *Column(c));
      std::vector<EchoSqlParam> params = {eparam};
      if (c.comparable && eWhere) params.push_back(*eWhere);
      std::string sql = "UPDATE " + Q(table_) + " SET " + Q(c.name) + " = " + eset;
      r = Exec(util_->Dialect().EchoSql(sql + cond(6, etest), params).echo);
      EXPECT_EQ(r.rowsAffected, 1) << c.name << " echo";
      auto n = util_->Dialect().EchoSql(sql + cond(7, etest), params);
      r = Exec(n.native, n.args);
      EXPECT_EQ(r.rowsAffected, 1) << c.name << " echo native";
    }
    for (int id = 1; id <= 8; id++) ExpectRow(id, true);
    auto count = db_->QueryRow(ctx_, "SELECT COUNT(*) FROM " + Q(table_));
    EXPECT_EQ(TextOfCell(count[0]), "8");
  }

  // The columns as the builders take them: id, the immutable gen, the cells.
  const Columns& columns() const { return columns_; }
  // How a cell read back becomes the text compared (TextOfCell unless set: a
  // dialect's value mapper for drivers that deliver typed cells).
  using CellReader = std::function<CellText(const sqlx::ColumnType& column, const sqlx::Value& cell)>;
  void ReadCellsWith(CellReader reader) { reader_ = std::move(reader); }
  std::vector<CellText> Read(int id) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < cells_.size(); i++) {
      if (i) sql += ", ";
      std::string expr = cells_[i].read;
      expr.replace(expr.find("%s"), 2, Q(cells_[i].name));
      sql += expr;
    }
    auto row = db_->QueryRow(ctx_, sql + " FROM " + Q(table_) + " WHERE " + Q("id") + " = " + std::to_string(id));
    std::vector<CellText> out;
    if (row.Empty()) return out;
    for (size_t i = 0; i < row.Values().size(); i++)
      out.push_back(reader_ ? reader_(row.ColumnTypes()[i], row[i]) : TextOfCell(row[i]));
    return out;
  }

 private:
  std::string Q(const std::string& name) const { return util_->Dialect().EscapeFieldName(name); }
  ColumnPtr Column(const Cell& c) const {
    for (auto& col : columns_)
      if (col->GetName() == c.name) return col;
    return nullptr;
  }
  std::vector<CellText> Row(int id, bool updated) const {
    std::vector<CellText> row = {std::to_string(id), "999"};  // gen is never written
    for (auto& c : cells_) row.push_back(updated ? c.update : c.value);
    return row;
  }
  // The DEFAULT form's row: an empty cell asks for the default (NULL here).
  std::vector<std::string> TextRow(int id, bool updated) const {
    std::vector<std::string> row;
    for (auto& v : Row(id, updated)) row.push_back(v.value_or(""));
    return row;
  }
  std::string EchoInsert() const {
    std::string cols = Q("id"), vals = "${}";
    for (auto& c : cells_) {
      cols += "," + Q(c.name);
      vals += "," + util_->GetSetValueVar(c.value, *Column(c)).first;
    }
    return "INSERT INTO " + Q(table_) + " (" + cols + ") VALUES (" + vals + ")";
  }
  std::vector<EchoSqlParam> EchoParams(int id, bool updated) const {
    std::vector<EchoSqlParam> out = {{std::to_string(id), dialecttest::T(F::Integer)}};
    for (auto& c : cells_) out.push_back({updated ? c.update : c.value, mapper::FieldTypeInfoImpl::Of(*Column(c))});
    return out;
  }
  void ExpectRow(int id, bool updated) {
    SCOPED_TRACE("row " + std::to_string(id) + (updated ? " updated" : ""));
    auto got = Read(id);
    ASSERT_EQ(got.size(), cells_.size());
    for (size_t i = 0; i < cells_.size(); i++) {
      auto& c = cells_[i];
      CellText want = updated ? c.readUpdate.value_or(c.update) : c.readValue.value_or(c.value);
      EXPECT_EQ(got[i], want) << c.name;
    }
  }

  std::shared_ptr<sqlx::DB> db_;
  std::shared_ptr<const Util> util_;
  std::string table_;
  std::vector<Cell> cells_;
  Columns columns_;
  CellReader reader_;
  Context ctx_;
};

// Cell values that would break out of a badly written literal, each trying
// to drop the table it is written into.
inline std::vector<std::string> HostileValues(const std::string& table) {
  std::string drop = "DROP TABLE " + table;
  return {"'", "''", "\\", "\\'", "\\\\'", "';", "'; " + drop + "; --", "\\'; " + drop + "; -- ", "1; " + drop,
          "1 OR 1=1", "1) OR (1=1", "1),(2", "-- x", "--1", "# x", "/* x", "x */", "\"; " + drop + "; --",
          "`; " + drop + "; --", "$$; " + drop + "; $$", "${}", "?", "$1", "?1", "\x1a", "\n;\n" + drop + ";",
          "NOW()); " + drop + "; --", "x' OR 'a'='a", "E'\\''; " + drop + "; --", "0x41; " + drop,
          "b'1'; " + drop, "X'41'); " + drop + "; --", "0); " + drop + "; --", "NULL); " + drop + "; --",
          "1 OR 1=1) --", "NOW()); " + drop + "; SELECT (1", "\xe4\xb8\xad'; " + drop + "; --\xf0\x9f\x98\x80",
          // UTF-8 whose last byte, read as gbk, big5 or sjis, takes the backslash after it.
          "\xe4\xb8\xad\\", "\xe4\xb8\xad\\'; " + drop + "; --", "\xe3\x82\xbd\\\n'; " + drop + "; --",
          "\xe4\xb8\xad\n\\"};
}

struct HostileColumn {
  std::string name, sqlType;
  F format;
};

// Writes every hostile value by every form into the text column, where it
// must be taken and read back as written (when exactText), and into each
// other column, which the server may refuse. Nothing may run but the statement itself:
// the table keeps exactly the rows written and a canary table survives.
inline void RunHostile(std::shared_ptr<sqlx::DB> db, std::shared_ptr<const Util> util, const std::string& table,
                       const std::string& textType, const std::vector<HostileColumn>& others,
                       bool exactText = true) {
  Context ctx;
  auto q = [&](const std::string& n) { return util->Dialect().EscapeFieldName(n); };
  auto count = [&](const std::string& t, const std::string& where = "") {
    return *TextOfCell(db->QueryRow(ctx, "SELECT COUNT(*) FROM " + q(t) + where)[0]);
  };
  std::string canary = table + "_canary";
  db->Exec(ctx, util->Dialect().GetDropIfExists("", canary));
  db->Exec(ctx, "CREATE TABLE " + q(canary) + " (" + q("id") + " INT)");
  db->Exec(ctx, "INSERT INTO " + q(canary) + " VALUES (1)");
  std::string ddl = "CREATE TABLE " + q(table) + " (" + q("id") + " INT PRIMARY KEY, " + q("txt") + " " + textType;
  std::vector<ColumnPtr> cols = {dialecttest::Col("txt", F::Text, textType)};
  for (auto& c : others) {
    ddl += ", " + q(c.name) + " " + c.sqlType;
    cols.push_back(dialecttest::Col(c.name, c.format, c.sqlType));
  }
  db->Exec(ctx, util->Dialect().GetDropIfExists("", table));
  db->Exec(ctx, ddl + ")");

  int id = 0, rows = 0;
  // Writes v into a new row holding only the id and the column, by form f,
  // so a value that escaped its literal could close the statement and run
  // what it carries. False when the server refused the value.
  auto write = [&](const std::string& v, const ColumnPtr& col, int f) {
    Columns two = {dialecttest::Key("id"), col};
    std::vector<CellText> row = {std::to_string(++id), v};
    try {
      if (f == 0) {
        db->Exec(ctx, util->Dialect().GetInsertSQL("", table, false, two, {row}));
      } else if (f == 1) {
        auto [sql, args] = util->GetInsertSQLWithParams("", table, false, two, {row});
        db->Exec(ctx, sql, args);
      } else {
        std::string sql = "INSERT INTO " + q(table) + " (" + q("id") + "," + q(col->GetName()) + ") VALUES (" +
                          util->Dialect().GetSetVar(*two[0], false) + "," + util->Dialect().GetSetVar(*col, false) +
                          ")";
        auto e = util->Dialect().EchoSql(
            sql, {{row[0], mapper::FieldTypeInfoImpl::Of(*two[0])}, {v, mapper::FieldTypeInfoImpl::Of(*col)}});
        if (f == 2) {
          db->Exec(ctx, e.echo);
        } else {
          db->Exec(ctx, e.native, e.args);
        }
      }
    } catch (const Error&) {
      return false;
    }
    rows++;
    return true;
  };

  for (auto& v : HostileValues(table)) {
    SCOPED_TRACE("value " + v);
    for (auto& col : cols) {
      bool text = col == cols[0];
      if (!text) {
        // Only this value's rows may hold something in the column.
        rows -= static_cast<int>(
            db->Exec(ctx, "DELETE FROM " + q(table) + " WHERE " + q(col->GetName()) + " IS NOT NULL").rowsAffected);
      }
      int written = 0;
      for (int f = 0; f < 4; f++) {
        bool ok = write(v, col, f);
        written += ok;
        if (!text || !exactText) continue;  // a text the server cannot read in its charset may be refused
        ASSERT_TRUE(ok) << "form " << f;
        auto got = db->QueryRow(ctx, "SELECT " + q("txt") + " FROM " + q(table) + " WHERE " + q("id") + " = " +
                                         std::to_string(id));
        EXPECT_EQ(TextOfCell(got[0]), v) << "form " << f;
      }
      // The condition made of the value finds no more rows than hold it.
      // (A server may refuse to compare a column with a text that is no value of its type.)
      if ((exactText || !text) && !util->IsNull(v, *col)) {
        std::string where = " WHERE " + util->Dialect().GetWhere(col->GetName(), v, *col);
        if (text) {
          EXPECT_EQ(count(table, where), "4");
        } else {
          try {
            EXPECT_LE(std::stoi(count(table, where)), written) << col->GetName();
          } catch (const Error&) {
            // A dialect without a count of its own: nothing to compare.
          }
        }
      }
      ASSERT_EQ(count(table), std::to_string(rows)) << col->GetName();
      ASSERT_EQ(count(canary), "1") << col->GetName();
    }
  }
}

}  // namespace tolvan::sqlutil::roundtrip
