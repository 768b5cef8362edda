#include <gtest/gtest.h>

#include "core/common/util/charsetutil/charsetutil.h"
#include "core/common/runtime/error.h"

namespace tolvan::charsetutil {
namespace {

TEST(CharsetutilTest, RoundTripsLegacyCharsets) {
  struct Case {
    const char* charset;
    std::string native;  // "中文 abc" or the like in that charset
    std::string utf8;
  };
  std::vector<Case> cases = {
      {"GBK", "\xd6\xd0\xce\xc4 abc", "中文 abc"},
      {"gb18030", "\xd6\xd0\xce\xc4\x81\x30\x81\x30", "中文\u0080"},
      {"Big5", "\xa4\xa4\xa4\xe5", "中文"},
      {"Shift_JIS", "\x93\xfa\x96\x7b", "日本"},
      {"EUC-JP", "\xc6\xfc\xcb\xdc", "日本"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ConvertCharset(c.native, c.charset, "UTF-8"), c.utf8) << c.charset;
    EXPECT_EQ(ConvertCharset(c.utf8, "utf8", c.charset), c.native) << c.charset;
    EXPECT_EQ(ConvertCharsetBytes(c.native, c.charset, "utf-8"), c.utf8) << c.charset;
  }
  // GB18030 reaches every character, beyond the BMP too.
  std::string emoji = "😀";
  EXPECT_EQ(ConvertCharset(ConvertCharset(emoji, "UTF-8", "GB18030"), "GB18030", "UTF-8"), emoji);
}

TEST(CharsetutilTest, InvalidAndUnknown) {
  // A byte GBK cannot decode becomes U+FFFD; the rest still converts.
  EXPECT_EQ(ConvertCharset("\xd6\xd0\xff" "a", "GBK", "UTF-8"), "中\uFFFDa");
  // A cut double-byte character at the end.
  EXPECT_EQ(ConvertCharset("a\xd6", "GBK", "UTF-8"), "a\uFFFD");
  // A character GBK lacks is substituted.
  EXPECT_EQ(ConvertCharset("a😀b", "UTF-8", "GBK"), "a?b");
  // A substitute in a stateful charset: the converter shifts back to ASCII
  // before the "?", and again into JIS for the next character.
  std::string jis = ConvertCharset("日😀本", "UTF-8", "ISO-2022-JP");
  EXPECT_EQ(jis, "\x1b$BF|\x1b(B?\x1b$BK\\\x1b(B");
  EXPECT_EQ(ConvertCharset(jis, "ISO-2022-JP", "UTF-8"), "日?本");
  // A lone surrogate in UTF-16 is one bad unit of two bytes; what follows stays in step.
  EXPECT_EQ(ConvertCharset(std::string("a\0\x00\xdc" "b\0c\0", 8), "UTF-16LE", "UTF-8"), "a\uFFFDbc");
  EXPECT_EQ(ConvertCharset(std::string("\0a\xdc\x00\0b", 6), "UTF-16BE", "UTF-8"), "a\uFFFDb");
  EXPECT_EQ(ConvertCharset(std::string("a\0b", 3), "UTF-16LE", "UTF-8"), "a\uFFFD") << "a cut unit at the end";
  // Equal names: ConvertCharset passes the bytes, ConvertCharsetBytes replaces.
  EXPECT_EQ(ConvertCharset("a\xff", "UTF-8", "UTF-8"), "a\xff");
  EXPECT_EQ(ConvertCharsetBytes("a\xff", "UTF-8", "UTF-8"), "a\uFFFD");
  EXPECT_EQ(ConvertCharsetBytes("\xd6\xd0\xff", "GBK", "GBK"), "\xd6\xd0?");
  // Unknown source: taken as UTF-8; unknown target: the result stays UTF-8.
  EXPECT_EQ(ConvertCharset("中", "no-such", "GBK"), "\xd6\xd0");
  EXPECT_EQ(ConvertCharset("\xd6\xd0", "GBK", "no-such"), "中");
  EXPECT_EQ(ConvertCharset("x\xff", "no-such", "other"), "x\xff");
  EXPECT_TRUE(KnownCharset("shift-jis"));
  EXPECT_TRUE(KnownCharset("CP936"));
  EXPECT_FALSE(KnownCharset("klingon"));
}

// A character cut between two pieces of a stream arrives whole.
TEST(StreamDecoderTest, CarriesCutCharacters) {
  struct Case {
    std::string charset;
    std::vector<std::string> pieces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GBK", {"\xd6", "\xd0\xce", "\xc4"}, "中文"},
      {"gb18030", {"\x81\x30", "\x81\x30"}, "\u0080"},  // a four-byte sequence cut in two
      {"UTF-8", {"a\xe4\xb8", "\xad", "\xe6", "\x96\x87"}, "a中文"},
      {"no-such", {"\xf0\x9f", "\x98\x80"}, "😀"},
      {"GBK", {"\xd6\xd0\xff", "a"}, "中\uFFFDa"},  // bad bytes are replaced, not held
      {"UTF-8", {"\xff", "b"}, "\uFFFDb"},
  };
  for (auto& c : cases) {
    StreamDecoder d(c.charset);
    std::string got;
    for (auto& p : c.pieces) got += d.Decode(p);
    EXPECT_EQ(got, c.want) << c.charset;
    EXPECT_EQ(d.Flush(), "") << c.charset;
  }
}

// Wherever a stream is cut, it decodes as the whole text does: a stateful
// charset keeps its shift across pieces, and a bad UTF-16 unit is skipped
// whole, so what follows stays in step.
TEST(StreamDecoderTest, ASplitNeverChangesTheText) {
  struct Case {
    std::string charset, text, want;
  };
  const std::string kana = ConvertCharset("テキストの日本語、かな。ASCII 混じり", "UTF-8", "ISO-2022-JP");
  const std::vector<Case> cases = {
      {"ISO-2022-JP", kana + "abc" + kana, "テキストの日本語、かな。ASCII 混じりabcテキストの日本語、かな。ASCII 混じり"},
      {"UTF-16LE", std::string("a\0b\0\x00\xd8" "c\0d\0e\0f\0", 14), "ab\uFFFDcdef"},
      {"Shift_JIS", ConvertCharset("日本語テキスト", "UTF-8", "Shift_JIS"), "日本語テキスト"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ConvertCharsetBytes(c.text, c.charset, "UTF-8"), c.want) << c.charset;
    for (size_t cut = 0; cut <= c.text.size(); cut++) {
      StreamDecoder d(c.charset);
      std::string got = d.Decode(c.text.substr(0, cut));
      got += d.Decode(c.text.substr(cut));
      got += d.Flush();
      EXPECT_EQ(got, c.want) << c.charset << " cut at " << cut;
    }
    StreamDecoder bytes(c.charset);
    std::string got;
    for (char b : c.text) got += bytes.Decode(std::string(1, b));
    EXPECT_EQ(got + bytes.Flush(), c.want) << c.charset << " byte by byte";
  }
}

// A stream that ends inside a character: the held bytes come out as one
// replacement at the end, and the decoder starts afresh.
TEST(StreamDecoderTest, FlushEndsAHeldCharacter) {
  for (const char* charset : {"GBK", "UTF-8"}) {
    StreamDecoder d(charset);
    std::string cut = std::string(charset) == "GBK" ? "a\xd6" : "a\xe4\xb8";
    EXPECT_EQ(d.Decode(cut), "a") << charset;
    EXPECT_EQ(d.Flush(), "\uFFFD") << charset;
    EXPECT_EQ(d.Flush(), "") << charset;
    EXPECT_EQ(d.Decode("b"), "b") << charset;
  }
}

}  // namespace
}  // namespace tolvan::charsetutil

namespace tolvan::charsetutil {
namespace {

// Data conversion replaces nothing: what cannot be written or read fails.
TEST(ExactConverterTest, ConvertsWholeOrFails) {
  ExactConverter out("UTF-8", "GBK"), in("GBK", "UTF-8");
  const std::string text = "é中文中\\ 'x'";
  const std::string gbk = out.Convert(text);
  EXPECT_EQ(gbk, "\xa8\xa6\xd6\xd0\xce\xc4\xd6\xd0\\ 'x'");
  EXPECT_EQ(in.Convert(gbk), text);
  EXPECT_THROW(out.Convert("a\xf0\x9f\x98\x80"), Error);  // no emoji in GBK
  EXPECT_THROW(in.Convert("\xd6"), Error);                // a character cut off
  EXPECT_THROW(out.Convert("\xff"), Error);               // not UTF-8
  EXPECT_EQ(out.Convert("after failures"), "after failures");
  EXPECT_THROW(ExactConverter("UTF-8", "NO-SUCH-CHARSET"), Error);
}

}  // namespace
}  // namespace tolvan::charsetutil
