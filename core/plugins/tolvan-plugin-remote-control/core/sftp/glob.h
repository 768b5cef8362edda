// Shell-style name patterns, for Client::Glob.
#pragma once

#include <string_view>

namespace tolvan::remotecontrol::sftp {

// Matches one name: "*" any run of characters but "/", "?" one such
// character, bracket classes ("[a-z]", "[^...]"), "\" escapes; a leading dot
// is not special. Throws BadPatternError for a malformed pattern, whatever
// the name.
bool MatchPattern(std::string_view pattern, std::string_view name);
// True when the pattern holds any of \ * ? [.
bool HasGlobMeta(std::string_view pattern);

}  // namespace tolvan::remotecontrol::sftp
