/*
 * Turns an HTML page into CommonMark by walking the tree that gumbo parses. htmlToText passes the
 * root to Node, which picks the output by tag and recurses through Children; both append to one
 * shared Emitter. Its out string doubles as state, since the last characters written decide
 * whether a blank, a line end or an indentation is still due. Table cells are rendered by an
 * Emitter of their own, so the surrounding indentation stays out of them. A final pass over the
 * lines tidies what the blocks left behind.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/html_markdown.h"

#include <gumbo.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::repository::tools {
namespace {

struct Emitter {
  std::string out;
  std::vector<std::string> prefixes;  // block quote and list indentation
  bool pre = false;

  std::string Prefix() const {
    std::string p;
    for (auto& x : prefixes) p += x;
    return p;
  }
  // Ends the current block with a blank line.
  void Block() {
    while (!out.empty() && (out.back() == ' ')) out.pop_back();
    // Nothing is written yet, so a document that opens with a heading gets no empty line in front.
    if (out.empty()) return;
    if (!out.ends_with("\n")) out += "\n";
    // Inside a quote the separating line must carry the marker or the quote would end there: "> a"
    // becomes "> a\n>\n". The check below recognises that form as well as "\n\n", so calling Block
    // twice in a row adds nothing.
    std::string blank = Prefix();
    while (!blank.empty() && blank.back() == ' ') blank.pop_back();
    if (!out.ends_with("\n\n") && !(blank.size() && out.ends_with("\n" + blank + "\n"))) out += blank + "\n";
  }
  // Writes the indentation only when out is empty or ends in a line end, so it can be called
  // before every piece of text.
  void LineStart() {
    if (out.empty() || out.back() == '\n') out += Prefix();
  }
  void Text(std::string_view t) {
    if (pre) {
      out.append(t);
      return;
    }
    // Runs of white space become one blank, as a browser shows them.
    bool space = false;
    strutil::ForEachRune(t, [&](char32_t c) {
      if (strutil::IsSpaceRune(c)) {
        space = true;
        return;
      }
      // A blank is held back until the next visible character, and dropped at the start of a line
      // or after another blank. That way the white space between block tags leaves no trace.
      if (space && !out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      space = false;
      LineStart();
      std::string ch;
      strutil::AppendRune(ch, c);
      // These characters would be read as markup, so plain text gets a backslash: a*b_c becomes
      // a\*b\_c. The pipe is among them because it would split a table cell.
      if (ch == "*" || ch == "_" || ch == "`" || ch == "[" || ch == "]" || ch == "\\" || ch == "|") out += '\\';
      out += ch;
    });
    // Keeps the blank that ends a text node, as in "Some <b>bold</b>", where the next node
    // continues the line.
    if (space && !out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
  }
  void Raw(std::string_view t) {
    LineStart();
    out.append(t);
  }
};

std::string Attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : "";
}

void Children(Emitter& em, const GumboNode* n);

// The element's text alone (table cells, code).
std::string PlainText(const GumboNode* n) {
  if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
    return n->v.text.text;
  if (n->type != GUMBO_NODE_ELEMENT) return "";
  std::string s;
  for (unsigned i = 0; i < n->v.element.children.length; i++)
    s += PlainText(static_cast<const GumboNode*>(n->v.element.children.data[i]));
  return s;
}

// A pipe row has to fit on one line, so line ends inside the cell become blanks.
std::string Cell(const GumboNode* n) {
  Emitter em;
  Children(em, n);
  std::string s = em.out;
  for (auto& c : s)
    if (c == '\n') c = ' ';
  return std::string(strutil::TrimSpace(s));
}

void Table(Emitter& em, const GumboNode* table) {
  std::vector<std::vector<std::string>> rows;
  std::function<void(const GumboNode*)> collect = [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    if (n->v.element.tag == GUMBO_TAG_TR) {
      std::vector<std::string> row;
      for (unsigned i = 0; i < n->v.element.children.length; i++) {
        auto* c = static_cast<const GumboNode*>(n->v.element.children.data[i]);
        if (c->type == GUMBO_NODE_ELEMENT && (c->v.element.tag == GUMBO_TAG_TD || c->v.element.tag == GUMBO_TAG_TH))
          row.push_back(Cell(c));
      }
      rows.push_back(std::move(row));
      // Does not descend further: a table nested in a cell is rendered through Cell and adds no
      // rows here.
      return;
    }
    for (unsigned i = 0; i < n->v.element.children.length; i++)
      collect(static_cast<const GumboNode*>(n->v.element.children.data[i]));
  };
  collect(table);
  if (rows.empty()) return;
  size_t cols = 0;
  for (auto& r : rows) cols = std::max(cols, r.size());
  em.Block();
  for (size_t r = 0; r < rows.size(); r++) {
    // Pads short rows with empty cells up to the widest row.
    rows[r].resize(cols);
    std::string line = "|";
    for (auto& c : rows[r]) line += " " + c + " |";
    em.Raw(line + "\n");
    // The first row serves as the header, whether its cells are th or td.
    if (r == 0) {
      std::string sep = "|";
      for (size_t i = 0; i < cols; i++) sep += " --- |";
      em.Raw(sep + "\n");
    }
  }
  em.Block();
}

void Node(Emitter& em, const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE: em.Text(n->v.text.text); return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: break;
    default: return;
  }
  const GumboElement& e = n->v.element;
  switch (e.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: return;
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
      em.Block();
      // Relies on gumbo numbering H1 to H6 consecutively: for h2 the difference is 1, plus 1 gives
      // "##".
      em.Raw(std::string(size_t(e.tag - GUMBO_TAG_H1 + 1), '#') + " ");
      Children(em, n);
      em.Block();
      return;
    }
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
      em.Block();
      Children(em, n);
      em.Block();
      return;
    // Two blanks before the line end are CommonMark's hard break; the final pass in htmlToText
    // spares them.
    case GUMBO_TAG_BR: em.out += "  \n"; return;
    case GUMBO_TAG_HR: em.Block(); em.Raw("---"); em.Block(); return;
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B: em.Raw("**"); Children(em, n); em.out += "**"; return;
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I: em.Raw("_"); Children(em, n); em.out += "_"; return;
    case GUMBO_TAG_CODE: {
      if (em.pre) {
        Children(em, n);
        return;
      }
      // PlainText is used because Text would put backslashes into the code.
      std::string t = PlainText(n);
      std::string fence = t.find('`') != std::string::npos ? "``" : "`";
      em.Raw(fence + t + fence);
      return;
    }
    case GUMBO_TAG_PRE: {
      em.Block();
      std::string t = PlainText(n);
      // Without this, code ending in a line end would show an empty line before the closing fence.
      if (!t.empty() && t.back() == '\n') t.pop_back();
      std::string fence = t.find("```") != std::string::npos ? "~~~" : "```";
      em.Raw(fence + "\n");
      size_t start = 0;
      for (;;) {
        size_t nl = t.find('\n', start);
        // Written line by line so that each one gets the current indentation, for example "> "
        // within a quote.
        em.Raw(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n");
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      em.Raw(fence);
      em.Block();
      return;
    }
    case GUMBO_TAG_BLOCKQUOTE:
      em.Block();
      em.prefixes.push_back("> ");
      Children(em, n);
      {
        // The quote's own closing blank line is the block's, outside it.
        std::string blank = em.Prefix();
        while (!blank.empty() && blank.back() == ' ') blank.pop_back();
        // For one quoted paragraph out is "> quoted\n>\n"; cutting the last two characters leaves
        // "> quoted\n", and Block then adds an unmarked empty line. This must run before the
        // prefix is popped.
        if (em.out.ends_with("\n" + blank + "\n")) em.out.resize(em.out.size() - blank.size() - 1);
      }
      em.prefixes.pop_back();
      em.Block();
      return;
    case GUMBO_TAG_A: {
      std::string href = Attr(e, "href");
      if (href.empty()) {
        Children(em, n);
        return;
      }
      em.Raw("[");
      Children(em, n);
      em.out += "](" + href + ")";
      return;
    }
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: {
      // The innermost prefix being a list item's means this list sits directly in an item; it then
      // starts on the next line without an empty one, as in "- two\n   - inner".
      bool nested = !em.prefixes.empty() && em.prefixes.back() == "   ";
      if (!nested) em.Block();
      else if (!em.out.ends_with("\n")) em.out += "\n";
      int number = 1;
      for (unsigned i = 0; i < e.children.length; i++) {
        auto* c = static_cast<const GumboNode*>(e.children.data[i]);
        if (c->type != GUMBO_NODE_ELEMENT || c->v.element.tag != GUMBO_TAG_LI) continue;
        if (!em.out.empty() && !em.out.ends_with("\n")) em.out += "\n";
        em.Raw(e.tag == GUMBO_TAG_OL ? std::to_string(number++) + ". " : "- ");
        // Pushed after the marker is written, so only the item's following lines are indented.
        em.prefixes.push_back("   ");
        Children(em, c);
        em.prefixes.pop_back();
        while (!em.out.empty() && em.out.back() == ' ') em.out.pop_back();
      }
      if (!nested) em.Block();
      return;
    }
    case GUMBO_TAG_TABLE: Table(em, n); return;
    default: Children(em, n); return;
  }
}

// n must be an element or template node, because the children are read from v.element unchecked.
void Children(Emitter& em, const GumboNode* n) {
  bool wasPre = em.pre;
  if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_PRE) em.pre = true;
  for (unsigned i = 0; i < n->v.element.children.length; i++)
    Node(em, static_cast<const GumboNode*>(n->v.element.children.data[i]));
  em.pre = wasPre;
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!doc || !doc->root) throw Error("html: cannot parse the document");
  Emitter em;
  Node(em, doc->root);
  // Blank lines at most two in a row, trailing blanks of lines dropped.
  std::string out;
  for (size_t start = 0; start <= em.out.size();) {
    size_t nl = em.out.find('\n', start);
    std::string line = em.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Exactly one trailing blank is removed; a line ending in two or more is kept whole for the
    // hard break.
    if (!line.ends_with("  ")) while (!line.empty() && line.back() == ' ') line.pop_back();
    // An empty line is skipped at the start and after another empty line, so "a\n\n\nb" becomes
    // "a\n\nb\n".
    if (!(line.empty() && (out.empty() || out.ends_with("\n\n")))) out += line + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::string(strutil::TrimBlanks(out));
}

}  // namespace tolvan::repository::tools
