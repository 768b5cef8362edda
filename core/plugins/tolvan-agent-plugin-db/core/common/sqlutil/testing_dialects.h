// Small dialects for the tests of this package: just enough quoting and
// placeholders to drive the facade and the builders, and the splitter
// settings of the MySQL, PostgreSQL, Oracle and SQL Server families. The
// real dialect utilities live in their own packages.
#pragma once

#include <fmt/format.h>

#include <mutex>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/sqlutil.h"

namespace tolvan::sqlutil::testdialects {

enum class Family { MySQL, PostgreSQL, Oracle, SqlServer };

inline statement Block(const char32_t* kw) {
  statement s;
  s.block = kw;
  return s;
}

class TestDialect : public dbUtil {
 public:
  TestDialect(Family family, DBType self) : family_(family), self_(self) {}

  Arg DecodeValue(const Value& v, const mapper::FieldTypeInfo& t) const override {
    if (!v) return std::monostate{};
    if (t.GetFormatType() == mapper::FieldFormatType::Boolean) return int64_t{*v == "1" ? 1 : 0};
    return *v;
  }
  EchoSqlResult EchoSql(const std::string& sql, const std::vector<EchoSqlParam>& params) const override {
    EchoSqlResult out;
    size_t markers = 0, i = 0;
    std::string nativeSql;
    for (size_t pos = 0;;) {
      size_t at = sql.find(echoSqlReg, pos);
      std::string piece = sql.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
      out.echo += piece;
      nativeSql += piece;
      if (at == std::string::npos) break;
      markers++;
      if (i < params.size()) out.echo += EscapeValue(params[i].Value, params[i].ParamType);
      nativeSql += family_ == Family::PostgreSQL ? "$" + std::to_string(i + 1) : "?";
      i++;
      pos = at + echoSqlReg.size();
    }
    if (markers > params.size())
      throw Error(fmt::format("expected {} params, actual {} params", markers, params.size()));
    out.native = nativeSql;
    for (auto& p : params) out.args.push_back(DecodeValue(p.Value, p.ParamType));
    return out;
  }
  std::string EscapeFieldName(const std::string& name) const override {
    char q = family_ == Family::MySQL ? '`' : '"';
    std::string out(1, q);
    for (char c : name) {
      if (c == q) out.push_back(q);
      out.push_back(c);
    }
    out.push_back(q);
    return out;
  }
  std::string EscapeStrValue(const std::string& text) const override {
    return "'" + singleQuoteReplacer2().Replace(text) + "'";
  }
  std::string EscapeValue(const Value& v, const mapper::FieldTypeInfo& t) const override {
    if (!v) return "NULL";
    auto f = t.GetFormatType();
    if (f == mapper::FieldFormatType::Number || f == mapper::FieldFormatType::Integer) {
      auto s = std::string(strutil::TrimSpace(*v));
      return s.empty() ? "NULL" : s;
    }
    return EscapeStrValue(*v);
  }
  std::string GetDisableForeignKey(bool, const std::string&) const override { return ""; }
  std::string GetDropIfExists(const std::string&, const std::string& table) const override {
    return "DROP TABLE IF EXISTS " + EscapeFieldName(table) + ";";
  }
  std::string GetInitSchemaSql(const std::string&) const override { return ""; }
  std::string GetInsertDefault() const override { return "DEFAULT"; }
  std::string GetInsertSQL(const std::string& schema, const std::string& table, bool, const Columns& columns,
                           const Rows& rows) const override {
    return genStandardInsertSQL(*GetInstance(self_), "INSERT INTO", schema, table, columns, rows);
  }
  std::pair<std::string, std::vector<Arg>> GetInsertSQLWithDefaults(const std::string& schema,
                                                                    const std::string& table, bool,
                                                                    const Columns& columns,
                                                                    const TextRows& rows) const override {
    return genStandardInsertSQLWithDefaults(*GetInstance(self_), "INSERT INTO", schema, table, columns, rows);
  }
  std::pair<std::string, std::vector<Arg>> GetInsertSQLWithParams(const std::string& schema,
                                                                  const std::string& table, bool,
                                                                  const Columns& columns,
                                                                  const Rows& rows) const override {
    return genStandardInsertSQLWithParams(*GetInstance(self_), "INSERT INTO", schema, table, columns, rows);
  }
  std::string GetOptimalExecBegin(const std::string&) const override { return ""; }
  std::string GetPageSql(int64_t page, int64_t size) const override {
    return fmt::format("LIMIT {} OFFSET {}", size, size * (page - 1));
  }
  std::string GetRowIdName() const override { return ""; }
  std::string GetSetValue(const Value& v, const mapper::FieldTypeInfo& t) const override { return EscapeValue(v, t); }
  std::string GetSetVar(const mapper::FieldTypeInfo&, bool native) const override {
    return native ? "?" : std::string(echoSqlReg);
  }
  std::string GetSqlBegin(const std::string&) const override { return ""; }
  std::string GetSqlEnd(const std::string&) const override { return ""; }
  std::string GetWhere(const std::string& c, const Value& v, const mapper::FieldTypeInfo& t) const override {
    return EscapeFieldName(c) + " = " + EscapeValue(v, t);
  }
  std::pair<std::string, Arg> GetWhereNativeVar(const std::string& c, const Value& v,
                                                const mapper::FieldTypeInfo& t) const override {
    return {EscapeFieldName(c) + " = ?", DecodeValue(v, t)};
  }
  std::pair<std::string, std::optional<EchoSqlParam>> GetWhereVar(const std::string& c, const Value& v,
                                                                  const mapper::FieldTypeInfo& t) const override {
    return {EscapeFieldName(c) + " = ${}", EchoSqlParam{v, mapper::FieldTypeInfoImpl::Of(t)}};
  }

