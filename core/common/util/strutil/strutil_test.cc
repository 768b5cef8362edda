#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <ctime>
#include <set>
#include <nlohmann/json.hpp>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/limited_rune_buffer.h"
#include "core/common/util/strutil/strutil.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::strutil {
namespace {

TEST(StrutilTest, BlankJoinIndex) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\u00a0"));
  EXPECT_FALSE(IsBlank(" x "));

  TextSeq seq = [](const std::function<bool(std::string_view)>& yield) {
    for (auto s : {"a", "b", "c"})
      if (!yield(s)) return;
  };
  EXPECT_EQ(JoinLinq(seq, ", "), "a, b, c");
  std::vector<int> items{1, 2, 3};
  EXPECT_EQ(MapWithJoin(items, "|", [](size_t i, int v) { return std::to_string(i) + ":" + std::to_string(v); }),
            "0:1|1:2|2:3");

  EXPECT_EQ(IndexOffset("abcabc", "bc", 0), 1);
  EXPECT_EQ(IndexOffset("abcabc", "bc", 2), 4);
  EXPECT_EQ(IndexOffset("abcabc", "bc", 5), -1);
  EXPECT_EQ(IndexOffset("abc", "", 3), 3);
}

// TrimSpace takes every Unicode white space; TrimBlanks only space, tab, CR
// and LF, so form feeds, vertical tabs and no-break spaces stay.
TEST(StrutilTest, TrimSpaceAndTrimBlanks) {
  struct Case {
    std::string_view in, space, blanks;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"\r\n a b\t\n", "a b", "a b"},
      {"\fx\v", "x", "\fx\v"},
      {"\xc2\xa0x\xe3\x80\x80", "x", "\xc2\xa0x\xe3\x80\x80"},
      {" \xe2\x80\x8ax ", "x", "\xe2\x80\x8ax"},
      {"x\xe2\x80", "x\xe2\x80", "x\xe2\x80"},  // a cut character is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
  }
}

