// The shell's own error page, shown when the app's address does not answer
// or a page load fails: Reload and Exit, and it moves its frameless window.
#pragma once

#include <string>

namespace tolvan::shell {

// The page with "{{CLIENT_VERSION}}", "{{SYSTEM_ARCH}}" and "{{RELOAD_URL}}" in it.
extern const char* const kErrorPageTemplate;

// Replaces every occurrence; a replacement holding the placeholder is not replaced again.
void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& replacement);
// The text as the inside of a double-quoted script string that may stand in
// an HTML script element: tab, line feed, carriage return, quote and
// backslash escaped, and "<" as \x3C.
std::string EscapeScriptString(const std::string& s);
// "data:text/html;base64," and the page, Base64 then percent-encoded (no raw
// "+", "/" or "=").
std::string BuildErrorPageDataUrl(const std::string& reloadUrl);

}  // namespace tolvan::shell
