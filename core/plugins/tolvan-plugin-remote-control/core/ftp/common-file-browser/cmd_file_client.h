// The shell-command file client lives with the common utilities (the Docker
// plugin's runtime uses it too).
#pragma once

#include "core/common/util/filebrowser/cmd_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"