TEST(StrutilTest, TrimSetAndSplitAll) {
  EXPECT_EQ(TrimSet(" (a = 1, b)),", " (),"), "a = 1, b");
  EXPECT_EQ(TrimSet("((", "("), "");
  EXPECT_EQ(SplitAll("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitAll("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitAll("x = 1 = 2", "="), (std::vector<std::string>{"x ", " 1 ", " 2"}));
}

TEST(StrutilTest, ReplaceAnyDistinctPureInt) {
  EXPECT_EQ(ReplaceAny("a,b;c", U",;", 0), "abc");
  EXPECT_EQ(ReplaceAny("a,b;c", U",;", U'_'), "a_b_c");
  EXPECT_EQ(ReplaceAny("a\xff" "b", U"x", 0), "a\uFFFDb");  // invalid byte written as U+FFFD
  EXPECT_EQ(ReplaceAny("新,旧", U"，,", U'、'), "新、旧");

  EXPECT_EQ(Distinct({"x", "y", "x", "z", "y"}), (std::vector<std::string>{"x", "z", "y"}));
  EXPECT_EQ(Distinct({"a", "b", "a"}), (std::vector<std::string>{"b", "a"}));

  EXPECT_EQ(PureInt("v1.2-3"), 123);
  EXPECT_FALSE(PureInt("none").has_value());
  try {
    PureInt("99999999999999999999");
    FAIL() << "no range error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  }
}

TEST(StrutilTest, ToStrKinds) {
  struct Case {
    std::any v;
    std::optional<std::string> want;
  };
  namespace mp = boost::multiprecision;
  std::tm tm{};
  tm.tm_year = 2024 - 1900, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5;
  std::string text = "held";
  const std::string* nullText = nullptr;
  mp::cpp_int* nullBig = nullptr;
  std::vector<Case> cases = {
      {std::any(), std::nullopt},
      {int8_t{-5}, "-5"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {1e21, "1000000000000000000000"},
      {0.5, "0.5"},
      {0.1f, "0.10000000149011612"},
      {std::string("text"), "text"},
      {&text, "held"},
      {nullText, std::nullopt},
      {"literal", "literal"},
      {std::vector<uint8_t>{'a', 'b'}, "ab"},
      {tm, "2024-01-02 03:04:05"},
      {std::chrono::system_clock::time_point(std::chrono::seconds(86400 + 61)), "1970-01-02 00:01:01"},
      {mp::cpp_int("123456789012345678901234567890"), "123456789012345678901234567890"},
      {nullBig, "<nil>"},
      {mp::cpp_rational(3), "3/1"},
      {mp::cpp_rational(mp::cpp_int(1), mp::cpp_int(3)), "1/3"},
      {mp::cpp_dec_float_50("3.14159265358979"), "3.141592654"},
      {true, "true"},
      {nlohmann::json{{"a", 1}}, "{\"a\":1}"},
  };
  // The same kinds read through a reference.
  std::vector<uint8_t> bytes{'a', 'b'};
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(86400 + 61));
  mp::cpp_rational third(mp::cpp_int(1), mp::cpp_int(3));
  mp::cpp_dec_float_50 pi("3.14159265358979");
  nlohmann::json doc{{"a", 1}};
  const nlohmann::json* nullDoc = nullptr;
  std::vector<uint8_t>* nullBytes = nullptr;
  cases.insert(cases.end(), {
                                {&bytes, "ab"},
                                {&tm, "2024-01-02 03:04:05"},
                                {&when, "1970-01-02 00:01:01"},
                                {&third, "1/3"},
                                {&pi, "3.141592654"},
                                {const_cast<const nlohmann::json*>(&doc), "{\"a\":1}"},
                                {nullDoc, "null"},
                                {nullBytes, std::nullopt},
                            });
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(ToStr(cases[i].v), cases[i].want) << "case " << i;
}

TEST(StrutilTest, RemoveAndSplitDecode) {
  // The escape inside the quoted part survives; the rest of the part goes.
  EXPECT_EQ(RemoveString("'a\\'b' c", U""), "\\' c");
  EXPECT_EQ(RemoveString("a`x`b\"y\"c-d", U"-"), "abcd");

  EXPECT_EQ(SplitDecodeString("a,'b,c',,d", U',', U"'", false),
            (std::vector<std::string>{"a", "b,c", "", "d"}));
  EXPECT_EQ(SplitDecodeString("a,b,", U',', U"'", false), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitDecodeString(" a , \"x\\ty\\q\" ", U',', U"'\"", true),
            (std::vector<std::string>{"a", "x\ty"}));
  EXPECT_EQ(SplitDecodeString("p\\n,q", U',', U"'", false), (std::vector<std::string>{"p\\n", "q"}));
}

// What bash's echo -e writes for the text placed between double quotes.
std::string EchoInDoubleQuotes(const std::string& escaped) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::string cmd = "echo -e \"" + escaped + "\"";
    execl("/bin/bash", "bash", "-c", cmd.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(StrutilTest, EscapeStrDoubleQuoteSurvivesTheShellAndEcho) {
  for (std::string x : {"plain", "a`id`b", "x$(id)y ${HOME} $HOME", "back\\slash \\n \\\\ end\\", "q\"uo\"te",
                        "bang! !! !$", "nl\nline\ttab\r\a\b\f\v", "\\c stops echo", "\\0101 octal", "-n", "-e", "-",
                        "日本 é", ""}) {
    EXPECT_EQ(EchoInDoubleQuotes(EscapeStrDoubleQuote(x)), x + "\n") << x;
  }
}

TEST(StrutilTest, HtmlEscapeLeavesNoMarkup) {
  EXPECT_EQ(HtmlEscape("<h1 a=\"x\" b='y'>&amp; 中</h1>"),
            "&lt;h1 a=&#34;x&#34; b=&#39;y&#39;&gt;&amp;amp; 中&lt;/h1&gt;");
  EXPECT_EQ(HtmlEscape(""), "");
}

TEST(StrutilTest, UrlUtf8EscapeSheet) {
  EXPECT_EQ(MapToURLParams({{"b", "x y"}, {"a", "1&2"}}), "a=1%262&b=x+y");
  EXPECT_EQ(MapToURLParams({}), "");

  EXPECT_EQ(ToUtf8("a\xff" "b"), "a\\u00ffb");
  EXPECT_EQ(ToUtf8("ok \uFFFD 新"), "ok \uFFFD 新");
  EXPECT_EQ(ToUtf8("\xe6\x96"), "\\u00e6\\u0096");  // a cut sequence
  EXPECT_EQ(ToUtf8(""), "");
  // Long ASCII runs are skipped a word at a time: bad bytes inside, after
  // and at the end of such runs are still found.
  EXPECT_EQ(ToUtf8("abcdefgh\xffijklmnopq新rstuvwxyz\xe6"), "abcdefgh\\u00ffijklmnopq新rstuvwxyz\\u00e6");
  // Names: no two show the same text, ordinary names show as ToUtf8 shows them.
  struct NameCase {
    std::string name, shown;
  } names[] = {{"bin\xff", "bin\\u00ff"},
               {"bin\\u00ff", "bin\\u005cu00ff"},
               {"bin\\u005cu00ff", "bin\\u005cu005cu00ff"},
               {"bin\\u005c", "bin\\u005cu005c"},
               {"\\\xff", "\\\\u00ff"},
               {"a\\b \\u00FF \\u0041 \\u007f \\u00f", "a\\b \\u00FF \\u0041 \\u007f \\u00f"},
               {"新\\", "新\\"},
               {"", ""}};
  std::set<std::string> shown;
  for (const auto& c : names) {
    EXPECT_EQ(ToUtf8Name(c.name), c.shown) << c.name;
    EXPECT_TRUE(shown.insert(ToUtf8Name(c.name)).second) << c.name;
  }
  std::string kept = "prefix ";
  AppendToUtf8(kept, "0123456789abcdef\x80");
  EXPECT_EQ(kept, "prefix 0123456789abcdef\\u0080");

  EXPECT_EQ(RegenSheetName("short"), "short");
  EXPECT_EQ(RegenSheetName(std::string(40, 'x')), std::string(30, 'x') + "…");
  // 29 ASCII bytes then a 3-byte character across the cut: the character goes whole.
  auto cut = RegenSheetName(std::string(29, 'x') + "新新");
  EXPECT_EQ(cut, std::string(29, 'x') + "…");
}

}  // namespace
}  // namespace tolvan::strutil

namespace tolvan::strutil {
namespace {

TEST(QuoteLiteralTest, EscapesWhatIsNotPrintable) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"a\nb\"", "\"a\\nb\\\"\""},
      {"back\\slash\t\a\b\f\r\v", "\"back\\\\slash\\t\\a\\b\\f\\r\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6", "\"caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6\""},  // é and CJK stay
      {"\xc2\xa0", "\"\\u00a0\""},                                                         // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},                                                     // zero-width space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLiteral(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvan::strutil

namespace tolvan::strutil {
namespace {

// What a streaming writer may hold back: only a beginning that the next
// bytes can still complete into a valid character.
TEST(Utf8Test, IncompleteTailIsOnlyAValidBeginning) {
  struct Case {
    std::string s;
    size_t tail;
  } cases[] = {
      {"abc", 0},
      {"ab\xe6", 1},          // lead of a 3-byte character
      {"ab\xe6\x96", 2},      // two of its three bytes
      {"ab\xe6\x96\xb0", 0},  // complete
      {"\xf0\x9f\x98", 3},    // three of four
      {"a\xff", 0},           // never a lead
      {"a\xe0\x80", 0},       // overlong second byte
      {"a\xed\xa0", 0},       // a surrogate's beginning
      {"a\xf4\x90", 0},       // above U+10FFFF
      {"a\xe6\x41", 0},       // second byte no continuation
      {"\xc3", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(IncompleteRuneTail(c.s), c.tail) << QuoteLiteral(c.s);
  EXPECT_FALSE(IsRunePrefix(""));
}

TEST(Utf8Test, ValidOnlyWhenEverySequenceIsWhole) {
  for (std::string ok : {"", "abc", "\xe6\x95\xb0\xe6\x8d\xae", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(IsValidUtf8(ok)) << QuoteLiteral(ok);
  }
  for (std::string bad : {"\xe6\x95", "a\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe6\x95\xb0\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << QuoteLiteral(bad);
  }
}

TEST(LimitedRuneBufferTest, KeepsWholeCharactersUpToTheLimit) {
  struct Case {
    int64_t limit;
    std::vector<std::string> writes;
    std::string want;
    bool truncated;
  };
  const std::string han = "\xe6\x96\xb0";  // one character, three bytes
  const Case cases[] = {
      {10, {"abc", "def"}, "abcdef", false},
      {4, {"abcdef"}, "abcd", true},
      {3, {"abc", ""}, "abc", false},
      {3, {"abc", "d"}, "abc", true},
      {0, {"a"}, "", true},
      {0, {""}, "", false},
      // A character cut between two writes arrives whole and counts once.
      {5, {"a" + han.substr(0, 1), han.substr(1) + "b"}, "a" + han + "b", false},
      {2, {"a" + han.substr(0, 2), han.substr(2) + "bc"}, "a" + han, true},
      {3, {"a\xe6", "\x96\xb0\xff", "b"}, "a" + han + "\xff", true},
      // Left pending at the end: not part of the output.
      {5, {"a" + han.substr(0, 2)}, "a", false},
      // Invalid bytes pass one by one, each a character.
      {5, {"\xff\x80z"}, "\xff\x80z", false},
      {5, {"\xe6z"}, "\xe6z", false},
      {1, {"\xed\xa0\x80"}, "\xed", true},  // a surrogate is not a valid sequence
  };
  for (const auto& c : cases) {
    LimitedRuneBuffer b(c.limit);
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    EXPECT_EQ(b.String(), c.want) << c.limit << " " << QuoteLiteral(c.writes[0]);
    EXPECT_EQ(b.Truncated(), c.truncated) << c.limit << " " << QuoteLiteral(c.writes[0]);
  }
  LimitedRuneBuffer lines(100);
  lines.WriteLine(han);
  EXPECT_EQ(lines.String(), han + "\n");
  EXPECT_EQ(lines.Count(), 2);
}

}  // namespace
}  // namespace tolvan::strutil
