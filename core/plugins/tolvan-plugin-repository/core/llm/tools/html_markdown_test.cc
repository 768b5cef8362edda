/*
 * Checks htmlToText against a table of small HTML inputs and their exact Markdown, covering
 * headings, emphasis, links, lists, code, quotes, tables and escaping. The comparison is literal,
 * so blank lines and indentation count too, and no expected text ends in a line end.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/html_markdown.h"

#include <gtest/gtest.h>

namespace tolvan::repository::tools {
namespace {

TEST(HtmlMarkdownTest, CommonMarkOfTheUsualElements) {
  struct Case {
    const char* html;
    const char* markdown;
  } cases[] = {
      {"<html><head><title>T</title><style>p{}</style></head><body><h1>Title</h1><p>Some <b>bold</b> and "
       "<em>it</em> text.</p><script>x()</script></body></html>",
       "# Title\n\nSome **bold** and _it_ text."},
      {"<h2>Sub</h2><p>A <a href=\"https://e.example/x\">link</a>.</p>", "## Sub\n\nA [link](https://e.example/x)."},
      {"<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul>", "- one\n- two\n   - inner"},
      {"<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"<p>Use <code>ls -la</code> here</p><pre><code>int main() {\n  return 0;\n}\n</code></pre>",
       "Use `ls -la` here\n\n```\nint main() {\n  return 0;\n}\n```"},
      {"<blockquote><p>quoted</p></blockquote>", "> quoted"},
      {"<table><tr><th>Name</th><th>Ver</th></tr><tr><td>a</td><td>1</td></tr></table>",
       "| Name | Ver |\n| --- | --- |\n| a | 1 |"},
      {"<p>a*b_c</p>", "a\\*b\\_c"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed HTML shows which case failed.
  for (auto& c : cases) EXPECT_EQ(htmlToText(c.html), c.markdown) << c.html;
}

}  // namespace
}  // namespace tolvan::repository::tools
