// The splitter's bulk scanning paths against the per-character rules: random
// scripts made of the pieces the rules care about, read in random chunks,
// must split into the same statements on the same lines either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/splitter_internal.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/sqlutil/testing_dialects.h"

namespace tolvan::sqlutil {
namespace {

using Stmts = std::vector<std::pair<std::string, int>>;

class ScriptGen {
 public:
  explicit ScriptGen(uint64_t seed) : rng_(seed) {}

  std::string Make(size_t len) {
    std::string s;
    while (s.size() < len) Piece(s);
    return s;
  }

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  template <size_t N>
  const char* Pick(const char* const (&list)[N]) {
    return list[Below(N)];
  }

  std::string MixCase(std::string w) {
    for (auto& c : w)
      if (c >= 'a' && c <= 'z' && Below(3) == 0) c = static_cast<char>(c - 32);
    return w;
  }

  void Quoted(std::string& s) {
    static const char* const kInside[] = {"a", "b c", ";", "--", "/*", "*/", "#", "$$", "\n", "\\", "\\\\\\",
                                          "'", "\"", "`", "''", "e", "\xe9", "\r\n", "(", " "};
    char q = "'''\"`"[Below(5)];
    if (q == '\'' && Below(6) == 0) s += Below(2) ? "E" : "e";
    s.push_back(q);
    size_t parts = Below(4) == 0 ? 40 + Below(80) : Below(8);
    for (size_t i = 0; i < parts; i++) {
      const char* p = Pick(kInside);
      // Mostly well-formed: a lone quote character of the same kind ends the text early.
      if (p[0] == q && p[1] == 0 && Below(3)) p = "x";
      s += p;
    }
    if (Below(20)) s.push_back(q);
  }

  // Rows as dump tools write them, on one line or one to a line: the bulk of
  // a large script.
  void Rows(std::string& s) {
    size_t rows = 1 + Below(30);
    const bool lines = Below(2);
    for (size_t r = 0; r < rows; r++) {
      s += r ? (lines ? ",\n(" : ",(") : "(";
      s += std::to_string(static_cast<int>(Below(2000)) - 500);
      s += ",'";
      for (size_t k = Below(90); k > 0; k--) s.push_back("abc \\'\n;-#/*\"`$"[Below(16)]);
      if (!s.empty() && s.back() == '\\' && Below(2)) s.push_back('\\');
      s += Below(4) ? "'," : "'',";
      s += Below(3) ? (Below(2) ? "NULL)" : "-1.5)") : (Below(2) ? "'z')" : "'')");
    }
  }

  void Piece(std::string& s) {
    static const char* const kWords[] = {
        "select", "insert", "into", "values", "begin", "end", "if", "exists", "not", "case", "when", "then",
        "loop", "while", "commit", "rollback", "transaction", "tran", "delimiter", "go", "rem", "create",
        "procedure", "function", "or", "replace", "declare", "for", "e", "p", "t", "x1", "end if", "end loop",
        "begin transaction", "create or replace procedure", "create function", "if not exists",
        "end,", "end)", "(case", "begin work", "begin not atomic", "create trigger"};
    static const char* const kPunct[] = {";", ";", ",", "(", ")", ".", "=", "+", "-", "*", "/", "$", "\\", "#",
                                         "!", "@", ":", "$1", "$$", "$t$", "$_$", "-1", "--", "/*", "*/", "--1", "--\t", "||",
                                         "),\n(", ",\n(", "\n(", "'),\n('"};
    static const char* const kBlank[] = {" ", " ", "\t", "\n", "\r\n", "  ", "\n\n"};
    static const char* const kComment[] = {"-- note; 'x'\n", "# hash; \"y\"\n", "/* block; `z` */",
                                           "/*!40101 SET x=1 */", "/*M!100 SET 'y' */", "/* a\nb */", "--\n"};
    static const char* const kLines[] = {"\nDELIMITER ;;\n", "\nDELIMITER $$\n", "\ndelimiter //\n",
                                         "\nDELIMITER ;\n", "\nDELIMITER ;\n", "\nGO\n", "\ngo  \n",
                                         "\nGO -- x\n", "\n/\n", "\nREM a remark; 'q\n", "\nrem\n", "\n\\connect x\n",
                                         "\nCOMMIT;\n", "\nEND;\n", "\nEND $$\n", "\n;;\n", "\n//\n",
                                         "\nDELIMITER '//'\n", "\ndelimiter\n", "\nDELIMITER ; x\n"};
    switch (Below(20)) {
      case 0: case 1: case 2: case 3: case 4: s += MixCase(Pick(kWords)); break;
      case 5: case 6: case 7: s += Pick(kPunct); break;
      case 8: case 9: case 10: s += Pick(kBlank); break;
      case 11: case 12: case 13: Quoted(s); break;
      case 14: s += Pick(kComment); break;
      case 15: s += Pick(kLines); break;
      case 16: Rows(s); break;
      case 17: s += std::to_string(Below(100000)); break;
      case 18: s.push_back(static_cast<char>(Below(2) ? 0x80 + Below(128) : 1 + Below(31))); break;
      default: s += "INSERT INTO `t` VALUES "; Rows(s); s += ";\n"; break;
    }
  }

