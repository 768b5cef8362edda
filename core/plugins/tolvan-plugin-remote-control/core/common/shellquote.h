// Values that go into a command line on a remote host: the quoting lives
// with the shell-command file client in the common utilities.
#pragma once

#include "core/common/util/filebrowser/shellquote.h"

namespace tolvan::remotecontrol::common {
using ::tolvan::filebrowser::shellQuote;
using ::tolvan::filebrowser::shellQuoteIn;
}  // namespace tolvan::remotecontrol::common
