// What a script statement does to the session it runs in, as far as the
// background INSERT groups of an import care: those run on connections of
// their own, which must see the session the script set up before them.
#pragma once

#include <string_view>

namespace tolvan::imports {

enum class SessionEffect {
  kNone,     // leaves the session as it is
  kKeep,     // a setting the groups can repeat (SET without a computed value, USE)
  kHold,     // a lock or transaction the following INSERTs must run inside (LOCK TABLES, BEGIN)
  kRelease,  // ends what kHold began (UNLOCK TABLES, COMMIT, ROLLBACK)
  kLost,     // state no other connection can repeat: temporary tables, computed or
             // assigned variables, autocommit off, cursors
};

// The effect of one statement; the text of a "/*!...*/" or "/*M!...*/"
// comment is read as the statement it holds.
SessionEffect ScriptSessionEffect(std::string_view statement);

}  // namespace tolvan::imports
