/*
 * Pins the exact SQL text that the create and update builders give for databases and schemas. The
 * tests fill records in memory and compare whole strings, so clause order, spacing, quoting and
 * statement separators are all part of the contract. The update builders take the wanted state
 * first and the present state second, and the result holds statements only for what differs.
 * Database statements each end in a semicolon and newline, while schema statements are only
 * separated by them.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/postgresql/schema/ddl.h"

#include <gtest/gtest.h>

namespace tolvan::postgresql::schema {
namespace {

// Gives a database whose create statement needs no options. The record's own defaults would not
// do: a ConnLimit of 0 and an AllowConn of false are both written out as options, as the cases
// below show.
Database Plain(const std::string& name) {
  Database d;
  d.Name = name;
  d.ConnLimit = -1;
  d.AllowConn = true;
  return d;
}

TEST(PostgresDdlTest, CreateDatabase) {
  Database d = Plain("d\"x");
  d.Owner = "tolvan";
  d.Encoding = "UTF8";
  d.Collate = d.CType = "C";
  d.Template = "template0";
  d.ConnLimit = 5;
  d.AllowConn = false;
  d.IsTemplate = true;
  d.Comment = "it's";
  // Sets the options together to fix their order. The quote in the name is doubled inside the
  // identifier, the one in the comment inside the literal, and the comment is a statement of its
  // own because CREATE DATABASE has no clause for it.
  EXPECT_EQ(GetCreateDbSql(d),
            "CREATE DATABASE \"d\"\"x\" WITH OWNER= \"tolvan\" ENCODING='UTF8' LC_COLLATE='C' LC_CTYPE='C' "
            "TEMPLATE=\"template0\" CONNECTION LIMIT=5 ALLOW_CONNECTIONS=FALSE IS_TEMPLATE=TRUE;\n"
            "COMMENT ON DATABASE \"d\"\"x\" IS 'it''s';\n");
  // With nothing to set, the WITH keyword goes too.
  EXPECT_EQ(GetCreateDbSql(Plain("a")), "CREATE DATABASE \"a\";\n");
  Database zero = Plain("a");
  // Zero is a real limit in PostgreSQL and must be written; only -1 stands for no limit.
  zero.ConnLimit = 0;
  // A comment of white space counts as none, so no COMMENT statement follows.
  zero.Comment = "  ";
  EXPECT_EQ(GetCreateDbSql(zero), "CREATE DATABASE \"a\" WITH CONNECTION LIMIT=0;\n");
  Database owner = Plain("a");
  // An owner gets no such trimming: a single space is quoted and written as a name.
  owner.Owner = " ";
  EXPECT_EQ(GetCreateDbSql(owner), "CREATE DATABASE \"a\" WITH OWNER= \" \";\n");
}

TEST(PostgresDdlTest, UpdateDatabase) {
  Database before = Plain("d1");
  before.OldName = "d1";
  before.Space = "1663";
  before.Comment = "";
  // Comparing a record with itself yields an empty string, not an empty statement.
  EXPECT_EQ(GetUpdateDbSql(before, before), "");
  Database now = before;
  now.Name = "d2";
  now.ConnLimit = 3;
  now.Comment = "new";
  // A blank tablespace differs from "1663" but asks for no move, so no statement may come out of
  // it.
  now.Space = " ";
  // The rename has to come first: it is addressed to d1, and the statements after it use d2, the
  // only name that exists by then.
  EXPECT_EQ(GetUpdateDbSql(now, before),
            "ALTER DATABASE \"d1\" RENAME TO \"d2\";\nALTER DATABASE \"d2\" WITH CONNECTION LIMIT = 3;\n"
            "COMMENT ON DATABASE \"d2\" IS 'new';\n");
  Database cleared = before;
  cleared.Comment = std::nullopt;
  // Changed after cleared was copied, so the two differ in the comment as well: "old" before,
  // absent now.
  before.Comment = "old";
  cleared.AllowConn = false;
  cleared.IsTemplate = true;
  // An absent comment against an existing one becomes IS NULL, which is how PostgreSQL removes a
  // comment. The name is unchanged, so there is no rename and d1 is used throughout.
  EXPECT_EQ(GetUpdateDbSql(cleared, before),
            "ALTER DATABASE \"d1\" ALLOW_CONNECTIONS = FALSE;\nALTER DATABASE \"d1\" IS_TEMPLATE = TRUE;\n"
            "COMMENT ON DATABASE \"d1\" IS NULL;\n");
}

TEST(PostgresDdlTest, Schemas) {
  Schema s;
  s.Name = "s\"1";
  // A single statement carries no closing semicolon, unlike the database texts above.
  EXPECT_EQ(GetCreateSchemaSql(s), "CREATE SCHEMA \"s\"\"1\"");
  s.Comment = "it's";
  s.Owner = "o";
  EXPECT_EQ(GetCreateSchemaSql(s),
            "CREATE SCHEMA \"s\"\"1\";\nCOMMENT ON SCHEMA \"s\"\"1\" IS 'it''s';\nALTER SCHEMA \"s\"\"1\" OWNER TO \"o\"");
  // A blank comment and an empty owner each drop their statement, and the separator with it.
  s.Comment = " ";
  s.Owner = "";
  EXPECT_EQ(GetCreateSchemaSql(s), "CREATE SCHEMA \"s\"\"1\"");

  Schema before;
  before.OldName = before.Name = "a";
  before.Owner = "o";
  before.Comment = "c";
  Schema now = before;
  EXPECT_EQ(GetUpdateSchemaSql(now, before), "");
  now.Name = "b";
  now.Owner = "p";
  now.Comment = std::nullopt;
  // Rename, comment, owner is the fixed order; the last two already address the schema by its new
  // name b.
  EXPECT_EQ(GetUpdateSchemaSql(now, before),
            "ALTER SCHEMA \"a\" RENAME TO \"b\";\nCOMMENT ON SCHEMA \"b\" IS NULL;\nALTER SCHEMA \"b\" OWNER TO \"p\"");
  // Empty and absent comments count as equal, so going from one to the other produces no SQL.
  before.Comment = "";
  now = before;
  now.Comment = std::nullopt;
  EXPECT_EQ(GetUpdateSchemaSql(now, before), "");
}

}  // namespace
}  // namespace tolvan::postgresql::schema
