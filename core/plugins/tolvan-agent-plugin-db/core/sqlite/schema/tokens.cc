/*
 * Splits a statement text into tokens in one pass, choosing each kind from the first bytes, and
 * searches the resulting list. Tokens are views into the caller's text, which must outlive them;
 * Token::Name returns a copy of its own. ClosingParen and FindWords take and return positions in
 * the token list, while begin and end of a token are byte offsets.
 */
#include "core/plugins/tolvan-agent-plugin-db/core/sqlite/schema/tokens.h"

namespace tolvan::sqlite::schema {

namespace {

// Bytes from 0x80 up belong to words, so a bare UTF-8 name stays one token. The parameter is
// unsigned because that test would fail on a signed char.
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The end of a quoted run starting at i (the quote), a doubled closing
// character standing for itself; the text's end when it never closes.
size_t QuotedEnd(std::string_view s, size_t i, char close) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == close) {
      // A doubled quote is content, so 'it''s' is one run. A bracket has no such form: [a] ends at
      // its first "]".
      if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    j++;
  }
  return s.size();
}

}  // namespace

bool Token::Is(std::string_view kw) const {
  // Only bare words can be keywords; a column quoted as "KEY" must not be taken for one.
  if (kind != Word || text.size() != kw.size()) return false;
  for (size_t i = 0; i < kw.size(); i++)
    if (Upper(text[i]) != kw[i]) return false;
  return true;
}

std::string Token::Name() const {
  if (kind != QuotedName && kind != String) return std::string(text);
  char open = text[0];
  char close = open == '[' ? ']' : open;
  std::string_view inner = text.substr(1);
  // An unterminated name has no closing quote to remove.
  if (!inner.empty() && inner.back() == close) inner.remove_suffix(1);
  if (close == ']') return std::string(inner);
  std::string out;
  for (size_t i = 0; i < inner.size(); i++) {
    out.push_back(inner[i]);
    // Of a doubled quote one is kept: "a""b" gives a"b.
    if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) i++;
  }
  return out;
}

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0, n = s.size();
  auto push = [&](Token::Kind k, size_t b, size_t e) {
    Token t;
    t.kind = k;
    t.begin = b;
    t.end = e;
    t.text = s.substr(b, e - b);
    out.push_back(t);
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      i++;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? n : e + 1;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '\'') {
      size_t e = QuotedEnd(s, i, '\'');
      push(Token::String, i, e);
      i = e;
    } else if (c == '"' || c == '`') {
      size_t e = QuotedEnd(s, i, static_cast<char>(c));
      push(Token::QuotedName, i, e);
      i = e;
    } else if (c == '[') {
      size_t e = QuotedEnd(s, i, ']');
      push(Token::QuotedName, i, e);
      i = e;
    } else if ((c == 'x' || c == 'X') && i + 1 < n && s[i + 1] == '\'') {
      // This branch must precede the word branch, which would split the literal into the word x
      // and a string. The quote sits at i + 1, where QuotedEnd has to start.
      size_t e = QuotedEnd(s, i + 1, '\'');
      push(Token::Blob, i, e);
      i = e;
    } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      size_t j = i;
      // A sign belongs to the number only after an exponent letter: 1e-5 is one token, 1-5 is
      // three. The first byte is a digit or a point, so s[j - 1] is never read before i.
      while (j < n && (IsWordByte(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
                       ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E'))))
        j++;
      push(Token::Number, i, j);
      i = j;
    } else if (IsWordByte(c)) {
      size_t j = i;
      while (j < n && IsWordByte(static_cast<unsigned char>(s[j]))) j++;
      push(Token::Word, i, j);
      i = j;
    } else {
      // Two-character operators stay whole, so that "||" or "<>" never read as two tokens.
      static constexpr std::string_view kTwo[] = {"||", "<=", ">=", "<>", "!=", "==", "<<", ">>", "->"};
      size_t len = 1;
      for (auto op : kTwo)
        if (s.substr(i, 2) == op) len = 2;
      if (len == 2 && s.substr(i, 3) == "->>") len = 3;
      push(Token::Punct, i, i + len);
      i += len;
    }
  }
  return out;
}

size_t ClosingParen(const std::vector<Token>& toks, size_t open) {
  int depth = 0;
  for (size_t i = open; i < toks.size(); i++) {
    if (toks[i].IsPunct('(')) depth++;
    // open must be the index of a "(", which brings depth to 1; the ")" that returns it to 0 is
    // the partner.
    if (toks[i].IsPunct(')') && --depth == 0) return i;
  }
  return std::string_view::npos;
}

size_t FindWords(const std::vector<Token>& toks, std::initializer_list<std::string_view> words, size_t from) {
  // Adding to i rather than subtracting from the size keeps a list shorter than the words from
  // wrapping around.
  for (size_t i = from; i + words.size() <= toks.size(); i++) {
    size_t k = 0;
    for (auto w : words) {
      if (!toks[i + k].Is(w)) break;
      k++;
    }
    if (k == words.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace tolvan::sqlite::schema