  void Init(splitConfig& cfg) const override {
    auto set = [&cfg](statement s) { cfg.statementBlockMap->Set(s.block, s); };
    auto repeat = [](const char32_t* kw, std::vector<std::string> ends = {}) {
      statement s = Block(kw);
      s.repeat = true;
      s.endBlocks = std::move(ends);
      return s;
    };
    switch (family_) {
      case Family::MySQL: {
        statement begin = Block(U"begin");
        begin.mustNextEndBlocks = {"transaction"};
        begin.endBlocks = {"end", "commit", "rollback"};
        set(begin);
        statement delimiter = repeat(U"delimiter");
        delimiter.mysqlDelimiter = true;
        set(delimiter);
        set(repeat(U"case"));
        set(repeat(U"if", {"exists", "not exists"}));
        set(repeat(U"loop"));
        set(repeat(U"while"));
        cfg.allowVersionComment = true;
        break;
      }
      case Family::PostgreSQL: {
        statement begin = Block(U"begin");
        begin.mustNextEndBlocks = {"transaction"};
        begin.endBlocks = {"end", "commit", "rollback"};
        set(begin);
        for (auto tag : {U"$$", U"$function$", U"$procedure$"}) {
          statement s = Block(tag);
          s.plDelimiter = true;
          set(s);
        }
        set(repeat(U"case"));
        set(repeat(U"if", {"exists", "not exists"}));
        set(repeat(U"loop"));
        set(repeat(U"while"));
        cfg.allowClientCommand = true;
        cfg.standardConformingStrings = true;
        break;
      }
      case Family::Oracle: {
        cfg.allowRemComment = true;
        cfg.allowSlashSplit = true;
        cfg.allowCommentSign = false;
        for (auto kw : {U"create or replace function", U"create function", U"create or replace procedure",
                        U"create procedure"}) {
          statement s = Block(kw);
          s.oracleRoutine = true;
          s.forceEnd = true;
          set(s);
        }
        for (auto kw : {U"begin", U"declare", U"case"}) {
          statement s = Block(kw);
          s.endBlocks = {"end"};
          set(s);
        }
        set(repeat(U"if", {"exists", "not exists"}));
        set(repeat(U"loop"));
        set(repeat(U"while"));
        set(repeat(U"for"));
        break;
      }
      case Family::SqlServer: {
        cfg.allowCommentSign = false;
        statement go = Block(U"go");
        go.forceEnd = true;
        set(go);
        statement begin = Block(U"begin");
        begin.mustNextEndBlocks = {"tran", "transaction", "distributed"};
        begin.endBlocks = {"end"};
        set(begin);
        statement cs = Block(U"case");
        cs.endBlocks = {"end"};
        set(cs);
        break;
      }
    }
  }
  std::string ReplaceToNativeParams(const std::string& sql, bool allowCommentSign) const override {
    if (family_ != Family::PostgreSQL) return sql;
    return replaceParamSymbol(sql, allowCommentSign, [](int i) { return "$" + std::to_string(i + 1); });
  }
  bool SupportBatchInsert() const override { return true; }
  bool SupportDbSchema() const override { return family_ == Family::PostgreSQL; }
  bool SupportPrepare() const override { return true; }

