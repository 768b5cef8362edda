#include "core/plugins/tolvan-plugin-remote-control/core/routes.h"

#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-agent-plugin/plugin/plugin.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/basic.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/desktop.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/rdp/rdp.h"
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"
#include "core/plugins/tolvan-plugin-remote-control/core/shell/shell.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"
#include "core/plugins/tolvan-plugin-remote-control/core/tunnel/tunnel.h"
#include "core/plugins/tolvan-plugin-remote-control/core/telnet/telnet.h"

namespace tolvan::remotecontrol {


void registerRoutes(const http::RegisterFunc& reg) {
  // The SSH clients' known hosts (the terminals' and the repository's) are
  // kept in this plugin's data folder. The folder is looked up on each use:
  // the plugin environment may be set up after the routes are registered,
  // and before that there is no folder to give.
  sshutil::SetKnownHostsFolder([] {
    return plugin::Env().RootDir.empty() ? std::string() : plugin::GetPersistentDir("remote-control");
  });
  reg("/basic", common::WsBasicHandle);
  reg("/write-clipboard-paths", common::WriteClipboardPathsHandle);
  reg("/read-clipboard-paths", common::ReadClipboardPathsHandle);
  reg("/open-file-dialog", common::OpenFileDialogHandle);
  reg("/net-ping", common::NetPingHandle);
  reg("/rdp/open", rdp::OpenHandle);
  reg("/shell", shell::WsHandle);
  reg("/exec", shell::ExecHandle);
  reg("/serial", serial::WsHandle);
  reg("/serial/list-ports", serial::ListPortsHandle);
  reg("/telnet", telnet::WsHandle);
  reg("/ssh", ssh::WsHandle);
  reg("/ssh-background", ssh::BackgroundHandle);
  reg("/ssh-tunnel", ssh::TunnelHandle);
  reg("/ssh-tunnel-forwarding-to-local", ssh::TunnelForwardingToLocalHandle);
  reg("/ssh-exec", ssh::ExecHandle);
  reg("/ssh/zmodem-file-upload", ssh::ZModemUploadHandle);
  reg("/ssh/check-private-key", ssh::CheckPrivateKeyHandle);
  reg("/ssh/gen-private-key", ssh::GenPrivateKeyHandle);
  reg("/ssh/get-local-private-key", ssh::GetLocalPrivateKeyHandle);
  reg("/ssh/scp", ssh::ScpMix);
  reg("/ftp", ftp::WsHandle);
  reg("/ftp/file", ftp::FileMixHandle);
  reg("/ftp/multi-file-download", ftp::MultiFileDownloadHandle);
  reg("/ftp/direct-download-file", ftp::DirectDownloadFileHandle);
  reg("/tunnel", tunnel::WsHandle);
}

}  // namespace tolvan::remotecontrol
