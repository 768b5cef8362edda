// The Oracle and DM seam's contract, checked through the scripted stand-in
// server that the dialect tests run on.
#include <gtest/gtest.h>

#include <thread>

#include "core/common/runtime/context.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/db.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/scripted/scripted_driver.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlx/sqltext.h"

namespace tolvan::sqlx::scripted {
namespace {

// The scripts and the log outlive a single test. The log is cleared before each one so that entry
// counts hold; scripts stay, which is why each test uses host names of its own.
class Scripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ScriptedDriver::RegisterOracleAndDm(); }
  void SetUp() override { ScriptedDriver::ClearLog(); }
  Context ctx_;
};

// Checks that the text reaches the log unchanged and that the argument count follows the distinct
// markers, not their occurrences.
TEST_F(Scripted, StatementsReachTheDriverAsWritten) {
  ScriptedDriver::SetScript("binds", R"({"rules": [
    {"prefix": "SELECT COLUMN_NAME", "args": ["HR", "EMP"], "columns": [{"name": "COLUMN_NAME"}], "rows": [["ID"]]},
    {"prefix": "SELECT C FROM DM", "columns": [{"name": "C"}], "rows": [["x"]]},
    {"prefix": "CREATE OR REPLACE TRIGGER"}
  ]})");
  auto db = DB::Open("oracle", "oracle://hr:pw@binds:1521/S");
  // ":owner" stands twice but takes one argument, so the three markers bind two values.
  std::string columns =
      "SELECT COLUMN_NAME FROM ALL_TAB_COLUMNS WHERE OWNER = :owner AND TABLE_NAME = :tableName "
      "AND :owner IS NOT NULL";
  auto [text, args] = BindNamed(db->Bind(), columns, {{"owner", "HR"}, {"tableName", "EMP"}});
  EXPECT_EQ(db->QueryRow(ctx_, text, args)[0].Str(), "ID");

  // Six markers with four distinct numbers: four arguments are accepted, three are refused with
  // 1008.
  std::string dm = "SELECT C FROM DM WHERE A = :1 AND B = :2 AND (C = :1 OR D IN (:3, :4)) AND E = :1";
  db->QueryRow(ctx_, dm, {"a", "b", "c", "d"});
  try {
    db->QueryRow(ctx_, dm, {"a", "b", "c"});
    FAIL() << "three arguments bound to four markers";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), 1008);
  }

  // ":NEW.x" and ":OLD.y" look like bind markers. The call passes no arguments, so the text is not
  // searched for them and needs none.
  std::string trigger =
      "CREATE OR REPLACE TRIGGER T1 BEFORE INSERT ON EMP FOR EACH ROW BEGIN :NEW.x := 1; :OLD.y := '?'; END;";
  db->Exec(ctx_, trigger);

  auto log = LogOf("binds");
  std::vector<LogEntry> statements;
  for (auto& e : log)
    if (e.kind == "exec" || e.kind == "query") statements.push_back(e);
  // Four, because the refused three-argument call was logged before its markers were checked. It
  // sits at index 2, which puts the trigger at 3.
  ASSERT_EQ(statements.size(), 4u);
  EXPECT_EQ(statements[0].sql, columns);
  EXPECT_EQ(statements[0].args, (Args{"HR", "EMP"}));
  EXPECT_EQ(statements[1].sql, dm);
  EXPECT_EQ(statements[1].args.size(), 4u);
  EXPECT_EQ(statements[3].sql, trigger);
  EXPECT_EQ(statements[3].kind, "exec");
}

