// A listing as the page receives it: the FilesResponse message of the
// listing schema, encoded (protobuf stays out of this header).
#pragma once

#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/file_client.h"

namespace tolvan::remotecontrol::common_file_browser {

// One File per entry, in the order given; names go as their bytes, so a
// name that is not UTF-8 is sent unchanged. Perm is not carried.
std::string EncodeFilesResponse(const std::vector<FileInfo>& files);

}  // namespace tolvan::remotecontrol::common_file_browser
