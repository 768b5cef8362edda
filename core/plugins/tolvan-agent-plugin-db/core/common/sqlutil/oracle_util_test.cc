
/*
 * Pins the exact SQL texts and driver arguments of the Oracle dialect, mostly by comparing whole
 * strings, so a changed space or quote already fails. Most tests ask DialectOf for the dialect and
 * call it directly, while the script test builds a utility for Oracle and one for Dameng and
 * expects the same from both. T turns a format into the type info the methods take, and ArgText
 * turns a driver argument into a tagged text such as "s:x" or "b:000102". The expectations concern
 * what is written, not what a server makes of it.
 */
#include <gtest/gtest.h>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/dialect_testing.h"

namespace tolvan::sqlutil {
namespace {

using namespace dialecttest;

TEST(OracleUtilTest, Names) {
  const dbUtil& d = DialectOf(DBType::Oracle);
  EXPECT_EQ(d.EscapeFieldName("ROWID"), "ROWID");
  // Only the upper-case spelling is exempt from quoting; these two are ordinary names.
  EXPECT_EQ(d.EscapeFieldName("rowid"), "\"rowid\"");
  EXPECT_EQ(d.EscapeFieldName("RowId"), "\"RowId\"");
  EXPECT_EQ(d.EscapeFieldName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(d.EscapeFieldName("a\\b"), "\"a\\b\"");
  EXPECT_EQ(d.EscapeStrValue("it's"), "'it''s'");
  // The table's full name, as the statements that name it whole write it.
  EXPECT_NE(d.GetDropIfExists("", "T").find("|| '\"T\"';"), std::string::npos);
  EXPECT_NE(d.GetDropIfExists("S", "T").find("|| '\"S\".\"T\"';"), std::string::npos);
}

TEST(OracleUtilTest, Literals) {
  std::vector<LiteralCase> cases;
  // Absent is NULL for every format; an empty text is NULL except for the
  // text-like ones and binary (no bytes).
  for (int f = 0; f <= 14; f++) {
    auto format = static_cast<F>(f);
    // The formats that reach the default branch of EscapeValue, where an empty text stays a quoted
    // ''. A format moved into a branch of its own may have to leave this list.
    bool quoted = format == F::Text || format == F::Time || format == F::Enum || format == F::Bit ||
                  format == F::RowId;
    cases.push_back({std::nullopt, format, "NULL"});
    cases.push_back({"", format, quoted ? "''" : format == F::Binary ? "HEXTORAW('')" : "NULL"});
  }
  // Contrasting pairs matter here: two spaces are NULL as a Number but stay a literal as Text or
  // Date, and "true" stands bare as a Boolean while "yes" is quoted.
  std::vector<LiteralCase> more = {
      {"  ", F::Number, "NULL"},
      {"  ", F::Text, "'  '"},
      {"  ", F::Date, "'  '"},
      {"  ", F::DateTime, "'  '"},
      {" 42 ", F::Integer, "42"},
      {"-1.5e3", F::Number, "-1.5e3"},
      {"null", F::Number, "null"},  // the NULL keyword as it stands
      {"1", F::Boolean, "1"},
      {"true", F::Boolean, "true"},
      {"(1,'a')", F::Composite, "(1,'a')"},
      // Anything else in an unquoted format is a quoted text.
      {"1; DROP TABLE t", F::Integer, "'1; DROP TABLE t'"},
      {"--1", F::Number, "'--1'"},
      {"id", F::Integer, "'id'"},
      {"yes", F::Boolean, "'yes'"},
      {"1), (2", F::Composite, "'1), (2'"},
      {"it's", F::Text, "'it''s'"},
      {"a\\b\n", F::Text, "'a\\b\n'"},
      {" <a/> ", F::Xml, "'<a/>'"},
      {" {\"a\":1} ", F::Json, "'{\"a\":1}'"},
      {" POINT(1 2) ", F::Spatial, "'POINT(1 2)'"},
      {"2020-01-02", F::Date, "'2020-01-02'"},
      // Binary cells carry Base64: the literal holds the bytes.
      {"AAEC", F::Binary, "HEXTORAW('000102')"},
      {"q80=", F::Binary, "HEXTORAW('abcd')"},
      {"!!", F::Binary, "HEXTORAW('')"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  ExpectLiterals(DBType::Oracle, cases);
}

TEST(OracleUtilTest, DriverArguments) {
  // The prefix shows the kind of argument: "i:" an integer, "s:" a text, "b:" bytes written in
  // hex. The Integer " 5 " stays a text with its spaces, whereas a Boolean is trimmed and turned
  // into 1 or 0.
  ExpectArgs(DBType::Oracle, {
      {std::nullopt, F::Text, "NULL"},
      {" 1 ", F::Boolean, "i:1"},
      {"TRUE", F::Boolean, "i:1"},  // as the other dialects write it
      {"0", F::Boolean, "i:0"},
      {"yes", F::Boolean, "i:0"},
      {"  ", F::Boolean, "NULL"},
      {"", F::Boolean, "NULL"},
      {" 5 ", F::Integer, "s: 5 "},
      {" ", F::DateTime, "NULL"},
      {"", F::Xml, "NULL"},
      {"", F::Text, "s:"},
      {"", F::Binary, "b:"},
      {"AAEC", F::Binary, "b:000102"},
      {"AAEC!!!!", F::Binary, "b:000102"},  // the bytes before the fault
      {"", F::Json, "NULL"},
  });
}

TEST(OracleUtilTest, SetValues) {
  const dbUtil& d = DialectOf(DBType::Oracle);
  struct Case {
    CellText value;
    F format;
    std::string want;
  };
  // The tail that both date patterns share, from the comma to the closing parenthesis.
  const std::string ts = ", 'YYYY-MM-DD HH24:MI:SS')";
  // The input is appended to a failure message, with <null> for an absent one, to show which case
  // broke.
  for (auto& c : std::vector<Case>{
           {std::nullopt, F::DateTime, "NULL"},
           {" ", F::DateTime, "NULL"},
           {" sysdate ", F::DateTime, "sysdate"},
           {"SYSTIMESTAMP(3)", F::DateTime, "SYSTIMESTAMP(3)"},
           {"current_date", F::Date, "current_date"},
           {"2020-01-02 03:04:05", F::DateTime, "TO_TIMESTAMP('2020-01-02 03:04:05'" + ts},
           {"2020-01-02 03:04:05", F::Date, "TO_DATE('2020-01-02 03:04:05'" + ts},
           // Expressions the server computes stand raw only as plain calls.
           {"to_timestamp()", F::DateTime, "to_timestamp()"},
           {"TIMESTAMP '2020-01-02 03:04:05'", F::DateTime, "TO_TIMESTAMP('TIMESTAMP ''2020-01-02 03:04:05'''" + ts},
           {"sysdate; DROP TABLE t", F::DateTime, "TO_TIMESTAMP('sysdate; DROP TABLE t'" + ts},
           {"<a/>", F::Xml, "XMLTYPE('<a/>')"},
           {"xmltype('<a/>')", F::Xml, "XMLTYPE('xmltype(''<a/>'')')"},
           {"", F::Xml, "NULL"},
           {"AAEC", F::Binary, "HEXTORAW('000102')"},
           {"", F::Binary, "HEXTORAW('')"},
           {"it's", F::Text, "'it''s'"},
       })
    EXPECT_EQ(d.GetSetValue(c.value, T(c.format)), c.want) << c.value.value_or("<null>");

  EXPECT_EQ(d.GetSetVar(T(F::DateTime), true), "TO_TIMESTAMP(?" + ts);
  // The echo form keeps its "${}" intact inside the pattern.
  EXPECT_EQ(d.GetSetVar(T(F::Date), false), "TO_DATE(${}" + ts);
  EXPECT_EQ(d.GetSetVar(T(F::Text), true), "?");
}

TEST(OracleUtilTest, Conditions) {
  const dbUtil& d = DialectOf(DBType::Oracle);
  EXPECT_EQ(d.GetWhere("ID", std::nullopt, T(F::Integer)), "\"ID\" IS NULL");
  // The text NULL is written as the bare keyword for a number, so it has to be treated like an
  // absent value.
  EXPECT_EQ(d.GetWhere("ID", "NULL", T(F::Integer)), "\"ID\" IS NULL");
  EXPECT_EQ(d.GetWhere("N", "", T(F::Text)), "\"N\" = ''");
  EXPECT_EQ(d.GetWhere("D", "2020-01-02 03:04:05", T(F::DateTime)),
            "\"D\" = TO_TIMESTAMP('2020-01-02 03:04:05', 'YYYY-MM-DD HH24:MI:SS')");

  // An empty Text is a value: it is compared with "=" and handed on as a parameter, unlike the
  // absent one below.
  auto [echo, param] = d.GetWhereVar("N", "", T(F::Text));
  EXPECT_EQ(echo, "\"N\" = ${}");
  ASSERT_TRUE(param);
  EXPECT_EQ(param->Value, "");
  auto [none, noParam] = d.GetWhereVar("N", std::nullopt, T(F::Text));
  EXPECT_EQ(none, "\"N\" IS NULL");
  EXPECT_FALSE(noParam);

  // A date compares through the pattern with the time of day, as it is set.
  EXPECT_EQ(d.GetWhereVar("D", "2020-01-02 03:04:05", T(F::Date)).first,
            "\"D\" = TO_DATE(${}, 'YYYY-MM-DD HH24:MI:SS')");
  auto [native, arg] = d.GetWhereNativeVar("D", "2020-01-02 03:04:05", T(F::Date));
  EXPECT_EQ(native, "\"D\" = TO_DATE(?, 'YYYY-MM-DD HH24:MI:SS')");
  // The argument remains the text as given; the TO_DATE around the marker does the conversion on
  // the server.
  EXPECT_EQ(ArgText(arg), "s:2020-01-02 03:04:05");
  EXPECT_EQ(d.GetWhereNativeVar("T", "x", T(F::DateTime)).first,
            "\"T\" = TO_TIMESTAMP(?, 'YYYY-MM-DD HH24:MI:SS')");
  auto [isNull, nullArg] = d.GetWhereNativeVar("B", std::nullopt, T(F::Binary));
  EXPECT_EQ(isNull, "\"B\" IS NULL");
  EXPECT_EQ(ArgText(nullArg), "NULL");
}

TEST(OracleUtilTest, EchoAndPlaceholders) {
  const dbUtil& d = DialectOf(DBType::Oracle);
  auto p = [](CellText v, F f) { return EchoSqlParam{std::move(v), T(f)}; };
  // One parameter more than there are markers: the surplus shows up in neither text, yet it stays
  // in args as the third entry. Too few parameters fail instead, as checked below.
  auto r = d.EchoSql("a = ${} AND b = ${}", {p("it's", F::Text), p("5", F::Integer), p("AAEC", F::Binary)});
  EXPECT_EQ(r.echo, "a = 'it''s' AND b = 5");
  EXPECT_EQ(r.native, "a = :1 AND b = :2");
  ASSERT_EQ(r.args.size(), 3u);
  EXPECT_EQ(ArgText(r.args[2]), "b:000102");
  EXPECT_EQ(d.EchoSql("${}", {p("AAEC", F::Binary)}).echo, "HEXTORAW('000102')");
  EXPECT_EQ(EchoFailure(d, "${} ${} ${}", {p("1", F::Integer), p("2", F::Integer)}),
            "expected 3 params, actual 2 params");

  // Markers in quotes and comments are neither replaced nor counted, so the first one after the
  // block comment is :2. "#" opens no comment, and the marker behind it becomes :3.
  EXPECT_EQ(d.ReplaceToNativeParams("SELECT ?, '?', \"?\" -- ?\n, /* ? */ ? # ?", false),
            "SELECT :1, '?', \"?\" -- ?\n, /* ? */ :2 # :3");
}

TEST(OracleUtilTest, StatementTexts) {
  const dbUtil& d = DialectOf(DBType::Oracle);
  EXPECT_EQ(d.GetPageSql(1, 100), "OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY");
  EXPECT_EQ(d.GetPageSql(3, 50), "OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY");
  // Compares the block as a whole, line breaks and indentation included.
  EXPECT_EQ(d.GetDropIfExists("", "T"),
            "BEGIN\n   EXECUTE IMMEDIATE 'DROP TABLE ' || '\"T\"';\nEXCEPTION\n   WHEN OTHERS THEN\n      IF SQLCODE != "
            "-942 THEN\n         RAISE;\n      END IF;\nEND;");
  // The apostrophe is doubled by the outer string literal, not by the identifier quotes.
  EXPECT_NE(d.GetDropIfExists("S", "t'1").find("|| '\"S\".\"t''1\"';"), std::string::npos);
  EXPECT_EQ(d.GetRowIdName(), "ROWID");
  EXPECT_EQ(d.GetInsertDefault(), "DEFAULT");
  // These hooks have no Oracle form, so the dialect answers each with an empty text.
  for (auto s : {d.GetDisableForeignKey(true, "S"), d.GetDisableForeignKey(false, ""), d.GetOptimalExecBegin("S"),
                 d.GetSqlBegin("S"), d.GetSqlEnd("S"), d.GetInitSchemaSql("S")})
    EXPECT_EQ(s, "");
  EXPECT_FALSE(d.SupportBatchInsert());
  EXPECT_FALSE(d.SupportDbSchema());
  EXPECT_TRUE(d.SupportPrepare());
}

// Scripts as SQL*Plus runs them: PL/SQL blocks up to their slash line,
// REM lines dropped, "#" an ordinary character.
TEST(OracleUtilTest, SplitsScripts) {
  for (auto type : {DBType::Oracle, DBType::Dameng}) {
    auto util = MakeUtil(type);
    EXPECT_EQ(util->GetCurrentDbType(), type);
    EXPECT_EQ(util->GetDefaultIsolation(), IsolationLevel::Default);
    // Each piece sets a trap: a semicolon in a REM line, "#" and a semicolon inside a string, END
    // IF and END LOOP within a block, a semicolon inside a comment, a bare REM line, and a last
    // statement without a terminator.
    std::string script =
        "REM a remark; not a statement\n"
        "SELECT '#1;' FROM dual;\n"
        "BEGIN\n"
        "  IF x > 0 THEN\n"
        "    FOR i IN 1..3 LOOP NULL; END LOOP;\n"
        "  END IF;\n"
        "  BEGIN NULL; END;\n"
        "END;\n"
        "/\n"
        "CREATE OR REPLACE PROCEDURE p(a NUMBER) IS\n"
        "BEGIN\n"
        "  NULL;\n"
        "END p;\n"
        "/\n"
        "DECLARE v NUMBER; BEGIN v := 1; END;\n"
        "/\n"
        "UPDATE t SET a = 1 /* a comment; */\n"
        "WHERE b = 2\n"
        "/\n"
        "REM\n"
        "SELECT 2 FROM dual";
    // Plain statements lose their semicolon, but PL/SQL blocks keep the one after END, which
    // belongs to their syntax. Slash lines vanish. The comment removed from the UPDATE leaves the
    // space that stood before it.
    EXPECT_EQ(util->Split(script),
              (std::vector<std::string>{
                  "SELECT '#1;' FROM dual",
                  "BEGIN\n  IF x > 0 THEN\n    FOR i IN 1..3 LOOP NULL; END LOOP;\n  END IF;\n  BEGIN NULL; END;\nEND;",
                  "CREATE OR REPLACE PROCEDURE p(a NUMBER) IS\nBEGIN\n  NULL;\nEND p;",
                  "DECLARE v NUMBER; BEGIN v := 1; END;",
                  "UPDATE t SET a = 1 \nWHERE b = 2",
                  "SELECT 2 FROM dual",
              }));
    auto& cfg = util->GetSplitConfig();
    EXPECT_TRUE(cfg.allowRemComment);
    EXPECT_TRUE(cfg.allowSlashSplit);
    EXPECT_FALSE(cfg.allowCommentSign);
    // Not set by the dialect's Init, unlike the three flags above.
    EXPECT_TRUE(cfg.hasMultipleStmt);
    EXPECT_EQ(util->ReplaceToNativeParams("a = ? # ?"), "a = :1 # :2");
  }
}

}  // namespace
}  // namespace tolvan::sqlutil