TEST_F(Scripted, OutArgumentsComeBackFromExec) {
  // Order matters here: the first statement also starts with "BEGIN", so the exact rule has to
  // stand before the prefix rule. The script's "1" matches the integer 1 through its text.
  ScriptedDriver::SetScript("outs", R"({"rules": [
    {"sql": "BEGIN INSERT INTO t (a) VALUES (:1) RETURNING ROWID INTO :2; END;", "args": ["1", {"out": 100}],
     "rowsAffected": 1, "out": ["AAAR3sAAEAAAACXAAA"]},
    {"prefix": "BEGIN", "out": ["far too long for the slot"]}
  ]})");
  auto db = DB::Open("oracle", "oracle://hr:pw@outs:1521/S");
  Result r = db->Exec(ctx_, "BEGIN INSERT INTO t (a) VALUES (:1) RETURNING ROWID INTO :2; END;", {1, Out(100)});
  EXPECT_EQ(r.RowsAffected(), 1);
  // Two arguments but one out value, since the plain input 1 takes no place in the result.
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0], Value("AAAR3sAAEAAAACXAAA"));
  // The server refuses a value larger than the slot.
  try {
    // This text misses the exact rule and falls to the prefix rule, whose out value is longer than
    // the 4 allowed.
    db->Exec(ctx_, "BEGIN :1 := f(); END;", {Out(4)});
    FAIL() << "an overlong out value was taken";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), 6502);
  }
}

TEST_F(Scripted, CellsKeepNullEmptyTextAndBytesApart) {
  ScriptedDriver::SetScript("cells", R"({"rules": [
    {"sql": "SELECT A, B, C, N FROM T",
     "columns": [{"name": "A"}, {"name": "B"}, {"name": "C", "type": "RAW"}, {"name": "N", "type": "NUMBER"}],
     "rows": [[null, "", {"base64": "AP9B"}, 12.50]]},
    {"sql": "SELECT A FROM EMPTY", "columns": [{"name": "A"}], "rows": []},
    {"sql": "SELECT X FROM MISSING", "error": {"message": "ORA-00942: table or view does not exist", "code": 942}}
  ]})");
  auto db = DB::Open("oracle", "oracle://hr:pw@cells:1521/S");
  Row r = db->QueryRow(ctx_, "SELECT A, B, C, N FROM T");
  EXPECT_TRUE(r.Get("A").IsNull());
  EXPECT_TRUE(r.Get("B").IsText());
  EXPECT_EQ(r.Get("B").Str(), "");
  EXPECT_TRUE(r.Get("C").IsBytes());
  // The length is given because the first byte is zero and would otherwise end the literal at
  // once.
  EXPECT_EQ(r.Get("C").Str(), std::string("\x00\xff\x41", 3));
  // The script says 12.50; the JSON number's own text drops the last zero.
  EXPECT_EQ(r.Get("N").Str(), "12.5");
  EXPECT_TRUE(r.ColumnTypes()[2].binary);
  EXPECT_EQ(r.ColumnTypes()[3].databaseTypeName, "NUMBER");

  // NULL converts to no number; no rows is its own error, by type.
  try {
    r.Get("A").AsInt();
    FAIL() << "NULL converted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "sql: converting NULL to int64 is unsupported");
  }
  // A query without rows gives an empty Row instead of throwing; the error comes when its values
  // are asked for.
  Row none = db->QueryRow(ctx_, "SELECT A FROM EMPTY");
  EXPECT_TRUE(none.Empty());
  EXPECT_THROW(none.Values(), NoRowsError);
  try {
    db->Query(ctx_, "SELECT X FROM MISSING");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "ORA-00942: table or view does not exist");
    EXPECT_EQ(e.code(), 942);
  }
  try {
    // No rule fits, which is a plain Error with the statement's text, not the DbError that a
    // scripted failure gives.
    db->Exec(ctx_, "DELETE FROM NOWHERE");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "scripted: no rule for: DELETE FROM NOWHERE");
  }
}

