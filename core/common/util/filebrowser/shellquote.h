// Values that go into a command line on a remote host: every one is written
// as a single-quoted shell word, so no text can change what the command does.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::filebrowser {

// One single-quoted shell word: each inner quote written as '\''.
std::string shellQuote(std::string_view s);

// The same for a text the host reads in its own charset (a path): converted
// from UTF-8 into charset first.
std::string shellQuoteIn(std::string_view s, std::string_view charset);

}  // namespace tolvan::filebrowser