  std::mt19937_64 rng_;
};

// Splits the script read in chunks of at most maxChunk bytes (random sizes
// when randomChunks); the reader scribbles past what it returns.
Stmts SplitChunked(const Util& u, const std::string& script, size_t maxChunk, bool randomChunks, ScriptGen& gen) {
  Stmts out;
  size_t off = 0;
  u.SplitReader(
      [&](char* buf, size_t cap) {
        size_t n = std::min({cap, maxChunk, script.size() - off});
        if (randomChunks && n > 1) n = 1 + gen.Below(n);
        std::memcpy(buf, script.data() + off, n);
        // What lies past the bytes read must not matter.
        for (size_t k = n; k < std::min(cap, n + 80); k++) buf[k] = "\\'\n-"[gen.Below(4)];
        off += n;
        return n;
      },
      [&](std::string_view sql, int line) { out.emplace_back(sql, line); });
  return out;
}

// Where two splits part: the first statement that differs, and the script
// when it is short enough to read.
std::string Difference(const Stmts& got, const Stmts& want, const std::string& script) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  auto show = [i](const Stmts& s) {
    return i < s.size() ? "line " + std::to_string(s[i].second) + ": " + s[i].first.substr(0, 300) : "(none)";
  };
  std::string out = "statement " + std::to_string(i) + "\n  got  " + show(got) + "\n  want " + show(want);
  if (script.size() < 4000) out += "\nscript:\n" + script;
  return out;
}

void ExpectSameAsReference(DBType type, uint64_t seed, int scripts, size_t len) {
  testdialects::RegisterTestMappers();
  auto u = GetInstance(type);
  ScriptGen gen(seed);
  for (int i = 0; i < scripts; i++) {
    std::string script = gen.Make(1 + gen.Below(len));
    Stmts want;
    {
      splitter_internal::ByteByByteScope reference;
      want = SplitChunked(*u, script, script.size() + 1, false, gen);
    }
    Stmts whole = SplitChunked(*u, script, 1 << 30, false, gen);
    ASSERT_TRUE(whole == want) << "script " << i << ", " << Difference(whole, want, script);
    Stmts chunked = SplitChunked(*u, script, 200, true, gen);
    ASSERT_TRUE(chunked == want) << "script " << i << " in chunks, " << Difference(chunked, want, script);
    // The narrow classifier too, where the processor would take the wide one.
    splitter_internal::NarrowLaneScope narrow;
    Stmts narrowed = SplitChunked(*u, script, 200, true, gen);
    ASSERT_TRUE(narrowed == want) << "script " << i << " narrow, " << Difference(narrowed, want, script);
  }
}

TEST(SplitterFastPathTest, SameAsReferenceOnRandomScripts) {
  ExpectSameAsReference(DBType::MySQL, 1, 1500, 3000);
  ExpectSameAsReference(DBType::PostgreSQL, 2, 1000, 3000);
  ExpectSameAsReference(DBType::SqlServer, 3, 600, 3000);
  ExpectSameAsReference(DBType::Oracle, 4, 600, 3000);
}

TEST(SplitterFastPathTest, SameAsReferenceAcrossReadBuffers) {
  // Scripts several read buffers long, cut at every kind of place.
  ExpectSameAsReference(DBType::MySQL, 5, 6, 400000);
  ExpectSameAsReference(DBType::PostgreSQL, 6, 4, 400000);
}

TEST(SplitterFastPathTest, SameAsReferenceAtEveryReadSize) {
  // Where quoted values end and the state after them matters, read in
  // chunks of every size so that each byte meets a buffer and a scan block
  // boundary.
  std::string longWord(70, 'w');
  // Rows one to a line, long enough for the bulk paths.
  std::string rows;
  for (int r = 0; r < 3; r++) rows += "(" + std::to_string(r) + ",'" + std::string(70, 'v') + "'),\n";
  std::string backslashes;
  for (int run = 1; run <= 9; run++) backslashes += std::string(static_cast<size_t>(run), '\\') + "'x";
  struct Case {
    DBType type;
    std::string script;
  };
  std::vector<Case> cases = {
      {DBType::MySQL, "BEGIN 'x' TRANSACTION; SELECT 1; BEGIN 'a','b' ROLLBACK; SELECT 2;"},
      // The word before a quote is the previous word: END before IF keeps IF from opening a block.
      {DBType::MySQL, "SELECT 1; END 'a'," + longWord + "'x' IF x; SELECT 2; END 'a',w'x' IF y; SELECT 3;"},
      {DBType::MySQL, "SELECT 'a'END'b' IF x; SELECT 2; SELECT END'c' IF y; SELECT 3;"},
      {DBType::MySQL, "SELECT IF 'a'IF(1,2,3); SELECT 'it''s' + 'x''' FROM t; SELECT ''''; SELECT 2;"},
      {DBType::MySQL, "INSERT INTO t VALUES ('" + backslashes + "'),('" + backslashes + "\\\\');\nSELECT 1;"},
      {DBType::MySQL, "INSERT INTO t VALUES ('a\n\nb'--x\n,'c'-- d\n);\nSELECT '-'-'-';\nSELECT 3;"},
      // Rows one to a line: the break between rows is taken in bulk, a word before or after it is not.
      {DBType::MySQL, "INSERT INTO t VALUES " + rows + "(3,'d');\nSELECT 1;\nSELECT " + rows + "END'b' IF x; SELECT 2;\n"
                      "SELECT " + rows + "'a'END,\n('b') IF y; SELECT 3;\nSELECT " + rows + "'a'),\nIF'b'; SELECT 4;"},
      {DBType::PostgreSQL, "INSERT INTO t VALUES " + rows + "(e'\\'),\n('b'),\nE'c\\'x'; SELECT 1;\nSELECT 2;"},
      {DBType::MySQL, "SELECT 'a'/*c*/'b', 'c'#d\n'e'; SELECT 'f'\\'g'; SELECT 'h'`i`'j';"},
      {DBType::PostgreSQL, "SELECT 'a\\', E'b\\'c', e'\\'', x'd', 'e'';f'; SELECT $$'$$; SELECT 'g'$1;"},
      {DBType::Oracle, "SELECT 1 /'x'\nFROM dual;\nSELECT 'a' /\nSELECT 'b'\n/\nREM 'c'\nSELECT 'd' FROM dual;"},
      {DBType::SqlServer, "SELECT 'a'\nGO 'b'\nSELECT 'c'\nGO\nSELECT 'd'"},
  };
  // Backslash runs that end at every offset from the quote, so that some end a scan block.
  for (size_t pad = 0; pad < 64; pad++)
    cases.push_back({DBType::MySQL, "SELECT '" + std::string(pad, 'a') + "\\'\\\\\\'\\\\'; SELECT 1;"});
  testdialects::RegisterTestMappers();
  ScriptGen gen(8);
  for (auto& c : cases) {
    auto u = GetInstance(c.type);
    Stmts want;
    {
      splitter_internal::ByteByByteScope reference;
      want = SplitChunked(*u, c.script, c.script.size() + 1, false, gen);
    }
    for (size_t chunk = 1; chunk <= c.script.size(); chunk++) {
      Stmts got = SplitChunked(*u, c.script, chunk, false, gen);
      ASSERT_TRUE(got == want) << "chunks of " << chunk << ", " << Difference(got, want, c.script);
      splitter_internal::NarrowLaneScope narrow;
      got = SplitChunked(*u, c.script, chunk, false, gen);
      ASSERT_TRUE(got == want) << "narrow, chunks of " << chunk << ", " << Difference(got, want, c.script);
    }
  }
}

TEST(SplitterFastPathTest, LinesCountedInsideLongQuotes) {
  // Line breaks inside quoted values that span many scan blocks and both
  // sides of a read buffer boundary.
  std::string value;
  for (int i = 0; i < 3000; i++) value += (i % 7 == 0) ? "\\\n" : (i % 5 == 0 ? "\n" : "ab\\'c");
  value += std::string(20000, '\n');  // more than a byte counter holds
  std::string script;
  for (int s = 0; s < 40; s++) script += "INSERT INTO t VALUES (1,'" + value + "','x''y');\n";
  script += "SELECT 1;";
  testdialects::RegisterTestMappers();
  auto u = GetInstance(DBType::MySQL);
  ScriptGen gen(7);
  auto got = SplitChunked(*u, script, 1 << 30, false, gen);
  ASSERT_EQ(got.size(), 41u);
  int perStatement = static_cast<int>(std::count(value.begin(), value.end(), '\n')) + 1;
  for (int s = 0; s < 40; s++) EXPECT_EQ(got[s].second, 1 + s * perStatement) << s;
  EXPECT_EQ(got[40], (std::pair<std::string, int>{"SELECT 1;", 1 + 40 * perStatement}));
}

}  // namespace
}  // namespace tolvan::sqlutil