// The rule would wait 30 seconds. The cancel comes after about 200 ms, and the limit of one second
// shows that the wait was cut short and not sat out.
TEST_F(Scripted, ACancelledDelayEndsTheCallAtOnce) {
  ScriptedDriver::SetScript("slow", R"({"rules": [{"sql": "SELECT SLOW FROM DUAL", "delayMs": 30000}]})");
  auto db = DB::Open("oracle", "oracle://hr:pw@slow:1521/S");
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(db->Query(ctx, "SELECT SLOW FROM DUAL"), CanceledError);
  // A thread still joinable when destroyed would end the program, so it is joined before the test
  // returns.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Scripted, TheLogTellsConnectionsApartAndRulesCountTheirUses) {
  ScriptedDriver::SetScript("two", R"({"rules": [
    {"sql": "SELECT N FROM DUAL", "times": 1, "columns": [{"name": "N"}], "rows": [["first"]]},
    {"sql": "SELECT N FROM DUAL", "columns": [{"name": "N"}], "rows": [["later"]]}
  ]})");
  auto db = DB::Open("oracle", "oracle://hr:pw@two:1521/S");
  // Both connections are held at the same time, so the second cannot be the first one handed out
  // again.
  Conn a = db->Connection(ctx_);
  Conn b = db->Connection(ctx_);
  // Uses are counted per script, not per connection: the first connection spends the single use,
  // and the second gets the next rule although it has asked nothing before.
  EXPECT_EQ(a.QueryRow(ctx_, "SELECT N FROM DUAL")[0].Str(), "first");
  EXPECT_EQ(b.QueryRow(ctx_, "SELECT N FROM DUAL")[0].Str(), "later");
  auto queries = LogOf("two", "query");
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_NE(queries[0].connection, queries[1].connection);
  EXPECT_EQ(LogOf("two", "connect").size(), 2u);
}

// A failed statement must leave the transaction open and not aborted, so that the insert after it
// still works and can be committed.
TEST_F(Scripted, TransactionsStayUsableAfterAnError) {
  ScriptedDriver::SetScript("tx", R"({"rules": [
    {"prefix": "INSERT", "rowsAffected": 1},
    {"prefix": "UPDATE", "error": "ORA-00001: unique constraint (HR.PK) violated"}
  ]})");
  auto db = DB::Open("oracle", "oracle://hr:pw@tx:1521/S");
  Tx tx = db->Begin(ctx_);
  EXPECT_TRUE(tx.Active(ctx_));
  EXPECT_THROW(tx.Exec(ctx_, "UPDATE T SET A = 1"), DbError);
  EXPECT_FALSE(tx.Aborted(ctx_));
  EXPECT_EQ(tx.Exec(ctx_, "INSERT INTO T VALUES (1)").RowsAffected(), 1);
  tx.Commit();
  // Tx::Commit reaches the driver as a call of kind "commit". The script has no rule for it, so it
  // succeeds.
  EXPECT_EQ(LogOf("tx", "commit").size(), 1u);
}

TEST_F(Scripted, ScriptsAreChosenByHostAliasOrOciConnectText) {
  // The same script goes to four hosts, so the one exec logged for each of them below proves which
  // name was read from its connection string.
  for (const char* host : {"alias1", "h2", "h3", "dm4"})
    ScriptedDriver::SetScript(host, R"({"rules": [{"sql": "SELECT 1 FROM DUAL"}]})");
  DB::Open("oracle", "oracle://hr:pw@alias1")->Exec(ctx_, "SELECT 1 FROM DUAL");
  // The value is percent-encoded and reads "h2:1521/S" once decoded, which takes the host:port
  // branch.
  DB::Open("oci", "connect=h2%3A1521%2FS&user=hr")->Exec(ctx_, "SELECT 1 FROM DUAL");
  // Decoded, this is a DESCRIPTION whose HOST is h3, so the name comes from inside the brackets.
  DB::Open("oci", "connect=%28DESCRIPTION%3D%28ADDRESS%3D%28PROTOCOL%3DTCP%29%28HOST%3Dh3%29%28PORT%3D1521%29%29%29")
      ->Exec(ctx_, "SELECT 1 FROM DUAL");
  DB::Open("dm", "dm://u:p@dm4:5236")->Exec(ctx_, "SELECT 1 FROM DUAL");
  for (const char* host : {"alias1", "h2", "h3", "dm4"}) EXPECT_EQ(LogOf(host, "exec").size(), 1u) << host;
  // Two ways to be malformed: valid JSON with a pattern RE2 rejects, then text that is not JSON.
  // Both have to surface as Error, not as the JSON library's exception.
  EXPECT_THROW(ScriptedDriver::SetScript("bad", R"({"rules": [{"regex": "("}]})"), Error);
  EXPECT_THROW(ScriptedDriver::SetScript("bad", "{"), Error);
}

}  // namespace
}  // namespace tolvan::sqlx::scripted
