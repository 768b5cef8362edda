// HTML to CommonMark for the page fetch: headings, paragraphs, emphasis,
// links, lists (nested), code blocks and inline code, block quotes, tables as
// pipe rows; script, style and head are dropped.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::repository::tools {

// Throws when the document cannot be parsed (the caller keeps the raw body).
std::string htmlToText(std::string_view html);

}  // namespace tolvan::repository::tools
