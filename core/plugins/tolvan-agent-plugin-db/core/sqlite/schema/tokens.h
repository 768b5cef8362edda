// A small tokenizer of SQLite statement texts, for reading facts out of the
// CREATE texts the engine stores: identifiers in any of the four quotings
// ("x", `x`, [x] and bare words), string and blob literals, numbers,
// operators and punctuation, each with its byte position. Comments and white
// space are skipped, so a keyword is found only where SQLite would see it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::sqlite::schema {

struct Token {
  enum Kind { Word, QuotedName, String, Blob, Number, Punct };
  Kind kind = Punct;
  size_t begin = 0, end = 0;  // byte range in the text, quotes included
  std::string_view text;      // the same range

  // A bare word equal to kw in ASCII case (kw upper case).
  bool Is(std::string_view kw) const;
  bool IsPunct(char c) const { return kind == Punct && text.size() == 1 && text[0] == c; }
  // A name as the engine reads it: quotes removed, doubled quotes undone;
  // a bare word as written.
  std::string Name() const;
};

// Every token of the text; an unterminated quote or comment runs to the end.
std::vector<Token> Tokenize(std::string_view sql);

// The index of the token that closes the parenthesis at open (nesting
// counted), or npos.
size_t ClosingParen(const std::vector<Token>& toks, size_t open);

// The index of the first token from `from` matching the keywords in order
// (e.g. {"FOREIGN", "KEY"}), at any depth, or npos.
size_t FindWords(const std::vector<Token>& toks, std::initializer_list<std::string_view> words, size_t from = 0);

}  // namespace tolvan::sqlite::schema
