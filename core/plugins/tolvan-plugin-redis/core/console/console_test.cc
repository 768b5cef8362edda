/*
 * Checks the terminal's text work with no server: how a line splits into words, how replies and
 * doubles are written, and how SELECT reports its errors. Most tests walk a table of input and
 * wanted text. Reply values are built by hand with Text, Int and Agg, and Format joins what
 * formatOutput writes so that a whole reply compares as one string. The second namespace checks
 * the tool commands' joined output and read-only list, and the figures read from INFO text.
 */
#include "core/plugins/tolvan-plugin-redis/core/console/console.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/plugins/tolvan-plugin-redis/core/tool_command.h"

namespace tolvan::redis::console {
namespace {

using redisclient::Type;
using redisclient::Value;

// Quotes join onto the text around them, so x"a b"y is one word, and a quoted empty string yields
// no word at all. Inside quotes an unknown escape such as \x keeps its backslash, as does a lone
// backslash at the end of the line.
TEST(ConsoleParseTest, WordsQuotesAndEscapes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"   \t ", {}},
      {"SET  k\t v", {"SET", "k", "v"}},
      {R"(SET k "a b")", {"SET", "k", "a b"}},
      {R"(SET k "it's")", {"SET", "k", "it's"}},
      {R"(SET k 'say "hi"')", {"SET", "k", "say \"hi\""}},
      {R"(x"a b"y)", {"xa by"}},
      {R"("a\"b\\c\nd\te\x")", {"a\"b\\c\nd\te\\x"}},
      {R"(a\nb)", {"a\\nb"}},  // outside quotes a backslash is a character
      {R"("" a)", {"a"}},
      {R"(a "unclosed b)", {"a", "unclosed b"}},
      {"\"end\\", {"end\\"}},
      {"GET 新键", {"GET", "新键"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommand(c.line), c.words) << c.line;
}

Value Text(Type t, std::string s) {
  Value v;
  v.type = t;
  v.str = std::move(s);
  return v;
}
Value Int(int64_t n) {
  Value v;
  v.type = Type::Integer;
  v.integer = n;
  return v;
}
// A map's elems are a flat list of key, value, key, value, so two pairs need four elements.
Value Agg(Type t, std::vector<Value> elems) {
  Value v;
  v.type = t;
  v.elems = std::move(elems);
  return v;
}

// The pieces of one reply, joined, and how many writes made them.
std::pair<std::string, int> Format(const Value& v) {
  std::string all;
  int writes = 0;
  // FAIL inside this lambda records the failure but returns only from the lambda, so formatting
  // still runs to its end.
  formatOutput(v, 0, [&](std::string_view s) {
    all += s;
    writes++;
  }, [](std::string_view) { FAIL() << "nothing goes to the error writer"; });
  return {all, writes};
}

// Map labels count flat elements rather than pairs, which is why the second pair is labelled 3)
// after 1), and a map gets no tabs or line feeds. An error nested in a set is quoted like a string
// and stays on the normal writer.
TEST(ConsoleFormatTest, RepliesAsTheTerminalShowsThem) {
  Value dbl;
  dbl.type = Type::Double;
  dbl.dbl = 3.5;
  Value yes;
  yes.type = Type::Bool;
  yes.boolean = true;
  Value verbatim = Text(Type::Verbatim, "text");
  verbatim.format = "txt";
  // What a server says about a reply (RESP3 attributes) is not shown.
  Value withAttrs = Text(Type::Bulk, "v");
  withAttrs.attrs = std::make_shared<Value>(Agg(Type::Map, {Text(Type::Simple, "ttl"), Int(3)}));
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value{}, "(nil)"},
      {yes, "(integer) 1"},
      {Int(-7), "(integer) -7"},
      {dbl, "\"3.5\""},
      {Text(Type::Simple, "OK"), "\"OK\""},
      {Text(Type::Bulk, "a\"b"), "\"a\"b\""},
      {verbatim, "\"text\""},
      {Text(Type::BigNumber, "12345678901234567890"), "12345678901234567890"},
      {Agg(Type::Array, {}), "(empty list or set)"},
      {Agg(Type::Map, {}), "(empty hash)"},
      {Agg(Type::Array, {Text(Type::Bulk, "a"), Text(Type::Bulk, "b")}), "1)\t\"a\"\n2)\t\"b\"\n"},
      {Agg(Type::Set, {Int(1), Text(Type::Error, "ERR x")}), "1)\t(integer) 1\n2)\t\"ERR x\"\n"},
      {Agg(Type::Map, {Text(Type::Bulk, "f"), Text(Type::Bulk, "v"), Text(Type::Bulk, "g"), Int(2)}),
       "1)\"f\"\"v\"3)\"g\"(integer) 2"},
      // A nested list writes its own line feeds; its later labels are indented.
      {Agg(Type::Array, {Agg(Type::Array, {Int(1), Int(2)}), Int(3)}),
       "1)\t1)\t(integer) 1\n\t2)\t(integer) 2\n\n2)\t(integer) 3\n"},
      {withAttrs, "\"v\""},
      {Agg(Type::Array, {withAttrs}), "1)\t\"v\"\n"},
  };
  // The check after this loop picks cases[10], the array of "a" and "b", by index, so a case
  // inserted before it would shift the count to another reply. Its ten writes are five for each
  // element.
  for (const auto& c : cases) EXPECT_EQ(Format(c.v).first, c.want) << c.want;
  // Label, value and line feed are pieces of their own.
  EXPECT_EQ(Format(cases[10].v).second, 10);
}

