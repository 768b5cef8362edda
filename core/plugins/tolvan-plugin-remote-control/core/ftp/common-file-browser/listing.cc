/*
 * Copies each FileInfo, in input order, into one element of a protobuf message and returns the
 * encoded bytes; an empty list gives an empty string.
 */
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/listing.h"

#include "remote_proto_model/ssh.pb.h"

namespace tolvan::remotecontrol::common_file_browser {

std::string EncodeFilesResponse(const std::vector<FileInfo>& files) {
  proto_model::FilesResponse msg;
  // Reserved up front so the element array need not grow during the loop.
  msg.mutable_files()->Reserve(int(files.size()));
  for (const auto& f : files) {
    auto* m = msg.add_files();
    m->set_name(f.Name);
    m->set_isdir(f.IsDir);
    m->set_islink(f.IsLink);
    m->set_updatedtime(f.UpdatedTime);
    m->set_size(f.Size);
    m->set_mode(f.Mode);
    m->set_user(f.User);
    m->set_group(f.Group);
    m->set_target(f.Target);
  }
  return msg.SerializeAsString();
}

}  // namespace tolvan::remotecontrol::common_file_browser
