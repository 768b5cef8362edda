/*
 * Checks the web text helpers on fixed strings, with no backend or network. Most tests compare
 * exact output, so a change in trimming, order or limits shows here first. The page cache outlives
 * a single test, so its test uses a host name of its own and fills the cache past its limit; it
 * does not wait for pages to expire.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/web_text.h"

#include <gtest/gtest.h>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/tool_context.h"

namespace tolvan::repository::tools {
namespace {

TEST(WebTextTest, UrlsNormalised) {
  EXPECT_EQ(normalizeURL(" http://fixture/p?q=1 "), "https://fixture/p?q=1");
  EXPECT_EQ(normalizeURL("HTTP://a.example/"), "https://a.example/");
  EXPECT_EQ(normalizeURL("https://a.example/x"), "https://a.example/x");
  EXPECT_EQ(normalizeURL("//a.example/x"), "https://a.example/x");
  // The first two have no leading slashes and are read as a path, so they lack a host just as the
  // third does.
  for (const char* bad : {"example.com/page", "  example.com  ", "https:///x"}) {
    try {
      normalizeURL(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "invalid url: missing host") << bad;
    }
  }
}

TEST(WebTextTest, LocalAndPrivateAddressesRefused) {
  for (const char* ip : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.1.1", "100.64.0.1",
                         "127.0.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255", "::1", "::", "fe80::1", "[fe80::1%eth0]",
                         "fd00::1", "fc00::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::127.0.0.1",
                         "2002:c0a8:0101::1", "64:ff9b::a00:1", "not-an-address"})
    EXPECT_TRUE(isLocalOrPrivateAddress(ip)) << ip;
  for (const char* ip : {"93.184.216.34", "172.32.0.1", "100.128.0.1", "2606:2800:220:1:248:1893:25c8:1946",
                         "::ffff:93.184.216.34"})
    EXPECT_FALSE(isLocalOrPrivateAddress(ip)) << ip;
}

TEST(WebTextTest, ExcerptForThePrompt) {
  std::string page = "Intro\nSupported versions: 3 and 4\nsoftware notes\nnothing here\n  WHICH one  \n";
  // "software notes" is kept because "software" contains "are". "WHICH one" shows that case is
  // ignored and the line is trimmed.
  EXPECT_EQ(applyPromptToContent(page, "Which versions are supported?"),
            "Supported versions: 3 and 4\nsoftware notes\nWHICH one");
  // No line holds a word of the prompt: the page's start.
  EXPECT_EQ(applyPromptToContent(page, "zzz"), "Intro\nSupported versions: 3 and 4\nsoftware notes\nnothing here\n  WHICH one");
  std::string big;
  // The lines add up to far more than 16,384 characters, so the excerpt of the page's start has to
  // be cut.
  for (int i = 0; i < 3000; i++) big += "line " + std::to_string(i) + " of text\n";
  std::string start = applyPromptToContent(big, "a b c");  // no word of three letters
  EXPECT_EQ(runeCount(start), size_t(kMaxExcerptChars));
  EXPECT_TRUE(start.starts_with("line 0 of text\nline 1"));
  // Every line matches. The first 200 come to about 3,300 characters, so it is the line limit that
  // ends this excerpt, not the character limit.
  std::string many = applyPromptToContent(big, "text");
  // One more than the newlines, since the last line has none after it.
  size_t lines = std::count(many.begin(), many.end(), '\n') + 1;
  EXPECT_EQ(lines, size_t(kMaxExcerptLines));
  EXPECT_EQ(applyPromptToContent("  ", "x"), "");
}

TEST(WebTextTest, PageCacheHoldsFifteenMinutesAndIsBounded) {
  storePage("https://cache.test/a", "A");
  EXPECT_EQ(cachedPage("https://cache.test/a"), "A");
  EXPECT_FALSE(cachedPage("https://cache.test/b"));
  // With "a" this makes 267 pages for 256 places, so 11 have to go, "a" first.
  for (size_t i = 0; i < kMaxCachedPages + 10; i++) storePage("https://cache.test/" + std::to_string(i), "x");
  EXPECT_FALSE(cachedPage("https://cache.test/a"));  // the oldest went
  EXPECT_EQ(cachedPage("https://cache.test/" + std::to_string(kMaxCachedPages + 9)), "x");
}

TEST(WebTextTest, SearchResultsParsedOncePerUrl) {
  // Four links and three snippets. The second link repeats the first one's URL and the fourth has
  // no address, which leaves two hits.
  std::string page =
      R"(<div><a rel="nofollow" class="result__a" href="//duckgo.test/l/?uddg=https%3A%2F%2Fexample.com%2Fdoc%3Fa%3D1&amp;rut=x">The <b>Doc</b></a>
<a class="result__snippet" href="x">First &amp; snippet</a>
<a class="result__a" href="//duckgo.test/l/?uddg=https%3A%2F%2Fexample.com%2Fdoc%3Fa%3D1">Again</a>
<div class="result__snippet">Second
 snippet</div>
<a class="result__a" href="https://b.example.org:8443/page">B &#233;t&#xe9;</a>
<a class="result__snippet">Third</a>
<a class="result__a" href="">Empty</a>)";
  auto hits = parseSearchResults(page);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].URL, "https://example.com/doc?a=1");
  EXPECT_EQ(hits[0].Title, "The Doc");
  EXPECT_EQ(hits[0].Domain, "example.com");
  EXPECT_EQ(hits[0].Snippet, "First & snippet");
  EXPECT_EQ(hits[1].URL, "https://b.example.org:8443/page");
  // The decimal and the hex entity both stand for é.
  EXPECT_EQ(hits[1].Title, "B été");
  EXPECT_EQ(hits[1].Domain, "b.example.org:8443");
  EXPECT_EQ(hits[1].Snippet, "Third");  // the snippet of its own index
  // The entities survive as "<x>" because tags are removed before decoding.
  EXPECT_EQ(cleanText(" <p>a\n\t b</p> &lt;x&gt; "), "a b <x>");
}

TEST(WebTextTest, DomainFilters) {
  std::vector<WebSearchHit> hits;
  for (const char* d : {"example.com", "a.example.com", "badexample.com", "other.org"}) hits.push_back({d, "u", d, ""});
  // The scheme, the capitals and the closing slash are all stripped before comparing.
  // "badexample.com" ends in the same letters but lacks the dot.
  auto kept = filterByDomain(hits, {"https://Example.COM/"}, {});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Domain, "example.com");
  EXPECT_EQ(kept[1].Domain, "a.example.com");
  // The allowed parent takes in "a.example.com", yet the block entry still removes it.
  kept = filterByDomain(hits, {"example.com"}, {"a.example.com"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Domain, "example.com");
  // With no allow list only the blocked domain goes, which leaves three of four.
  EXPECT_EQ(filterByDomain(hits, {}, {"OTHER.org/"}).size(), 3u);
  EXPECT_EQ(normalizeDomains({" ", "http://x.org/"}), std::vector<std::string>{"x.org"});
}

}  // namespace
}  // namespace tolvan::repository::tools