 private:
  Family family_;
  DBType self_;
};

class TestMapper : public mapper::MapperApi {
 public:
  mapper::FieldTypeInfoImpl FieldTypeMapper(const std::string& name) const override {
    return {name == "INT" ? mapper::FieldFormatType::Integer : mapper::FieldFormatType::Text, name};
  }
  std::optional<std::string> ToStr(const mapper::FieldTypeInfo&, const std::any& v, bool) const override {
    return strutil::ToStr(v);
  }
  std::any ValueTypeProvider(const sqlx::ColumnType&) const override { return std::string(); }
};

// A column of a test table.
class TestColumn : public ColumnBase {
 public:
  TestColumn(std::string name, mapper::FieldFormatType f, std::string type, bool immutable = false,
             bool primary = false)
      : name_(std::move(name)), format_(f), type_(std::move(type)), immutable_(immutable), primary_(primary) {}
  std::string GetFieldType() const override { return type_; }
  mapper::FieldFormatType GetFormatType() const override { return format_; }
  std::string GetComment() const override { return ""; }
  std::optional<std::string> GetDefault() const override { return std::nullopt; }
  std::vector<std::string> GetEnums() const override { return {}; }
  std::string GetFullType() const override { return type_; }
  int GetLength() const override { return 0; }
  std::string GetName() const override { return name_; }
  std::optional<int> GetPriPosition() const override { return primary_ ? std::optional<int>(1) : std::nullopt; }
  int GetScale() const override { return 0; }
  std::string GetSchema() const override { return ""; }
  bool IsImmutable() const override { return immutable_; }
  bool IsNullable() const override { return true; }
  bool IsPrimaryKey() const override { return primary_; }
  bool IsUniqueKey() const override { return false; }

 private:
  std::string name_;
  mapper::FieldFormatType format_;
  std::string type_;
  bool immutable_, primary_;
};

// Registers the families the way the dialect packages do: MySQL serves the
// MySQL family, PostgreSQL serves openGauss, KingbaseES has its own entry
// with the PostgreSQL rules, and the Oracle utility serves Oracle and DM.
inline void RegisterTestDialects() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto mapper = [] { return std::make_shared<TestMapper>(); };
    struct Reg {
      DBType type;
      Family family;
    };
    for (auto r : {Reg{DBType::MySQL, Family::MySQL}, Reg{DBType::PostgreSQL, Family::PostgreSQL},
                   Reg{DBType::KingbaseES, Family::PostgreSQL}, Reg{DBType::SqlServer, Family::SqlServer}}) {
      RegisterMapper(r.type, mapper);
      RegisterDbUtil(r.type, [r] { return std::make_shared<TestDialect>(r.family, r.type); });
    }
    auto oracle = std::make_shared<TestDialect>(Family::Oracle, DBType::Oracle);
    for (auto t : {DBType::Oracle, DBType::Dameng}) {
      RegisterMapper(t, mapper);
      RegisterDbUtil(t, [oracle] { return oracle; });
    }
  });
}

}  // namespace tolvan::sqlutil::testdialects