// The pairs 123456 and 1e6, and 0.0001 and 0.00001, sit on both sides of the switch to exponent
// form. Exponents have at least two digits, and positive infinity carries its sign.
TEST(ConsoleFormatTest, DoublesInTheShortestForm) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {0, "0"},          {1.5, "1.5"},         {0.1, "0.1"},        {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"}, {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.d), c.want);
}

TEST(ConsoleSelectTest, FourTextsAndTheSwitch) {
  std::string out, err;
  int switched = -1;
  SelectFunc sel = [&](int db) {
    // Database 9 passes the range check but fails in the switch, before switched is set. It stands
    // for a database that cannot be reached.
    if (db == 9) throw Error("unreachable");
    switched = db;
  };
  // Returns the thrown error's text, or an empty string on success, and checks that the error
  // writer got the same text behind "(error) ".
  auto run = [&](std::vector<std::string> words) -> std::string {
    out.clear();
    err.clear();
    try {
      handleSelectCommand(words, sel, [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
    } catch (const std::exception& e) {
      EXPECT_EQ(err, std::string("(error) ") + e.what());
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(run({"SELECT", "16"}), "ERR DB index is out of range");
  EXPECT_EQ(run({"SELECT", "-1"}), "ERR DB index is out of range");
  EXPECT_EQ(run({"SELECT", "x"}), "ERR invalid DB index");
  EXPECT_EQ(run({"SELECT", "1", "2"}), "ERR wrong number of arguments for 'select' command");
  EXPECT_EQ(run({"select"}), "ERR wrong number of arguments for 'select' command");
  // The switch threw plain "unreachable"; handleSelectCommand puts "ERR " in front of it.
  EXPECT_EQ(run({"SELECT", "9"}), "ERR unreachable");
  // Still the starting value: the refused lines did not reach the assignment in sel.
  EXPECT_EQ(switched, -1);
  EXPECT_EQ(run({"SELECT", "3"}), "");
  EXPECT_EQ(out, "OK");
  EXPECT_EQ(switched, 3);
}

}  // namespace
}  // namespace tolvan::redis::console

namespace tolvan::redis::core {
namespace {

TEST(ToolCommandTest, JoinedOutputAndTheReadOnlyList) {
  // Both parts are trimmed and joined by a line feed, which is left out when one part is empty.
  EXPECT_EQ(joinToolCommandOutput(" OK\n", ""), "OK");
  EXPECT_EQ(joinToolCommandOutput("", "(error) ERR x"), "(error) ERR x");
  EXPECT_EQ(joinToolCommandOutput("a", " b "), "a\nb");

  // Case does not matter, and commands with subcommands are judged by both words: XINFO STREAM is
  // on the list, XINFO CONSUMERS is not. CONFIG GET and ACL LIST count as not read-only although
  // they change nothing, and OBJECT without a subcommand is refused too.
  struct Case {
    std::vector<std::string> words;
    bool readOnly;
  } cases[] = {
      {{"get", "k"}, true},          {{"HGETALL", "h"}, true},       {{"xinfo", "stream", "s"}, true},
      {{"XINFO", "CONSUMERS"}, false}, {{"memory", "usage", "k"}, true}, {{"MEMORY", "PURGE"}, false},
      {{"CLUSTER", "NODES"}, true},  {{"CLUSTER", "RESET"}, false},  {{"JSON.GET", "d"}, true},
      {{"DEL", "k"}, false},         {{"CONFIG", "GET", "requirepass"}, false},
      {{"CLIENT", "LIST"}, false},   {{"ACL", "LIST"}, false},       {{"OBJECT"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadOnlyLine(c.words), c.readOnly) << c.words[0];
}

// cpu is the sum of system and user time, 1.25 + 2.5 = 3.75. The network figures turn kilobytes
// into whole bytes: 1.50 * 1024 = 1536, and 0.01 * 1024 = 10.24 becomes 10. The line without a
// colon is passed over.
TEST(RealtimeInfoTest, FiguresFromTheInfoText) {
  std::string info =
      "# Server\r\nredis_version:7.0.15\r\nuptime_in_seconds:3600\r\n\r\n"
      "# Clients\r\nconnected_clients:7\r\n\r\n"
      "# Memory\r\nused_memory:1048576\r\n\r\n"
      "# Stats\r\ninstantaneous_ops_per_sec:42\r\ninstantaneous_input_kbps:1.50\r\ninstantaneous_output_kbps:0.01\r\n\r\n"
      "# CPU\r\nused_cpu_sys:1.25\r\nused_cpu_user:2.5\r\nno colon here\r\n\r\n"
      "# Keyspace\r\ndb0:keys=5,expires=1,avg_ttl=0\r\ndb12:keys=9,expires=0\r\n";
  RealtimeInfo r = ParseRealtimeInfo(info, 0);
  EXPECT_EQ(r.keys, 5);
  EXPECT_DOUBLE_EQ(r.cpu, 3.75);
  EXPECT_EQ(r.mem, 1048576);
  EXPECT_EQ(r.ops, 42);
  EXPECT_EQ(r.connections, 7);
  EXPECT_EQ(r.netRx, 1536);
  EXPECT_EQ(r.netTx, 10);
  EXPECT_EQ(r.version, "7.0.15");
  EXPECT_EQ(r.uptime, 3600);
  // The keyspace section has no line for database 3, which reads as no keys.
  EXPECT_EQ(ParseRealtimeInfo(info, 3).keys, 0);
  EXPECT_EQ(ParseRealtimeInfo(info, 1).keys, 0);  // "db1" is not "db12"
  EXPECT_EQ(ParseRealtimeInfo(info, 12).keys, 9);
  // A figure in another section, or one that does not parse, stays 0.
  RealtimeInfo odd = ParseRealtimeInfo("# Stats\nconnected_clients:7\n# Memory\nused_memory:lots\n", 0);
  EXPECT_EQ(odd.connections, 0);
  EXPECT_EQ(odd.mem, 0);
}

}  // namespace
}  // namespace tolvan::redis::core
